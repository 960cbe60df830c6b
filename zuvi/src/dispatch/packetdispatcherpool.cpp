// ZUVI::PacketDispatcherPool and its dispatcher threads.
#include "dispatch/packetdispatcherpool.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/logfailures.h"
#include "common/platformthread.h"
#include "core/coreimpl.h"
#include "core/argumentroom.h"
#include "dispatch/directdispatch.h"
#include "objects/objectregistry.h"
#include "zuvi/exception.h"
#include "zuvi/packet.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& poolLogger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.PacketDispatcherPool");
  return instance;
}

const log4cxx::LoggerPtr& threadLogger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.DispatcherThread");
  return instance;
}

}  // namespace

// One thread of a pool: takes entries off the pool's queue until it is
// terminated and hands them to its direct dispatcher, inside the scope.
class DispatcherThread : public Common::PlatformThread::IDelegate {
 public:
  DispatcherThread(PacketQueue* source, Core* core, ObjectRegistry* registry,
                   IDispatcherThreadScope* threadScope, std::string threadName)
      : queue(source),
        thread(nullptr),
        dispatch(core, registry),
        scope(threadScope),
        name(std::move(threadName)) {}

  ~DispatcherThread() override { join(); }

  void start() {
    if (!Common::PlatformThread::Create(0, *this, &thread)) {
      throw InternalException(("unable to start dispatcher thread '" + name + "'").c_str(), true);
    }
  }

  // Ends a thread whose queue is terminated. From another thread: joins it
  // and deletes it. From the thread itself (a served method that stops its
  // own pool or shuts its core down): the thread cannot wait for itself, so
  // it takes itself over, keeping `pool` (and with it the queue) alive; it
  // leaves once the served call returns and frees itself.
  static void end(std::unique_ptr<DispatcherThread> ending, PacketDispatcherPool* pool) {
    if (Common::PlatformThread::IsCurrent(ending->thread)) {
      ending->keptPool = pool;
      ending.release();
      return;
    }
    ending->join();
  }

  void join() {
    if (!Common::PlatformThread::Join(thread)) {
      // Only the thread itself cannot be joined, and end() never asks it to.
      LOG4CXX_ERROR(threadLogger(), "join: unable to join thread '" << name << "'");
      return;
    }
    thread = nullptr;
  }

  void ThreadMain() override {
    Common::PlatformThread::SetName(name);
    LOG4CXX_TRACE(threadLogger(), "enter ThreadMain");
    if (scope) scope->onEnter();
    Packet entry;
    // A call whose connection closed while it waited is not started.
    while (queue->pop(entry, true)) {
      if (entry.credit) entry.credit->started();
      // dispatch catches what a served method throws; this guard keeps the
      // thread alive should anything else escape.
      Common::logFailures(
          [&] {
            // A call takes its room in service first (replies never come
            // to a pool).
            std::string refusal;
            if (entry.overdue) {
              // It waited for a thread, or its connection held it back,
              // until its caller is to hear.
              dispatch.refuse(std::move(entry.packet), entry.context.get(), entry.header,
                              entry.heldBack
                                  ? "the service held this connection's large calls back "
                                    "until it has room for them; try again later"
                                  : "no thread for a large call within the time its caller "
                                    "waits, beside the large calls in service; try again later");
              return;
            }
            if (entry.credit && !entry.credit->reserve(refusal)) {
              dispatch.refuse(std::move(entry.packet), entry.context.get(), entry.header, refusal);
              return;
            }
            // What its arguments make as they are decoded is taken from
            // its room too.
            ArgumentRoom::Scope arguments(entry.credit.get());
            dispatch.dispatch(std::move(entry.packet), entry.context.get(), entry.header);
          },
          [&](const char*) {
            LOG4CXX_ERROR(threadLogger(),
                          "ThreadMain: exception escaped the dispatch; packet dropped");
          });
      entry.context = nullptr;
      entry.credit = nullptr;  // the connection's count goes down here
      queue->finished(entry);
    }
    if (scope) scope->onLeave();
    LOG4CXX_TRACE(threadLogger(), "leave ThreadMain");
    if (keptPool) {
      // Taken over by end(): nobody joins this thread or deletes this
      // object. Deleting it drops the core, registry and pool it held,
      // which may free them; nothing of this object is used afterwards.
      Common::PlatformThread::Detach(thread);
      thread = nullptr;
      delete this;
    }
  }

 private:
  PacketQueue* queue;
  Common::PlatformThreadHandle thread;
  DirectDispatch dispatch;
  Common::SmartPtr<IDispatcherThreadScope> scope;
  std::string name;
  // Set by end() on this thread itself: the pool whose queue it still reads.
  Common::SmartPtr<PacketDispatcherPool> keptPool;
};

PacketDispatcherPool::PacketDispatcherPool(const std::string& poolName, std::uint64_t threads,
                                           IDispatcherThreadScope* threadScope, Core* owner,
                                           ObjectRegistry* objects)
    : name(poolName), threadCount(threads), scope(threadScope), core(owner), registry(objects) {
  // Large calls take at most half the threads (at least one), so that the
  // others keep serving small calls.
  queue.setLargeShare(std::max<std::uint64_t>(1, threads / 2));
}

PacketDispatcherPool::PacketDispatcherPool(const std::string& poolName)
    : PacketDispatcherPool(poolName, 0, nullptr, nullptr, nullptr) {}

PacketDispatcherPool::~PacketDispatcherPool() { stopProcessing(); }

void PacketDispatcherPool::startProcessing() {
  LOG4CXX_INFO(poolLogger(), "startProcessing: starting thread pool '"
                                 << name << "' running " << threadCount << " threads");
  threads.reserve(threadCount);
  for (std::uint64_t i = threads.size(); i < threadCount; ++i) {
    threads.push_back(
        std::make_unique<DispatcherThread>(&queue, core.get(), registry.get(), scope.get(),
                                           "ZUVI.Disp." + name + "." + std::to_string(i)));
    threads.back()->start();
  }
}

void PacketDispatcherPool::stopProcessing() {
  if (!threads.empty()) {
    LOG4CXX_INFO(poolLogger(), "stopProcessing: stopping thread pool '"
                                   << name << "' running " << threadCount << " threads");
    queue.terminate();
    // A served method running here may be the one stopping the pool: its
    // thread is not joined but leaves on its own once the call returns.
    std::vector<std::unique_ptr<DispatcherThread>> ending;
    ending.swap(threads);
    for (auto& thread : ending) DispatcherThread::end(std::move(thread), this);
  }
  // The core and registry were kept for the threads' direct dispatchers
  // only. The registry's record of every object still activated here holds
  // this pool, so keeping them would close the cycle registry -> record ->
  // pool -> registry (with the core held by both): a core shut down with
  // objects still activated would never be freed. A stopped pool does not
  // start again (its queue stays terminated).
  core = nullptr;
  registry = nullptr;
}

void PacketDispatcherPool::handle(Packet&& entry) {
  LOG4CXX_TRACE(poolLogger(), "handle");
  queue.push(std::move(entry));
}

}  // namespace ZUVI
