// JsonEncoding::PacketReceiver: the ring buffer and the framing of whole
// messages into packet texts.
#include "jsonenc/packetreceiver.h"

#include <algorithm>
#include <string>
#include <utility>

#include <log4cxx/logger.h>

#include "common/freedmemory.h"
#include "common/largeblocks.h"
#include "ferrox2/datastream.h"
#include "jsonenc/exception.h"
#include "jsonenc/packet.h"

namespace JsonEncoding {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.PacketReceiver");
  return instance;
}

}  // namespace

PacketReceiver::PacketReceiver(ZUVI::ICore* core, ZUVI::IConnection* connection,
                               const char* charSet, std::size_t maxMessageLength)
    : core_(core),
      connection_(connection),
      charSet_(charSet != nullptr ? charSet : ""),
      framer_(maxMessageLength) {
  packet_ = newPacket();
}

PacketReceiver::~PacketReceiver() = default;

PacketPtr PacketReceiver::newPacket() {
  return PacketPtr(
      new Packet(core_, connection_, charSet_.c_str(), Packet::kReceive, framer_.maxMessageSize()));
}

void PacketReceiver::takeRing() {
  if (ring_) return;
  ring_.reset(new char[kRingSize]);
  ringEnd_ = ring_.get() + kRingSize;
  readPos_ = writePos_ = ring_.get();
}

void PacketReceiver::dropRingIfEmpty() {
  if (filled_ != 0 || !ring_) return;
  ring_.reset();
  ringEnd_ = readPos_ = writePos_ = nullptr;
}

bool PacketReceiver::receiveData(net::IReadDataStream* stream, ZUVI::PacketPtr& packet) {
  LOG4CXX_TRACE(logger(), "receiveData");
  takeRing();
  // A full ring (the caller did not drain it) is framed before reading more.
  if (free_ > 0) {
    const std::size_t asked =
        static_cast<std::size_t>(std::min<std::ptrdiff_t>(free_, ringEnd_ - writePos_));
    const std::size_t got = std::min(stream->read(asked, writePos_), asked);
    if (got == 0) {
      dropRingIfEmpty();
      return false;
    }
    filled_ += static_cast<std::int32_t>(got);
    free_ -= static_cast<std::int32_t>(got);
    writePos_ += got;
    if (writePos_ == ringEnd_) writePos_ = ring_.get();
  }
  return receiveNextPacket(packet);
}

std::int32_t PacketReceiver::frame(const char* end, std::string& text, bool& complete) {
  std::int32_t consumed = 0;
  try {
    consumed = framer_.parse(readPos_, end, text, complete);
  } catch (const MessageTooLarge& e) {
    LOG4CXX_ERROR(logger(), "receiveData: " << e.what() << "; the connection cannot continue");
    throw InternalException(e.what());
  }
  free_ += consumed;
  filled_ -= consumed;
  readPos_ += consumed;
  if (readPos_ == ringEnd_) readPos_ = ring_.get();
  return consumed;
}

bool PacketReceiver::receiveNextPacket(ZUVI::PacketPtr& packet) {
  while (filled_ > 0) {
    const char* end = readPos_ + std::min<std::ptrdiff_t>(filled_, ringEnd_ - readPos_);
    bool complete = false;
    std::int32_t consumed = 0;
    if (dropping_) {
      // Framed as any message, kept by nobody.
      std::string scratch;
      consumed = frame(end, scratch, complete);
      dropped_ += static_cast<std::size_t>(consumed);
      if (complete) {
        dropping_ = false;
        dropped_ = 0;
      }
      continue;
    }
    std::string& text = packet_->text();
    const std::size_t most = text.size() + std::size_t(end - readPos_);
    if (most > text.capacity() && most > Common::LargeBlocks::kSmallest &&
        text.capacity() < Common::kLargeBlock) {
      // A message's first part (what the connection reads of it before
      // it asks for room: the ring's size and a byte) takes no more than
      // that, so one that waits holds no more than it is counted for;
      // past it, the message grows in a block mapped for it, which
      // letting it go gives back: the heap keeps nothing it outgrew.
      text.reserve(most <= std::size_t(kRingSize) + 1 ? std::size_t(kRingSize) + 1
                                                      : Common::kLargeBlock);
    }
    consumed = frame(end, text, complete);
    if (!complete && lastWasLarge_ && !packet_->text().empty()) {
      // After a large message, the next one goes on in a kept buffer
      // instead of growing by doubling. Taken only once the message has
      // begun, so a connection that goes quiet holds no large buffer.
      lastWasLarge_ = false;
      if (Common::LargeBlocks::hasText()) {
        std::string kept = Common::LargeBlocks::takeText();
        kept.append(packet_->text());
        packet_->text().swap(kept);
      }
    }
    if (complete) {
      LOG4CXX_TRACE(logger(), "recv: (" << packet_->text().size() << " chars)");
      // The text grew by doubling: its earlier buffers were let go.
      const std::size_t size = packet_->text().size();
      if (size >= Common::kLargeBlock) Common::FreedMemory::note(size);
      lastWasLarge_ = Common::LargeBlocks::keeps(size);
      PacketPtr next = newPacket();
      packet = std::move(packet_);
      packet_ = std::move(next);
      dropRingIfEmpty();
      return true;
    }
  }
  dropRingIfEmpty();
  return false;
}

ZUVI::IPacketReceiver::Underway PacketReceiver::underway() const {
  Underway now;
  now.most = framer_.maxMessageSize();
  if (dropping_) {
    now.dropping = true;
    now.received = dropped_ + static_cast<std::size_t>(filled_);
    return now;
  }
  now.received = packet_->text().size() + static_cast<std::size_t>(filled_);
  return now;
}

bool PacketReceiver::underwayHeader(const ZUVI::PacketPtr&, ZUVI::DispatchInfoHack& header) {
  return !dropping_ && !packet_->text().empty() && packet_->headerOfStart(header);
}

bool PacketReceiver::dropUnderway(ZUVI::PacketPtr&) {
  if (dropping_ || packet_->text().empty()) return false;
  dropped_ = packet_->text().size();
  dropping_ = true;
  lastWasLarge_ = false;
  packet_ = newPacket();  // its text goes with the one given up
  return true;
}

}  // namespace JsonEncoding
