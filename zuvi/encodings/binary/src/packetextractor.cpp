// BinaryEncoding::PacketExtractor: values read straight out of the packet's
// buffer entries. Every count from the packet is checked against the bytes
// left before anything is allocated for it.
#include <algorithm>
#include <cstring>

#include "binenc/exception.h"
#include "binenc/packet.h"
#include "binenc/packetcursors.h"
#include "common/asciitext.h"
#include "common/unicode.h"
#include "core/argumentroom.h"

namespace BinaryEncoding {

using Common::canConvert;
using Common::convertText;
using Common::isAscii;
using Common::isUtf8Name;
using Common::utf8Name;
using Common::wideName;
using Common::Unicode::DecodedUtf8;
using Common::Unicode::decodeUtf8;

namespace {

// Reads values of the binary encoding from a packet's list of buffer entries. A cursor (cur_,
// end_) walks the current entry, index_ says which entry it is, and restAfter_ holds the total
// length of the entries after the current one. rewind puts the cursor on the first entry, and read
// and the wide readString move across entries with nextEntry. Each count read from the packet is
// checked by readCount against the bytes left before anything is sized from it. Strings arrive as
// an eight-byte byte count followed by UTF-8, and are converted to the narrow set chosen by
// openNarrow or to wide text. Dynamic values start with a type code byte, and DepthGuard counts
// how deep they nest.
[[noreturn]] void exhausted() { throw InternalException("packet buffer exhausted"); }

// Counts the nesting of the dynamic value being read.
class DepthGuard {
 public:
  // Raises the shared depth for the life of the guard. When the limit is passed it undoes its own
  // increment before throwing, because a destructor does not run for an object whose constructor
  // threw.
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > PacketExtractor::kMaxAnyDepth) {
      --depth_;
      throw InternalException("dynamic value nested too deeply");
    }
  }
  // Lowers the depth on every exit from readAny, including exits by exception, so a failed read
  // leaves depth_ as it was.
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  // Refers to the extractor's depth_ counter, which outlives every guard built on it.
  int& depth_;
};

}  // namespace

PacketExtractor::PacketExtractor(Packet& packet) : packet_(packet), buffers_(&packet.buffers()) {}

PacketExtractor::~PacketExtractor() = default;

ZUVI::IPacket* PacketExtractor::getPacket() { return &packet_; }

bool PacketExtractor::openNarrow(const std::string& charSet) {
  // The set name is kept for readString's later conversions; the UTF-8 check lets narrow reads
  // skip the converter for ASCII text.
  charSet_ = charSet;
  narrowIsUtf8_ = isUtf8Name(charSet);
  return canConvert(utf8Name(), charSet_);
}

bool PacketExtractor::openWide() { return canConvert(utf8Name(), wideName()); }

// Puts the cursor at the start of the first entry and sums the lengths of all later entries into
// restAfter_. With no entries, cur_ and end_ are both null, so the current entry holds no bytes.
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

// Steps to the following entry and takes its length off restAfter_, so restAfter_ keeps covering
// only entries beyond the current one. It does not check index_ against the entry count; its
// callers only reach it after confirming that more bytes remain.
void PacketExtractor::nextEntry() {
  ++index_;
  const BufferEntry& entry = (*buffers_)[index_];
  cur_ = entry.data;
  end_ = cur_ + entry.length;
  restAfter_ -= static_cast<std::uint64_t>(entry.length);
}

void PacketExtractor::read(void* out, std::size_t n) {
  // Failing before any byte is copied means a short packet never yields a partly filled value, and
  // it is what lets the loop below call nextEntry without a bounds check.
  if (n > bytesLeft()) exhausted();
  unsigned char* to = static_cast<unsigned char*>(out);
  while (n > 0) {
    // An exhausted entry is left for the next one; zero-length entries are passed over the same
    // way.
    if (cur_ == end_) {
      nextEntry();
      continue;
    }
    // Copies as much as the current entry holds. For example, 10 bytes wanted with 4 left in the
    // entry copies 4, moves to the next entry, then copies 6.
    const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(to, cur_, k);
    cur_ += k;
    to += k;
    n -= k;
  }
}

// A count is eight bytes copied as they lie in the packet, in host byte order, matching how the
// inserter writes them.
std::uint64_t PacketExtractor::readCount() {
  std::uint64_t count = 0;
  read(&count, sizeof count);
  return count;
}

std::uint64_t PacketExtractor::readCount(std::size_t unit) {
  const std::uint64_t count = readCount();
  // Dividing instead of multiplying avoids overflow. With unit 8 and 20 bytes left, any count
  // above 2 is refused, so count * unit never exceeds the bytes left.
  if (count > bytesLeft() / unit) exhausted();
  return count;
}

void PacketExtractor::readUtf8(std::string& utf8) {
  const std::uint64_t count = readCount(1);
  // Room is taken from ArgumentRoom before the string is resized to the checked count.
  ZUVI::ArgumentRoom::take(count);
  utf8.resize(static_cast<std::size_t>(count));
  read(utf8.data(), utf8.size());
}

