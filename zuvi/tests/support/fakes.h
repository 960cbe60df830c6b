// In-process stand-ins for the parts of a core that served objects and
// stubs talk to: a core that only makes remote objects and records
// deactivations, a packet that names a core and connection, and a remote
// object whose requests are served by a local skeleton through the
// recording inserter and extractor (arguments recorded by the stub, replayed
// into the skeleton; the result recorded by the skeleton, replayed into the
// stub's completion handler).
#ifndef ZUVI_TESTS_SUPPORT_FAKES_H_
#define ZUVI_TESTS_SUPPORT_FAKES_H_

#include <functional>
#include <string>
#include <vector>

#include "recordingcursors.h"
#include "zuvi/core.h"
#include "zuvi/generatedsupport.h"
#include "zuvi/packet.h"

namespace zuvitest {

// A connection is only passed around by pointer here; these stand for two.
inline ZUVI::IConnection* fakeConnection(int which) {
  static char tokens[2];
  return reinterpret_cast<ZUVI::IConnection*>(&tokens[which]);
}

class FakeCore;

// One request as the stub made it.
struct Call {
  int methodId;
  std::string methodName;
  int timeout;
  bool waits;  // made with a completion handler
};

class LoopbackRemote : public ZUVI::IRemoteObject {
 public:
  LoopbackRemote(ZUVI::ISkeletonObject* target, int id,
                 ZUVI::IConnection* connection = fakeConnection(0))
      : target(target), id(id), connection(connection) {}

  ZUVI::IRemoteRequest* createRequest(const ZUVI::MethodInfo& method,
                                      ZUVI::ICompletionHandler* handler, int timeout) override;
  bool equals(ZUVI::IRemoteObject* other) override {
    return other != nullptr && other->getId() == id && other->getConnection() == connection;
  }
  const int& getId() const override { return id; }
  ZUVI::IConnection* getConnection() override { return connection; }

  Common::SmartPtr<ZUVI::ISkeletonObject> target;  // null: requests fail
  int id;
  ZUVI::IConnection* connection;
  ZUVI::IPacket* packet = nullptr;  // what the cursors' getPacket answers
  bool connectionLost = false;      // createRequest throws
  // When set, execute calls it with the handler (null for a notification)
  // instead of serving the call.
  std::function<void(ZUVI::ICompletionHandler*)> failure;

  std::vector<Call> calls;
  std::vector<Entry> lastArguments;  // as the stub wrote them
  std::vector<Entry> lastResult;     // as the skeleton wrote them
  bool argumentsFullyRead = false;
};

// Cursors whose getPacket answers a given packet.
class PacketExtractor : public RecordingExtractor {
 public:
  PacketExtractor(std::vector<Entry> entries, ZUVI::IPacket* packet)
      : RecordingExtractor(std::move(entries)), packet(packet) {}
  ZUVI::IPacket* getPacket() override { return packet; }
  ZUVI::IPacket* packet;
};

class LoopbackRequest : public ZUVI::IRemoteRequest {
 public:
  LoopbackRequest(LoopbackRemote* remote, const ZUVI::MethodInfo& method,
                  ZUVI::ICompletionHandler* handler)
      : remote(remote), method(method), handler(handler) {}

  ZUVI::IPacketInserter& getInserter() override { return arguments; }

  void execute() override {
    remote->lastArguments = arguments.entries();
    if (remote->failure) {
      remote->failure(handler);
      return;
    }
    PacketExtractor in(arguments.entries(), remote->packet);
    if (handler == nullptr) {
      remote->target->notify(method.methodId, in);
      remote->argumentsFullyRead = in.finished();
      return;
    }
    RecordingInserter out;
    remote->target->invoke(method.methodId, in, out);
    remote->argumentsFullyRead = in.finished();
    remote->lastResult = out.entries();
    PacketExtractor back(out.entries(), remote->packet);
    handler->onResult(back);
  }

  Common::SmartPtr<LoopbackRemote> remote;
  const ZUVI::MethodInfo& method;
  ZUVI::ICompletionHandler* handler;
  RecordingInserter arguments;
};

inline ZUVI::IRemoteRequest* LoopbackRemote::createRequest(const ZUVI::MethodInfo& method,
                                                           ZUVI::ICompletionHandler* handler,
                                                           int timeout) {
  calls.push_back({method.methodId, method.methodName, timeout, handler != nullptr});
  if (connectionLost) {
    throw ZUVI::ConnectionLostException("Connection to remote object has been terminated", false);
  }
  return new LoopbackRequest(this, method, handler);
}

// A core that makes loopback remote objects (without a target) and records
// which skeletons asked to be deactivated; everything else is unused.
class FakeCore : public ZUVI::ICore {
 public:
  void shutdown(bool) override {}
  ZUVI::IRemoteObject* uri2object(const char*, const char*) override { return nullptr; }
  void activate(ZUVI::ISkeletonObject*, const char*, int) override {}
  void deactivate(ZUVI::ISkeletonObject* hostedObj) override { deactivated.push_back(hostedObj); }
  ZUVI::IConnectionService* startListenService(const char*, const char*) override {
    return nullptr;
  }
  ZUVI::IConnectionService* getListenService(const char*) const override { return nullptr; }
  void stopListenServices() override {}
  ZUVI::IObjectRegister* getRemoteObjectRegister(const char*, const char*) override {
    return nullptr;
  }
  ZUVI::IObjectRegistrar* getObjectRegistrar() override { return nullptr; }
  ZUVI::IHeartbeatMonitor* addHeartbeatMonitor(ZUVI::IObject*, ZUVI::IRemoteObject*,
                                               ZUVI::IHeartbeatMonitorCallback*, void*) override {
    return nullptr;
  }
  void storeRecord(const ZUVI::IRecord*, std::vector<unsigned char>&, const char*) override {}
  void loadRecord(ZUVI::IRecord*, const std::vector<unsigned char>&, const char*) override {}
  const ZUVI::IConfig* getConfig() const override { return nullptr; }
  void registerAtGateway() override {}
  ZUVI::IProcessManager* getProcessManager() const override { return nullptr; }
  ZUVI::IChildProcessFactory* getChildProcessFactory() const override { return nullptr; }
  int run(ZUVI::ISlaveProcess*) override { return 0; }
  ZUVI::IRemoteObject* createRemoteObject(ZUVI::IConnection* connection,
                                          const int& objectId) override {
    if (connection == nullptr || objectId == 0) return nullptr;
    return new LoopbackRemote(nullptr, objectId, connection);
  }

  std::vector<ZUVI::ISkeletonObject*> deactivated;
};

class FakePacket : public ZUVI::IPacket {
 public:
  FakePacket(ZUVI::ICore* core, ZUVI::IConnection* connection)
      : core(core), connection(connection) {}
  ~FakePacket() override {}
  ZUVI::IConnection* getConnection() override { return connection; }
  ZUVI::ICore* getCore() override { return core; }
  ZUVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("unused"); }
  ZUVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("unused"); }
  bool commit(net::IWriteDataStream*) override { return true; }
  bool usesMethodIds() override { return true; }
  void release() override {}

  ZUVI::ICore* core;
  ZUVI::IConnection* connection;
};

}  // namespace zuvitest

#endif  // ZUVI_TESTS_SUPPORT_FAKES_H_
