// Test support for the binary encoding: in-memory streams, a record holding
// every kind of value, and byte helpers.
#ifndef BINENC_TESTS_SUPPORT_BINENCTEST_H_
#define BINENC_TESTS_SUPPORT_BINENCTEST_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrox2/datastream.h"
#include "zuvi/basicany.h"
#include "zuvi/generatedsupport.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/record.h"

namespace binenctest {

using Bytes = std::vector<unsigned char>;

// Bytes from a list of hex byte values ("19 00 0a").
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);

// Hands out its bytes at most `chunk` at a time (0: all that is asked).
class ChunkedReadStream : public net::IReadDataStream {
 public:
  ChunkedReadStream(Bytes bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(std::size_t size, void* buffer) override {
    std::size_t n = std::min(size, bytes_.size() - pos_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }
  bool exhausted() const { return pos_ == bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Takes at most `chunk` bytes per call (0: everything).
class CollectingWriteStream : public net::IWriteDataStream {
 public:
  explicit CollectingWriteStream(std::size_t chunk = 0) : chunk_(chunk) {}
  std::size_t write(std::size_t size, const void* data) override {
    const std::size_t n = chunk_ == 0 ? size : std::min(size, chunk_);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), p, p + n);
    ++calls;
    return n;
  }
  Bytes bytes;
  int calls = 0;

 private:
  std::size_t chunk_;
};

// A nested record: {"id", "name"}.
struct Inner final : ZUVI::IRecord {
  std::int32_t id = 0;
  std::wstring name;
  void load(ZUVI::IPacketExtractor& e) override;
  void store(ZUVI::IPacketInserter& i) const override;
  ZUVI::FieldNames fieldNames() const override;
  bool operator==(const Inner& o) const { return id == o.id && name == o.name; }
};

// Every kind the cursors carry, in one record.
struct EveryKind final : ZUVI::IRecord {
  std::wstring wide;
  std::string narrow;
  bool flag = false;
  std::uint8_t byte = 0;
  std::int16_t shortValue = 0;
  std::int32_t intValue = 0;
  std::int64_t longValue = 0;
  float floatValue = 0;
  double doubleValue = 0;
  Inner inner;
  ZUVI::AnyW anyW;
  ZUVI::AnyA anyA;
  std::vector<std::wstring> wides;
  std::vector<std::string> narrows;
  std::vector<bool> flags;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> shorts;
  std::vector<std::int32_t> ints;
  std::vector<std::int64_t> longs;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<ZUVI::AnyW> anyWs;
  std::vector<ZUVI::AnyA> anyAs;
  std::vector<Inner> sequence;
  std::int32_t object = -1;  // a null object reference travels as 0

  void load(ZUVI::IPacketExtractor& e) override;
  void store(ZUVI::IPacketInserter& i) const override;
  ZUVI::FieldNames fieldNames() const override;

  // A record with a value of every kind, long enough to straddle buffers.
  static EveryKind sample();
};

bool operator==(const EveryKind& a, const EveryKind& b);

// Runs a callback as the record's store or load; for records that fail
// half-way.
struct Scripted final : ZUVI::IRecord {
  std::function<void(ZUVI::IPacketInserter&)> onStore;
  std::function<void(ZUVI::IPacketExtractor&)> onLoad;
  void load(ZUVI::IPacketExtractor& e) override { onLoad(e); }
  void store(ZUVI::IPacketInserter& i) const override { onStore(i); }
  ZUVI::FieldNames fieldNames() const override;
};

}  // namespace binenctest

#endif  // BINENC_TESTS_SUPPORT_BINENCTEST_H_
