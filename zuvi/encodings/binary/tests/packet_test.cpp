// Packets: buffers taken and given back, writing to streams that take little,
// cursor rules, and release of stored-record packets on every exit.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include "binenc/exception.h"
#include "binenc/packet.h"
#include "binenc/packetprotocol.h"
#include "bytestreams.h"
#include "common/smartptr.h"
#include "everykind.h"
#include "testing/logcapture.h"
#include "zuvi/connection.h"
#include "zuvi/exception.h"
#include "zuvi/packetreceiver.h"

namespace {

using BinaryEncoding::Packet;
using BinaryEncoding::PacketProtocol;
using BinaryEncoding::PacketPtr;
using zuvitest::Bytes;
using zuvitest::CollectingWriteStream;
using zuvitest::toHex;

Common::SmartPtr<PacketProtocol> protocol(int bufferSize, const char* charSet = "UTF-8") {
  return Common::SmartPtr<PacketProtocol>(new PacketProtocol(nullptr, bufferSize, charSet));
}

// createOutPacket returns the generic pointer. Releasing it and casting to the binary Packet gives
// access to buffers().
PacketPtr outPacket(PacketProtocol& p) {
  return PacketPtr(static_cast<Packet*>(p.createOutPacket(nullptr).release()));
}

TEST(BinencPacket, ProtocolBasics) {
  auto p = protocol(16);
  EXPECT_STREQ(p->getName(), "binary");
  ZUVI::PacketPtr packet = p->createOutPacket(nullptr);
  EXPECT_TRUE(packet->usesMethodIds());
  EXPECT_EQ(packet->getCore(), nullptr);
  EXPECT_EQ(packet->getConnection(), nullptr);
  packet.reset();
  // A buffer size of 0 is refused when the protocol is built.
  EXPECT_THROW(protocol(0), ZUVI::InvalidUseException);
}

struct FakeConnection : ZUVI::IConnection {
  const char* getLocalURI() override { return ""; }
  const char* getRemoteURI() override { return ""; }
  const char* getDescription() override { return ""; }
  ZUVI::ICore* getCore() override { return nullptr; }
  bool isOpen() override { return true; }
};

// An outgoing packet holds one reference to its connection (count 2). The receiver and a received
// packet hold one each (count 3).
TEST(BinencPacket, PacketsHoldTheirConnection) {
  auto p = protocol(16);
  Common::SmartPtr<FakeConnection> connection(new FakeConnection);
  ZUVI::PacketPtr out = p->createOutPacket(connection);
  EXPECT_EQ(out->getConnection(), connection.get());
  EXPECT_EQ(connection->RefCount(), 2);
  out.reset();
  EXPECT_EQ(connection->RefCount(), 1);

  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(p->createPacketReceiver(connection));
  Bytes wire(8);
  // The total of 9 leaves a one-byte body, the zero pushed next.
  BinaryEncoding::writeHeader(wire.data(), 9);
  wire.push_back(0);
  zuvitest::ChunkedReadStream stream(wire, 0);
  ZUVI::PacketPtr in;
  ASSERT_TRUE(receiver->receiveData(&stream, in));
  EXPECT_EQ(in->getConnection(), connection.get());
  EXPECT_EQ(connection->RefCount(), 3);
  in.reset();
  receiver.reset();
  EXPECT_EQ(connection->RefCount(), 1);
}

// With 8-byte buffers the long fills one buffer exactly, leaving a third, empty buffer. 16 bytes
// go out: 8 of header and 8 of body.
TEST(BinencPacket, BodyEndingOnABufferEndLeavesAnEmptyBufferThatCommitSkips) {
  auto p = protocol(8);
  PacketPtr packet = outPacket(*p);
  packet->getPacketInserter().insertLong(0, 0x0102030405060708);
  CollectingWriteStream stream;
  EXPECT_TRUE(packet->commit(&stream));
  ASSERT_EQ(packet->buffers().size(), 3u);  // header, full buffer, empty buffer
  EXPECT_EQ(packet->buffers()[1].length, 8);
  EXPECT_EQ(packet->buffers()[2].length, 0);
  EXPECT_EQ(toHex(stream.bytes), toHex(Bytes{0x10, 0, 0, 0, 0, 1, stream.bytes[6], stream.bytes[7],
                                             8, 7, 6, 5, 4, 3, 2, 1}));
  // A second commit of a written packet returns true and writes nothing.
  EXPECT_TRUE(packet->commit(&stream));  // nothing left: no more bytes
  EXPECT_EQ(stream.bytes.size(), 16u);
  packet.reset();
}

// The body is 8 + 23 bytes of string and 8 + 24 bytes of doubles, 71 bytes with the header.
// Written three bytes at a time, they must equal one whole write.
TEST(BinencPacket, CommitResumesAfterShortWrites) {
  auto p = protocol(5);
  auto fill = [](ZUVI::IPacketInserter& i) {
    i.insertString(0, "a string of some length");
    i.insertDoubleVector(1, {1.0, 2.0, 3.0});
  };
  PacketPtr whole = outPacket(*p);
  fill(whole->getPacketInserter());
  CollectingWriteStream all;
  EXPECT_TRUE(whole->commit(&all));
  whole.reset();

  PacketPtr piecewise = outPacket(*p);
  fill(piecewise->getPacketInserter());
  CollectingWriteStream three(3);
  int falses = 0;
  while (!piecewise->commit(&three)) ++falses;
  piecewise.reset();
  EXPECT_EQ(three.bytes, all.bytes);
  EXPECT_GT(falses, 10);

  // A stream that takes nothing is no error; the packet keeps its place.
  PacketPtr stuck = outPacket(*p);
  stuck->getPacketInserter().insertInt(0, 1);
  CollectingWriteStream rest;
  struct Refusing : net::IWriteDataStream {
    std::size_t write(std::size_t, const void*) override { return 0; }
  } refusing;
  EXPECT_FALSE(stuck->commit(&refusing));
  EXPECT_TRUE(stuck->commit(&rest));
  // 12 bytes: the 8-byte header and the 4-byte int, all written once a stream takes them.
  EXPECT_EQ(rest.bytes.size(), 12u);
  stuck.reset();
}

// Each write of a socket without delay leaves as a segment of its own.
TEST(BinencPacket, SmallPacketSpreadOverBuffersIsWrittenAtOnce) {
  // The 31-byte body spreads over more than four 5-byte buffers, yet one write call carries it
  // all.
  auto p = protocol(5);
  PacketPtr packet = outPacket(*p);
  packet->getPacketInserter().insertString(0, "a string of some length");
  CollectingWriteStream stream;
  EXPECT_TRUE(packet->commit(&stream));
  EXPECT_GT(packet->buffers().size(), 4u);
  EXPECT_EQ(stream.calls, 1);
  packet.reset();
}

// Entries longer than what is gathered are written from their buffers; the
// bytes are the same whatever the stream takes per write.
TEST(BinencPacket, LargeBodyIsWrittenWholeThroughShortWrites) {
  auto p = protocol(10000);
  const std::string text(25000, 'x');
  Bytes expected;
  // A chunk of 0 is the reference run, whose bytes every other chunk size must reproduce.
  for (std::size_t chunk : {std::size_t(0), std::size_t(999), std::size_t(4096)}) {
    PacketPtr packet = outPacket(*p);
    packet->getPacketInserter().insertString(0, text.c_str());
    CollectingWriteStream stream(chunk);
    while (!packet->commit(&stream)) {
    }
    packet.reset();
    if (chunk == 0) {
      expected = stream.bytes;
      EXPECT_GT(expected.size(), text.size());
      EXPECT_LE(stream.calls, 4);
    } else {
      EXPECT_EQ(stream.bytes, expected) << "chunk " << chunk;
    }
  }
}

// idleBytes is read through the class, not the pool, so it counts every pool's idle bytes; the
// checks are relative to the value before.
TEST(BinencPacket, ReleaseReturnsBuffersToThePool) {
  auto p = protocol(4);
  BinaryEncoding::ByteBufferPool* pool = p->getPool();
  PacketPtr packet = outPacket(*p);
  packet->getPacketInserter().insertLong(0, 1);  // 8 bytes: buffers of 4, 4 and an empty one
  CollectingWriteStream stream;
  packet->commit(&stream);
  const unsigned char* last = packet->buffers().back().data;
  const std::size_t idle = BinaryEncoding::ByteBufferPool::idleBytes();
  packet.reset();
  // All three 4-byte buffers go back, and the last one returned becomes lastFree.
  EXPECT_EQ(pool->freeCount(), 3u);
  EXPECT_EQ(pool->lastFree(), last);
  EXPECT_EQ(BinaryEncoding::ByteBufferPool::idleBytes(), idle + 3 * 4);

  // The pool hands out its most recently returned buffer first.
  PacketPtr next = outPacket(*p);  // takes the last returned buffer first
  EXPECT_EQ(next->buffers().front().data, last);
  EXPECT_EQ(pool->freeCount(), 2u);
  EXPECT_EQ(BinaryEncoding::ByteBufferPool::idleBytes(), idle + 2 * 4);
  next.reset();
  // Destroying the protocol destroys its pool, so its idle bytes leave the count.
  p = nullptr;  // the pool goes with its protocol, and its idle buffers with it
  EXPECT_EQ(BinaryEncoding::ByteBufferPool::idleBytes(), idle);
}

// What a packet holds is about its size: a received body's last part and an
// outgoing packet left waiting keep buffers of their own size, and the pool
// frees what it cannot keep idle.
TEST(BinencPacket, SmallPacketsCostAboutTheirSizeAndIdleBuffersAreBounded) {
  Common::SmartPtr<BinaryEncoding::ByteBufferPool> pool(new BinaryEncoding::ByteBufferPool(16, 64));
  // A pool of 16-byte buffers with a 64-byte bound keeps 64 / 16 = 4 buffers idle.
  EXPECT_EQ(pool->maxIdle(), 4u);
  auto p = protocol(16);
  BinaryEncoding::ByteBufferPool* shared = p->getPool();

  // Received: 5 body bytes take one buffer of 5, none of the pool's.
  PacketPtr small = outPacket(*p);
  small->getPacketInserter().insertInt(0, 7);
  small->getPacketInserter().insertByte(1, 1);
  EXPECT_EQ(small->getSize(), 0u) << "not known before it is built";
  CollectingWriteStream wire;
  ASSERT_TRUE(small->commit(&wire));
  EXPECT_EQ(small->getSize(), wire.bytes.size());
  small.reset();
  const std::size_t idle = shared->freeCount();
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(p->createPacketReceiver(nullptr));
  zuvitest::ChunkedReadStream in(wire.bytes, 0);
  ZUVI::PacketPtr slot;
  ASSERT_TRUE(receiver->receiveData(&in, slot));
  EXPECT_EQ(slot->getSize(), wire.bytes.size());
  const auto& received = static_cast<Packet*>(slot.get())->buffers();
  ASSERT_EQ(received.size(), 1u);
  // The int and the byte make 5 body bytes, held in a buffer of capacity exactly 5.
  EXPECT_EQ(received[0].length, 5);
  EXPECT_EQ(received[0].capacity, 5);
  EXPECT_EQ(shared->freeCount(), idle);
  slot.reset();
  EXPECT_EQ(shared->freeCount(), idle);  // freed, not kept

  // Outgoing, written in part: the last buffer shrinks to its bytes, the
  // pooled one goes back, and the rest still comes out whole.
  PacketPtr waiting = outPacket(*p);
  // Five ints make 20 body bytes: one full 16-byte buffer and 4 bytes in the next.
  for (int i = 0; i < 5; ++i) waiting->getPacketInserter().insertInt(i, i);  // 16 + 4 bytes
  CollectingWriteStream slow(3);
  EXPECT_FALSE(waiting->commit(&slow));
  const BinaryEncoding::BufferEntry last = waiting->buffers().back();
  EXPECT_EQ(last.length, 4);
  EXPECT_EQ(last.capacity, 4);
  EXPECT_EQ(shared->freeCount(), idle);  // took two, one is back
  CollectingWriteStream rest;
  EXPECT_TRUE(waiting->commit(&rest));
  Bytes all = slow.bytes;
  all.insert(all.end(), rest.bytes.begin(), rest.bytes.end());
  // 8 header bytes plus 20 body bytes, the last int (4) at the end.
  EXPECT_EQ(all.size(), 8u + 20u);
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), (Bytes{4, 0, 0, 0}));
  waiting.reset();

  // The pool keeps at most maxIdle buffers idle.
  std::vector<BinaryEncoding::BufferEntry> many;
  // Ten buffers are taken, but giving them back leaves only maxIdle of them idle.
  for (int i = 0; i < 10; ++i) many.push_back(pool->take());
  pool->giveBack(many);
  EXPECT_EQ(pool->freeCount(), 4u);
}

