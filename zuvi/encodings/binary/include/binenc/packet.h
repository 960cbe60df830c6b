// BinaryEncoding::Packet: one binary packet, outgoing or incoming for its
// whole life. Its body lives in fixed-size buffers from the protocol's pool;
// its eight-byte header (header.h) is its own array.
//
// Outgoing: filled through getPacketInserter, then written by commit (to a
// connection's stream, resuming after a short write) or by commitTo (the
// body only, for stored records). The header is built on the first of them.
// Incoming: filled by a PacketReceiver (or given borrowed bytes by
// PacketProtocol::loadRecord), read through getPacketExtractor.
//
// A packet is owned by a ZUVI::PacketPtr (or PacketPtr below), whose end
// releases it: its buffers go back to the pool and it is deleted; it holds
// counted references to its core, connection and pool until then. Used by
// one thread at a time.
#ifndef BINENC_PACKET_H_
#define BINENC_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binenc/bytebufferpool.h"
#include "binenc/header.h"
#include "binenc/packetcursors.h"
#include "common/smartptr.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace BinaryEncoding {

class ZUVI_EXPORT Packet : public ZUVI::IPacket {
 public:
  static constexpr int kIncoming = 0;
  static constexpr int kOutgoing = 1;
  // A received body of ByteBufferPool::kMappedBlock bytes or more holds its
  // first kFirstPart bytes in a buffer of its own, the rest in mapped
  // blocks: a connection reads that much of a large message before the
  // process's memory budget lets the rest in.
  static constexpr std::size_t kFirstPart = 64 << 10;

  // core and connection may be null (stored records); an outgoing packet
  // takes its first body buffer at once. maxLength bounds what commit
  // writes, header included.
  Packet(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet,
         ByteBufferPool* pool, int direction, std::uint32_t maxLength = kMaxPacketLength);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  ZUVI::IConnection* getConnection() override;
  ZUVI::ICore* getCore() override;
  // Throws InternalException on an outgoing packet, or when a converter of
  // the character set cannot be opened. The first call positions the
  // extractor at the first body byte; later calls leave it where it is.
  ZUVI::IPacketExtractor& getPacketExtractor() override;
  // Throws InternalException on an incoming packet or when a converter
  // cannot be opened.
  ZUVI::IPacketInserter& getPacketInserter() override;
  // Writes as much as the stream takes; true once every byte is written.
  // Throws InternalException "packet too large: more than N bytes" when
  // the packet exceeds its limit.
  bool commit(net::IWriteDataStream* stream) override;
  bool usesMethodIds() override;
  // The total length in the header: known once received, or once built.
  std::size_t getSize() override;

  // Appends the body (every byte after the header) to `out`.
  void commitTo(std::vector<unsigned char>& out);

  bool isOutgoing() const { return direction_ == kOutgoing; }
  // The buffer entries: the body buffers, after the first commit with the
  // header entry in front.
  const std::vector<BufferEntry>& buffers() const { return buffers_; }
  const unsigned char* header() const { return header_; }
  // Body bytes an incoming packet still waits for.
  std::int32_t remaining() const { return remaining_; }

 protected:
  // Gives the buffers back to the pool and the mapped blocks to their
  // keeper (a megabyte or more of other buffers is freed off this thread),
  // and deletes the packet.
  void release() override;
  // Body buffers are handled by release.
  ~Packet() override;

 private:
  friend class PacketInserter;
  friend class PacketReceiver;
  friend class PacketProtocol;
  friend class BorrowedBody;

  // Appends a buffer from the pool to the body and makes it the one being
  // written (by the inserter or the receiver).
  void takeBuffer();
  // Cuts the last body buffer to what the inserter wrote, fills the header
  // and puts its entry in front; once only.
  void buildHeader(bool checkLength);
  bool headerBuilt() const;
  void setWritePosition(std::size_t index);
  // Incoming packets filled by a receiver: header bytes and the body length.
  void beginBody(const unsigned char* header, std::int32_t bodyLength);
  // commit gathers entries shorter than this into one write.
  static constexpr std::size_t kGatherSize = 4096;
  // commit: moves the write position `count` bytes on, across entries.
  void advanceWritePosition(std::size_t count);
  // commit, after a short write: the partly filled last buffer is
  // exchanged for one of its own size, as the packet will wait.
  void keepOnlyWhatIsLeft();
  // loadRecord: the caller's bytes as body entries, never given to the pool.
  void borrowBody(const unsigned char* data, std::size_t size);
  void dropBorrowedBody() noexcept;

  Common::SmartPtr<ZUVI::ICore> core_;
  Common::SmartPtr<ZUVI::IConnection> connection_;
  std::string charSet_;
  Common::SmartPtr<ByteBufferPool> pool_;
  // The header entry of `buffers_` points here once the header is built.
  unsigned char header_[kHeaderSize] = {};
  std::vector<BufferEntry> buffers_;
  int direction_;
  std::uint32_t maxLength_;
  bool prepared_ = false;
  PacketInserter inserter_;
  PacketExtractor extractor_;
  // Position of commit (outgoing) or of the receiver (incoming).
  std::size_t writeIndex_ = 0;
  unsigned char* writeCur_ = nullptr;
  unsigned char* writeEnd_ = nullptr;
  std::int32_t remaining_ = 0;
};

// The owner of one binary packet.
using PacketPtr = ZUVI::OwnedPacket<Packet>;

// Takes a borrowed body out of a packet on every way out of a scope, before
// the packet's owner (made first) releases it, so the borrowed bytes never
// reach the pool.
class BorrowedBody {
 public:
  explicit BorrowedBody(Packet& packet) : packet_(packet) {}
  ~BorrowedBody() { packet_.dropBorrowedBody(); }
  BorrowedBody(const BorrowedBody&) = delete;
  BorrowedBody& operator=(const BorrowedBody&) = delete;

 private:
  Packet& packet_;
};

}  // namespace BinaryEncoding

#endif  // BINENC_PACKET_H_
