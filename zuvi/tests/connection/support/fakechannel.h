// Stand-ins for the network module in unit tests: a channel whose write
// stream takes only as many bytes as it is given room for, a read stream
// over a fixed text, and a packet protocol whose packets are plain byte
// strings and whose receiver fails on the bytes "BAD".
#ifndef ZUVI_TESTS_CONNECTION_SUPPORT_FAKECHANNEL_H_
#define ZUVI_TESTS_CONNECTION_SUPPORT_FAKECHANNEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "ferrox2/channel.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"
#include "zuvi/packetreceiver.h"

namespace zuviconntest {

// The channel is its own write stream. close and refresh only count their calls, so tests can
// check how often the connection code made them.
class FakeChannel : public net::IChannel, public net::IWriteDataStream {
 public:
  // While room holds this value, every write takes all it is given and room is never lowered.
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  FakeChannel(std::string localURI, std::string remoteURI)
      : local(std::move(localURI)), remote(std::move(remoteURI)) {
    description = local + " <-> " + remote;
  }

  const char* getLocalURI() override { return local.c_str(); }
  const char* getRemoteURI() override { return remote.c_str(); }
  const char* getDescription() override { return description.c_str(); }
  void close() override { ++closes; }
  net::IWriteDataStream* getWriteStream() override { return this; }
  // The handler is held by a SmartPtr under the mutex until the next call replaces it.
  void setHandler(net::IChannelHandler* next) override {
    std::lock_guard<std::mutex> guard(mutex);
    handler = next;
  }
  void refresh() override { ++refreshes; }

  // Takes min(size, room) bytes and appends them to written. For example, with room 10 a write of
  // 25 takes 10 and the next takes 0, which lets tests leave a write half done.
  std::size_t write(std::size_t size, const void* data) override {
    std::lock_guard<std::mutex> guard(mutex);
    const std::size_t taken = std::min(size, room);
    if (room != kUnlimited) room -= taken;
    written.append(static_cast<const char*>(data), taken);
    return taken;
  }

  // How many more bytes the write stream takes.
  void setRoom(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    room = bytes;
  }
  std::string getWritten() {
    std::lock_guard<std::mutex> guard(mutex);
    return written;
  }

  std::atomic<int> closes{0};
  std::atomic<int> refreshes{0};

 private:
  std::string local;
  std::string remote;
  std::string description;
  std::mutex mutex;
  std::size_t room = kUnlimited;
  std::string written;
  Common::SmartPtr<net::IChannelHandler> handler;
};

class FakeReadStream : public net::IReadDataStream {
 public:
  explicit FakeReadStream(std::string bytes) : data(std::move(bytes)) {}
  // Copies at most the bytes not yet read, returns 0 once the text is used up, and records each
  // count in reads so tests can see how the data was split.
  std::size_t read(std::size_t size, void* buffer) override {
    const std::size_t n = std::min(size, data.size() - position);
    data.copy(static_cast<char*>(buffer), n, position);
    position += n;
    reads.push_back(n);
    return n;
  }
  std::string data;
  std::size_t position = 0;
  std::vector<std::size_t> reads;  // bytes moved by each read
};

// An outgoing packet of fixed bytes; counts its releases.
class FakePacket : public ZUVI::IPacket {
 public:
  // `atRelease` (if any) runs as the packet is released, before it is
  // counted in `releases`.
  FakePacket(std::string bytes, std::atomic<int>* releases,
             std::function<void()> atRelease = nullptr)
      : data(std::move(bytes)), released(releases), atRelease(std::move(atRelease)) {}
  ZUVI::IConnection* getConnection() override { return nullptr; }
  ZUVI::ICore* getCore() override { return nullptr; }
  // An outgoing fixed packet has neither an extractor nor an inserter; asking for either throws.
  ZUVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("outgoing"); }
  ZUVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("fixed"); }
  // Writes what is left from position and advances position by what the stream took, so a later
  // commit resumes there. Returns true only once every byte is out.
  bool commit(net::IWriteDataStream* stream) override {
    position += stream->write(data.size() - position, data.data() + position);
    return position == data.size();
  }
  bool usesMethodIds() override { return true; }
  std::size_t getSize() override { return data.size(); }

 private:
  // Runs atRelease, counts the release and deletes the packet, so a FakePacket must be made with
  // new and not touched after release.
  void release() override {
    if (atRelease) atRelease();
    ++*released;
    delete this;
  }

  std::string data;
  std::size_t position = 0;
  std::atomic<int>* released;
  std::function<void()> atRelease;
};

class FakeReceiver : public ZUVI::IPacketReceiver {
 public:
  // Reads at most 64 bytes per call and throws if "BAD" lies within them. It never produces a
  // packet, so it always returns false.
  bool receiveData(net::IReadDataStream* stream, ZUVI::PacketPtr&) override {
    char buffer[64];
    const std::size_t n = stream->read(sizeof(buffer), buffer);
    if (std::string(buffer, n).find("BAD") != std::string::npos) {
      throw std::runtime_error("bad packet header");
    }
    return false;
  }
  bool receiveNextPacket(ZUVI::PacketPtr&) override { return false; }
};

// Its out packets are null, records are neither stored nor loaded, and each call for a receiver
// makes a new FakeReceiver.
class FakeProtocol : public ZUVI::IPacketProtocol {
 public:
  explicit FakeProtocol(std::string protocolName = "fake") : name(std::move(protocolName)) {}
  const char* getName() override { return name.c_str(); }
  ZUVI::PacketPtr createOutPacket(ZUVI::IConnection*) override { return nullptr; }
  ZUVI::IPacketReceiver* createPacketReceiver(ZUVI::IConnection*) override {
    return new FakeReceiver();
  }
  void storeRecord(const ZUVI::IRecord*, std::vector<unsigned char>&) override {}
  void loadRecord(ZUVI::IRecord*, const std::vector<unsigned char>&) override {}

 private:
  std::string name;
};

}  // namespace zuviconntest

#endif  // ZUVI_TESTS_CONNECTION_SUPPORT_FAKECHANNEL_H_
