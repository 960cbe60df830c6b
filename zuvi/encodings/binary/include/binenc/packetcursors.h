// The binary packet's inserter and extractor: the body of a binary packet is
// the plain concatenation of the values written, in writing order, with no
// names or tags except the type byte of a dynamic value. All numbers are
// little-endian; counts (string bytes, vector elements, sequence records) are
// unsigned 64-bit. Strings travel as UTF-8: narrow strings converted from the
// packet's character set, wide strings from the platform's wide encoding.
// Text that needs converting goes through the converters of the thread that
// reads or writes it (Common::CharSetConverter::ofThisThread); a packet
// itself opens none.
//
// Both cursors are parts of their packet and are used by one thread at a
// time. Field names and indices are ignored.
//
// The extractor trusts nothing it reads: every count is checked against the
// bytes left in the packet before anything is allocated, and dynamic values
// nest at most kMaxAnyDepth deep. Reading past the end raises
// InternalException "packet buffer exhausted".
#ifndef BINENC_PACKETCURSORS_H_
#define BINENC_PACKETCURSORS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binenc/bytebufferpool.h"
#include "zuvi/export.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace BinaryEncoding {

class Packet;

class ZUVI_EXPORT PacketInserter : public ZUVI::IPacketInserter {
 public:
  explicit PacketInserter(Packet& packet);
  ~PacketInserter() override;

  ZUVI::IPacket* getPacket() override;
  void pushFieldNames(ZUVI::FieldNames) override {}
  void popFieldNames() override {}

  void insertWString(const int& index, const std::wstring& value) override;
  void insertString(const int& index, const std::string& value) override;
  void insertBool(const int& index, const bool& value) override;
  void insertByte(const int& index, const std::uint8_t& value) override;
  void insertShort(const int& index, const std::int16_t& value) override;
  void insertInt(const int& index, const std::int32_t& value) override;
  void insertLong(const int& index, const std::int64_t& value) override;
  void insertFloat(const int& index, const float& value) override;
  void insertDouble(const int& index, const double& value) override;
  void insertRecord(const int& index, const ZUVI::IRecord& value) override;
  void insertAny(const int& index, const ZUVI::AnyW& value) override;
  void insertAny(const int& index, const ZUVI::AnyA& value) override;

  void insertWStringVector(const int& index, const std::vector<std::wstring>& value) override;
  void insertStringVector(const int& index, const std::vector<std::string>& value) override;
  void insertBoolVector(const int& index, const std::vector<bool>& value) override;
  void insertByteVector(const int& index, const std::vector<std::uint8_t>& value) override;
  void insertShortVector(const int& index, const std::vector<std::int16_t>& value) override;
  void insertIntVector(const int& index, const std::vector<std::int32_t>& value) override;
  void insertLongVector(const int& index, const std::vector<std::int64_t>& value) override;
  void insertFloatVector(const int& index, const std::vector<float>& value) override;
  void insertDoubleVector(const int& index, const std::vector<double>& value) override;
  void insertAnyWVector(const int& index, const std::vector<ZUVI::AnyW>& value) override;
  void insertAnyAVector(const int& index, const std::vector<ZUVI::AnyA>& value) override;

  void beginRecordSequence(const int& index, const std::uint64_t& count) override;
  void nextRecord(const ZUVI::IRecord& record) override;

 private:
  friend class Packet;

  // Checks that text can be converted from `charSet` and from the wide
  // encoding to UTF-8; false naming the one that cannot.
  bool openNarrow(const std::string& charSet);
  bool openWide();
  // Makes [data, data + size) the buffer being written.
  void setBuffer(unsigned char* data, std::size_t size);
  // Writes n bytes, taking new buffers from the pool as buffers fill; a
  // write that ends exactly on a buffer's end takes the next one too.
  void write(const void* data, std::size_t n);
  void writeCount(std::uint64_t count);
  void writeUtf8(const std::string& utf8);
  void writeString(const std::string& value);
  void writeString(const std::wstring& value);
  template <class T>
  void writePacked(const std::vector<T>& value);
  template <class S>
  void writeStrings(const std::vector<S>& value);
  template <class Any>
  void writeAny(const Any& value);
  template <class Any>
  void writeAnyVector(const std::vector<Any>& value);

  Packet& packet_;
  unsigned char* cur_ = nullptr;
  unsigned char* end_ = nullptr;
  std::string charSet_;        // of narrow strings
  bool narrowIsUtf8_ = false;  // ASCII text needs no conversion
  std::string scratch_;        // the converted form of one string
};

