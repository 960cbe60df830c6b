// Cores joined in memory: packets, protocol, connections and the connection
// store of the test network.
#include "memorynetwork.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/coreparts.h"
#include "ferrox-dev/uri.h"
#include "zuvi/exception.h"

namespace zuvicoretest {

namespace {

// The balance of MemoryPacket objects across all cores: each constructor adds one, the destructor
// takes one away, and liveCount reports it.
std::atomic<long> livePackets{0};

}  // namespace

// --- MemoryPacket ---

MemoryPacket::MemoryPacket(ZUVI::ICore* owner, ZUVI::IConnection* over, bool ids)
    : core(owner), connection(over), methodIds(ids) {
  ++livePackets;
}

// An incoming packet is built from entries recorded on the sending side and may carry a fault to
// inject when it is read.
MemoryPacket::MemoryPacket(ZUVI::ICore* owner, ZUVI::IConnection* over,
                           std::vector<zuvitest::Entry> entries, bool ids, Fault failure)
    : core(owner),
      connection(over),
      methodIds(ids),
      fault(failure),
      extractor(std::make_unique<zuvitest::RecordingExtractor>(std::move(entries))) {
  ++livePackets;
}

MemoryPacket::~MemoryPacket() { --livePackets; }

long MemoryPacket::liveCount() { return livePackets.load(); }

ZUVI::IPacketExtractor& MemoryPacket::getPacketExtractor() {
  if (fault == Fault::ThrowInt) throw 42;
  // Only incoming packets have an extractor, so its presence tells an incoming packet from an
  // outgoing one.
  if (!extractor) throw std::runtime_error("outgoing packet has no extractor");
  return *extractor;
}

ZUVI::IPacketInserter& MemoryPacket::getPacketInserter() {
  if (extractor) throw std::runtime_error("incoming packet has no inserter");
  return inserter;
}

void MemoryPacket::release() { delete this; }

std::vector<zuvitest::Entry> MemoryPacket::takeEntries() { return inserter.entries(); }

// --- MemoryProtocol ---

MemoryPacketPtr asMemoryPacket(ZUVI::PacketPtr packet) {
  // The static_cast requires that the packet was made by MemoryProtocol; release hands its
  // ownership over to the new pointer.
  return MemoryPacketPtr(static_cast<MemoryPacket*>(packet.release()));
}

ZUVI::PacketPtr MemoryProtocol::createOutPacket(ZUVI::IConnection* connection) {
  // The packet takes its core from the connection, or none when there is no connection.
  return ZUVI::PacketPtr(new MemoryPacket(connection != nullptr ? connection->getCore() : nullptr,
                                          connection, methodIds));
}

void MemoryProtocol::storeRecord(const ZUVI::IRecord*, std::vector<unsigned char>&) {
  throw std::runtime_error("the memory protocol stores no records");
}

void MemoryProtocol::loadRecord(ZUVI::IRecord*, const std::vector<unsigned char>&) {
  throw std::runtime_error("the memory protocol loads no records");
}

// --- MemoryConnection ---

MemoryConnection::MemoryConnection(ZUVI::Core* owner, const std::string& localURI,
                                   const std::string& remoteURI)
    : core(owner),
      dispatcher(owner->getPacketDispatcher()),
      local(localURI),
      remote(remoteURI),
      description("{Memory, memory, " + localURI + " <-> " + remoteURI + "}") {}

MemoryConnection::~MemoryConnection() = default;

std::pair<Common::SmartPtr<MemoryConnection>, Common::SmartPtr<MemoryConnection>>
MemoryConnection::join(ZUVI::Core* a, ZUVI::Core* b, bool methodIds) {
  static std::atomic<int> next{1};
  const std::string id = std::to_string(next++);
  Common::SmartPtr<MemoryConnection> first(new MemoryConnection(a, "mem://a" + id, "mem://b" + id));
  Common::SmartPtr<MemoryConnection> second(
      new MemoryConnection(b, "mem://b" + id, "mem://a" + id));
  Common::SmartPtr<ZUVI::IPacketProtocol> protocol(new MemoryProtocol(methodIds));
  first->factory = new ZUVI::PacketFactory(a, first.get(), protocol.get());
  second->factory = new ZUVI::PacketFactory(b, second.get(), protocol.get());
  first->peer = second;
  second->peer = first;
  return {first, second};
}

// The peer is read under the lock, but the packet is converted and delivered outside it. On a
// closed connection the packet is simply destroyed.
void MemoryConnection::send(ZUVI::PacketPtr packet) {
  Common::SmartPtr<MemoryConnection> to;
  {
    Common::ScopedLock guard(lock);
    if (!closed) to = peer;
  }
  MemoryPacketPtr out = asMemoryPacket(std::move(packet));
  if (!to) return;
  std::vector<zuvitest::Entry> entries = out->takeEntries();
  const bool ids = out->usesMethodIds();
  // The outgoing packet is freed before delivery, so only the incoming copy is alive while the
  // peer routes it.
  out = nullptr;
  to->deliver(std::move(entries), ids);
}

// The dispatcher and factory are copied under the lock and used outside it, so routing never runs
// with this connection's lock held. A close racing after the copy still finds them alive.
void MemoryConnection::deliver(std::vector<zuvitest::Entry> entries, bool methodIds) {
  Common::SmartPtr<ZUVI::PacketDispatcher> target;
  Common::SmartPtr<ZUVI::PacketFactory> context;
  {
    Common::ScopedLock guard(lock);
    if (closed) return;
    target = dispatcher;
    context = factory;
  }
  // Routed on the sending thread, as a network connection routes on its
  // reading thread.
  target->route(ZUVI::PacketPtr(new MemoryPacket(core.get(), this, std::move(entries), methodIds)),
                context.get());
}

void MemoryConnection::receive(ZUVI::PacketPtr packet) {
  Common::SmartPtr<ZUVI::PacketDispatcher> target;
  Common::SmartPtr<ZUVI::PacketFactory> context;
  {
    Common::ScopedLock guard(lock);
    if (closed) return;
    target = dispatcher;
    context = factory;
  }
  // Unlike deliver, which routes a fresh packet, this hands an existing packet straight to
  // dispatch.
  target->dispatch(std::move(packet), context.get());
}

Common::SmartPtr<ZUVI::PacketFactory> MemoryConnection::getPacketFactory() {
  Common::ScopedLock guard(lock);
  return factory;
}

bool MemoryConnection::isOpen() {
  Common::ScopedLock guard(lock);
  return !closed;
}

// The lock guard is declared after the three locals, so it is destroyed first: the factory, peer
// and dispatcher are released only after the lock is freed. A second close returns at once.
void MemoryConnection::close() {
  Common::SmartPtr<ZUVI::PacketFactory> dropped;
  Common::SmartPtr<MemoryConnection> other;
  Common::SmartPtr<ZUVI::PacketDispatcher> target;
  Common::ScopedLock guard(lock);
  if (closed) return;
  closed = true;
  // Connection lock, then the factory's lock, then each handler's.
  factory->abandonCompletionHandlers();
  dropped.swap(factory);
  other.swap(peer);
  target.swap(dispatcher);
}

// --- the memory network ---

namespace {

// Guards publishedCores, which every store in the process shares.
std::mutex networkMutex;
std::map<std::string, ZUVI::Core*> publishedCores;

class MemoryConnectionStore : public ZUVI::ConnectionStoreBase {
 public:
  explicit MemoryConnectionStore(ZUVI::ICore* owner) : core(dynamic_cast<ZUVI::Core*>(owner)) {}

