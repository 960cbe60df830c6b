// ZUVI::PacketDispatcherImpl, the packet-handler thread that routes received
// packets, and the default dispatcher thread scope.
#include "dispatch/packetdispatcher.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

#include "common/logfailures.h"
#include "common/platformthread.h"
#include "common/smartptr.h"
#include "core/baseconnection.h"
#include "core/coreimpl.h"
#include "core/statisticsimpl.h"
#include "dispatch/directdispatch.h"
#include "objects/objectregistry.h"
#include "zuvi/exception.h"
#include "zuvi/packet.h"
#include "zuvi/packetextractor.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.PacketDispatcher");
  return instance;
}

const log4cxx::LoggerPtr& handlerLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.PacketHandler");
  return instance;
}

const log4cxx::LoggerPtr& scopeLogger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.DefaultDispatcherThreadScope");
  return instance;
}

std::string poolName(const char* name) { return name != nullptr ? name : ""; }

// Runs a hook of the application's scope; its exceptions are logged.
template <class Hook>
void guarded(const char* what, Hook hook) {
  Common::logFailures([&] { hook(); },
                      [&](const char* error) {
                        if (error)
                          LOG4CXX_ERROR(scopeLogger(), what << " failed: " << error);
                        else
                          LOG4CXX_ERROR(scopeLogger(), what << " failed: unknown exception caught");
                      });
}

}  // namespace

// The thread that routes the packets handed to it through the inbound queue.
class PacketHandler : public Common::PlatformThread::IDelegate {
 public:
  PacketHandler(PacketQueue* source, PacketDispatcherImpl* owner)
      : thread(nullptr), inbound(source), dispatcher(owner) {}

  ~PacketHandler() override { join(); }

  void start() {
    if (!Common::PlatformThread::Create(0, *this, &thread)) {
      throw InternalException("unable to start the packet-handler thread", true);
    }
  }

  void join() {
    Common::PlatformThread::Join(thread);
    thread = nullptr;
  }

  void ThreadMain() override {
    Common::PlatformThread::SetName("ZUVI.PacketHandler");
    LOG4CXX_TRACE(handlerLogger(), "enter ThreadMain");
    Packet entry;
    while (inbound->pop(entry)) {
      dispatcher->route(entry);
      entry.packet = nullptr;  // left only when routing failed
      entry.context = nullptr;
      entry.credit = nullptr;
    }
    LOG4CXX_TRACE(handlerLogger(), "leave ThreadMain");
  }

 private:
  Common::PlatformThreadHandle thread;
  PacketQueue* inbound;
  PacketDispatcherImpl* dispatcher;  // owns this handler
};

namespace {

// A packet whose header cannot be read says its peer does not speak the
// encoding it agreed on: the packet is dropped and its connection closed,
// as this side's own close, so nothing else from that peer is served.
void discardUnreadable(PacketPtr packet, const char* reason) {
  Common::SmartPtr<IConnection> connection(packet->getConnection());
  LOG4CXX_ERROR(handlerLogger(), "discarding packet with unreadable header: "
                                     << reason << "; closing connection "
                                     << (connection ? connection->getDescription() : "(none)"));
  packet = nullptr;  // before the close: the connection's reference goes with it
  if (auto* closable = dynamic_cast<BaseConnection*>(connection.get())) closable->close(false);
}

}  // namespace

// --- DefaultDispatcherThreadScope ---

DefaultDispatcherThreadScope::DefaultDispatcherThreadScope(IDispatcherThreadScope* user, int model)
    : userScope(user), coInitModel(model) {}

DefaultDispatcherThreadScope::~DefaultDispatcherThreadScope() = default;

void DefaultDispatcherThreadScope::onEnter() {
  if (coInitModel != -1) {
    // COM has no counterpart on this platform; the setting is kept.
    LOG4CXX_TRACE(scopeLogger(), "calling CoInitialize with value '" << coInitModel << "'");
  }
  if (userScope) guarded("onEnter", [this] { userScope->onEnter(); });
}

void DefaultDispatcherThreadScope::onLeave() {
  if (userScope) guarded("onLeave", [this] { userScope->onLeave(); });
  if (coInitModel != -1) LOG4CXX_TRACE(scopeLogger(), "calling CoUninitialize");
}

// --- PacketDispatcherImpl ---

PacketDispatcherImpl::PacketDispatcherImpl(int threads, IDispatcherThreadScope* threadScope,
                                           Core* owner, ObjectRegistry* objects)
    : scope(threadScope),
      core(owner),
      registry(objects),
      replies(std::make_unique<DirectDispatch>(owner, objects)) {
  defaultPool = new PacketDispatcherPool("Default", static_cast<std::uint64_t>(threads),
                                         scope.get(), owner, objects);
  priorityPool = new PacketDispatcherPool("Priority", 1, scope.get(), owner, objects);
  pools["Default"] = defaultPool;
  pools["Priority"] = priorityPool;
}

PacketDispatcherImpl::~PacketDispatcherImpl() { stopProcessing(); }

void PacketDispatcherImpl::startProcessing() {
  LOG4CXX_TRACE(logger(), "startProcessing()");
  statistics = core ? core->getStatistics() : nullptr;
  packetHandler = std::make_unique<PacketHandler>(&inbound, this);
  packetHandler->start();
  Common::ScopedLock guard(poolsLock);
  for (auto& pool : pools) pool.second->startProcessing();
}

void PacketDispatcherImpl::stopProcessing() {
  LOG4CXX_TRACE(logger(), "StopProcessing");
  inbound.terminate();
  // Stopped outside the lock: a pool's threads are joined, and a served
  // call they finish may look a pool up.
  std::map<std::string, Common::SmartPtr<PacketDispatcherPool>> stopping;
  {
    Common::ScopedLock guard(poolsLock);
    stopped = true;
    stopping = pools;
  }
  for (auto& pool : stopping) pool.second->stopProcessing();
  packetHandler.reset();
}

