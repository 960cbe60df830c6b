// BinaryEncoding::PacketReceiver: header collection and checking, and the
// body read straight from the stream into pooled buffers.
#include "binenc/packetreceiver.h"

#include <algorithm>
#include <utility>

#include <log4cxx/logger.h>

#include "binenc/packet.h"
#include "ferrox2/datastream.h"
#include "zuvi/exception.h"

namespace BinaryEncoding {

namespace {

// The logger is created on the first call only; later calls return the same function-local static.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.BinaryEncoding.PacketReceiver");
  return instance;
}

}  // namespace

// A null charSet is stored as an empty string. charSet_ keeps its own copy, which later packets
// receive through c_str().
PacketReceiver::PacketReceiver(ZUVI::ICore* core, ZUVI::IConnection* connection,
                               ByteBufferPool* pool, const char* charSet,
                               std::uint32_t maxPacketLength)
    : core_(core),
      connection_(connection),
      pool_(pool),
      header_(),
      charSet_(charSet != nullptr ? charSet : ""),
      maxPacketLength_(maxPacketLength) {}

PacketReceiver::~PacketReceiver() = default;

// Checks the eight collected header bytes (CRC, version, length against maxPacketLength_) and
// returns the packet's total length, header included. A bad header throws, as the header tests
// show. For example, a total of 25 leaves a 17-byte body.
std::uint32_t PacketReceiver::verifyPacketHeader() {
  LOG4CXX_TRACE(logger(), "verifyPacketHeader");
  return checkHeader(header_, maxPacketLength_);
}

// Returns true only when slot holds a complete packet; false means more bytes are needed. The work
// runs in three stages: finish discarding a dropped packet, collect the header, then fill the
// body. Each stage stops after kReadBudget bytes, so one call never reads an unbounded amount.
bool PacketReceiver::receiveData(net::IReadDataStream* stream, ZUVI::PacketPtr& slot) {
  LOG4CXX_TRACE(logger(), "receiveData");
  if (dropLeft_ != 0) {
    // Dropped bytes pass through this stack buffer and are thrown away, so nothing is allocated
    // for a packet already given up.
    unsigned char scratch[16 << 10];
    for (std::size_t budget = kReadBudget; budget > 0 && dropLeft_ != 0;) {
      const std::size_t asked = std::min({sizeof scratch, dropLeft_, budget});
      // The min guards against a stream that reports more bytes than were asked for.
      const std::size_t got = std::min(stream->read(asked, scratch), asked);
      dropLeft_ -= got;
      budget -= got;
      // A short read means the stream has nothing more for now.
      if (got < asked) break;
    }
    // Bytes of the dropped packet are still to come, so this call ends with the slot untouched.
    if (dropLeft_ != 0) return false;
    dropLength_ = 0;
    // The next packet's header may be in the stream already: read on.
  }
  Packet* packet = nullptr;
  if (slot != nullptr) {
    packet = dynamic_cast<Packet*>(slot.get());
    // Only an incoming binary Packet can be continued. A slot holding anything else is a caller
    // error.
    if (packet == nullptr || packet->isOutgoing()) {
      throw ZUVI::InvalidUseException(
          "BinaryEncoding::PacketReceiver::receiveData: the slot holds no received binary packet",
          true);
    }
    // Nothing is read, so calling again with a finished packet consumes no bytes of the next one.
    if (packet->remaining_ == 0) return true;  // complete already
  } else {
    // The header may arrive across calls: headerCount_ counts the bytes already in header_. With 3
    // already there, 5 more are asked for.
    const std::size_t asked = kHeaderSize - headerCount_;
    headerCount_ += std::min(stream->read(asked, header_ + headerCount_), asked);
    if (headerCount_ < kHeaderSize) return false;
    // The counter is reset before the check, so a refused header still leaves it at zero.
    headerCount_ = 0;
    const std::uint32_t total = verifyPacketHeader();
    PacketPtr begun(new Packet(core_, connection_, charSet_.c_str(), pool_, Packet::kIncoming));
    begun->beginBody(header_, static_cast<std::int32_t>(total - kHeaderSize));
    packet = begun.get();
    // From here on the slot owns the packet, and later calls continue it through the branch above.
    slot = std::move(begun);
    // length_ and left_ are the state that underway() and dropUnderway() read.
    length_ = total;
    left_ = total - kHeaderSize;
  }

  for (std::size_t budget = kReadBudget; budget > 0;) {
    // When the current buffer is full, the next one is taken before reading.
    if (packet->writeCur_ == packet->writeEnd_) packet->takeBuffer();
    // Reads the least of: body bytes still missing, room left in the buffer, and the budget.
    const std::size_t asked =
        std::min({static_cast<std::size_t>(packet->remaining_),
                  static_cast<std::size_t>(packet->writeEnd_ - packet->writeCur_), budget});
    const std::size_t got = std::min(stream->read(asked, packet->writeCur_), asked);
    packet->writeCur_ += got;
    packet->remaining_ -= static_cast<std::int32_t>(got);
    left_ = static_cast<std::size_t>(packet->remaining_);
    // On completion the last buffer's length is recorded, because it may be only partly filled.
    // Clearing length_ makes underway() report header progress again.
    if (packet->remaining_ == 0) {
      BufferEntry& current = packet->buffers_[packet->writeIndex_];
      current.length = static_cast<std::int32_t>(packet->writeCur_ - current.data);
      length_ = 0;
      return true;
    }
    if (got < asked) return false;
    budget -= got;
  }
  return false;  // the rest on the next call
}

