// ZUVI::PacketDispatcherImpl: the serving side's threads of one core.
//
// Routing a packet reads its header and sends it on: results and errors are
// delivered at once (they only record the outcome in the caller's waiting
// object and wake it; the caller's own callbacks run on the caller's
// thread), calls and notifications go to the pool the target object was
// activated in, the bypass forms and calls for unknown objects to
// "Priority". A connection routes the packets it reads on its reading thread
// (route), so a call crosses no thread between the socket and its pool; the
// packet-handler thread ("ZUVI.PacketHandler") routes what is handed to it
// through the inbound queue (dispatch). Routing may run on several threads at
// once; what it reads of the dispatcher is fixed while it runs. One
// connection's packets keep their order in a pool as long as that
// connection routes them from one thread at a time, in the order read. Every
// queue serves connections in turn; a call or notification whose connection
// has closed before a dispatcher thread took it is dropped (decided as it is
// taken, so of one connection's calls, one taken before a later one was
// answered is served). The stock pools
// are "Default" (DispatcherThreads threads) and "Priority" (one thread);
// more are made with createPool. The table of pools has a lock of its own,
// so activations and pool changes may come from any thread at once; it is
// never held while a pool's threads are joined, which may wait for a served
// call that itself looks a pool up.
// Loggers "ZUVI.Core.PacketDispatcher", "ZUVI.Core.PacketHandler",
// "ZUVI.DefaultDispatcherThreadScope".
#ifndef ZUVI_SRC_DISPATCH_PACKETDISPATCHER_H_
#define ZUVI_SRC_DISPATCH_PACKETDISPATCHER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "core/coreparts.h"
#include "dispatch/packetdispatcherpool.h"
#include "dispatch/packetqueue.h"
#include "zuvi/dispatcherthreadscope.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

class Core;
class IDispatchContext;
class ObjectRegistry;
class PacketHandler;
class DirectDispatch;
class Statistics;

// Runs around the life of every dispatcher thread: COM initialisation has
// no counterpart here (a CoInitModel other than -1 is only logged), then
// the application's scope, whose exceptions are logged and swallowed.
class ZUVI_EXPORT DefaultDispatcherThreadScope : public IDispatcherThreadScope {
 public:
  DefaultDispatcherThreadScope(IDispatcherThreadScope* userScope, int coInitModel);
  void onEnter() override;
  void onLeave() override;

 protected:
  ~DefaultDispatcherThreadScope() override;

 private:
  Common::SmartPtr<IDispatcherThreadScope> userScope;
  int coInitModel;
};

// The core's dispatcher (the interface it has of it is in
// core/coreparts.h); made by createPacketDispatcher (../wiring.cpp).
class ZUVI_EXPORT PacketDispatcherImpl : public PacketDispatcher {
 public:
  // Builds the stock pools; starts nothing.
  PacketDispatcherImpl(int threads, IDispatcherThreadScope* scope, Core* core,
                       ObjectRegistry* registry);

  // Starts the packet handler, then every pool in name order. A failure
  // leaves what was started running; stopProcessing stops it.
  void startProcessing() override;
  // Terminates the inbound queue, stops every pool, joins the packet
  // handler. Safe to call when processing never started or stopped already;
  // no pool is made afterwards.
  void stopProcessing() override;
  // Routes a received packet (taken over) on the calling thread, with its
  // connection's context and the credit it holds against its connection's
  // bounds (may be null). Runs no served method and no callback of the
  // application and blocks on nothing but short locks, so a reactor thread
  // may call it; it must not hold its connection's lock, which closing the
  // connection of a packet whose header cannot be read takes. Throws nothing.
  void route(PacketPtr packet, IDispatchContext* context,
             DispatchCredit* credit = nullptr) override;
  // Like route, but on the packet-handler thread: queues the packet on the
  // inbound queue.
  void dispatch(PacketPtr packet, IDispatchContext* context,
                DispatchCredit* credit = nullptr) override;
  // Makes and starts a pool. InvalidUseException (logged) for no threads,
  // when the name is taken, or "core was already deinitialized" once the
  // dispatcher has stopped.
  void createPool(const char* name, std::uint64_t threads) override;
  // Stops a pool and forgets it; a name not in the table is ignored.
  // InvalidUseException (logged) for the stock pools.
  void removePool(const char* name) override;
  // The pool of that name; InvalidUseException (logged) when there is none.
  Common::SmartPtr<ServingPool> getPool(const char* name) override;

 protected:
  ~PacketDispatcherImpl() override;

 private:
  friend class PacketHandler;
  // Routes the entry, taking its packet; whatever the packet causes ends
  // with it.
  void route(Packet& entry);
  void touch();

  Common::SmartPtr<IDispatcherThreadScope> scope;
  Common::SmartPtr<Core> core;
  Common::SmartPtr<ObjectRegistry> registry;
  Common::SmartPtr<PacketDispatcherPool> defaultPool;
  Common::SmartPtr<PacketDispatcherPool> priorityPool;
  Common::Lock poolsLock;
  std::map<std::string, Common::SmartPtr<PacketDispatcherPool>> pools;  // poolsLock
  bool stopped = false;                                                 // poolsLock
  Common::SmartPtr<Statistics> statistics;  // the core's; set before processing starts
  PacketQueue inbound;
  std::unique_ptr<DirectDispatch> replies;  // delivers results and errors
  std::unique_ptr<PacketHandler> packetHandler;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_DISPATCH_PACKETDISPATCHER_H_
