// JsonEncoding::Packet: one JSON packet, outgoing or incoming for its whole
// life. On the wire a packet is the compact text of {"payload": P} followed
// by one line feed, where P is the object whose members the header record,
// the arguments and the result wrote.
//
// Outgoing: filled through getPacketInserter, then written by commit, which
// builds the text on its first call and resumes after a short write.
// Incoming: a PacketReceiver fills its text; the text is parsed when the
// extractor is first asked for, so malformed text fails there, with
// InternalException, on the thread that dispatches the packet. A text of
// up to kWholeParseSize bytes is read whole at once, unless its tree would
// take more than waitingTreeLimit: what routing makes waits in queues with
// the text, counted by the text's size. Any other text is parsed in two
// steps: the first call reads only the dispatch header (what the packet's
// routing needs; the rest is checked token by token), the second reads the
// whole payload, on the thread that serves the call or receives the
// result, so that routing is neither held up by one large message nor
// queues its tree. The tree a text may make is bounded (treeLimit); a text
// beyond it fails as one that does not parse, on the second call, so that
// a call gets an error answer. Once parsed whole, the text is let go.
//
// A packet is owned by a ZUVI::PacketPtr (or PacketPtr below), whose end
// releases it; it holds counted references to its core and connection until
// then. Used by one thread at a time. Loggers
// "ZUVI.Json.Packet" (entry of each operation at TRACE; of a packet's text
// only its length and its "Dispatch" header are ever logged, since bodies
// carry user tokens).
#ifndef JSONENC_PACKET_H_
#define JSONENC_PACKET_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "json/value.h"
#include "jsonenc/packetcursors.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace JsonEncoding {

class ZUVI_EXPORT Packet : public ZUVI::IPacket {
 public:
  enum Direction { kReceive = 0, kSend = 1 };

  // core and connection may be null. maxLength bounds the text commit
  // writes (the line feed after it not counted).
  Packet(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet, Direction direction,
         std::size_t maxLength = 2147483647);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  ZUVI::IConnection* getConnection() override;
  ZUVI::ICore* getCore() override;
  // Receive packets only; the first call parses the text (InternalException
  // "json parse error", or "received a message without further payload"
  // when the root is not an object whose "payload" is an object or null) and
  // opens the converters. A failed call leaves the packet unprepared.
  ZUVI::IPacketExtractor& getPacketExtractor() override;
  // Send packets only; the first call opens the converters.
  ZUVI::IPacketInserter& getPacketInserter() override;
  // Writes the text as far as the stream takes it; true once all is written.
  // Throws InternalException "packet too large: more than N bytes" when the
  // text exceeds the packet's limit.
  bool commit(net::IWriteDataStream* stream) override;
  // False: call headers of this encoding name methods by name.
  bool usesMethodIds() override;
  // The length of the text: received, or built by the first commit.
  std::size_t getSize() override { return text_.empty() ? size_ : text_.size(); }

  // A received packet whose text is only the start of a message (the rest
  // has not arrived): its dispatch header, when that start holds it whole.
  // Throws nothing.
  bool headerOfStart(ZUVI::DispatchInfoHack& header) const;

  // Texts larger than this are parsed header first.
  static constexpr std::size_t kWholeParseSize = 1 << 20;
  // The bytes the values parsed from a text of textSize bytes may take:
  // kTreeBytesPerTextByte times the text, at most two and a half times the
  // largest message (maxLength), and a little more for small texts. The
  // service's own messages take up to about 10 bytes per byte of text
  // (records: objects of short members cost a map node each; records of
  // default values up to 15), long vectors of numbers about 2.5; contrived
  // texts such as arrays of empty arrays reach 27.
  static constexpr std::size_t kTreeBytesPerTextByte = 24;
  static constexpr std::size_t kTreeBytesSlack = 64 * 1024;
  static std::size_t treeLimit(std::size_t textSize, std::size_t maxLength);
  // What a small text's tree may take to be made at once, when routing
  // reads it, and wait in queues: three times the text, and the slack.
  static constexpr std::size_t kWaitingTreeBytesPerTextByte = 3;
  static std::size_t waitingTreeLimit(std::size_t textSize);

  Direction direction() const { return direction_; }
  // The packet's whole text: built by commit (send) or filled by the
  // receiver (receive).
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  const Json::Value& payload() const { return payload_; }

  // The compact text of the payload's "Dispatch" member, empty when it has
  // none: what may be logged of a packet.
  static std::string headerText(const Json::Value& payload);

 protected:
  // Lets the text go (a large one off this thread) and deletes the packet.
  void release() override;
  ~Packet() override;

 private:
  void initSend();
  void initReceive();
  void commitToString();
  static const std::vector<std::string>& headerPath();

  Common::SmartPtr<ZUVI::ICore> core_;
  Common::SmartPtr<ZUVI::IConnection> connection_;
  std::string charSet_;
  Json::Value payload_;
  std::string text_;
  std::size_t writeOffset_ = 0;
  std::size_t size_ = 0;  // of a received text once let go
  Direction direction_;
  std::size_t maxLength_;
  bool prepared_ = false;
  bool headerOnly_ = false;  // the payload holds only the dispatch header yet
  PacketInserter inserter_;
  PacketExtractor extractor_;
};

// The owner of one JSON packet.
using PacketPtr = ZUVI::OwnedPacket<Packet>;

}  // namespace JsonEncoding

#endif  // JSONENC_PACKET_H_