// Always returns false; packets arrive only through receiveData.
bool PacketReceiver::receiveNextPacket(ZUVI::PacketPtr&) { return false; }

// Reports one of three states: discarding, body underway, or header progress. For example,
// dropping a 100-byte packet with 40 bytes left gives length 100 and received 60.
ZUVI::IPacketReceiver::Underway PacketReceiver::underway() const {
  Underway now;
  now.most = maxPacketLength_;
  if (dropLeft_ != 0) {
    now.dropping = true;
    now.length = dropLength_;
    now.received = dropLength_ - dropLeft_;
  } else if (length_ != 0) {
    now.length = length_;
    now.received = length_ - left_;
  } else {
    now.received = headerCount_;
  }
  return now;
}

bool PacketReceiver::underwayHeader(const ZUVI::PacketPtr& slot, ZUVI::DispatchInfoHack& header) {
  auto* packet = dynamic_cast<Packet*>(slot.get());
  if (packet == nullptr || packet->isOutgoing() || packet->buffers_.empty()) return false;
  // The header is the body's first field: read from the first buffer, as
  // far as it has arrived, through a packet that only borrows it.
  const BufferEntry& first = packet->buffers_[0];
  // While the first buffer is still being written, its arrived bytes end at writeCur_. Otherwise
  // its recorded length is used.
  const std::size_t arrived = packet->writeIndex_ == 0
                                  ? static_cast<std::size_t>(packet->writeCur_ - first.data)
                                  : static_cast<std::size_t>(first.length);
  try {
    const PacketPtr probe(new Packet(nullptr, nullptr, charSet_.c_str(), pool_, Packet::kIncoming));
    // borrowed is declared after probe, so it is destroyed first, while probe still exists.
    const BorrowedBody borrowed(*probe);
    probe->borrowBody(first.data, arrived);
    ZUVI::readDispatchHeader(probe->getPacketExtractor(), header);
    return true;
  } catch (...) {
    return false;  // not all of it has arrived, or it does not read
  }
}

// Works only while a body is underway; header-only progress returns false. The counts move to the
// drop state, and the next receiveData discards the rest. For example, length_ 1000 with left_ 700
// becomes dropLength_ 1000 and dropLeft_ 700, and underway() reports 300 received.
bool PacketReceiver::dropUnderway(ZUVI::PacketPtr& slot) {
  if (length_ == 0) return false;
  dropLength_ = length_;
  dropLeft_ = left_;
  length_ = 0;
  left_ = 0;
  // Clearing the slot lets the partial packet be released, since no call can continue it now.
  slot = nullptr;
  return true;
}

}  // namespace BinaryEncoding
