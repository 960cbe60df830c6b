// The packet connection over a stand-in channel: direct writes and the
// write queue (a queued packet counted in the memory budget until it is
// let go), the graceful and the immediate close, the channel's end, and a
// receiver that fails.
#include "connection/connectionimpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "connection/connectionstore.h"
#include "connection/memorybudget.h"
#include "fakechannel.h"
#include "testing/logcapture.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

class ConnectionQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    channel = new FakeChannel("tcp://127.0.0.1:1000", "tcp://127.0.0.1:2000");
    protocol = new FakeProtocol();
    connection = new ZUVI::Connection(nullptr, nullptr, false, channel.get(), protocol.get(),
                                      nullptr, "/res");
  }
  void TearDown() override { connection->close(false); }

  void send(const char* bytes) {
    connection->send(ZUVI::PacketPtr(new FakePacket(bytes, &releases)));
  }

  Common::SmartPtr<FakeChannel> channel;
  Common::SmartPtr<FakeProtocol> protocol;
  Common::SmartPtr<ZUVI::Connection> connection;
  std::atomic<int> releases{0};
};

TEST_F(ConnectionQueue, DescribesBothEndsWithTheResource) {
  EXPECT_STREQ(connection->getLocalURI(), "tcp://127.0.0.1:1000/res");
  EXPECT_STREQ(connection->getRemoteURI(), "tcp://127.0.0.1:2000/res");
  EXPECT_STREQ(connection->getDescription(),
               "{Active, fake, tcp://127.0.0.1:1000/res <-> tcp://127.0.0.1:2000/res}");
  EXPECT_TRUE(connection->isOpen());
}

TEST_F(ConnectionQueue, PacketsGoStraightOutOrQueueInSendOrder) {
  send("p1");
  EXPECT_EQ(releases, 1);  // written whole: released at once, never queued
  EXPECT_FALSE(connection->wantWrite());

  channel->setRoom(2);
  send("abcd");  // two bytes go out, the rest waits
  send("efgh");  // waits behind it, although the channel could take it
  EXPECT_TRUE(connection->wantWrite());
  EXPECT_EQ(channel->getWritten(), "p1ab");

  channel->setRoom(FakeChannel::kUnlimited);
  connection->onWrite(channel.get());  // one packet per call
  EXPECT_EQ(channel->getWritten(), "p1abcd");
  EXPECT_TRUE(connection->wantWrite());
  connection->onWrite(channel.get());
  EXPECT_EQ(channel->getWritten(), "p1abcdefgh");
  EXPECT_FALSE(connection->wantWrite());
  EXPECT_EQ(releases, 3);
}

// A packet that waited in the queue is counted in the process's memory
// budget until it is let go: the budget hears that it was written only
// once its memory is freed, so that what the budget lets in next does not
// join it.
TEST_F(ConnectionQueue, AQueuedPacketIsCountedUntilItIsLetGo) {
  ZUVI::MemoryBudget& budget = ZUVI::MemoryBudget::process();
  const std::size_t before = budget.held();
  std::size_t atRelease = 0;
  channel->setRoom(2);
  connection->send(ZUVI::PacketPtr(
      new FakePacket(std::string(1000, 'a'), &releases, [&] { atRelease = budget.held(); })));
  EXPECT_EQ(budget.held(), before + 1000);
  channel->setRoom(FakeChannel::kUnlimited);
  connection->onWrite(channel.get());
  ASSERT_EQ(releases, 1);
  EXPECT_EQ(atRelease, before + 1000);
  EXPECT_EQ(budget.held(), before);
}

// A peer that does not read its answers: once the write queue is at its
// bound the channel is not read, and it is read again once the queue has
// drained to half the bound.
TEST_F(ConnectionQueue, AFullWriteQueueHoldsTheReadingUntilItHasDrainedToHalf) {
  const int bound = static_cast<int>(ZUVI::FlowControl::kQueued.packets);
  channel->setRoom(0);
  EXPECT_TRUE(connection->wantRead());
  for (int i = 0; i < bound - 1; ++i) send("x");
  EXPECT_TRUE(connection->wantRead());
  send("x");
  EXPECT_FALSE(connection->wantRead());
  channel->setRoom(FakeChannel::kUnlimited);
  for (int i = 0; i < bound / 2 - 1; ++i) connection->onWrite(channel.get());
  EXPECT_FALSE(connection->wantRead());
  connection->onWrite(channel.get());
  EXPECT_TRUE(connection->wantRead());
}

