// Throughput of the binary encoding for a record of 1 000 000 doubles,
// 1 000 000 ints and 100 000 short strings, and for each of those vectors
// alone, beside memcpy of the same number of bytes measured in the same run.
//
// encode: fill an outgoing packet and write it to a stream that takes every
//         byte without copying it (the wire side of a call);
// store:  storeRecord into a byte vector (fill, then one contiguous copy);
// decode: loadRecord into a fresh record.
// Each figure is the best of several runs. Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "binenc/packet.h"
#include "binenc/packetprotocol.h"
#include "common/smartptr.h"
#include "ferrox2/datastream.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"

namespace {

struct BenchRecord : ZUVI::IRecord {
  bool withDoubles = true, withInts = true, withStrings = true;
  std::vector<double> doubles;
  std::vector<std::int32_t> ints;
  std::vector<std::string> strings;

  void load(ZUVI::IPacketExtractor& e) override {
    if (withDoubles) e.extractDoubleVector(0, doubles);
    if (withInts) e.extractIntVector(1, ints);
    if (withStrings) e.extractStringVector(2, strings);
  }
  void store(ZUVI::IPacketInserter& i) const override {
    if (withDoubles) i.insertDoubleVector(0, doubles);
    if (withInts) i.insertIntVector(1, ints);
    if (withStrings) i.insertStringVector(2, strings);
  }
  ZUVI::FieldNames fieldNames() const override {
    static const char* const names[] = {"doubles", "ints", "strings", ""};
    return names;
  }
};

struct SinkStream : net::IWriteDataStream {
  std::size_t write(std::size_t size, const void*) override { return size; }
};

double bestSeconds(int runs, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void measure(const char* name, BinaryEncoding::PacketProtocol& protocol,
             const BenchRecord& record) {
  const int runs = 15;
  std::vector<unsigned char> stored;
  protocol.storeRecord(&record, stored);
  const std::size_t bytes = stored.size();

  std::vector<unsigned char> from(stored), to(bytes);
  const double copy = bestSeconds(runs, [&] {
    std::memcpy(to.data(), from.data(), bytes);
    asm volatile("" : : "r"(to.data()) : "memory");
  });
  SinkStream sink;
  const double encode = bestSeconds(runs, [&] {
    ZUVI::PacketPtr packet = protocol.createOutPacket(nullptr);
    record.store(packet->getPacketInserter());
    packet->commit(&sink);
  });
  const double store = bestSeconds(runs, [&] {
    std::vector<unsigned char> out;
    protocol.storeRecord(&record, out);
  });
  const double decode = bestSeconds(runs, [&] {
    BenchRecord loaded;
    loaded.withDoubles = record.withDoubles;
    loaded.withInts = record.withInts;
    loaded.withStrings = record.withStrings;
    protocol.loadRecord(&loaded, stored);
  });

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "%-10s %8.2f MB  memcpy %8.0f MB/s | encode %8.0f MB/s (%.2f) | store %8.0f MB/s (%.2f) | "
      "decode %8.0f MB/s (%.2f)\n",
      name, mb, mb / copy, mb / encode, copy / encode, mb / store, copy / store, mb / decode,
      copy / decode);
}

}  // namespace

int main() {
  BenchRecord record;
  record.doubles.resize(1000000);
  record.ints.resize(1000000);
  for (std::size_t i = 0; i < record.doubles.size(); ++i) {
    record.doubles[i] = static_cast<double>(i) * 0.5;
    record.ints[i] = static_cast<std::int32_t>(i);
  }
  record.strings.reserve(100000);
  for (int i = 0; i < 100000; ++i) record.strings.push_back("item-" + std::to_string(i));

  for (int bufferSize : {16384, 1 << 20}) {
    Common::SmartPtr<BinaryEncoding::PacketProtocol> protocol(
        new BinaryEncoding::PacketProtocol(nullptr, bufferSize, "UTF-8"));
    std::printf("buffer size %d bytes; ratios to memcpy in parentheses\n", bufferSize);
    measure("record", *protocol, record);
    BenchRecord part = record;
    part.withInts = part.withStrings = false;
    measure("doubles", *protocol, part);
    part.withDoubles = false;
    part.withInts = true;
    measure("ints", *protocol, part);
    part.withInts = false;
    part.withStrings = true;
    measure("strings", *protocol, part);
  }
  return 0;
}
