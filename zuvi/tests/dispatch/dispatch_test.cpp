// The serving side's threads: routing, dispatcher pools, queues and thread
// scopes, and packets that are malformed or fail while they are served.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/packetdispatcher.h"
#include "dispatchheaders.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "twocores.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/exception.h"

namespace zuvicoretest {
namespace {

using CoreDispatch = TwoCores;

// The recording of a packet that holds `header` and nothing more.
std::vector<zuvitest::Entry> headerEntries(const ZUVI::DispatchInfoHack& header) {
  zuvitest::RecordingInserter inserter;
  ZUVI::writeDispatchHeader(inserter, header);
  return inserter.entries();
}

using zuvitest::errorHeader;
using zuvitest::invokeHeader;
using zuvitest::resultHeader;

// Bad packets on both ends of a memory connection, which is not closed by
// an unreadable header the way a network connection is (that path runs in
// the connection tests): each is answered or dropped, the calls between
// them are answered, and every packet is released.
TEST_F(CoreDispatch, BadPacketsAreAnsweredOrDroppedAndEveryPacketIsReleased) {
  ZUVI::DispatchInfoHack unknownType;
  unknownType.type = 0x77;
  zuvitest::Entry stray;
  stray.kind = "Int";
  stray.index = 3;
  stray.value = 5;
  const std::vector<std::vector<zuvitest::Entry>> bad = {
      {},                                                     // no header at all
      {stray},                                                // not a header
      headerEntries(unknownType),                             // unknown type
      headerEntries(resultHeader(999)),                       // nobody waits for it
      headerEntries(errorHeader(998, 0, L"")),                // nobody waits for it
      headerEntries(invokeHeader(served->getId(), 3, 555)),   // arguments missing
      headerEntries(invokeHeader(served->getId(), 99, 556)),  // method not in the table: -1
      headerEntries(invokeHeader(0, 2, 557)),                 // object 0
  };
  const long packetsBefore = MemoryPacket::liveCount();
  for (int round = 0; round < 20; ++round) {
    for (const auto& entries : bad) {
      serverEnd->receive(
          ZUVI::PacketPtr(new MemoryPacket(server.get(), serverEnd.get(), entries, true)));
      clientEnd->receive(
          ZUVI::PacketPtr(new MemoryPacket(client.get(), clientEnd.get(), entries, true)));
      ASSERT_EQ(calculator->add(round, 1), round + 1);
    }
    serverEnd->receive(ZUVI::PacketPtr(
        new MemoryPacket(server.get(), serverEnd.get(), {}, true, MemoryPacket::Fault::ThrowInt)));
    EXPECT_THROW(calculator->fail(round % 4, 1), ZUVI::Exception);
    ASSERT_EQ(calculator->echo(round), round);
  }
  // Every packet was released once served or dropped (the packet handler
  // lets go of the last reply just after it woke the caller).
  EXPECT_EQ(kobtest::awaitValue([] { return MemoryPacket::liveCount(); },
                                [&](auto live) { return live == packetsBefore; },
                                std::chrono::seconds(1)),
            packetsBefore);
}

TEST_F(CoreDispatch, PacketsOfUnknownTypeAreLoggedAndDropped) {
  kobtest::LogCapture capture("ZUVI.Core.PacketHandler", log4cxx::Level::getError());
  ZUVI::DispatchInfoHack header;
  header.type = 0x77;
  serverEnd->receive(ZUVI::PacketPtr(
      new MemoryPacket(server.get(), serverEnd.get(), headerEntries(header), true)));
  EXPECT_EQ(calculator->add(1, 1), 2);
  // The injected packet goes through the packet-handler thread, the call
  // does not: wait for the handler to pass the bad packet.
  kobtest::eventually([&] { return !capture.lines().empty(); });
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "discarding packet of unknown type '\\119'");
}

// Thread counts are awaited: a pool's threads are listed once they have
// named themselves and until they have wholly left after their join.
TEST_F(CoreDispatch, PoolsHaveNamedThreadsAndStockPoolsStay) {
  server->startThreadPool("p", 3);
  EXPECT_EQ(awaitThreadsNamed("ZUVI.Disp.p.", 3), 3);
  EXPECT_EQ(awaitThreadsNamed("ZUVI.PacketHand", 2), 2);  // one per core
  struct Case {
    const char* operation;
    const char* pool;
    const char* message;
  };
  const Case refused[] = {
      {"start", "p", "PacketDispatcher::createPool: pool with name 'p' already exists"},
      {"start", "Default", "PacketDispatcher::createPool: pool with name 'Default' already exists"},
      {"stop", "Priority",
       "PacketDispatcher::createPool: not allowed to remove stock pool 'Priority'"},
      {"stop", "Default",
       "PacketDispatcher::createPool: not allowed to remove stock pool 'Default'"},
      {"activate", "nope", "PacketDispatcher::getPool: pool with name 'nope' not found"},
      // A pool without threads would leave its objects' calls to time out.
      {"start none", "q",
       "PacketDispatcher::createPool: pool with name 'q' needs at least 1 thread"},
      {"activate", "q", "PacketDispatcher::getPool: pool with name 'q' not found"},
  };
  Common::SmartPtr<CalculatorImpl> extra(new CalculatorImpl());
  for (const Case& c : refused) {
    try {
      if (std::string(c.operation) == "start") server->startThreadPool(c.pool, 1);
      if (std::string(c.operation) == "start none") server->startThreadPool(c.pool, 0);
      if (std::string(c.operation) == "stop") server->stopThreadPool(c.pool);
      if (std::string(c.operation) == "activate") {
        server->activateInPool(extra.get(), c.pool, nullptr, 0);
      }
      ADD_FAILURE() << c.operation << " " << c.pool;
    } catch (const ZUVI::InvalidUseException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(awaitThreadsNamed("ZUVI.Disp.p.", 3), 3);
  server->stopThreadPool("unknown");  // ignored
  server->stopThreadPool("p");
  EXPECT_EQ(awaitThreadsNamed("ZUVI.Disp.p.", 0), 0);
  EXPECT_THROW(server->startThreadPool(nullptr, 1), ZUVI::InvalidUseException);
  EXPECT_EQ(calculator->add(2, 2), 4);
}

// A served method may stop the pool it runs in or shut its own core down:
// its thread cannot join itself, so it leaves once the call returns, and
// the caller gets the reply.
TEST_F(CoreDispatch, AServedMethodStopsItsOwnPool) {
  server->startThreadPool("p", 2);
  Common::SmartPtr<CalculatorImpl> pooled(new CalculatorImpl());
  server->activateInPool(pooled.get(), "p", __FILE__, __LINE__);
  pooled->duringEcho = [this] { server->stopThreadPool("p"); };
  EXPECT_EQ(stubFor(pooled->getId())->echo(5), 5);
  EXPECT_EQ(awaitThreadsNamed("ZUVI.Disp.p.", 0), 0);
  EXPECT_EQ(calculator->add(1, 1), 2);  // the rest of the core serves on
  server->deactivate(pooled.get());
}

TEST_F(CoreDispatch, AServedMethodShutsItsOwnCoreDown) {
  served->duringEcho = [this] { server->shutdown(false); };
  EXPECT_EQ(calculator->echo(3), 3);  // this end of the memory connection stays open
  EXPECT_THROW(server->getConfig(), ZUVI::InvalidUseException);
  // Once the serving thread has left, nothing but this test holds the core
  // (the memory connection's ends hold each other until both are closed).
  clientEnd->close();
  serverEnd->close();
  serverEnd = nullptr;
  served = nullptr;
  EXPECT_EQ(awaitRefCount(server, 1), 1);
  server = nullptr;  // TearDown must not shut it down again
}

// The table of pools is shared: activations look pools up while other
// threads make and remove pools.
TEST(CorePools, ActivationsGoOnWhilePoolsAreMadeAndRemoved) {
  Common::SmartPtr<ZUVI::Core> core = makeCore(testConfig(1).get());
  // The pools made and removed sort beside the kept one, so its lookups
  // walk the nodes that change.
  core->startThreadPool("p1", 1);
  std::atomic<bool> changing{true};
  std::atomic<int> failed{0};
  std::vector<std::thread> activating;
  for (const char* pool : {"Default", "p1"}) {
    activating.emplace_back([&, pool] {
      while (changing) {
        Common::SmartPtr<CalculatorImpl> object(new CalculatorImpl());
        try {
          core->activateInPool(object.get(), pool, nullptr, 0);
          core->deactivate(object.get());
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name = i % 2 == 0 ? "p0" : "p2";
    core->startThreadPool(name.c_str(), 1);
    core->stopThreadPool(name.c_str());
  }
  changing = false;
  for (std::thread& thread : activating) thread.join();
  EXPECT_EQ(failed.load(), 0);
  core->shutdown(false);
}

// Stands for one connection's packet factory.
class LaneContext : public ZUVI::IDispatchContext {
 public:
  Common::SmartPtr<ZUVI::IInternalCompletionHandler> retrieveCompletionHandler(
      const int&) override {
    return nullptr;
  }
  ZUVI::PacketPtr createResponsePacket(const int&) override { return nullptr; }
  void sendErrorPacket(const int&, int, const wchar_t*) override {}
  void send(ZUVI::PacketPtr) override {}
  ZUVI::IConnection* getConnection() override { return nullptr; }
};

// One connection's backlog does not hold up another's packets: the queue
// serves connections in turn, each in its own order.
TEST(CorePacketQueue, ConnectionsAreServedInTurnEachInItsOrder) {
  Common::SmartPtr<LaneContext> busy(new LaneContext);
  Common::SmartPtr<LaneContext> quiet(new LaneContext);
  Common::SmartPtr<LaneContext> other(new LaneContext);
  ZUVI::PacketQueue queue;
  auto push = [&](LaneContext* context, int id) {
    ZUVI::Packet entry;
    entry.context = context;
    entry.header.invoke.completionHandlerId = id;
    queue.push(std::move(entry));
  };
  for (int id = 1; id <= 5; ++id) push(busy, id);
  push(quiet, 101);
  push(other, 201);
  push(other, 202);
  EXPECT_EQ(queue.size(), 8u);
  std::vector<int> served;
  ZUVI::Packet entry;
  while (queue.size() > 0 && queue.pop(entry))
    served.push_back(entry.header.invoke.completionHandlerId);
  EXPECT_EQ(served, (std::vector<int>{1, 101, 201, 2, 202, 3, 4, 5}));
}

// Large entries take at most their share of the threads: while it is
// taken, a connection whose next entry is large waits its turn (and, as
// these entries are no calls, its small entries behind it too), the others
// are served, and a large entry finished lets the next one go to a thread
// that waits.
TEST(CorePacketQueue, LargeEntriesTakeAtMostTheirShareOfTheThreads) {
  Common::SmartPtr<LaneContext> first(new LaneContext);
  Common::SmartPtr<LaneContext> second(new LaneContext);
  Common::SmartPtr<LaneContext> small(new LaneContext);
  ZUVI::PacketQueue queue;
  queue.setLargeShare(1);
  auto push = [&](LaneContext* context, int id, bool large) {
    ZUVI::Packet entry;
    entry.context = context;
    entry.header.invoke.completionHandlerId = id;
    entry.large = large;
    queue.push(std::move(entry));
  };
  push(first, 1, true);
  push(second, 2, true);
  push(second, 3, false);
  push(small, 4, false);
  push(small, 5, false);
  ZUVI::Packet running;
  ASSERT_TRUE(queue.pop(running));
  EXPECT_EQ(running.header.invoke.completionHandlerId, 1);
  std::vector<int> served;
  ZUVI::Packet entry;
  for (int i = 0; i < 2 && queue.pop(entry); ++i) {
    served.push_back(entry.header.invoke.completionHandlerId);
    queue.finished(entry);
  }
  EXPECT_EQ(served, (std::vector<int>{4, 5}));
  // Only the second connection's entries are left, its large one first.
  std::atomic<int> next{0};
  std::thread waiter([&] {
    ZUVI::Packet taken;
    if (queue.pop(taken)) next = taken.header.invoke.completionHandlerId;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(next.load(), 0) << "a second large entry went while the share was taken";
  queue.finished(running);
  waiter.join();
  EXPECT_EQ(next.load(), 2);
  ASSERT_TRUE(queue.pop(entry));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 3);
  // A large entry whose connection puts its calls first goes beside the
  // share, ahead of a large one that waits for it, and is not overdue.
  class FirstCredit : public ZUVI::DispatchCredit {
   public:
    explicit FirstCredit(std::int64_t answerBy = 0) : by(answerBy) {}
    bool abandoned() const override { return false; }
    bool first() const override { return true; }
    std::int64_t answerBy() const override { return by; }
    const std::int64_t by;
  };
  push(first, 6, true);
  ZUVI::Packet priority;
  priority.context = small.get();
  priority.header.invoke.completionHandlerId = 7;
  priority.large = true;
  priority.credit = new FirstCredit;
  queue.push(std::move(priority));
  std::future<int> taken = std::async(std::launch::async, [&] {
    ZUVI::Packet out;
    if (!queue.pop(out)) return 0;
    EXPECT_FALSE(out.overdue);
    queue.finished(out);
    return out.header.invoke.completionHandlerId;
  });
  // The queue ends the wait should the entry never go.
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) queue.terminate();
  EXPECT_EQ(taken.get(), 7);
  // Beyond the share, one of a connection's first entries at a time: the
  // next waits (here its caller is to hear: it is taken to be refused).
  for (const int id : {8, 9}) {
    ZUVI::Packet again;
    again.context = small.get();
    again.header.invoke.completionHandlerId = id;
    again.large = true;
    again.credit = new FirstCredit(id == 9 ? std::int64_t(Common::Time::Now()) - 1 : 0);
    queue.push(std::move(again));
  }
  ZUVI::Packet beyond;
  ASSERT_TRUE(queue.pop(beyond));
  EXPECT_EQ(beyond.header.invoke.completionHandlerId, 8);
  EXPECT_FALSE(beyond.overdue);
  ASSERT_TRUE(queue.pop(entry));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 9);
  EXPECT_TRUE(entry.overdue) << "a second first entry of one connection went beyond the share";
  queue.finished(entry);
  queue.finished(beyond);
}

// A connection's credit that holds its large calls back until `held`, and
// whose callers are to hear by `by` (0: no time).
class HeldCredit : public ZUVI::DispatchCredit {
 public:
  bool abandoned() const override { return false; }
  std::int64_t heldUntil() const override { return held; }
  std::int64_t answerBy() const override { return by; }
  std::atomic<std::int64_t> held{0};
  std::atomic<std::int64_t> by{0};
};

// A large entry whose connection holds its large calls back waits in the
// queue, holding no thread, while the other lanes are served; it goes once
// the hold ends, and one whose caller is to hear first is taken to be
// refused.
TEST(CorePacketQueue, ALargeEntryHeldBackWaitsUntilItsHoldEndsOrItsCallerIsToHear) {
  Common::SmartPtr<LaneContext> holding(new LaneContext);
  Common::SmartPtr<LaneContext> other(new LaneContext);
  ZUVI::PacketQueue queue;
  queue.setLargeShare(4);
  const std::int64_t hour = std::int64_t(3600) * 1000 * 1000;
  Common::SmartPtr<HeldCredit> credit(new HeldCredit);
  credit->held = std::int64_t(Common::Time::Now()) + hour;
  credit->by = std::int64_t(Common::Time::Now()) + hour;
  auto push = [&](LaneContext* context, int id, bool large, ZUVI::DispatchCredit* with) {
    ZUVI::Packet entry;
    entry.context = context;
    entry.header.invoke.completionHandlerId = id;
    entry.large = large;
    entry.credit = with;
    queue.push(std::move(entry));
  };
  push(holding, 1, true, credit.get());
  push(holding, 2, false, nullptr);  // behind it in its lane
  push(other, 3, false, nullptr);
  ZUVI::Packet entry;
  ASSERT_TRUE(queue.pop(entry));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 3);
  std::future<ZUVI::Packet> taken = std::async(std::launch::async, [&] {
    ZUVI::Packet out;
    queue.pop(out);
    return out;
  });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  credit->held = 0;  // its turn has come
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) queue.terminate();
  ZUVI::Packet released = taken.get();
  EXPECT_EQ(released.header.invoke.completionHandlerId, 1);
  EXPECT_FALSE(released.overdue);
  queue.finished(released);
  ASSERT_TRUE(queue.pop(entry));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 2);
  // Held until after its caller is to hear: taken at once, to be refused.
  credit->held = std::int64_t(Common::Time::Now()) + hour;
  credit->by = std::int64_t(Common::Time::Now()) - 1;
  push(holding, 4, true, credit.get());
  ASSERT_TRUE(queue.pop(entry));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 4);
  EXPECT_TRUE(entry.overdue);
  EXPECT_TRUE(entry.heldBack);
  queue.finished(entry);
}

// While a connection's next entry is a large call that waits, held back or
// for the share, the small entries behind it are served as they come, in
// their order, one-way ones too: its caller waits for its answer, so
// nothing sent meanwhile relies on it. The large calls keep waiting, in
// their order, and go once they may. Nothing passes a large one-way entry
// that waits: its sender went on at once, and may rely on its going first.
TEST(CorePacketQueue, SmallEntriesGoPastALargeCallThatWaitsNotPastAOneWayEntry) {
  using ZUVI::DispatchType::Invoke;
  using ZUVI::DispatchType::InvokeByName;
  using ZUVI::DispatchType::Notify;
  struct Case {
    const char* name;
    bool held;          // its connection holds it back; else it waits for the share
    std::uint8_t type;  // of the first large entry
    std::vector<int> whileWaiting;
    std::vector<int> after;  // once the wait has ended
  };
  const Case cases[] = {
      {"a call held back", true, Invoke, {2, 6, 3, 7, 5, 8, 9, 10, 11, 12}, {1, 4}},
      {"by name, for the share", false, InvokeByName, {2, 6, 3, 7, 5, 8, 9, 10, 11, 12}, {1, 4}},
      {"a one-way entry held back", true, Notify, {6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5}},
  };
  const std::int64_t hour = std::int64_t(3600) * 1000 * 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Common::SmartPtr<LaneContext> waiting(new LaneContext);
    Common::SmartPtr<LaneContext> other(new LaneContext);
    Common::SmartPtr<LaneContext> sharing(new LaneContext);
    Common::SmartPtr<HeldCredit> connection(new HeldCredit);
    if (c.held) connection->held = std::int64_t(Common::Time::Now()) + hour;
    ZUVI::PacketQueue queue;
    queue.setLargeShare(c.held ? 4 : 1);
    auto push = [&](LaneContext* lane, int id, bool large, std::uint8_t type) {
      ZUVI::Packet entry;
      entry.context = lane;
      entry.header.type = type;
      entry.header.invoke.completionHandlerId = id;
      entry.large = large;
      if (large) entry.credit = connection.get();
      queue.push(std::move(entry));
    };
    ZUVI::Packet share;
    if (!c.held) {
      push(sharing, 100, true, Invoke);
      ASSERT_TRUE(queue.pop(share));  // it takes the share
    }
    push(waiting, 1, true, c.type);
    push(waiting, 2, false, Invoke);
    push(waiting, 3, false, Notify);
    push(waiting, 4, true, Invoke);
    push(waiting, 5, false, Invoke);
    for (int id = 6; id <= 12; ++id) push(other, id, false, Invoke);
    ZUVI::Packet entry;
    for (const int id : c.whileWaiting) {
      ASSERT_TRUE(queue.pop(entry));
      ASSERT_EQ(entry.header.invoke.completionHandlerId, id);
      queue.finished(entry);
    }
    EXPECT_EQ(queue.size(), c.after.size()) << "what waits stays";
    if (c.held) {
      connection->held = 0;
    } else {
      queue.finished(share);
    }
    for (const int id : c.after) {
      ASSERT_TRUE(queue.pop(entry));
      EXPECT_EQ(entry.header.invoke.completionHandlerId, id);
      EXPECT_FALSE(entry.overdue);
      queue.finished(entry);
    }
  }
}

TEST(CorePacketQueue, TerminationWinsOverQueuedEntries) {
  ZUVI::PacketQueue queue;
  ZUVI::Packet entry;
  entry.packet = ZUVI::PacketPtr(new MemoryPacket(nullptr, nullptr, {}, true));
  const ZUVI::IPacket* const pushed = entry.packet.get();
  const long live = MemoryPacket::liveCount();
  queue.push(std::move(entry));
  ZUVI::Packet out;
  ASSERT_TRUE(queue.pop(out));
  EXPECT_EQ(out.packet.get(), pushed);
  queue.push(std::move(out));
  queue.terminate();
  EXPECT_FALSE(queue.pop(out));
  {
    ZUVI::PacketQueue dropped;
    ZUVI::Packet lost;
    lost.packet = ZUVI::PacketPtr(new MemoryPacket(nullptr, nullptr, {}, true));
    dropped.push(std::move(lost));
  }
  EXPECT_EQ(MemoryPacket::liveCount(), live);  // the dropped entry was released
}

// A connection's credit whose closing the test decides.
class SwitchedCredit : public ZUVI::DispatchCredit {
 public:
  bool abandoned() const override { return closed; }
  std::atomic<bool> closed{false};
};

// Whether a call is dropped for its closed connection is decided as a
// dispatcher takes it: one taken while the connection was open is handed
// out whatever happens to the connection afterwards, so a one-way call
// followed by a two-way call on the same connection has been taken before
// the two-way call's reply can end the connection. Entries of a closed
// connection are skipped and released on the way; the queue that carries
// replies as well hands them out.
TEST(CorePacketQueue, CallsOfAClosedConnectionAreDroppedWhenTakenNotAfter) {
  Common::SmartPtr<LaneContext> lane(new LaneContext);
  Common::SmartPtr<SwitchedCredit> first(new SwitchedCredit);
  Common::SmartPtr<SwitchedCredit> open(new SwitchedCredit);
  Common::SmartPtr<SwitchedCredit> closed(new SwitchedCredit);
  closed->closed = true;
  const long live = MemoryPacket::liveCount();
  ZUVI::PacketQueue queue;
  auto push = [&](SwitchedCredit* credit, int id) {
    ZUVI::Packet entry;
    entry.packet = ZUVI::PacketPtr(new MemoryPacket(nullptr, nullptr, {}, true));
    entry.context = lane.get();
    entry.credit = credit;
    entry.header.invoke.completionHandlerId = id;
    queue.push(std::move(entry));
  };
  push(first, 1);
  push(closed, 2);
  push(closed, 3);
  push(open, 4);
  push(closed, 5);
  ZUVI::Packet entry;
  ASSERT_TRUE(queue.pop(entry, true));
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 1);
  first->closed = true;  // after it was taken: it stays taken
  ASSERT_NE(entry.packet, nullptr);
  entry.packet.reset();
  ASSERT_TRUE(queue.pop(entry, false));  // the queue of replies drops nothing
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 2);
  entry.packet.reset();
  ASSERT_TRUE(queue.pop(entry, true));  // 3 is skipped
  EXPECT_EQ(entry.header.invoke.completionHandlerId, 4);
  entry.packet.reset();
  queue.terminate();
  EXPECT_FALSE(queue.pop(entry, true));
  EXPECT_EQ(queue.size(), 1u);  // 5 goes with the queue
  EXPECT_EQ(MemoryPacket::liveCount(), live + 1);  // 3 was released as it was skipped
}

