// The cost of one call packet in the JSON encoding beside the binary one:
// the caller's side fills a call packet (by-name header, one argument: a
// narrow string or a byte vector) and writes it to bytes, the serving side
// receives the bytes and reads the header and the argument back. Arguments
// of 64 bytes and of 64 KiB; one thread, and sixteen threads sharing each
// protocol. Prints packets per second and the ratio JSON/binary (time per
// packet); asserts nothing.
//
//   jsonenc_bench [seconds per run, default 1]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "binenc/packetprotocol.h"
#include "common/smartptr.h"
#include "ferrox2/datastream.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/packetreceiver.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kArguments[] = {"value", ""};

struct Bytes : net::IWriteDataStream, net::IReadDataStream {
  std::vector<unsigned char> data;
  std::size_t readPos = 0;
  std::size_t write(std::size_t size, const void* from) override {
    const auto* p = static_cast<const unsigned char*>(from);
    data.insert(data.end(), p, p + size);
    return size;
  }
  std::size_t read(std::size_t size, void* to) override {
    const std::size_t n = std::min(size, data.size() - readPos);
    std::memcpy(to, data.data() + readPos, n);
    readPos += n;
    return n;
  }
};

// The argument of a call: text, or the same number of bytes.
struct Argument {
  std::string text;
  std::vector<std::uint8_t> bytes;
  bool isBytes = false;
};

// One packet there and back; returns the length of the argument read.
std::size_t roundTrip(ZUVI::IPacketProtocol& protocol, ZUVI::IPacketReceiver& receiver,
                      const Argument& argument, Bytes& wire, Argument& read) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::InvokeByName;
  header.invokeSA.objectId = 5;
  header.invokeSA.methodName = "echo";
  header.invokeSA.completionHandlerId = 2;
  ZUVI::PacketPtr out = protocol.createOutPacket(nullptr);
  ZUVI::IPacketInserter& inserter = out->getPacketInserter();
  ZUVI::writeDispatchHeader(inserter, header);
  inserter.pushFieldNames(kArguments);
  if (argument.isBytes) {
    inserter.insertByteVector(0, argument.bytes);
  } else {
    inserter.insertString(0, argument.text);
  }
  inserter.popFieldNames();
  wire.data.clear();
  wire.readPos = 0;
  out->commit(&wire);
  out.reset();

  ZUVI::PacketPtr in;
  while (!receiver.receiveData(&wire, in)) {
  }
  ZUVI::IPacketExtractor& extractor = in->getPacketExtractor();
  ZUVI::DispatchInfoHack got;
  ZUVI::readDispatchHeader(extractor, got);
  extractor.pushFieldNames(kArguments);
  if (argument.isBytes) {
    extractor.extractByteVector(0, read.bytes);
  } else {
    extractor.extractString(0, read.text);
  }
  extractor.popFieldNames();
  return argument.isBytes ? read.bytes.size() : read.text.size();
}

// Packets per second over all threads.
double run(ZUVI::IPacketProtocol& protocol, std::size_t size, bool bytes, int threads,
           double seconds) {
  std::atomic<long> packets{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      Common::SmartPtr<ZUVI::IPacketReceiver> receiver(protocol.createPacketReceiver(nullptr));
      Argument argument;
      argument.isBytes = bytes;
      argument.text.assign(size, 'a');
      for (std::size_t i = 0; i < size; ++i)
        argument.bytes.push_back(static_cast<std::uint8_t>(i * 7));
      Bytes wire;
      Argument read;
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (roundTrip(protocol, *receiver, argument, wire, read) != size) std::abort();
        ++mine;
      }
      packets += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(packets.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  Common::SmartPtr<ZUVI::IPacketProtocol> binary(
      new BinaryEncoding::PacketProtocol(nullptr, 16384, "UTF-8"));
  Common::SmartPtr<ZUVI::IPacketProtocol> json(new JsonEncoding::PacketProtocol(nullptr, "UTF-8"));
  std::printf("%-9s %-7s %-8s %16s %16s %12s\n", "argument", "kind", "threads", "binary pkt/s",
              "json pkt/s", "json/binary");
  for (const std::size_t size : {std::size_t{64}, std::size_t{64 * 1024}}) {
    for (const bool bytes : {false, true}) {
      for (const int threads : {1, 16}) {
        const double b = run(*binary, size, bytes, threads, seconds);
        const double j = run(*json, size, bytes, threads, seconds);
        std::printf("%-9s %-7s %-8d %16.0f %16.0f %12.2f\n", size == 64 ? "64 B" : "64 KiB",
                    bytes ? "bytes" : "string", threads, b, j, b / j);
      }
    }
  }
  return 0;
}
