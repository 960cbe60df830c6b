// The receiver: packets cut out of a stream that arrives in pieces, header
// checks, and what a peer's announced length may cost.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "binenc/exception.h"
#include "binenc/packet.h"
#include "binenc/packetprotocol.h"
#include "binenc/packetreceiver.h"
#include "bytestreams.h"
#include "common/freedmemory.h"
#include "common/smartptr.h"
#include "zuvi/dispatchinfo.h"

namespace {

using BinaryEncoding::Packet;
using BinaryEncoding::PacketProtocol;
using zuvitest::Bytes;
using zuvitest::ChunkedReadStream;
using zuvitest::hex;

struct Fixture {
  explicit Fixture(int bufferSize)
      : protocol(new PacketProtocol(nullptr, bufferSize, "UTF-8")),
        receiver(protocol->createPacketReceiver(nullptr)) {}
  Common::SmartPtr<PacketProtocol> protocol;
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver;
};

// A packet holding one string and one int, as bytes on the wire.
Bytes packetBytes(PacketProtocol& protocol, const std::string& text, std::int32_t number) {
  ZUVI::PacketPtr packet = protocol.createOutPacket(nullptr);
  packet->getPacketInserter().insertString(0, text);
  packet->getPacketInserter().insertInt(1, number);
  zuvitest::CollectingWriteStream stream;
  packet->commit(&stream);
  packet.reset();
  return stream.bytes;
}

TEST(BinencReceiver, CutsPacketsFromChunkedStreams) {
  for (int bufferSize : {3, 16384}) {
    for (std::size_t chunk : {1, 3, 8, 0}) {
      Fixture f(bufferSize);
      Bytes wire = packetBytes(*f.protocol, "first packet", 1);
      const std::size_t firstLength = wire.size();
      const Bytes second = packetBytes(*f.protocol, "", -2);
      wire.insert(wire.end(), second.begin(), second.end());
      ChunkedReadStream stream(wire, chunk);

      std::vector<std::pair<std::string, std::int32_t>> got;
      ZUVI::PacketPtr slot;
      int calls = 0;
      while (!stream.exhausted() || slot != nullptr) {
        ASSERT_LT(++calls, 1000);
        if (!f.receiver->receiveData(&stream, slot)) continue;
        if (got.empty()) {
          EXPECT_EQ(stream.consumed(), firstLength) << "read into the next packet";
        }
        std::string text;
        std::int32_t number = 0;
        slot->getPacketExtractor().extractString(0, text);
        slot->getPacketExtractor().extractInt(1, number);
        slot.reset();
        slot = nullptr;
        ZUVI::PacketPtr further;
        EXPECT_FALSE(f.receiver->receiveNextPacket(further));
        got.emplace_back(text, number);
      }
      const std::vector<std::pair<std::string, std::int32_t>> expected = {{"first packet", 1},
                                                                          {"", -2}};
      EXPECT_EQ(got, expected) << "buffer " << bufferSize << ", chunk " << chunk;
    }
  }
}

TEST(BinencReceiver, HeaderInThreePieces) {
  Fixture f(16);
  const Bytes wire = packetBytes(*f.protocol, "x", 5);
  ZUVI::PacketPtr slot;
  ChunkedReadStream part1(Bytes(wire.begin(), wire.begin() + 3), 0);
  EXPECT_FALSE(f.receiver->receiveData(&part1, slot));
  ChunkedReadStream part2(Bytes(wire.begin() + 3, wire.begin() + 6), 0);
  EXPECT_FALSE(f.receiver->receiveData(&part2, slot));
  EXPECT_EQ(slot, nullptr);
  ChunkedReadStream empty(Bytes{}, 0);
  EXPECT_FALSE(f.receiver->receiveData(&empty, slot));
  ChunkedReadStream rest(Bytes(wire.begin() + 6, wire.end()), 0);
  EXPECT_TRUE(f.receiver->receiveData(&rest, slot));
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(f.receiver->receiveData(&empty, slot)) << "a complete packet stays complete";
  slot.reset();
}

TEST(BinencReceiver, BodyBuffersFollowTheBodyLength) {
  const int size = 8;
  for (const auto& [bodyLength, lengths] : std::vector<std::pair<int, std::vector<int>>>{
           {8, {8}}, {9, {8, 1}}, {1, {1}}, {17, {8, 8, 1}}}) {
    Fixture f(size);
    Bytes wire(8);
    BinaryEncoding::writeHeader(wire.data(), static_cast<std::uint32_t>(8 + bodyLength));
    wire.resize(8 + bodyLength, 0x5A);
    ChunkedReadStream stream(wire, 0);
    ZUVI::PacketPtr slot;
    ASSERT_TRUE(f.receiver->receiveData(&stream, slot));
    std::vector<int> got;
    for (const auto& entry : static_cast<Packet*>(slot.get())->buffers())
      got.push_back(entry.length);
    EXPECT_EQ(got, lengths) << bodyLength;
    slot.reset();
  }
}

TEST(BinencReceiver, BadHeadersMakeNoPacket) {
  Fixture f(16);
  Bytes badCrc = packetBytes(*f.protocol, "x", 1);
  badCrc[7] ^= 0xFF;
  Bytes tooShort(8);
  BinaryEncoding::writeHeader(tooShort.data(), 8);
  Bytes tooLong(8);
  BinaryEncoding::writeHeader(tooLong.data(), 0x80000000u);
  const std::size_t freeBefore = f.protocol->getPool()->freeCount();
  for (const auto& [wire, message] : std::vector<std::pair<Bytes, std::string>>{
           {badCrc, "packet-header CRC invalid"},
           {tooShort, "packet length 8 out of range"},
           {tooLong, "packet length 2147483648 out of range"}}) {
    ChunkedReadStream stream(wire, 0);
    ZUVI::PacketPtr slot;
    try {
      f.receiver->receiveData(&stream, slot);
      ADD_FAILURE() << message;
    } catch (const BinaryEncoding::InternalException& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(stream.consumed(), 8u) << "the header is consumed, nothing more";
    EXPECT_EQ(f.protocol->getPool()->freeCount(), freeBefore);
  }
  // The receiver starts afresh with the next header.
  ChunkedReadStream good(packetBytes(*f.protocol, "y", 2), 0);
  ZUVI::PacketPtr slot;
  EXPECT_TRUE(f.receiver->receiveData(&good, slot));
  slot.reset();
}

// The protocol's size limit holds both ways: its receivers refuse a longer
// packet by its header alone, its packets refuse to write one.
TEST(BinencReceiver, TheProtocolsLimitBoundsWhatIsReceivedAndSent) {
  Common::SmartPtr<PacketProtocol> limited(new PacketProtocol(nullptr, 16, "UTF-8", 20));
  EXPECT_EQ(limited->getMaxPacketLength(), 20u);
  EXPECT_EQ(Fixture(16).protocol->getMaxPacketLength(), BinaryEncoding::kMaxPacketLength);
  for (const std::int32_t total : {20, 21}) {
    // A string of n bytes and an int make a packet of 20 + n bytes.
    const Bytes wire = packetBytes(*Fixture(16).protocol, std::string(total - 20, 's'), 0);
    ASSERT_EQ(static_cast<std::int32_t>(wire.size()), total);
    Common::SmartPtr<ZUVI::IPacketReceiver> receiver(limited->createPacketReceiver(nullptr));
    ChunkedReadStream stream(wire, 0);
    ZUVI::PacketPtr slot;
    if (total == 20) {
      ASSERT_TRUE(receiver->receiveData(&stream, slot));
      slot.reset();
      EXPECT_EQ(packetBytes(*limited, std::string(total - 20, 's'), 0), wire);
    } else {
      try {
        receiver->receiveData(&stream, slot);
        ADD_FAILURE() << "a header beyond the limit was taken";
      } catch (const BinaryEncoding::InternalException& e) {
        EXPECT_STREQ(e.what(), "packet length 21 out of range");
      }
      EXPECT_EQ(stream.consumed(), 8u);
      try {
        packetBytes(*limited, std::string(total - 20, 's'), 0);
        ADD_FAILURE() << "a packet beyond the limit was written";
      } catch (const BinaryEncoding::InternalException& e) {
        EXPECT_STREQ(e.what(), "packet too large: more than 20 bytes");
      }
    }
  }
}

// A large body that has arrived whole is read a part per call, so that the
// reading thread gets to the other channels in between.
TEST(BinencReceiver, OneCallReadsAtMostItsBudget) {
  Fixture f(16384);
  const std::size_t body = 3 * BinaryEncoding::PacketReceiver::kReadBudget;
  const Bytes wire = packetBytes(*f.protocol, std::string(body - 8, 'b'), 0);
  ChunkedReadStream stream(wire, 0);
  ZUVI::PacketPtr slot;
  int calls = 1;
  while (!f.receiver->receiveData(&stream, slot)) {
    EXPECT_LE(stream.consumed(), 8 + calls * BinaryEncoding::PacketReceiver::kReadBudget);
    ++calls;
  }
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(stream.exhausted());
  slot.reset();
}

// The pages of `entry` that take memory.
std::size_t residentPages(const BinaryEncoding::BufferEntry& entry) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((static_cast<std::size_t>(entry.capacity) + page - 1) / page);
  if (::mincore(entry.data, static_cast<std::size_t>(entry.capacity), pages.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char p : pages) count += p & 1;
  return count;
}

// A large announced body costs only what arrives: its first part goes into
// a buffer of that size, the rest into mapped blocks of which only the
// pages written take memory; letting it go gives the pool nothing.
TEST(BinencReceiver, AnnouncedLengthCostsOnlyWhatArrives) {
  Common::ReturnFreedMemory();  // no block kept with its pages from before
  Fixture f(16);
  Bytes wire(8);
  BinaryEncoding::writeHeader(wire.data(), BinaryEncoding::kMaxPacketLength);
  wire.resize(8 + Packet::kFirstPart + 20, 1);
  ChunkedReadStream stream(wire, 0);
  ZUVI::PacketPtr slot;
  EXPECT_FALSE(f.receiver->receiveData(&stream, slot));
  ASSERT_NE(slot, nullptr);
  Packet* packet = static_cast<Packet*>(slot.get());
  ASSERT_EQ(packet->buffers().size(), 2u);
  const BinaryEncoding::BufferEntry first = packet->buffers()[0];
  EXPECT_FALSE(first.mapped);
  EXPECT_EQ(static_cast<std::size_t>(first.capacity), Packet::kFirstPart);
  const BinaryEncoding::BufferEntry block = packet->buffers()[1];
  EXPECT_TRUE(block.mapped);
  EXPECT_EQ(static_cast<std::size_t>(block.length), BinaryEncoding::ByteBufferPool::kMappedBlock);
  EXPECT_EQ(residentPages(block), 1u);
  EXPECT_EQ(packet->remaining(),
            static_cast<std::int32_t>(BinaryEncoding::kMaxPacketLength - 8 - wire.size() + 8));
  slot.reset();
  Common::FreedMemory::drain();
  EXPECT_EQ(f.protocol->getPool()->freeCount(), 0u);
}

// A body of a few megabytes, sent from pooled buffers and then mapped
// blocks, arrives in its first part and then mapped blocks, in any pieces,
// and reads back whole.
TEST(BinencReceiver, LargeBodiesTravelInMappedBlocks) {
  constexpr std::size_t kBlock = BinaryEncoding::ByteBufferPool::kMappedBlock;
  Fixture f(16384);
  std::string text(2 * kBlock + kBlock / 2, 'a');
  for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('b' + i % 20);
  const Bytes wire = packetBytes(*f.protocol, text, 42);
  for (std::size_t chunk : {std::size_t(0), std::size_t(70001)}) {
    ChunkedReadStream stream(wire, chunk);
    ZUVI::PacketPtr slot;
    while (!f.receiver->receiveData(&stream, slot)) ASSERT_FALSE(stream.exhausted());
    std::vector<int> lengths;
    std::vector<bool> mapped;
    for (const auto& entry : static_cast<Packet*>(slot.get())->buffers()) {
      mapped.push_back(entry.mapped);
      lengths.push_back(entry.length);
    }
    const int block = static_cast<int>(kBlock);
    const int first = static_cast<int>(Packet::kFirstPart);
    EXPECT_EQ(lengths, (std::vector<int>{first, block, block,
                                         static_cast<int>(wire.size()) - 8 - first - 2 * block}))
        << chunk;
    EXPECT_EQ(mapped, (std::vector<bool>{false, true, true, true})) << chunk;
    std::string got;
    std::int32_t number = 0;
    slot->getPacketExtractor().extractString(0, got);
    slot->getPacketExtractor().extractInt(1, number);
    EXPECT_TRUE(got == text) << chunk;
    EXPECT_EQ(number, 42);
    slot.reset();
  }
}

}  // namespace

// A packet given up by its connection: its header is read from what has
// arrived of its body once that holds it, the rest of its announced body
// is read and dropped, and the packet after it is read whole.
TEST(BinencReceiver, APacketGivenUpIsDroppedToItsAnnouncedEnd) {
  Fixture f(16384);
  ZUVI::DispatchInfoHack call;
  call.type = ZUVI::DispatchType::Invoke;
  call.invoke.objectId = 5;
  call.invoke.completionHandlerId = 42;
  ZUVI::PacketPtr out = f.protocol->createOutPacket(nullptr);
  ZUVI::writeDispatchHeader(out->getPacketInserter(), call);
  out->getPacketInserter().insertString(1, std::string(600000, 'x'));
  zuvitest::CollectingWriteStream written;
  out->commit(&written);
  out.reset();
  Bytes wire = written.bytes;
  const Bytes next = packetBytes(*f.protocol, "next", 7);
  wire.insert(wire.end(), next.begin(), next.end());

  // Its first bytes alone do not hold the header.
  {
    ChunkedReadStream start(Bytes(wire.begin(), wire.begin() + 12), 0);
    ZUVI::PacketPtr slot;
    EXPECT_FALSE(f.receiver->receiveData(&start, slot));
    ZUVI::DispatchInfoHack header;
    EXPECT_FALSE(f.receiver->underwayHeader(slot, header));
    EXPECT_TRUE(f.receiver->dropUnderway(slot));
    EXPECT_EQ(slot, nullptr);
  }
  Fixture g(16384);
  ChunkedReadStream stream(wire, 0);
  ZUVI::PacketPtr slot;
  EXPECT_FALSE(g.receiver->receiveData(&stream, slot));
  ZUVI::DispatchInfoHack header;
  ASSERT_TRUE(g.receiver->underwayHeader(slot, header));
  EXPECT_EQ(header.type, ZUVI::DispatchType::Invoke);
  EXPECT_EQ(header.invoke.completionHandlerId, 42);
  ASSERT_TRUE(g.receiver->dropUnderway(slot));
  EXPECT_EQ(slot, nullptr);
  EXPECT_TRUE(g.receiver->underway().dropping);
  // What follows it is read as usual, its bytes making no packet.
  int calls = 0;
  while (!g.receiver->receiveData(&stream, slot)) {
    ASSERT_LT(++calls, 100);
    ASSERT_EQ(slot, nullptr);
  }
  EXPECT_TRUE(stream.exhausted());
  EXPECT_FALSE(g.receiver->underway().dropping);
  EXPECT_EQ(slot->getSize(), next.size());
  std::string text;
  std::int32_t number = 0;
  slot->getPacketExtractor().extractString(0, text);
  slot->getPacketExtractor().extractInt(1, number);
  EXPECT_EQ(text, "next");
  EXPECT_EQ(number, 7);
  slot.reset();
}
