// The JSON packet receiver: messages framed out of reads of any size, across
// the end of its ring, far larger than the ring, and the bound on a message.
#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <mutex>
#include <string>
#include <vector>

#include "bytestreams.h"
#include "common/freedmemory.h"
#include "common/largeblocks.h"
#include "common/smartptr.h"
#include "jsonenc/exception.h"
#include "jsonenc/packet.h"
#include "jsonenc/packetreceiver.h"
#include "jsonenctest.h"
#include "zuvi/dispatchinfo.h"
#include "testing/logcapture.h"

namespace {

using JsonEncoding::PacketReceiver;
using zuvitest::Bytes;
using zuvitest::ChunkedReadStream;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A packet text of exactly `size` bytes, without its line feed.
std::string message(std::size_t size) {
  const std::string head = "{\"payload\":{\"f\":\"";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

Common::SmartPtr<PacketReceiver> receiver() {
  return Common::SmartPtr<PacketReceiver>(new PacketReceiver(nullptr, nullptr, "UTF-8"));
}

// The text of the packet in `slot`, which is released.
std::string take(ZUVI::PacketPtr& slot) {
  const ZUVI::PacketPtr packet = std::move(slot);
  return static_cast<JsonEncoding::Packet*>(packet.get())->text();
}

TEST(JsonencReceiver, TwoMessagesInOneRead) {
  auto r = receiver();
  ChunkedReadStream stream(bytes("{\"payload\":{}}\n [\"x}\"]\n"), 0);
  ZUVI::PacketPtr slot;
  ASSERT_TRUE(r->receiveData(&stream, slot));
  EXPECT_EQ(take(slot), "{\"payload\":{}}");
  ASSERT_TRUE(r->receiveNextPacket(slot));
  EXPECT_EQ(take(slot), "[\"x}\"]");
  EXPECT_FALSE(r->receiveNextPacket(slot));
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(r->filled(), 0);
}

TEST(JsonencReceiver, MessageFarLargerThanTheRing) {
  auto r = receiver();
  const std::string text = message(200000);
  ChunkedReadStream stream(bytes(text + "\n"), 1000);
  ZUVI::PacketPtr slot;
  std::size_t before = 0;
  for (;;) {
    before = stream.consumed();
    if (r->receiveData(&stream, slot)) break;
    ASSERT_FALSE(stream.exhausted());
  }
  // It completes on the read that holds its last brace.
  EXPECT_LT(before, text.size());
  EXPECT_GE(stream.consumed(), text.size());
  EXPECT_EQ(take(slot), text);
  EXPECT_FALSE(r->receiveData(&stream, slot));  // the line feed
  EXPECT_TRUE(stream.exhausted());
}

TEST(JsonencReceiver, MessageAcrossTheEndOfTheRing) {
  auto r = receiver();
  const std::string first = message(PacketReceiver::kRingSize - 10);
  const std::string second = message(100);
  ChunkedReadStream stream(bytes(first + "\n" + second + "\n"), 0);
  ZUVI::PacketPtr slot;
  ASSERT_TRUE(r->receiveData(&stream, slot));
  EXPECT_EQ(take(slot), first);
  // The first read filled the whole ring, ending inside the second message;
  // the rest of it goes to the start of the ring.
  EXPECT_EQ(stream.consumed(), static_cast<std::size_t>(PacketReceiver::kRingSize));
  EXPECT_FALSE(r->receiveNextPacket(slot));
  ASSERT_TRUE(r->receiveData(&stream, slot));
  EXPECT_EQ(take(slot), second);
}

TEST(JsonencReceiver, ReadsWithoutAMessage) {
  auto r = receiver();
  ZUVI::PacketPtr slot;
  ChunkedReadStream nothing(Bytes{}, 0);
  EXPECT_FALSE(r->receiveData(&nothing, slot));
  ChunkedReadStream lineFeed(bytes("\n"), 0);
  EXPECT_FALSE(r->receiveData(&lineFeed, slot));
  EXPECT_TRUE(lineFeed.exhausted());
  EXPECT_EQ(r->filled(), 0);
  // Stray closers and scalars between messages are dropped.
  ChunkedReadStream stray(bytes("} ] 12 \"s\" {\"payload\":null}"), 3);
  while (!r->receiveData(&stray, slot)) ASSERT_FALSE(stray.exhausted());
  EXPECT_EQ(take(slot), "{\"payload\":null}");
}

// Framing does not parse: a malformed message fails when its extractor is
// asked for, and the messages after it are received normally.
TEST(JsonencReceiver, MalformedMessageFailsAtItsExtractor) {
  auto r = receiver();
  ChunkedReadStream stream(bytes("{\"payload\":{\"f\" 1}}\n{\"payload\":{\"f\":2}}\n"), 0);
  ZUVI::PacketPtr slot;
  ASSERT_TRUE(r->receiveData(&stream, slot));
  EXPECT_THROW(slot->getPacketExtractor(), JsonEncoding::InternalException);
  slot.reset();
  ASSERT_TRUE(r->receiveNextPacket(slot));
  std::int32_t value = 0;
  ZUVI::IPacketExtractor& e = slot->getPacketExtractor();
  e.pushFieldNames(jsonenctest::kOneField);
  e.extractInt(0, value);
  EXPECT_EQ(value, 2);
  slot.reset();
}

// A message beyond the bound (or one whose brackets never balance) ends the
// stream with an error; the packet under way is released with the receiver.
TEST(JsonencReceiver, MessageBeyondTheBound) {
  kobtest::LogCapture capture("ZUVI.Json.PacketReceiver", log4cxx::Level::getError());
  Common::SmartPtr<PacketReceiver> r(new PacketReceiver(nullptr, nullptr, "UTF-8", 1000));
  ChunkedReadStream stream(bytes("{\"payload\":{\"f\":]" + std::string(2000, ' ')), 0);
  ZUVI::PacketPtr slot;
  EXPECT_THROW(r->receiveData(&stream, slot), JsonEncoding::InternalException);
  EXPECT_EQ(slot, nullptr);
  EXPECT_THROW(r->receiveNextPacket(slot), JsonEncoding::InternalException);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_NE(lines[0].message.find("1000"), std::string::npos) << lines[0].message;
}

TEST(JsonencReceiver, LogsTheLengthOnly) {
  kobtest::LogCapture capture("ZUVI.Json.PacketReceiver", log4cxx::Level::getTrace());
  auto r = receiver();
  const std::string text = "{\"payload\":{\"token\":\"SECRET\"}}";
  ChunkedReadStream stream(bytes(text + "\n"), 0);
  ZUVI::PacketPtr slot;
  ASSERT_TRUE(r->receiveData(&stream, slot));
  take(slot);
  bool logged = false;
  for (const kobtest::LogLine& line : capture.lines()) {
    EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
    logged = logged || line.message == "recv: (" + std::to_string(text.size()) + " chars)";
  }
  EXPECT_TRUE(logged);
}

}  // namespace

// After a large message, the next one starts in a kept buffer, but only
// once its bytes come: a connection that goes quiet after a large message
// holds no large buffer, and the next message is read whole all the same.
TEST(JsonencReceiver, AQuietConnectionHoldsNoKeptBuffer) {
  Common::LargeBlocks::clear();
  std::string kept(100000, 'k');
  Common::LargeBlocks::giveText(kept);
  auto r = receiver();
  const std::string large = message(90000);
  const std::string next = message(200);
  ChunkedReadStream first(bytes(large + "\n"), 0);
  ZUVI::PacketPtr slot;
  while (!r->receiveData(&first, slot)) ASSERT_FALSE(first.exhausted());
  EXPECT_EQ(take(slot), large);
  EXPECT_FALSE(r->receiveNextPacket(slot));         // the line feed
  // Only the one given: the message's own text, past its first part, was
  // mapped for it and goes back to the system.
  EXPECT_EQ(Common::LargeBlocks::idleCount(), 1u);
  ChunkedReadStream second(bytes(next + "\n"), 0);
  ASSERT_TRUE(r->receiveData(&second, slot));
  EXPECT_EQ(take(slot), next);
  Common::LargeBlocks::clear();
}

// A large message let go is freed off the caller's thread, and what it
// held counts as let go but not freed until it is (a budget of memory lends
// room only once it is gone).
TEST(JsonencReceiver, ALargeMessageLetGoIsPendingUntilFreed) {
  const std::string large = message(3 << 20);
  ChunkedReadStream stream(bytes(large + "\n"), 0);
  auto r = receiver();
  ZUVI::PacketPtr slot;
  while (!r->receiveData(&stream, slot)) ASSERT_FALSE(stream.exhausted());
  Common::FreedMemory::drain();
  const std::size_t before = Common::FreedMemory::pending();
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  // The returner waits at the gate: the text waits behind it.
  Common::FreedMemory::later(1, [&] { std::lock_guard<std::mutex> pass(gate); });
  slot = nullptr;
  EXPECT_GE(Common::FreedMemory::pending(), before + 1 + large.size());
  held.unlock();
  Common::FreedMemory::drain();
  EXPECT_EQ(Common::FreedMemory::pending(), before);
}

// A message given up by its connection: its "Dispatch" header is read from
// the start that has arrived when that holds it whole (not when a long
// member comes before it), its rest is framed into nothing, and the message
// after it is read whole.
TEST(JsonencReceiver, AMessageGivenUpIsDroppedToItsEnd) {
  ZUVI::DispatchInfoHack call;
  call.type = ZUVI::DispatchType::Invoke;
  call.invoke.objectId = 5;
  call.invoke.completionHandlerId = 42;
  const std::string alone =
      jsonenctest::sendText([&](ZUVI::IPacketInserter& in) { ZUVI::writeDispatchHeader(in, call); });
  const std::string open = "{\"payload\":{";
  ASSERT_EQ(alone.rfind(open, 0), 0u) << alone;
  const std::string dispatch = alone.substr(open.size(), alone.size() - open.size() - 2);
  const std::string filler = "\"a\":\"" + std::string(300000, '}') + "\"";
  const std::string next = message(100);
  for (bool headerFirst : {true, false}) {
    SCOPED_TRACE(headerFirst);
    const std::string text =
        open + (headerFirst ? dispatch + "," + filler : filler + "," + dispatch) + "}}";
    auto r = receiver();
    ChunkedReadStream stream(bytes(text + "\n" + next + "\n"), 0);
    ZUVI::PacketPtr slot;
    ASSERT_FALSE(r->receiveData(&stream, slot));  // a ring's worth
    ZUVI::DispatchInfoHack header;
    ASSERT_EQ(r->underwayHeader(slot, header), headerFirst);
    if (headerFirst) {
      EXPECT_EQ(header.type, ZUVI::DispatchType::Invoke);
      EXPECT_EQ(header.invoke.completionHandlerId, 42);
    }
    ASSERT_TRUE(r->dropUnderway(slot));
    EXPECT_TRUE(r->underway().dropping);
    int calls = 0;
    while (!r->receiveData(&stream, slot)) {
      ASSERT_LT(++calls, 100);
      ASSERT_EQ(slot, nullptr);
    }
    EXPECT_FALSE(r->underway().dropping);
    EXPECT_EQ(take(slot), next);
  }
}
