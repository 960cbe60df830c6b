// BinaryEncoding::Packet: buffers, header, writing to a stream and release.
#include "binenc/packet.h"

#include <algorithm>
#include <climits>

#include <log4cxx/logger.h>

#include "binenc/exception.h"
#include "common/freedmemory.h"
#include "ferrox2/datastream.h"

namespace BinaryEncoding {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.BinaryEncoding.Packet");
  return instance;
}

}  // namespace

Packet::Packet(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet,
               ByteBufferPool* pool, int direction, std::uint32_t maxLength)
    : core_(core),
      connection_(connection),
      charSet_(charSet != nullptr ? charSet : ""),
      pool_(pool),
      direction_(direction),
      maxLength_(std::min(maxLength, kMaxPacketLength)),
      inserter_(*this),
      extractor_(*this) {
  if (direction_ == kOutgoing) takeBuffer();
}

Packet::~Packet() = default;

ZUVI::IConnection* Packet::getConnection() { return connection_; }

ZUVI::ICore* Packet::getCore() { return core_; }

ZUVI::IPacketInserter& Packet::getPacketInserter() {
  if (direction_ != kOutgoing) throw InternalException("cannot insert on a received package");
  if (!prepared_) {
    if (!inserter_.openNarrow(charSet_)) {
      throw InternalException("Unable to initialize charset converter");
    }
    if (!inserter_.openWide()) throw InternalException("Unable to initialize wcharset converter");
    prepared_ = true;
  }
  return inserter_;
}

ZUVI::IPacketExtractor& Packet::getPacketExtractor() {
  if (direction_ == kOutgoing) {
    throw InternalException("cannot extract from a package that is to be sent");
  }
  if (!prepared_) {
    extractor_.rewind();
    if (!extractor_.openNarrow(charSet_)) {
      throw InternalException("Unable to initialize charset converter");
    }
    if (!extractor_.openWide()) throw InternalException("Unable to initialize wcharset converter");
    prepared_ = true;
  }
  return extractor_;
}

bool Packet::usesMethodIds() { return true; }

std::size_t Packet::getSize() {
  std::size_t total = 0;
  for (int i = 3; i >= 0; --i) total = (total << 8) | header_[i];
  return total;
}

void Packet::takeBuffer() {
  // Room first, so that a buffer taken is never lost; grown by doubling: a
  // list grown by one entry at a time leaves the heap full of the lists it
  // outgrew, between the buffers taken meanwhile.
  if (buffers_.size() == buffers_.capacity()) {
    buffers_.reserve(std::max<std::size_t>(8, buffers_.capacity() * 2));
  }
  constexpr std::size_t kMapped = ByteBufferPool::kMappedBlock;
  BufferEntry entry;
  if (direction_ == kOutgoing) {
    // A body that has grown past a mapped block's size goes on in mapped
    // blocks.
    const std::size_t written = buffers_.size() * static_cast<std::size_t>(pool_->bufferSize());
    entry = written >= kMapped ? ByteBufferPool::takeMapped(kMapped) : pool_->take();
  } else {
    // A received body's length is known: the last part of a small one
    // goes into a buffer of its own size. A large one goes into mapped
    // blocks after its first part, which goes into a buffer of its own: a
    // message that waits for room in the process's budget holds only that
    // part, and once let in fills blocks that other messages have just
    // given back, with their pages, instead of fresh ones.
    const auto remaining = static_cast<std::size_t>(remaining_);
    const std::size_t body = getSize() - kHeaderSize;
    const std::size_t received = body - remaining;
    if (body < kMapped) {
      entry = pool_->takeFor(remaining);
    } else if (received < kFirstPart) {
      entry = ByteBufferPool::takeOwn(std::min(remaining, kFirstPart - received));
    } else {
      entry = ByteBufferPool::takeMapped(remaining);
    }
  }
  buffers_.push_back(entry);
  if (direction_ == kOutgoing) {
    inserter_.setBuffer(entry.data, static_cast<std::size_t>(entry.length));
  } else {
    setWritePosition(buffers_.size() - 1);
  }
}

bool Packet::headerBuilt() const { return !buffers_.empty() && buffers_.front().data == header_; }

void Packet::setWritePosition(std::size_t index) {
  writeIndex_ = index;
  if (index < buffers_.size()) {
    writeCur_ = buffers_[index].data;
    writeEnd_ = writeCur_ + buffers_[index].length;
  } else {
    writeCur_ = writeEnd_ = nullptr;
  }
}