TEST_F(ConnectionQueue, AGracefulCloseWaitsForTheQueueToDrain) {
  channel->setRoom(0);
  send("one");
  send("two");
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  auto closing = std::async(std::launch::async, [this] { connection->close(true); });
  // The reactor goes on writing while close waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  channel->setRoom(FakeChannel::kUnlimited);
  while (connection->wantWrite()) connection->onWrite(channel.get());
  closing.get();
  EXPECT_EQ(channel->getWritten(), "onetwo");
  EXPECT_TRUE(warnings.lines().empty());
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(ConnectionQueue, AGracefulCloseGivesUpOnAStuckChannelAndDiscardsTheQueue) {
  channel->setRoom(0);
  send("one");
  send("two");
  kobtest::LogCapture warnings("ZUVI.Core.Connection", log4cxx::Level::getWarn());
  connection->close(true);  // after a second
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0].message,
            "clearPacketQueue[{Active, fake, tcp://127.0.0.1:1000/res <-> "
            "tcp://127.0.0.1:2000/res}]: discarding 2 packets that are still left in queue");
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(connection->isOpen());
  EXPECT_NE(std::string(connection->getDescription()), "");
  // Later packets are released unsent; closing again does nothing.
  send("three");
  EXPECT_EQ(releases, 3);
  connection->close(false);
  connection->onClose();
  EXPECT_EQ(channel->closes, 1);
}

TEST_F(ConnectionQueue, TheChannelsEndClosesWithoutClosingTheChannelAgain) {
  channel->setRoom(0);
  send("one");
  connection->onClose();
  EXPECT_FALSE(connection->isOpen());
  EXPECT_EQ(channel->closes, 0);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(connection->getPacketFactory());
}

TEST_F(ConnectionQueue, ADecodingErrorClosesTheConnectionWithAnErrorLine) {
  kobtest::LogCapture errors("ZUVI.Core.Connection", log4cxx::Level::getError());
  FakeReadStream stream("BAD bytes");
  EXPECT_NO_THROW(connection->onRead(&stream));
  EXPECT_FALSE(connection->isOpen());
  EXPECT_EQ(channel->closes, 1);
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_EQ(errors.lines()[0].level, "ERROR");
  EXPECT_NE(errors.lines()[0].message.find("bad packet header"), std::string::npos);
  // Bytes after the close are not read.
  FakeReadStream later("more");
  connection->onRead(&later);
  EXPECT_EQ(later.position, 0u);
}

// A store that is never started: its maps are all that is used.
Common::SmartPtr<ZUVI::ConnectionStore> idleStore() {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  return Common::SmartPtr<ZUVI::ConnectionStore>(
      new ZUVI::ConnectionStore(nullptr, config.get(), nullptr, nullptr));
}

TEST(ConnectionInStore, OnlyTheConnectionItselfLeavesTheStore) {
  Common::SmartPtr<ZUVI::ConnectionStore> store = idleStore();
  Common::SmartPtr<FakeProtocol> protocol(new FakeProtocol());
  auto make = [&](FakeChannel* channel) {
    return Common::SmartPtr<ZUVI::Connection>(new ZUVI::Connection(
        nullptr, store.get(), true, channel, protocol.get(), nullptr, nullptr));
  };
  Common::SmartPtr<FakeChannel> first(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:7"));
  Common::SmartPtr<FakeChannel> second(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:7"));
  Common::SmartPtr<ZUVI::Connection> stored = make(first.get());
  Common::SmartPtr<ZUVI::Connection> sameKey = make(second.get());
  store->storeConnection(stored.get());
  try {
    store->storeConnection(sameKey.get());
    FAIL() << "no exception";
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "uri 'tcp://127.0.0.1:7' already exists in map");
  }
  {
    kobtest::LogCapture errors("ZUVI.Core.ConnectionStore", log4cxx::Level::getError());
    sameKey->close(false);  // not the stored one: the entry stays
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_EQ(errors.lines()[0].message,
              "Connection with uri 'tcp://127.0.0.1:7' not found in map)");
  }
  EXPECT_EQ(store->getConnectionCount(), 1);
  stored->onClose();
  EXPECT_EQ(store->getConnectionCount(), 0);
}

}  // namespace
}  // namespace zuviconntest