// Outgoing packets refuse extraction and incoming ones refuse insertion. An unknown charset fails
// when the inserter is first requested.
TEST(BinencPacket, CursorRules) {
  auto p = protocol(16);
  PacketPtr out = outPacket(*p);
  try {
    out->getPacketExtractor();
    ADD_FAILURE();
  } catch (const BinaryEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "cannot extract from a package that is to be sent");
  }
  out.reset();

  PacketPtr in(new Packet(nullptr, nullptr, "UTF-8", p->getPool(), Packet::kIncoming));
  try {
    in->getPacketInserter();
    ADD_FAILURE();
  } catch (const BinaryEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "cannot insert on a received package");
  }
  in.reset();

  auto bogus = protocol(16, "NO-SUCH-CHARSET");
  PacketPtr unconvertible = outPacket(*bogus);
  try {
    unconvertible->getPacketInserter();
    ADD_FAILURE();
  } catch (const BinaryEncoding::InternalException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize charset converter");
  }
  unconvertible.reset();
}

// Constructing the exception logs its message once at WARN on a logger named after the exception.
// Copying it logs nothing more.
TEST(BinencPacket, ExceptionLogsItsMessageOnItsOwnLogger) {
  kobtest::LogCapture capture("ZUVI.Exceptions.BinaryEncoding.InternalException",
                              log4cxx::Level::getWarn());
  BinaryEncoding::InternalException e("packet buffer exhausted");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].message, "packet buffer exhausted");
  BinaryEncoding::InternalException copy(e);
  EXPECT_STREQ(copy.what(), "packet buffer exhausted");
  EXPECT_EQ(capture.lines().size(), 1u);
}