void PacketExtractor::readString(std::string& value) {
  if (narrowIsUtf8_) {
    // Read in place; only text beyond ASCII goes through the converter,
    // which checks that it is UTF-8.
    readUtf8(value);
    if (isAscii(value.data(), value.size())) return;
    // Non-ASCII UTF-8 is moved into scratch_ so that convertText can write its result back into
    // value.
    scratch_.swap(value);
  } else {
    readUtf8(scratch_);
  }
  // In the non-UTF-8 branch, scratch_ holds the packet's UTF-8 bytes and value receives the
  // converted text.
  const bool converted = convertText(utf8Name(), charSet_, scratch_, value);
  std::string().swap(scratch_);  // a large text's bytes are not kept
  // scratch_ has already been emptied here, so a failed conversion releases its bytes too.
  if (!converted) throw InternalException("string cannot be converted from UTF-8");
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx) among the next count bytes;
// for the bytes 61 C3 A9 it gives 2. It works on local copies of the cursor, so nothing is
// consumed, and the caller has already bounded count with readCount(1).
std::uint64_t PacketExtractor::countCharacters(std::uint64_t count) const {
  std::uint64_t characters = 0;
  std::size_t index = index_;
  const unsigned char* at = cur_;
  const unsigned char* end = end_;
  while (count > 0) {
    if (at == end) {
      ++index;
      at = (*buffers_)[index].data;
      end = at + (*buffers_)[index].length;
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end - at)));
    for (std::size_t i = 0; i < k; ++i) characters += (at[i] & 0xC0) != 0x80;
    at += k;
    count -= k;
  }
  return characters;
}

void PacketExtractor::readString(std::wstring& value) {
  const std::uint64_t count = readCount(1);
  // As many characters as bytes that begin one (all of them, when it is
  // UTF-8 at all): room is taken for them before they are made.
  const std::uint64_t characters = countCharacters(count);
  ZUVI::ArgumentRoom::take(static_cast<std::size_t>(characters) * sizeof(wchar_t));
  value.clear();
  value.reserve(static_cast<std::size_t>(characters));
  // Decoded a piece at a time; a character cut by the end of a buffer entry
  // is completed from the next.
  wchar_t piece[1024];
  std::size_t inPiece = 0;
  // Gathers decoded characters on the stack and appends them to value 1024 at a time, within the
  // space reserved above.
  const auto put = [&](char32_t c) {
    piece[inPiece++] = static_cast<wchar_t>(c);
    if (inPiece == std::size(piece)) {
      value.append(piece, inPiece);
      inPiece = 0;
    }
  };
  const auto refuse = [] {
    throw InternalException("wide string cannot be converted from UTF-8");
  };
  // Holds the start of a multi-byte character that an entry's end cut off, up to four bytes.
  char cut[4];
  std::size_t cutLength = 0;
  for (std::uint64_t left = count; left > 0;) {
    if (cur_ == end_) {
      nextEntry();
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(left, static_cast<std::uint64_t>(end_ - cur_)));
    const char* at = reinterpret_cast<const char*>(cur_);
    const char* const end = at + k;
    cur_ += k;
    left -= k;
    // Completes a held character one byte at a time from the new entry. After each byte it decodes
    // again, keeps waiting while the sequence is still short and under four bytes, and refuses any
    // other result that is not valid.
    while (cutLength != 0 && at < end) {
      cut[cutLength++] = *at++;
      const DecodedUtf8 d = decodeUtf8(cut, cut + cutLength);
      if (d.status == DecodedUtf8::Status::kCutShort && cutLength < sizeof cut) continue;
      if (d.status != DecodedUtf8::Status::kValid) refuse();
      put(d.value);
      cutLength = 0;
    }
    while (at < end) {
      // ASCII bytes are stored directly without calling the decoder.
      if (static_cast<unsigned char>(*at) < 0x80) {
        put(static_cast<unsigned char>(*at++));
        continue;
      }
      const DecodedUtf8 d = decodeUtf8(at, end);
      // A sequence that runs into the end of this piece is copied into cut and finished from the
      // next entry.
      if (d.status == DecodedUtf8::Status::kCutShort) {
        cutLength = static_cast<std::size_t>(end - at);
        std::copy(at, end, cut);
        break;
      }
      if (d.status != DecodedUtf8::Status::kValid) refuse();
      put(d.value);
      at += d.length;
    }
  }
  // A character still incomplete after all count bytes means the string ends in the middle of a
  // sequence.
  if (cutLength != 0) refuse();
  // Flushes the last, partly filled piece.
  value.append(piece, inPiece);
}

template <class T>
void PacketExtractor::readPacked(std::vector<T>& value) {
  // Bounding by sizeof(T) keeps count * sizeof(T) within the bytes left. For example, with 20
  // bytes left at most 2 doubles are accepted, and 3 are refused.
  const std::uint64_t count = readCount(sizeof(T));
  ZUVI::ArgumentRoom::take(static_cast<std::size_t>(count) * sizeof(T));
  value.resize(static_cast<std::size_t>(count));
  read(value.data(), value.size() * sizeof(T));
}

template <class S>
void PacketExtractor::readStrings(std::vector<S>& value) {
  // Every string carries at least its eight-byte count.
  const std::uint64_t count = readCount(sizeof(std::uint64_t));
  ZUVI::ArgumentRoom::take(static_cast<std::size_t>(count) * sizeof(S));
  value.resize(static_cast<std::size_t>(count));
  for (S& s : value) readString(s);
}

template <class Any>
void PacketExtractor::readAny(Any& value) {
  using S = typename Any::String;
  // The guard spans the whole read, so nested vectors of dynamic values count toward the depth
  // limit.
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
    // Vector codes are the element's code plus one.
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
  // Room is taken for the elements' in-memory size before they are created.
  ZUVI::ArgumentRoom::take(static_cast<std::size_t>(count) * sizeof(Any));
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
  // Room is taken for count / 8 bytes, a bit per element, while the packet itself holds one byte
  // per element.
  ZUVI::ArgumentRoom::take(static_cast<std::size_t>(count / 8));
  value.resize(static_cast<std::size_t>(count));
  unsigned char chunk[256];
  std::size_t done = 0;
  // Reads through a 256-byte buffer so each read covers many elements; any nonzero byte becomes
  // true.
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
// Each record loads its own fields back through this extractor.
void PacketExtractor::nextRecord(ZUVI::IRecord& record) { record.load(*this); }

}  // namespace BinaryEncoding
