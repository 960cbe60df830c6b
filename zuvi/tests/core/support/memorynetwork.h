// Cores joined in memory, for tests and benchmarks of the call machinery
// without sockets.
//
// MemoryPacket records what is written through its inserter and replays it
// through its extractor (the recording cursors of the test support); a
// packet sent over a MemoryConnection reaches the other end as a new
// incoming packet with the same recording, routed by that end's packet
// dispatcher on the sending thread with that end's packet factory, just as
// a network connection routes the packets it reads on its reading thread
// (receive hands a packet to the packet-handler thread instead). MemoryConnectionStore is a
// connection store that connects "mem://<name>" URIs to the cores published under those names
// (install it with installMemoryNetwork before building cores).
#ifndef ZUVI_TESTS_CORE_SUPPORT_MEMORYNETWORK_H_
#define ZUVI_TESTS_CORE_SUPPORT_MEMORYNETWORK_H_

#include <string>
#include <utility>
#include <vector>

#include "common/lock.h"
#include "common/smartptr.h"
#include "core/coreimpl.h"
#include "core/packetconnection.h"
#include "core/packetfactory.h"
#include "dispatch/packetdispatcher.h"
#include "recordingcursors.h"
#include "zuvi/config.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"

namespace zuvicoretest {

class MemoryPacket : public ZUVI::IPacket {
 public:
  // What an incoming packet does when its extractor is asked for.
  enum class Fault { None, ThrowInt };

  // Outgoing.
  MemoryPacket(ZUVI::ICore* core, ZUVI::IConnection* connection, bool methodIds);
  // Incoming, replaying `entries`.
  MemoryPacket(ZUVI::ICore* core, ZUVI::IConnection* connection,
               std::vector<zuvitest::Entry> entries, bool methodIds, Fault fault = Fault::None);

  ZUVI::IConnection* getConnection() override { return connection.get(); }
  ZUVI::ICore* getCore() override { return core.get(); }
  ZUVI::IPacketExtractor& getPacketExtractor() override;
  ZUVI::IPacketInserter& getPacketInserter() override;
  bool commit(net::IWriteDataStream*) override { return true; }
  bool usesMethodIds() override { return methodIds; }

  // The recording of an outgoing packet.
  const zuvitest::RecordingInserter& recording() const { return inserter; }
  std::vector<zuvitest::Entry> takeEntries();

  // Packets alive in this process (made and not yet released).
  static long liveCount();

 private:
  void release() override;
  ~MemoryPacket() override;

  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<ZUVI::IConnection> connection;
  bool methodIds;
  Fault fault = Fault::None;
  zuvitest::RecordingInserter inserter;
  std::unique_ptr<zuvitest::RecordingExtractor> extractor;
};

using MemoryPacketPtr = ZUVI::OwnedPacket<MemoryPacket>;

// The memory packet `packet` holds, taken over.
MemoryPacketPtr asMemoryPacket(ZUVI::PacketPtr packet);

class MemoryProtocol : public ZUVI::IPacketProtocol {
 public:
  explicit MemoryProtocol(bool methodIds = true) : methodIds(methodIds) {}
  const char* getName() override { return "memory"; }
  ZUVI::PacketPtr createOutPacket(ZUVI::IConnection* connection) override;
  ZUVI::IPacketReceiver* createPacketReceiver(ZUVI::IConnection*) override { return nullptr; }
  void storeRecord(const ZUVI::IRecord* record, std::vector<unsigned char>& out) override;
  void loadRecord(ZUVI::IRecord* record, const std::vector<unsigned char>& in) override;

 private:
  bool methodIds;
};

class MemoryConnection : public ZUVI::PacketConnection {
 public:
  // Two joined ends; the first belongs to `a`, the second to `b`. Both must
  // be closed to break their cycles.
  static std::pair<Common::SmartPtr<MemoryConnection>, Common::SmartPtr<MemoryConnection>> join(
      ZUVI::Core* a, ZUVI::Core* b, bool methodIds = true);

  void send(ZUVI::PacketPtr packet) override;
  Common::SmartPtr<ZUVI::PacketFactory> getPacketFactory() override;
  const char* getLocalURI() override { return local.c_str(); }
  const char* getRemoteURI() override { return remote.c_str(); }
  const char* getDescription() override { return description.c_str(); }
  ZUVI::ICore* getCore() override { return core.get(); }
  bool isOpen() override;

  // Closes this end as its own side does: waiting calls fail with -3. The
  // other end stays open (a peer's drop leaves its calls to their
  // time-outs).
  void close();
  // Hands a packet to this end's packet-handler thread (the dispatcher's
  // queued path) as if it had been read.
  void receive(ZUVI::PacketPtr packet);

 private:
  MemoryConnection(ZUVI::Core* core, const std::string& local, const std::string& remote);
  ~MemoryConnection() override;
  void deliver(std::vector<zuvitest::Entry> entries, bool methodIds);

  Common::Lock lock;
  Common::SmartPtr<ZUVI::Core> core;
  Common::SmartPtr<ZUVI::PacketDispatcher> dispatcher;  // lock
  Common::SmartPtr<ZUVI::PacketFactory> factory;        // lock
  Common::SmartPtr<MemoryConnection> peer;              // lock
  bool closed = false;                                  // lock
  std::string local;
  std::string remote;
  std::string description;
};

// Connection store of the in-memory network: "mem://<name>[/path]" reaches
// the core published under <name>; connections are cached per URI and
// closed (both ends) at shut-down.
void installMemoryNetwork();
void publishCore(const std::string& name, ZUVI::Core* core);
void withdrawCore(const std::string& name);

// A configuration for tests: `threads` dispatcher threads, no JSON
// encoding, a short invocation time-out.
Common::SmartPtr<ZUVI::IConfig> testConfig(int threads = 3, int invocationTimeout = 5000);
// A core built from `config` (the memory network installed), held.
Common::SmartPtr<ZUVI::Core> makeCore(ZUVI::IConfig* config);

}  // namespace zuvicoretest

#endif  // ZUVI_TESTS_CORE_SUPPORT_MEMORYNETWORK_H_
