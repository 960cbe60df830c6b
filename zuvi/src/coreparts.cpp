// The factories of the core's members that other layers provide, with the
// defaults used until those layers are built into the library.
#include "coreparts.h"

#include <log4cxx/logger.h>

#include <map>
#include <string>

#include "binenc/packetprotocol.h"
#include "common/lock.h"
#include "heartbeatmonitorthread.h"
#include "jsonenc/packetprotocol.h"
#include "packetconnection.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

// The logger is looked up once, on first use, and kept in a function-local static, whose
// initialization C++11 makes thread-safe.
log4cxx::LoggerPtr logger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.ConnectionStore");
  return instance;
}

// Builds the message "<operation>: network connections are not available" and always throws, so
// the overrides below that return a value can end without a return statement.
[[noreturn]] void refuse(const char* operation) {
  throw InvalidUseException(
      (std::string(operation) + ": network connections are not available").c_str(), true);
}

// Keeps the packet protocols; has no network.
class LocalConnectionStore : public ConnectionStoreBase {
 public:
  // A second protocol with a name already in the map is refused with InvalidUseException, and the
  // first one stays registered.
  void registerPacketProtocol(IPacketProtocol* protocol) override {
    // The name is read from the protocol before the lock is taken.
    const std::string name = protocol->getName();
    Common::ScopedLock guard(lock);
    if (protocols.count(name) != 0) {
      throw InvalidUseException(("packet protocol '" + name + "' already registered").c_str(),
                                true);
    }
    protocols[name] = protocol;
  }

  Common::SmartPtr<IPacketProtocol> getPacketProtocol(const char* name) override {
    Common::ScopedLock guard(lock);
    // A null name is looked up as the empty name, because building a std::string from a null
    // pointer is undefined.
    auto found = protocols.find(name != nullptr ? name : "");
    // An unknown name gives a null pointer rather than an exception.
    return found != protocols.end() ? found->second : nullptr;
  }

  void startup() override {}

  // The graceful flag only shows in the trace; shutdown is the same either way.
  void shutdown(bool graceful) override {
    LOG4CXX_TRACE(logger(), "shutdown(" << (graceful ? "True" : "False") << ")");
    std::map<std::string, Common::SmartPtr<IPacketProtocol>> dropped;  // after the lock
    Common::ScopedLock guard(lock);
    // The swap empties the store in constant time. The old entries are released when `dropped` is
    // destroyed, after `guard` has unlocked, because locals are destroyed in reverse order of
    // declaration.
    dropped.swap(protocols);
  }

  // Each operation that needs the network throws through refuse.
  Common::SmartPtr<PacketConnection> obtainConnection(const char*, const char*) override {
    refuse("obtainConnection");
  }
  void provideConnection(const char*, const char*, const char*) override {
    refuse("provideConnection");
  }
  IConnectionService* startListenService(const char*, const char*) override {
    refuse("startListenService");
  }
  // Since no listen service is ever started, a lookup reports none and stopping has nothing to do.
  IConnectionService* getListenService(const char*) override { return nullptr; }
  void stopListenServices() override {}

 private:
  Common::Lock lock;
  std::map<std::string, Common::SmartPtr<IPacketProtocol>> protocols;  // lock
};

// Ignores every argument and returns a newly allocated store.
ConnectionStoreBase* defaultConnectionStore(ICore*, IConfig*, PacketDispatcher*,
                                            IResourceResolver*) {
  return new LocalConnectionStore();
}

// The factory that createConnectionStore calls. It is replaced through setConnectionStoreFactory
// and starts as the local default.
ConnectionStoreFactory storeFactory = defaultConnectionStore;

}  // namespace

ConnectionStoreBase::~ConnectionStoreBase() = default;
HeartbeatMonitorThreadBase::~HeartbeatMonitorThreadBase() = default;

// Returns the factory it replaces, so a caller can put it back later; passing null restores the
// default.
ConnectionStoreFactory setConnectionStoreFactory(ConnectionStoreFactory factory) {
  ConnectionStoreFactory previous = storeFactory;
  storeFactory = factory != nullptr ? factory : defaultConnectionStore;
  return previous;
}

ConnectionStoreBase* createConnectionStore(ICore* core, IConfig* config,
                                           PacketDispatcher* dispatcher,
                                           IResourceResolver* resolver) {
  // Uses whichever factory is installed at the moment of the call.
  return storeFactory(core, config, dispatcher, resolver);
}

// Each of these factories builds a new object with new on every call.
HeartbeatMonitorThreadBase* createHeartbeatMonitorThread(IConfig* config) {
  return new HeartbeatMonitorThread(config);
}

IPacketProtocol* createJsonPacketProtocol(ICore* core, const char* charSet) {
  return new JsonEncoding::PacketProtocol(core, charSet);
}

IPacketProtocol* createBinaryPacketProtocol(ICore* core, int bufferSize, const char* charSet) {
  return new BinaryEncoding::PacketProtocol(core, bufferSize, charSet);
}

}  // namespace ZUVI