// A dispatcher thread that finds only a closed connection's calls lets
// them go before it waits for more: a pool thread may wait long, and what
// it skipped (the packets and their connection's credits) must not wait
// with it.
TEST(CorePacketQueue, CallsOfAClosedConnectionAreLetGoBeforeTheThreadWaits) {
  Common::SmartPtr<LaneContext> lane(new LaneContext);
  Common::SmartPtr<SwitchedCredit> closed(new SwitchedCredit);
  closed->closed = true;
  const long live = MemoryPacket::liveCount();
  ZUVI::PacketQueue queue;
  for (int id = 1; id <= 3; ++id) {
    ZUVI::Packet entry;
    entry.packet = ZUVI::PacketPtr(new MemoryPacket(nullptr, nullptr, {}, true));
    entry.context = lane.get();
    entry.credit = closed.get();
    entry.header.invoke.completionHandlerId = id;
    queue.push(std::move(entry));
  }
  std::atomic<bool> popped{false};
  std::thread waiter([&] {
    ZUVI::Packet entry;
    popped = queue.pop(entry, true);
  });
  EXPECT_TRUE(kobtest::eventually([&] { return MemoryPacket::liveCount() == live; }))
      << MemoryPacket::liveCount() - live << " skipped packets held by the waiting thread";
  EXPECT_EQ(queue.size(), 0u);
  queue.terminate();
  waiter.join();
  EXPECT_FALSE(popped.load());
}