void PacketDispatcherImpl::dispatch(PacketPtr packet, IDispatchContext* context,
                                    DispatchCredit* credit) {
  LOG4CXX_TRACE(logger(), "dispatch");
  Packet entry;
  entry.packet = std::move(packet);
  entry.context = context;
  entry.credit = credit;
  inbound.push(std::move(entry));
}

void PacketDispatcherImpl::route(PacketPtr packet, IDispatchContext* context,
                                 DispatchCredit* credit) {
  Packet entry;
  entry.packet = std::move(packet);
  entry.context = context;
  entry.credit = credit;
  route(entry);
}

void PacketDispatcherImpl::touch() {
  if (statistics) statistics->setLastActivity(Statistics::now());
}

void PacketDispatcherImpl::route(Packet& entry) {
  // What a packet causes is dropped with it; this guard keeps the routing
  // thread alive should anything else escape (memory exhaustion while
  // queueing).
  try {
    try {
      IPacketExtractor& extractor = entry.packet->getPacketExtractor();
      readDispatchHeader(extractor, entry.header);
    } catch (const std::exception& e) {
      discardUnreadable(std::move(entry.packet), e.what());
      return;
    } catch (...) {
      discardUnreadable(std::move(entry.packet), "unknown exception");
      return;
    }
    entry.large = entry.packet->getSize() >= kLargeCall;
    std::uint8_t& type = entry.header.type;
    int objectId = 0;
    switch (type) {
      case DispatchType::Error:
      case DispatchType::Result:
        touch();
        // dispatch takes the packet over and throws nothing.
        replies->dispatch(std::move(entry.packet), entry.context.get(), entry.header);
        return;
      case DispatchType::Invoke: objectId = entry.header.invoke.objectId; break;
      case DispatchType::Notify: objectId = entry.header.notify.objectId; break;
      case DispatchType::InvokeByName: objectId = entry.header.invokeSA.objectId; break;
      case DispatchType::NotifyByName: objectId = entry.header.notifySA.objectId; break;
      case DispatchType::BypassInvoke:
      case DispatchType::BypassNotify:
      case DispatchType::BypassInvokeByName:
      case DispatchType::BypassNotifyByName:
        type = static_cast<std::uint8_t>(type - DispatchType::BypassOffset);
        if (abandoned(entry)) return;
        priorityPool->handle(std::move(entry));
        return;
      default:
        LOG4CXX_ERROR(handlerLogger(), "discarding packet of unknown type '\\"
                                           << static_cast<unsigned>(type) << "'");
        entry.packet = nullptr;
        return;
    }
    if (objectId != 0) touch();
    if (abandoned(entry)) return;
    ActivatedSkeleton target;
    // Calls for object 0 and for objects the registry does not hold go to
    // "Priority", whose dispatcher answers a call with -1 and drops a
    // notification, so no caller waits for its time-out.
    if (objectId != 0 && registry->getActivatedSkeleton(objectId, target) && target.pool) {
      target.pool->handle(std::move(entry));
    } else {
      priorityPool->handle(std::move(entry));
    }
  } catch (...) {
    LOG4CXX_ERROR(handlerLogger(), "route: exception while routing a packet; dropped");
  }
}

bool abandoned(Packet& entry) {
  if (!entry.credit || !entry.credit->abandoned()) return false;
  LOG4CXX_DEBUG(logger(), "dropping a call whose connection has closed");
  entry.packet = nullptr;
  return true;
}

void PacketDispatcherImpl::createPool(const char* name, std::uint64_t threads) {
  const std::string key = poolName(name);
  // Like DispatcherThreads below 1: nothing would serve the pool's objects.
  if (threads < 1) {
    throw InvalidUseException(
        ("PacketDispatcher::createPool: pool with name '" + key + "' needs at least 1 thread")
            .c_str(),
        true);
  }
  // Held while the threads start: two makers of one name must not both
  // start theirs. The new threads do not take it.
  Common::ScopedLock guard(poolsLock);
  if (stopped) throw InvalidUseException("core was already deinitialized", true);
  if (pools.count(key) != 0) {
    throw InvalidUseException(
        ("PacketDispatcher::createPool: pool with name '" + key + "' already exists").c_str(),
        true);
  }
  Common::SmartPtr<PacketDispatcherPool> pool(
      new PacketDispatcherPool(key, threads, scope.get(), core.get(), registry.get()));
  try {
    pool->startProcessing();
  } catch (...) {
    pool->stopProcessing();
    throw;
  }
  pools[key] = pool;
}

void PacketDispatcherImpl::removePool(const char* name) {
  const std::string key = poolName(name);
  if (key == "Default" || key == "Priority") {
    throw InvalidUseException(
        ("PacketDispatcher::createPool: not allowed to remove stock pool '" + key + "'").c_str(),
        true);
  }
  Common::SmartPtr<PacketDispatcherPool> pool;
  {
    Common::ScopedLock guard(poolsLock);
    auto found = pools.find(key);
    if (found == pools.end()) return;
    pool = found->second;
    pools.erase(found);
  }
  // Outside the lock, like stopProcessing.
  pool->stopProcessing();
}

Common::SmartPtr<ServingPool> PacketDispatcherImpl::getPool(const char* name) {
  const std::string key = poolName(name);
  {
    Common::ScopedLock guard(poolsLock);
    auto found = pools.find(key);
    if (found != pools.end()) return found->second;
  }
  throw InvalidUseException(
      ("PacketDispatcher::getPool: pool with name '" + key + "' not found").c_str(), true);
}

}  // namespace ZUVI
