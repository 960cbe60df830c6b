// JsonEncoding::Packet: preparing the cursors, building and writing the
// packet text, parsing a received text.
#include "jsonenc/packet.h"

#include <algorithm>
#include <utility>

#include <log4cxx/logger.h>

#include "ferrox2/datastream.h"
#include "json/fastwriter.h"
#include "json/reader.h"
#include "jsonenc/exception.h"

namespace JsonEncoding {

namespace {

// The function-local static looks the logger up once, on first use, and its initialization is
// thread-safe by the language rules.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.Packet");
  return instance;
}

}  // namespace

// A null charSet becomes the empty string; a send packet points the inserter at payload_ right
// away, a receive packet waits for initReceive.
Packet::Packet(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet, Direction direction,
               std::size_t maxLength)
    : core_(core),
      connection_(connection),
      charSet_(charSet != nullptr ? charSet : ""),
      direction_(direction),
      maxLength_(maxLength),
      inserter_(this),
      extractor_(this) {
  LOG4CXX_TRACE(logger(), "ctor");
  if (direction_ == kSend) inserter_.setCurrent(&payload_);
}

Packet::~Packet() = default;

ZUVI::IConnection* Packet::getConnection() { return connection_; }

ZUVI::ICore* Packet::getCore() { return core_; }

bool Packet::usesMethodIds() { return false; }

std::string Packet::headerText(const Json::Value& payload) {
  // Gives the compact JSON of the "Dispatch" member for the trace lines, or an empty string when
  // the payload is not an object or lacks it.
  if (payload.type() != Json::objectValue || !payload.isMember("Dispatch")) return std::string();
  return Json::FastWriter().write(payload["Dispatch"]);
}

void Packet::initSend() {
  LOG4CXX_TRACE(logger(), "initSend");
  inserter_.setCurrent(&payload_);
  inserter_.openConverters(charSet_);
  prepared_ = true;
}

void Packet::initReceive() {
  LOG4CXX_TRACE(logger(), "initReceive");
  Json::Value root;
  Json::Reader reader;
  // The text must parse to an object whose "payload" is null or an object; every other shape
  // throws before the extractor or payload_ is touched.
  if (!reader.parse(text_.data(), text_.data() + text_.size(), root, true)) {
    throw InternalException("json parse error");
  }
  if (root.type() != Json::objectValue || !root.isMember("payload")) {
    throw InternalException("received a message without further payload");
  }
  Json::Value& payload = root["payload"];
  if (payload.type() != Json::nullValue && payload.type() != Json::objectValue) {
    throw InternalException("received a message without further payload");
  }
  extractor_.openConverters(charSet_);
  // Swapping moves the parsed payload into payload_ without a copy; the extractor's cursor is set
  // only once it is in place.
  payload_.swap(payload);
  extractor_.setCurrent(&payload_);
  LOG4CXX_TRACE(logger(), "initReceive: (" << text_.size() << " chars) " << headerText(payload_));
  prepared_ = true;
}

ZUVI::IPacketInserter& Packet::getPacketInserter() {
  LOG4CXX_TRACE(logger(), "getPacketInserter");
  if (direction_ != kSend) throw InternalException("cannot insert on a received package");
  // The first call prepares the packet lazily; later calls return the same inserter without
  // resetting it.
  if (!prepared_) initSend();
  return inserter_;
}

ZUVI::IPacketExtractor& Packet::getPacketExtractor() {
  LOG4CXX_TRACE(logger(), "getPacketExtractor");
  if (direction_ != kReceive) throw InternalException("cannot extract from a package that is to be sent");
  // The direction is checked before the lazy preparation, so a wrong-direction call never parses
  // text_.
  if (!prepared_) initReceive();
  return extractor_;
}

void Packet::commitToString() {
  LOG4CXX_TRACE(logger(), "commitToString");
  // The payload is lent to the root for writing rather than copied.
  Json::Value root;
  Json::Value& slot = root["payload"];
  // payload_ is swapped back on both paths, so it survives a throwing writer unchanged.
  slot.swap(payload_);
  try {
    text_ = Json::FastWriter().write(root);
  } catch (...) {
    slot.swap(payload_);
    throw;
  }
  slot.swap(payload_);
  // The newline ends every text, so text_ is never empty after this and writeOffset_ restarts at
  // its first character.
  text_ += '\n';
  writeOffset_ = 0;
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger(), "commit");
  // An empty text_ means nothing is serialized yet; later calls skip this block and only continue
  // writing.
  if (text_.empty()) {
    commitToString();
    // The limit leaves out the trailing newline: with maxLength_ 10, a text_ of 11 characters
    // passes. On overflow text_ is cleared but payload_ is kept.
    if (text_.size() - 1 > maxLength_) {
      text_.clear();
      throw InternalException(
          ("packet too large: more than " + std::to_string(maxLength_) + " bytes").c_str());
    }
    LOG4CXX_TRACE(logger(), "commit: (" << text_.size() << " chars) " << headerText(payload_));
    // The text is what is sent: a packet that waits to be written holds
    // nothing else.
    Json::Value().swap(payload_);
    inserter_.closeConverters();
  }
  if (writeOffset_ < text_.size()) {
    const std::size_t left = text_.size() - writeOffset_;
    // The count returned by write is clamped to what was left, so writeOffset_ never passes the
    // end; a partial write returns false and the next commit resumes at writeOffset_.
    writeOffset_ += std::min(stream->write(left, text_.data() + writeOffset_), left);
  }
  return writeOffset_ == text_.size();
}

void Packet::release() {
  // connection_ is reset before the packet deletes itself; nothing may touch it after this call.
  connection_.reset();
  delete this;
}

}  // namespace JsonEncoding
