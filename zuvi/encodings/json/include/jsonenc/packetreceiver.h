// JsonEncoding::PacketReceiver: cuts one connection's byte stream into JSON
// packets. Bytes are read into a ring of 64 KiB and run through the message
// framer, which copies each message's bytes straight into the text of the
// packet under way, so a message may be far larger than the ring. The ring
// is taken for a read and let go once every byte in it is framed, so that a
// connection holds none while it waits (a process with many connections
// holds rings only for the reads under way). A message's text takes no
// more than the ring's size and a byte while it is that short (what a
// connection reads of a message before it asks its budget for room), and
// grows in a block mapped for it beyond, so that letting it go gives the
// memory back. Bytes between messages (the line feed after each packet)
// are dropped. The text is not parsed here (see
// Packet::getPacketExtractor). A message given up (dropUnderway) lets its
// text go at once; the rest of it is framed as usual into a scratch of at
// most the ring's size, emptied after every run, until it ends.
//
// A message is bounded by the receiver's limit (at most kMaxMessageLength
// bytes, the bound of a binary packet; the protocol passes
// JSONMaxPacketSize): a longer one (or one whose brackets never balance)
// raises InternalException, after which the stream is out of step and the
// connection must be closed. Logger "ZUVI.Json.PacketReceiver"; of a packet
// only its length is logged.
#ifndef JSONENC_PACKETRECEIVER_H_
#define JSONENC_PACKETRECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/smartptr.h"
#include "json/partialparser.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"
#include "zuvi/packetreceiver.h"

namespace JsonEncoding {

class Packet;

class ZUVI_EXPORT PacketReceiver : public ZUVI::IPacketReceiver {
 public:
  static constexpr std::int32_t kRingSize = 65536;
  static constexpr std::size_t kMaxMessageLength = 2147483647;
  // The limit a protocol applies unless configured otherwise: 16 MiB.
  static constexpr std::size_t kDefaultMaxMessageLength = 16u << 20;

  // `configured` as a message length limit: kMaxMessageLength for 0 or
  // less and above it.
  static std::size_t messageLengthLimit(long long configured) {
    return configured <= 0 || static_cast<unsigned long long>(configured) > kMaxMessageLength
               ? kMaxMessageLength
               : static_cast<std::size_t>(configured);
  }

  PacketReceiver(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet,
                 std::size_t maxMessageLength = kMaxMessageLength);

  // Reads what the stream holds into the ring (one contiguous piece) and
  // frames it as receiveNextPacket does. The slot is only written when the
  // answer is true; what it held before is not looked at.
  bool receiveData(net::IReadDataStream* stream, ZUVI::PacketPtr& packet) override;
  // Frames buffered bytes up to the end of one message; true with the
  // complete packet in the slot, false when the buffered bytes run out.
  bool receiveNextPacket(ZUVI::PacketPtr& packet) override;

  // Buffered bytes not framed yet.
  std::int32_t filled() const { return filled_; }
  // The text of the message under way and the buffered bytes after it; a
  // message announces no length; the bound is the receiver's limit.
  Underway underway() const override;
  // The "Dispatch" header, when the text so far holds it whole.
  bool underwayHeader(const ZUVI::PacketPtr& packet, ZUVI::DispatchInfoHack& header) override;
  // True while a message is under way.
  bool dropUnderway(ZUVI::PacketPtr& packet) override;

 protected:
  // Releases the packet under way with any partial text.
  ~PacketReceiver() override;

 private:
  // Frames the ring's bytes from readPos_ up to `end` into `text` and takes
  // them out of the ring; a message beyond the framer's limit is logged
  // and thrown as an InternalException. Returns the bytes taken.
  std::int32_t frame(const char* end, std::string& text, bool& complete);
  ZUVI::OwnedPacket<Packet> newPacket();
  // The ring is taken before a read and let go when nothing is left in it.
  void takeRing();
  void dropRingIfEmpty();

  Common::SmartPtr<ZUVI::ICore> core_;
  Common::SmartPtr<ZUVI::IConnection> connection_;
  std::string charSet_;
  std::unique_ptr<char[]> ring_;  // null while empty
  char* ringEnd_ = nullptr;
  char* readPos_ = nullptr;
  char* writePos_ = nullptr;
  std::int32_t filled_ = 0;
  std::int32_t free_ = kRingSize;
  ZUVI::OwnedPacket<Packet> packet_;  // the packet under way
  bool lastWasLarge_ = false;  // the last message was large: the next one starts in a kept buffer
  bool dropping_ = false;      // the message under way is being dropped
  std::size_t dropped_ = 0;    // the bytes of it framed so far
  PartialParser framer_;
};

}  // namespace JsonEncoding

#endif  // JSONENC_PACKETRECEIVER_H_