  void registerPacketProtocol(ZUVI::IPacketProtocol* protocol) override {
    Common::ScopedLock guard(lock);
    protocols[protocol->getName()] = protocol;
  }
  Common::SmartPtr<ZUVI::IPacketProtocol> getPacketProtocol(const char* name) override {
    Common::ScopedLock guard(lock);
    auto found = protocols.find(name);
    return found != protocols.end() ? found->second : nullptr;
  }
  void startup() override {}
  // Connections are swapped out under the lock and closed outside it, closing both ends of each
  // pair.
  void shutdown(bool) override {
    std::map<std::string, Ends> closing;
    {
      Common::ScopedLock guard(lock);
      closing.swap(connections);
      protocols.clear();
    }
    for (auto& entry : closing) {
      entry.second.first->close();
      entry.second.second->close();
    }
  }
  // Connections are cached by the full URI string, while the target core is found by the URI's
  // host. Without a published core the call throws. The store's lock is taken before networkMutex
  // and held through the join.
  Common::SmartPtr<ZUVI::PacketConnection> obtainConnection(const char* uri, const char*) override {
    Common::ScopedLock guard(lock);
    auto found = connections.find(uri);
    // The first end of a pair belongs to this store's core.
    if (found != connections.end()) return found->second.first.get();
    net::URI parsed = net::URI::FromString(uri);
    ZUVI::Core* target = nullptr;
    {
      std::lock_guard<std::mutex> network(networkMutex);
      auto published = publishedCores.find(parsed.getHost());
      if (published != publishedCores.end()) target = published->second;
    }
    if (target == nullptr) {
      throw ZUVI::RuntimeException(
          ("unable to open connection to '" + std::string(uri) + "'").c_str(), false);
    }
    Ends ends = MemoryConnection::join(core, target);
    connections[uri] = ends;
    return ends.first.get();
  }
  void provideConnection(const char*, const char*, const char*) override {}
  ZUVI::IConnectionService* startListenService(const char*, const char*) override {
    return nullptr;
  }
  ZUVI::IConnectionService* getListenService(const char*) override { return nullptr; }
  void stopListenServices() override {}

 private:
  using Ends = std::pair<Common::SmartPtr<MemoryConnection>, Common::SmartPtr<MemoryConnection>>;

  ZUVI::Core* core;  // the store lives inside its core
  Common::Lock lock;
  std::map<std::string, Common::SmartPtr<ZUVI::IPacketProtocol>> protocols;  // lock
  std::map<std::string, Ends> connections;                                   // lock
};

ZUVI::ConnectionStoreBase* makeMemoryStore(ZUVI::ICore* core, ZUVI::IConfig*,
                                           ZUVI::PacketDispatcher*, ZUVI::IResourceResolver*) {
  return new MemoryConnectionStore(core);
}

}  // namespace

// makeCore calls this before each core is created, so every core built here uses the memory store.
void installMemoryNetwork() { ZUVI::setConnectionStoreFactory(makeMemoryStore); }

void publishCore(const std::string& name, ZUVI::Core* core) {
  std::lock_guard<std::mutex> guard(networkMutex);
  publishedCores[name] = core;
}

void withdrawCore(const std::string& name) {
  std::lock_guard<std::mutex> guard(networkMutex);
  publishedCores.erase(name);
}

// Only the dispatcher threads and invocation time-out differ from the standard configuration, and
// JSON is switched off.
Common::SmartPtr<ZUVI::IConfig> testConfig(int threads, int invocationTimeout) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(threads);
  config->setInvocationTimeout(invocationTimeout);
  config->setJSONAllowed(false);
  return config;
}

Common::SmartPtr<ZUVI::Core> makeCore(ZUVI::IConfig* config) {
  installMemoryNetwork();
  return dynamic_cast<ZUVI::Core*>(ZUVI::ICore::createInstance(nullptr, config));
}

}  // namespace zuvicoretest
