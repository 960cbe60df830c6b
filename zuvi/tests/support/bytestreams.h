// Test support for packet encodings: bytes written as hex text, and
// in-memory streams that hand out or take bytes a few at a time, so that
// every encoding is checked across buffer boundaries.
#ifndef ZUVI_TESTS_SUPPORT_BYTESTREAMS_H_
#define ZUVI_TESTS_SUPPORT_BYTESTREAMS_H_

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ferrox2/datastream.h"

namespace zuvitest {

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

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_BYTESTREAMS_H_
