// The forwarding pair over stand-in channels: the ring buffer of each half,
// closing the pair from either side, and the bytes of a channel that went
// away reaching the other channel before it closes.
#include "connection/forwardconnection.h"

#include <gtest/gtest.h>

#include "connection/connectionstore.h"
#include "fakechannel.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"

namespace zuviconntest {
namespace {

class ForwardPair : public ::testing::Test {
 protected:
  void SetUp() override {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setForwardBufferSize(8);
    store = new ZUVI::ConnectionStore(nullptr, config.get(), nullptr, nullptr);
    a = new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:100");
    b = new FakeChannel("tcp://127.0.0.1:2", "tcp://127.0.0.1:200");
    master = new ZUVI::ForwardConnection(store.get(), a.get(), b.get(), config.get());
    slave = master->getPeer();
    store->storeConnection(master.get());
  }
  void TearDown() override { master->close(false); }

  // Bytes arrive on `channel`'s half; returns what each read moved.
  std::vector<std::size_t> arrive(ZUVI::ForwardConnection* half, const std::string& bytes) {
    FakeReadStream stream(bytes);
    half->onRead(&stream);
    return stream.reads;
  }

  Common::SmartPtr<ZUVI::ConnectionStore> store;
  Common::SmartPtr<FakeChannel> a;
  Common::SmartPtr<FakeChannel> b;
  Common::SmartPtr<ZUVI::ForwardConnection> master;
  Common::SmartPtr<ZUVI::ForwardConnection> slave;
};

TEST_F(ForwardPair, DescribesEachHalf) {
  EXPECT_STREQ(master->getDescription(),
               "{ForwardConnection[Master], tcp://127.0.0.1:1 <-> tcp://127.0.0.1:100}");
  EXPECT_STREQ(slave->getDescription(),
               "{ForwardConnection[Slave], tcp://127.0.0.1:2 <-> tcp://127.0.0.1:200}");
  try {
    master->getCore();
    FAIL() << "no exception";
  } catch (const ZUVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "unexpected getCore call on ForwardConnection");
  }
}

TEST_F(ForwardPair, BytesWrapAroundTheRingInOrder) {
  EXPECT_EQ(arrive(master.get(), "abcdef"), std::vector<std::size_t>{6});
  EXPECT_FALSE(master->wantWrite());
  EXPECT_TRUE(slave->wantWrite());
  slave->onWrite(b.get());
  EXPECT_EQ(b->getWritten(), "abcdef");
  // Two bytes fit up to the end of the buffer, the next read takes the
  // other three at its start.
  FakeReadStream stream("ghijk");
  master->onRead(&stream);
  master->onRead(&stream);
  EXPECT_EQ(stream.reads, (std::vector<std::size_t>{2, 3}));
  slave->onWrite(b.get());
  slave->onWrite(b.get());
  EXPECT_EQ(b->getWritten(), "abcdefghijk");
  EXPECT_FALSE(slave->wantWrite());
}

TEST_F(ForwardPair, AFullBufferStopsReadingUntilTheOtherSideWrites) {
  arrive(master.get(), "12345678");
  EXPECT_TRUE(arrive(master.get(), "9").empty());  // nothing asked of the stream
  b->setRoom(1);
  slave->onWrite(b.get());
  EXPECT_EQ(arrive(master.get(), "9abc"), std::vector<std::size_t>{1});
}

TEST_F(ForwardPair, ClosingEitherHalfClosesBothChannels) {
  for (bool graceful : {false, true}) {
    if (graceful) SetUp();  // a fresh pair for the second round
    arrive(master.get(), "held");
    slave->close(graceful);  // held bytes are dropped
    EXPECT_EQ(a->closes, 1);
    EXPECT_EQ(b->closes, 1);
    EXPECT_FALSE(master->isOpen());
    EXPECT_FALSE(slave->isOpen());
    EXPECT_EQ(b->getWritten(), "");
    EXPECT_EQ(store->getConnectionCount(), 0);
  }
}

TEST_F(ForwardPair, AChannelThatGoesAwayClosesThePairAndLeavesTheStore) {
  slave->onClose();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 0);  // gone already
  EXPECT_EQ(store->getConnectionCount(), 0);
  EXPECT_FALSE(master->isOpen());
}

TEST_F(ForwardPair, WhatAChannelDeliveredBeforeItWentStillReachesTheOther) {
  arrive(master.get(), "last");
  master->onClose();
  EXPECT_EQ(b->closes, 0);  // still to be written
  EXPECT_TRUE(slave->wantWrite());
  b->setRoom(2);
  slave->onWrite(b.get());
  EXPECT_EQ(b->closes, 0);
  b->setRoom(FakeChannel::kUnlimited);
  slave->onWrite(b.get());
  EXPECT_EQ(b->getWritten(), "last");
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(store->getConnectionCount(), 0);
}

TEST_F(ForwardPair, ClosingThePairWhileItDrainsEndsIt) {
  arrive(master.get(), "last");
  master->onClose();
  EXPECT_EQ(store->getConnectionCount(), 1);
  master->close(true);  // the store's shut-down
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(store->getConnectionCount(), 0);
}

}  // namespace
}  // namespace zuviconntest
