// BinaryEncoding::PacketInserter: values written straight into the packet's
// pooled buffers, split where they meet a buffer's end.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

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

// Writes values of the binary encoding into a packet. setBuffer gives the bounds of the current
// buffer, write fills it and calls packet_.takeBuffer when it runs out, and every other writer
// goes through write. Lengths and counts precede their data as eight-byte values, and strings go
// out as UTF-8, converted from the narrow set chosen by openNarrow or from wide text. Dynamic
// values are written as a type code byte followed by their contents, in the layout PacketExtractor
// reads back. Floats and doubles are copied byte for byte, which this assert ties to 4 and 8
// bytes.
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE 754 single and double expected");

PacketInserter::PacketInserter(Packet& packet) : packet_(packet) {}

PacketInserter::~PacketInserter() = default;

ZUVI::IPacket* PacketInserter::getPacket() { return &packet_; }

bool PacketInserter::openNarrow(const std::string& charSet) {
  // The set name is kept for writeString; a UTF-8 set lets ASCII text be written without
  // conversion.
  charSet_ = charSet;
  narrowIsUtf8_ = isUtf8Name(charSet);
  return canConvert(charSet_, utf8Name());
}

bool PacketInserter::openWide() { return canConvert(wideName(), utf8Name()); }

// Called with each buffer to write into; write treats cur_ up to end_ as the space still free.
void PacketInserter::setBuffer(unsigned char* data, std::size_t size) {
  cur_ = data;
  end_ = data + size;
}

void PacketInserter::write(const void* data, std::size_t n) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  for (;;) {
    const std::size_t room = static_cast<std::size_t>(end_ - cur_);
    // Only a write that leaves room returns here. A write that exactly fills the buffer also goes
    // through takeBuffer rather than leaving cur_ equal to end_.
    if (n < room) {
      if (n > 0) std::memcpy(cur_, from, n);
      cur_ += n;
      return;
    }
    // Fills the rest of the current buffer and asks the packet for another. The loop repeats until
    // the remaining bytes fit, so one value may be split over several buffers.
    if (room > 0) std::memcpy(cur_, from, room);
    cur_ += room;
    from += room;
    n -= room;
    packet_.takeBuffer();
  }
}

// Values lie in memory little-endian on the platforms this library runs on,
// so their bytes are written as they are.
static_assert(std::endian::native == std::endian::little, "little-endian platform expected");

// A count is written as the eight bytes of a uint64 in host order, which the assert above requires
// to be little-endian.
void PacketInserter::writeCount(std::uint64_t count) { write(&count, sizeof count); }

void PacketInserter::writeUtf8(const std::string& utf8) {
  writeCount(utf8.size());
  write(utf8.data(), utf8.size());
}

void PacketInserter::writeString(const std::string& value) {
  // ASCII is the same in UTF-8, so it goes out unconverted when the narrow set is UTF-8; any other
  // text is converted into scratch_ first.
  if (narrowIsUtf8_ && isAscii(value.data(), value.size())) {
    writeCount(value.size());
    write(value.data(), value.size());
    return;
  }
  if (!convertText(charSet_, utf8Name(), value, scratch_)) {
    throw InternalException("string cannot be converted to UTF-8");
  }
  writeUtf8(scratch_);
}

void PacketInserter::writeString(const std::wstring& value) {
  // Each wide ASCII character narrows to the same single UTF-8 byte, so a plain copy replaces the
  // conversion.
  if (isAscii(value.data(), value.size())) {
    scratch_.assign(value.begin(), value.end());
    writeUtf8(scratch_);
    return;
  }
  if (!convertText(wideName(), utf8Name(), value, scratch_)) {
    throw InternalException("wide string cannot be converted to UTF-8");
  }
  writeUtf8(scratch_);
}

template <class T>
void PacketInserter::writePacked(const std::vector<T>& value) {
  writeCount(value.size());
  // Packed values are copied as they lie in memory, sizeof(T) bytes each, after the count.
  write(value.data(), value.size() * sizeof(T));
}

template <class S>
void PacketInserter::writeStrings(const std::vector<S>& value) {
  writeCount(value.size());
  for (const S& s : value) writeString(s);
}