void Packet::buildHeader(bool checkLength) {
  if (headerBuilt()) return;
  // A received packet's entries are already cut to their bytes.
  if (direction_ == kOutgoing && !buffers_.empty()) {
    BufferEntry& last = buffers_.back();
    last.length = static_cast<std::int32_t>(inserter_.cur_ - last.data);
  }
  std::uint64_t total = kHeaderSize;
  for (const BufferEntry& entry : buffers_) total += static_cast<std::uint64_t>(entry.length);
  if (checkLength && total > maxLength_) {
    const std::string message =
        "packet too large: more than " + std::to_string(maxLength_) + " bytes";
    throw InternalException(message.c_str());
  }
  writeHeader(header_, static_cast<std::uint32_t>(total));
  buffers_.insert(buffers_.begin(),
                  BufferEntry{header_, static_cast<std::int32_t>(kHeaderSize), 0});
  setWritePosition(0);
}

void Packet::advanceWritePosition(std::size_t count) {
  while (writeIndex_ < buffers_.size()) {
    const std::size_t step = std::min(count, static_cast<std::size_t>(writeEnd_ - writeCur_));
    writeCur_ += step;
    count -= step;
    if (writeCur_ < writeEnd_) return;
    setWritePosition(writeIndex_ + 1);
  }
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger(), "commit()");
  buildHeader(true);
  // Short entries (the header, a small body) are gathered into one write:
  // every write of a socket without delay is a segment of its own and may
  // wake the peer by itself. Long entries are written from where they are.
  unsigned char gathered[kGatherSize];
  while (writeIndex_ < buffers_.size()) {
    const std::size_t left = static_cast<std::size_t>(writeEnd_ - writeCur_);
    const unsigned char* from = writeCur_;
    std::size_t count = left;
    if (left < kGatherSize) {
      std::copy(writeCur_, writeEnd_, gathered);
      for (std::size_t i = writeIndex_ + 1; i < buffers_.size() && count < kGatherSize; ++i) {
        const std::size_t take =
            std::min(kGatherSize - count, static_cast<std::size_t>(buffers_[i].length));
        std::copy(buffers_[i].data, buffers_[i].data + take, gathered + count);
        count += take;
      }
      from = gathered;
    }
    const std::size_t written = count == 0 ? 0 : std::min(stream->write(count, from), count);
    advanceWritePosition(written);
    if (written < count) {
      keepOnlyWhatIsLeft();
      return false;
    }
  }
  return true;
}

void Packet::keepOnlyWhatIsLeft() {
  // Only the last body buffer can be partly filled; a packet that waits in
  // a queue holds that part in a buffer of its own size.
  if (buffers_.size() < 2) return;
  BufferEntry& last = buffers_.back();
  const unsigned char* before = last.data;
  pool_->shrink(last);
  if (last.data != before && writeIndex_ == buffers_.size() - 1) {
    writeCur_ = last.data + (writeCur_ - before);
    writeEnd_ = last.data + last.length;
  }
}

void Packet::commitTo(std::vector<unsigned char>& out) {
  LOG4CXX_TRACE(logger(), "commit()");
  buildHeader(false);
  std::size_t body = 0;
  for (std::size_t i = 1; i < buffers_.size(); ++i)
    body += static_cast<std::size_t>(buffers_[i].length);
  if (out.capacity() < out.size() + body) out.reserve(out.size() + body);
  for (std::size_t i = 1; i < buffers_.size(); ++i) {
    out.insert(out.end(), buffers_[i].data, buffers_[i].data + buffers_[i].length);
  }
}

void Packet::beginBody(const unsigned char* header, std::int32_t bodyLength) {
  std::copy(header, header + kHeaderSize, header_);
  remaining_ = bodyLength;
  takeBuffer();
}

void Packet::borrowBody(const unsigned char* data, std::size_t size) {
  // Entries count their bytes in 32 bits: larger inputs become several.
  const std::size_t maxEntry = INT32_MAX;
  buffers_.reserve(size / maxEntry + 1);
  while (size > 0) {
    const std::size_t length = std::min(size, maxEntry);
    buffers_.push_back(
        BufferEntry{const_cast<unsigned char*>(data), static_cast<std::int32_t>(length), 0});
    data += length;
    size -= length;
  }
}

void Packet::dropBorrowedBody() noexcept { buffers_.clear(); }

void Packet::release() {
  connection_.reset();
  if (headerBuilt()) buffers_.erase(buffers_.begin());
  std::size_t held = 0;
  std::size_t allocated = 0;  // of it, in buffers from the heap
  for (const BufferEntry& entry : buffers_) {
    held += static_cast<std::size_t>(entry.capacity);
    if (!entry.mapped) allocated += static_cast<std::size_t>(entry.capacity);
  }
  if (allocated >= Common::kLargeBlock) {
    // Freeing much of the heap takes time: not the releasing thread's,
    // which may be serving connections.
    Common::FreedMemory::later(
        held, [pool = pool_, buffers = std::move(buffers_)]() mutable { pool->giveBack(buffers); });
  } else {
    // Mapped blocks go back to their keeper at once, with their pages, for
    // the next large body (a peer let in as this one's memory is freed
    // reads into them); the returner hands their pages back later.
    pool_->giveBack(buffers_);
    Common::FreedMemory::note(held);
  }
  delete this;
}

}  // namespace BinaryEncoding