// An application scope that fails on entering.
class FailingScope : public ZUVI::IDispatcherThreadScope {
 public:
  void onEnter() override {
    ++entered;
    throw std::runtime_error("boom");
  }
  void onLeave() override { ++left; }
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
};

TEST(CoreThreadScope, ApplicationScopeFailuresAreLoggedAndThreadsServe) {
  kobtest::LogCapture capture("ZUVI.DefaultDispatcherThreadScope", log4cxx::Level::getError());
  Common::SmartPtr<FailingScope> scope(new FailingScope());
  Common::SmartPtr<ZUVI::IConfig> config = testConfig(2);
  config->setDispatcherThreadScope(scope.get());
  Common::SmartPtr<ZUVI::Core> client = makeCore(testConfig().get());
  Common::SmartPtr<ZUVI::Core> server = makeCore(config.get());
  auto ends = MemoryConnection::join(client.get(), server.get());
  Common::SmartPtr<CalculatorImpl> served(new CalculatorImpl());
  server->activate(served.get(), nullptr, 0);
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->createRemoteObject(ends.first.get(), served->getId()));
  Common::SmartPtr<ICalculator> calculator(CalculatorStub::create(remote.get()));
  EXPECT_EQ(calculator->add(3, 4), 7);
  ends.first->close();
  ends.second->close();
  server->shutdown(false);
  client->shutdown(false);
  EXPECT_EQ(scope->entered.load(), 3);  // Default 2, Priority 1
  EXPECT_EQ(scope->left.load(), 3);
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].message, "onEnter failed: boom");
}

}  // namespace
}  // namespace zuvicoretest