template <class Any>
void PacketInserter::writeAny(const Any& value) {
  using S = typename Any::String;
  // The low two bits choose a single value (0) or a vector (1), and the rest give the kind. For
  // example, code 13 is kind 3 as a vector, so a vector of int16, and kind 8 falls to the string
  // default.
  const unsigned char code = value.typeCode();
  const unsigned kind = code / 4;
  switch (code & 3) {
    case 0:
      if (kind > 8) {
        throw std::runtime_error(
            "BinaryEncoding::PacketInserter::insertAny with invalid primitive type");
      }
      // The code is written only after its kind is checked, so a rejected value adds no bytes.
      write(&code, 1);
      switch (kind) {
        case 0: return;
        case 1: {
          // A bool goes out as one byte, 1 or 0, which extractBool reads back as nonzero or zero.
          const std::uint8_t b = value.template get<bool>() ? 1 : 0;
          write(&b, 1);
          return;
        }
        case 2: write(&value.template get<std::uint8_t>(), 1); return;
        case 3: write(&value.template get<std::int16_t>(), 2); return;
        case 4: write(&value.template get<std::int32_t>(), 4); return;
        case 5: write(&value.template get<std::int64_t>(), 8); return;
        case 6: write(&value.template get<float>(), 4); return;
        case 7: write(&value.template get<double>(), 8); return;
        default: writeString(value.template get<S>()); return;
      }
    case 1:
      if (kind > 8) {
        throw std::runtime_error(
            "BinaryEncoding::PacketInserter::insertAny with invalid primitive type");
      }
      write(&code, 1);
      switch (kind) {
        case 0: writeAnyVector(value.template get<std::vector<Any>>()); return;
        case 1: insertBoolVector(0, value.template get<std::vector<bool>>()); return;
        case 2: writePacked(value.template get<std::vector<std::uint8_t>>()); return;
        case 3: writePacked(value.template get<std::vector<std::int16_t>>()); return;
        case 4: writePacked(value.template get<std::vector<std::int32_t>>()); return;
        case 5: writePacked(value.template get<std::vector<std::int64_t>>()); return;
        case 6: writePacked(value.template get<std::vector<float>>()); return;
        case 7: writePacked(value.template get<std::vector<double>>()); return;
        default: writeStrings(value.template get<std::vector<S>>()); return;
      }
    default:
      throw std::runtime_error(
          "BinaryEncoding::PacketInserter::insertAny with invalid container type");
  }
}

template <class Any>
void PacketInserter::writeAnyVector(const std::vector<Any>& value) {
  writeCount(value.size());
  for (const Any& element : value) writeAny(element);
}

void PacketInserter::insertWString(const int&, const std::wstring& value) { writeString(value); }
void PacketInserter::insertString(const int&, const std::string& value) { writeString(value); }
void PacketInserter::insertBool(const int&, const bool& value) {
  const std::uint8_t b = value ? 1 : 0;
  write(&b, 1);
}
void PacketInserter::insertByte(const int&, const std::uint8_t& value) { write(&value, 1); }
void PacketInserter::insertShort(const int&, const std::int16_t& value) { write(&value, 2); }
void PacketInserter::insertInt(const int&, const std::int32_t& value) { write(&value, 4); }
void PacketInserter::insertLong(const int&, const std::int64_t& value) { write(&value, 8); }
void PacketInserter::insertFloat(const int&, const float& value) { write(&value, 4); }
void PacketInserter::insertDouble(const int&, const double& value) { write(&value, 8); }
void PacketInserter::insertRecord(const int&, const ZUVI::IRecord& value) { value.store(*this); }
void PacketInserter::insertAny(const int&, const ZUVI::AnyW& value) { writeAny(value); }
void PacketInserter::insertAny(const int&, const ZUVI::AnyA& value) { writeAny(value); }

void PacketInserter::insertWStringVector(const int&, const std::vector<std::wstring>& value) {
  writeStrings(value);
}
void PacketInserter::insertStringVector(const int&, const std::vector<std::string>& value) {
  writeStrings(value);
}
void PacketInserter::insertBoolVector(const int&, const std::vector<bool>& value) {
  // Each bool is one byte. They are gathered 256 at a time so that write runs once per chunk, and
  // the last partial chunk is written after the loop.
  writeCount(value.size());
  unsigned char chunk[256];
  std::size_t filled = 0;
  for (const bool b : value) {
    chunk[filled++] = b ? 1 : 0;
    if (filled == sizeof chunk) {
      write(chunk, filled);
      filled = 0;
    }
  }
  write(chunk, filled);
}
void PacketInserter::insertByteVector(const int&, const std::vector<std::uint8_t>& value) {
  writePacked(value);
}
void PacketInserter::insertShortVector(const int&, const std::vector<std::int16_t>& value) {
  writePacked(value);
}
void PacketInserter::insertIntVector(const int&, const std::vector<std::int32_t>& value) {
  writePacked(value);
}
void PacketInserter::insertLongVector(const int&, const std::vector<std::int64_t>& value) {
  writePacked(value);
}
void PacketInserter::insertFloatVector(const int&, const std::vector<float>& value) {
  writePacked(value);
}
void PacketInserter::insertDoubleVector(const int&, const std::vector<double>& value) {
  writePacked(value);
}
void PacketInserter::insertAnyWVector(const int&, const std::vector<ZUVI::AnyW>& value) {
  writeAnyVector(value);
}
void PacketInserter::insertAnyAVector(const int&, const std::vector<ZUVI::AnyA>& value) {
  writeAnyVector(value);
}

void PacketInserter::beginRecordSequence(const int&, const std::uint64_t& count) {
  // Only the count is written here; the caller then stores each record through nextRecord.
  writeCount(count);
}
void PacketInserter::nextRecord(const ZUVI::IRecord& record) { record.store(*this); }

}  // namespace BinaryEncoding