class ZUVI_EXPORT PacketExtractor : public virtual ZUVI::IPacketExtractor {
 public:
  // How deep dynamic values may nest in vectors of dynamic values.
  static constexpr int kMaxAnyDepth = 1000;

  explicit PacketExtractor(Packet& packet);
  ~PacketExtractor() override;

  ZUVI::IPacket* getPacket() override;
  void pushFieldNames(ZUVI::FieldNames) override {}
  void popFieldNames() override {}

  void extractWString(const int& index, std::wstring& value) override;
  void extractString(const int& index, std::string& value) override;
  void extractBool(const int& index, bool& value) override;
  void extractByte(const int& index, std::uint8_t& value) override;
  void extractShort(const int& index, std::int16_t& value) override;
  void extractInt(const int& index, std::int32_t& value) override;
  void extractLong(const int& index, std::int64_t& value) override;
  void extractFloat(const int& index, float& value) override;
  void extractDouble(const int& index, double& value) override;
  void extractRecord(const int& index, ZUVI::IRecord& value) override;
  void extractAny(const int& index, ZUVI::AnyW& value) override;
  void extractAny(const int& index, ZUVI::AnyA& value) override;

  void extractWStringVector(const int& index, std::vector<std::wstring>& value) override;
  void extractStringVector(const int& index, std::vector<std::string>& value) override;
  void extractBoolVector(const int& index, std::vector<bool>& value) override;
  void extractByteVector(const int& index, std::vector<std::uint8_t>& value) override;
  void extractShortVector(const int& index, std::vector<std::int16_t>& value) override;
  void extractIntVector(const int& index, std::vector<std::int32_t>& value) override;
  void extractLongVector(const int& index, std::vector<std::int64_t>& value) override;
  void extractFloatVector(const int& index, std::vector<float>& value) override;
  void extractDoubleVector(const int& index, std::vector<double>& value) override;
  void extractAnyWVector(const int& index, std::vector<ZUVI::AnyW>& value) override;
  void extractAnyAVector(const int& index, std::vector<ZUVI::AnyA>& value) override;

  // The count is at most the number of bytes left in the packet (a record
  // sequence whose records carry no bytes at all cannot be longer).
  void beginRecordSequence(const int& index, std::uint64_t& count) override;
  void nextRecord(ZUVI::IRecord& record) override;

  // The body bytes not read yet.
  std::uint64_t bytesLeft() const { return static_cast<std::uint64_t>(end_ - cur_) + restAfter_; }

 private:
  friend class Packet;

  bool openNarrow(const std::string& charSet);
  bool openWide();
  // Moves to the start of the packet's first buffer entry (nowhere when the
  // packet has none).
  void rewind();
  void nextEntry();
  void read(void* out, std::size_t n);
  std::uint64_t readCount();
  // A count of elements of at least `unit` bytes each; raises "packet buffer
  // exhausted" when the rest of the packet cannot hold that many.
  std::uint64_t readCount(std::size_t unit);
  void readUtf8(std::string& utf8);
  void readString(std::string& value);
  // Decodes the next `count` bytes, UTF-8, straight from the buffer
  // entries into wide text, without a copy of their bytes; raises when
  // they are no UTF-8.
  void readString(std::wstring& value);
  // The characters of the UTF-8 text in the next `count` bytes, without
  // moving: the number of bytes that begin one.
  std::uint64_t countCharacters(std::uint64_t count) const;
  template <class T>
  void readPacked(std::vector<T>& value);
  template <class S>
  void readStrings(std::vector<S>& value);
  template <class Any>
  void readAny(Any& value);
  template <class Any>
  void readAnyVector(std::vector<Any>& value);

  Packet& packet_;
  const std::vector<BufferEntry>* buffers_;
  std::size_t index_ = 0;  // entry that cur_ points into
  const unsigned char* cur_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t restAfter_ = 0;  // bytes of the entries after index_
  int depth_ = 0;                // nesting of the dynamic value being read
  std::string charSet_;          // of narrow strings
  bool narrowIsUtf8_ = false;    // ASCII text needs no conversion
  std::string scratch_;          // the UTF-8 bytes of one narrow string to convert
};

}  // namespace BinaryEncoding

#endif  // BINENC_PACKETCURSORS_H_
