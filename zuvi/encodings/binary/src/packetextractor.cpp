// BinaryEncoding::PacketExtractor: values read straight out of the packet's
// buffer entries. Every count from the packet is checked against the bytes
// left before anything is allocated for it.
#include <algorithm>
#include <cstring>

#include "binenc/exception.h"
#include "binenc/packet.h"
#include "binenc/packetcursors.h"
#include "common/asciitext.h"

namespace BinaryEncoding {

using Common::canConvert;
using Common::convertText;
using Common::isAscii;
using Common::isUtf8Name;
using Common::utf8Name;
using Common::wideName;

namespace {

[[noreturn]] void exhausted() { throw InternalException("packet buffer exhausted"); }

// Counts the nesting of the dynamic value being read.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > PacketExtractor::kMaxAnyDepth) {
      --depth_;
      throw InternalException("dynamic value nested too deeply");
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

PacketExtractor::PacketExtractor(Packet& packet) : packet_(packet), buffers_(&packet.buffers()) {}

PacketExtractor::~PacketExtractor() = default;

ZUVI::IPacket* PacketExtractor::getPacket() { return &packet_; }

bool PacketExtractor::openNarrow(const std::string& charSet) {
  charSet_ = charSet;
  narrowIsUtf8_ = isUtf8Name(charSet);
  return canConvert(utf8Name(), charSet_);
}

bool PacketExtractor::openWide() { return canConvert(utf8Name(), wideName()); }

void PacketExtractor::rewind() {
  index_ = 0;
  restAfter_ = 0;
  if (buffers_->empty()) {
    cur_ = end_ = nullptr;
    return;
  }
  cur_ = (*buffers_)[0].data;
  end_ = cur_ + (*buffers_)[0].length;
  for (std::size_t i = 1; i < buffers_->size(); ++i) {
    restAfter_ += static_cast<std::uint64_t>((*buffers_)[i].length);
  }
}

void PacketExtractor::nextEntry() {
  ++index_;
  const BufferEntry& entry = (*buffers_)[index_];
  cur_ = entry.data;
  end_ = cur_ + entry.length;
  restAfter_ -= static_cast<std::uint64_t>(entry.length);
}

void PacketExtractor::read(void* out, std::size_t n) {
  if (n > bytesLeft()) exhausted();
  unsigned char* to = static_cast<unsigned char*>(out);
  while (n > 0) {
    if (cur_ == end_) {
      nextEntry();
      continue;
    }
    const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(to, cur_, k);
    cur_ += k;
    to += k;
    n -= k;
  }
}

std::uint64_t PacketExtractor::readCount() {
  std::uint64_t count = 0;
  read(&count, sizeof count);
  return count;
}

std::uint64_t PacketExtractor::readCount(std::size_t unit) {
  const std::uint64_t count = readCount();
  if (count > bytesLeft() / unit) exhausted();
  return count;
}

void PacketExtractor::readUtf8(std::string& utf8) {
  const std::uint64_t count = readCount(1);
  utf8.resize(static_cast<std::size_t>(count));
  read(utf8.data(), utf8.size());
}

void PacketExtractor::readString(std::string& value) {
  if (narrowIsUtf8_) {
    // Read in place; only text beyond ASCII goes through the converter,
    // which checks that it is UTF-8.
    readUtf8(value);
    if (isAscii(value.data(), value.size())) return;
    scratch_.swap(value);
  } else {
    readUtf8(scratch_);
  }
  if (!convertText(utf8Name(), charSet_, scratch_, value)) {
    throw InternalException("string cannot be converted from UTF-8");
  }
}

void PacketExtractor::readString(std::wstring& value) {
  readUtf8(scratch_);
  if (isAscii(scratch_.data(), scratch_.size())) {
    value.assign(scratch_.begin(), scratch_.end());
    return;
  }
  if (!convertText(utf8Name(), wideName(), scratch_, value)) {
    throw InternalException("wide string cannot be converted from UTF-8");
  }
}

template <class T>
void PacketExtractor::readPacked(std::vector<T>& value) {
  const std::uint64_t count = readCount(sizeof(T));
  value.resize(static_cast<std::size_t>(count));
  read(value.data(), value.size() * sizeof(T));
}

template <class S>
void PacketExtractor::readStrings(std::vector<S>& value) {
  // Every string carries at least its eight-byte count.
  const std::uint64_t count = readCount(sizeof(std::uint64_t));
  value.resize(static_cast<std::size_t>(count));
  for (S& s : value) readString(s);
}

template <class Any>
void PacketExtractor::readAny(Any& value) {
  using S = typename Any::String;
  DepthGuard depth(depth_);
  unsigned char code = 0;
  read(&code, 1);
  value.init(code);  // raises for a code that names no kind
  switch (code) {
    case ZUVI::AnyCode::Empty: return;
    case ZUVI::AnyCode::Bool: extractBool(0, value.template get<bool>()); return;
    case ZUVI::AnyCode::Byte: read(&value.template get<std::uint8_t>(), 1); return;
    case ZUVI::AnyCode::Short: read(&value.template get<std::int16_t>(), 2); return;
    case ZUVI::AnyCode::Int: read(&value.template get<std::int32_t>(), 4); return;
    case ZUVI::AnyCode::Long: read(&value.template get<std::int64_t>(), 8); return;
    case ZUVI::AnyCode::Float: read(&value.template get<float>(), 4); return;
    case ZUVI::AnyCode::Double: read(&value.template get<double>(), 8); return;
    case ZUVI::AnyCode::String: readString(value.template get<S>()); return;
    case ZUVI::AnyCode::Vector: readAnyVector(value.template get<std::vector<Any>>()); return;
    case ZUVI::AnyCode::Bool + 1:
      extractBoolVector(0, value.template get<std::vector<bool>>());
      return;
    case ZUVI::AnyCode::Byte + 1:
      readPacked(value.template get<std::vector<std::uint8_t>>());
      return;
    case ZUVI::AnyCode::Short + 1:
      readPacked(value.template get<std::vector<std::int16_t>>());
      return;
    case ZUVI::AnyCode::Int + 1:
      readPacked(value.template get<std::vector<std::int32_t>>());
      return;
    case ZUVI::AnyCode::Long + 1:
      readPacked(value.template get<std::vector<std::int64_t>>());
      return;
    case ZUVI::AnyCode::Float + 1: readPacked(value.template get<std::vector<float>>()); return;
    case ZUVI::AnyCode::Double + 1: readPacked(value.template get<std::vector<double>>()); return;
    case ZUVI::AnyCode::String + 1: readStrings(value.template get<std::vector<S>>()); return;
    default: return;  // init has refused every other code
  }
}

template <class Any>
void PacketExtractor::readAnyVector(std::vector<Any>& value) {
  // Every element carries at least its type byte.
  const std::uint64_t count = readCount(1);
  value.resize(static_cast<std::size_t>(count));
  for (Any& element : value) readAny(element);
}

void PacketExtractor::extractWString(const int&, std::wstring& value) { readString(value); }
void PacketExtractor::extractString(const int&, std::string& value) { readString(value); }
void PacketExtractor::extractBool(const int&, bool& value) {
  std::uint8_t b = 0;
  read(&b, 1);
  value = b != 0;
}
void PacketExtractor::extractByte(const int&, std::uint8_t& value) { read(&value, 1); }
void PacketExtractor::extractShort(const int&, std::int16_t& value) { read(&value, 2); }
void PacketExtractor::extractInt(const int&, std::int32_t& value) { read(&value, 4); }
void PacketExtractor::extractLong(const int&, std::int64_t& value) { read(&value, 8); }
void PacketExtractor::extractFloat(const int&, float& value) { read(&value, 4); }
void PacketExtractor::extractDouble(const int&, double& value) { read(&value, 8); }
void PacketExtractor::extractRecord(const int&, ZUVI::IRecord& value) { value.load(*this); }
void PacketExtractor::extractAny(const int&, ZUVI::AnyW& value) { readAny(value); }
void PacketExtractor::extractAny(const int&, ZUVI::AnyA& value) { readAny(value); }

void PacketExtractor::extractWStringVector(const int&, std::vector<std::wstring>& value) {
  readStrings(value);
}
void PacketExtractor::extractStringVector(const int&, std::vector<std::string>& value) {
  readStrings(value);
}
void PacketExtractor::extractBoolVector(const int&, std::vector<bool>& value) {
  const std::uint64_t count = readCount(1);
  value.resize(static_cast<std::size_t>(count));
  unsigned char chunk[256];
  std::size_t done = 0;
  while (done < value.size()) {
    const std::size_t k = std::min(sizeof chunk, value.size() - done);
    read(chunk, k);
    for (std::size_t i = 0; i < k; ++i) value[done + i] = chunk[i] != 0;
    done += k;
  }
}
void PacketExtractor::extractByteVector(const int&, std::vector<std::uint8_t>& value) {
  readPacked(value);
}
void PacketExtractor::extractShortVector(const int&, std::vector<std::int16_t>& value) {
  readPacked(value);
}
void PacketExtractor::extractIntVector(const int&, std::vector<std::int32_t>& value) {
  readPacked(value);
}
void PacketExtractor::extractLongVector(const int&, std::vector<std::int64_t>& value) {
  readPacked(value);
}
void PacketExtractor::extractFloatVector(const int&, std::vector<float>& value) {
  readPacked(value);
}
void PacketExtractor::extractDoubleVector(const int&, std::vector<double>& value) {
  readPacked(value);
}
void PacketExtractor::extractAnyWVector(const int&, std::vector<ZUVI::AnyW>& value) {
  readAnyVector(value);
}
void PacketExtractor::extractAnyAVector(const int&, std::vector<ZUVI::AnyA>& value) {
  readAnyVector(value);
}

void PacketExtractor::beginRecordSequence(const int&, std::uint64_t& count) {
  // A record with fields takes at least one byte; the generated readers grow
  // their container record by record, so this bounds what they allocate.
  count = readCount(1);
}
void PacketExtractor::nextRecord(ZUVI::IRecord& record) { record.load(*this); }

}  // namespace BinaryEncoding