// storeRecord and loadRecord release their packet however the record's store
// or load ends; the caller's bytes never reach the pool.
TEST(BinencPacket, StoredRecordPacketsAreReleasedOnEveryExit) {
  // With 4-byte buffers the two longs span several buffers before the store throws.
  auto p = protocol(4);
  BinaryEncoding::ByteBufferPool* pool = p->getPool();
  zuvitest::Scripted failing;
  failing.onStore = [](ZUVI::IPacketInserter& i) {
    i.insertLong(0, 1);
    i.insertLong(1, 2);
    throw std::runtime_error("store failed");
  };
  Bytes out = {1, 2};
  EXPECT_THROW(p->storeRecord(&failing, out), std::runtime_error);
  EXPECT_EQ(pool->freeCount(), 5u);  // every buffer taken is back
  // A failed store must leave the caller's bytes as they were.
  EXPECT_EQ(out, (Bytes{1, 2}));

  const Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    const char* what;
    std::function<void(ZUVI::IPacketExtractor&)> load;
  } loads[] = {
      {"load that throws",
       [](ZUVI::IPacketExtractor& e) {
         std::int32_t v;
         e.extractInt(0, v);
         throw std::runtime_error("load failed");
       }},
      {"load that reads past the end",
       [](ZUVI::IPacketExtractor& e) {
         std::int64_t v;
         e.extractLong(0, v);
         e.extractLong(1, v);
       }},
      {"load that completes",
       [](ZUVI::IPacketExtractor& e) {
         std::int64_t v;
         e.extractLong(0, v);
       }},
  };
  for (const auto& c : loads) {
    zuvitest::Scripted record;
    record.onLoad = c.load;
    try {
      p->loadRecord(&record, in);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(pool->freeCount(), 5u) << c.what;
    // The caller's input bytes must never be handed to the pool.
    EXPECT_NE(pool->lastFree(), in.data()) << c.what;
  }
  // A null record is refused with InvalidUseException.
  EXPECT_THROW(p->loadRecord(nullptr, in), ZUVI::InvalidUseException);
}

TEST(BinencPacket, ExtractorContinuesWhereItStopped) {
  auto p = protocol(16);
  Bytes body;
  zuvitest::Scripted writer;
  writer.onStore = [](ZUVI::IPacketInserter& i) {
    i.insertInt(0, 1);
    i.insertInt(1, 2);
  };
  p->storeRecord(&writer, body);
  zuvitest::Scripted reader;
  std::int32_t first = 0;
  std::int32_t second = 0;
  // Asking the packet for its extractor again returns the same one, which continues after the
  // first int.
  reader.onLoad = [&](ZUVI::IPacketExtractor& e) {
    e.extractInt(0, first);
    ZUVI::IPacketExtractor& again = e.getPacket()->getPacketExtractor();
    EXPECT_EQ(&again, &e);
    again.extractInt(1, second);
  };
  p->loadRecord(&reader, body);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
