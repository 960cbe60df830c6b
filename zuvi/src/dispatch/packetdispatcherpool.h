// ZUVI::PacketDispatcherPool: a named pool of dispatcher threads that serves
// the objects activated in it.
//
// The pool owns a queue and, while processing, a fixed number of dispatcher
// threads that take entries off it and hand them to their direct
// dispatcher. Large calls run on at most half the threads (at least one)
// at once; the other threads keep serving the small ones. The object registry keeps a counted reference to the pool of
// every activated object, and the packet handler pushes calls for those
// objects onto its queue. Threads are named "ZUVI.Disp." + pool name + "." +
// index (cut to the 15 bytes Linux keeps). Loggers
// "ZUVI.Core.PacketDispatcherPool" and "ZUVI.Core.DispatcherThread".
#ifndef ZUVI_SRC_DISPATCH_PACKETDISPATCHERPOOL_H_
#define ZUVI_SRC_DISPATCH_PACKETDISPATCHERPOOL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/refcnt.h"
#include "common/smartptr.h"
#include "dispatch/packetqueue.h"
#include "objects/objectregistry.h"
#include "zuvi/dispatcherthreadscope.h"
#include "zuvi/export.h"

namespace ZUVI {

class Core;
class DispatcherThread;
class ZUVI_EXPORT PacketDispatcherPool : public ServingPool {
 public:
  PacketDispatcherPool(const std::string& name, std::uint64_t threadCount,
                       IDispatcherThreadScope* scope, Core* core, ObjectRegistry* registry);
  // A pool without threads, scope or core: a placeholder that only names
  // where objects would be served.
  explicit PacketDispatcherPool(const std::string& name);

  const std::string& getName() const { return name; }
  std::uint64_t getThreadCount() const { return threadCount; }

  // Starts the threads; throws InternalException when one cannot be
  // started (those already started keep running until stopProcessing).
  void startProcessing();
  // Terminates the queue, joins every thread and lets go of the core and
  // the registry; the pool cannot be started again. Objects still
  // activated in it keep the pool itself alive, but nothing serves it.
  // Called from one of the pool's own threads (a served method stopping its
  // pool or shutting its core down), it does not join that thread: the
  // thread keeps the pool until the served call returns, then leaves and
  // frees itself.
  void stopProcessing();
  // Queues a received call for the pool's threads.
  void handle(Packet&& entry) override;

  PacketQueue& getQueue() { return queue; }

 protected:
  ~PacketDispatcherPool() override;

 private:
  std::string name;
  std::uint64_t threadCount;
  Common::SmartPtr<IDispatcherThreadScope> scope;
  Common::SmartPtr<Core> core;
  Common::SmartPtr<ObjectRegistry> registry;
  PacketQueue queue;
  std::vector<std::unique_ptr<DispatcherThread>> threads;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_DISPATCH_PACKETDISPATCHERPOOL_H_
