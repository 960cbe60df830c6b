// JsonEncoding::Packet: preparing the cursors, building and writing the
// packet text, parsing a received text.
#include "jsonenc/packet.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <log4cxx/logger.h>

#include "common/freedmemory.h"
#include "common/largeblocks.h"
#include "common/logtext.h"
#include "core/argumentroom.h"
#include "ferrox2/datastream.h"
#include "json/fastwriter.h"
#include "json/reader.h"
#include "jsonenc/exception.h"

namespace JsonEncoding {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Json.Packet");
  return instance;
}

}  // namespace

Packet::Packet(ZUVI::ICore* core, ZUVI::IConnection* connection, const char* charSet,
               Direction direction, std::size_t maxLength)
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

Packet::~Packet() { Common::LargeBlocks::giveText(text_); }

ZUVI::IConnection* Packet::getConnection() { return connection_; }

ZUVI::ICore* Packet::getCore() { return core_; }

bool Packet::usesMethodIds() { return false; }

std::string Packet::headerText(const Json::Value& payload) {
  if (payload.type() != Json::objectValue || !payload.isMember("Dispatch")) return std::string();
  return Json::FastWriter().write(payload["Dispatch"]);
}

void Packet::initSend() {
  LOG4CXX_TRACE(logger(), "initSend");
  inserter_.setCurrent(&payload_);
  inserter_.openConverters(charSet_);
  prepared_ = true;
}

std::size_t Packet::treeLimit(std::size_t textSize, std::size_t maxLength) {
  const std::size_t most = maxLength / 2 * 5;
  return std::min(textSize * kTreeBytesPerTextByte, most) + kTreeBytesSlack;
}

std::size_t Packet::waitingTreeLimit(std::size_t textSize) {
  return textSize * kWaitingTreeBytesPerTextByte + kTreeBytesSlack;
}

void Packet::initReceive() {
  LOG4CXX_TRACE(logger(), "initReceive");
  Json::Value root;
  Json::Reader reader;
  const char* begin = text_.data();
  const char* end = begin + text_.size();
  // The first call reads a small text whole when its tree is small too;
  // otherwise its dispatch header alone, for whoever routes it. The second
  // reads the rest, on the thread that serves it.
  bool headerFirst = !headerOnly_;
  bool parsed = false;
  if (headerFirst && text_.size() <= kWholeParseSize) {
    reader.setMemoryLimit(waitingTreeLimit(text_.size()));
    parsed = reader.parse(begin, end, root, true);
    headerFirst = !parsed && reader.exceededLimit();
  }
  if (headerFirst) {
    Json::Value().swap(root);
    reader.setMemoryLimit(treeLimit(text_.size(), maxLength_));
    parsed = reader.parsePath(begin, end, headerPath(), root);
  } else if (headerOnly_) {
    reader.setMemoryLimit(treeLimit(text_.size(), maxLength_));
    parsed = reader.parse(begin, end, root, true);
  }
  if (!parsed) {
    LOG4CXX_DEBUG(logger(), "initReceive: (" << text_.size() << " chars) "
                                             << Common::logText(reader.getErrorMessages().front()));
    throw InternalException("json parse error");
  }
  if (root.type() != Json::objectValue || !root.isMember("payload")) {
    throw InternalException("received a message without further payload");
  }
  Json::Value& payload = root["payload"];
  if (payload.type() != Json::nullValue && payload.type() != Json::objectValue) {
    throw InternalException("received a message without further payload");
  }
  if (!prepared_) extractor_.openConverters(charSet_);
  payload_.swap(payload);
  extractor_.setCurrent(&payload_);
  LOG4CXX_TRACE(logger(), "initReceive: (" << text_.size() << " chars) " << headerText(payload_));
  prepared_ = true;
  headerOnly_ = headerFirst;
  if (!headerOnly_) {
    // Everything is in the tree now, and the text goes: on the thread that
    // serves a call, what the tree takes beyond the text (counted as the
    // message) counts as its arguments' (nothing elsewhere).
    if (reader.memoryUsed() > text_.size()) {
      ZUVI::ArgumentRoom::take(reader.memoryUsed() - text_.size());
    }
    size_ = text_.size();
    Common::LargeBlocks::giveText(text_);
  }
}

bool Packet::headerOfStart(ZUVI::DispatchInfoHack& header) const {
  try {
    Json::Reader reader;
    reader.setMemoryLimit(treeLimit(text_.size(), maxLength_));
    Json::Value root;
    if (!reader.parsePathOfStart(text_.data(), text_.data() + text_.size(), headerPath(), root)) {
      return false;
    }
    // The header alone, as a whole message of its own, read as any is.
    const PacketPtr probe(new Packet(core_, connection_, charSet_.c_str(), kReceive, maxLength_));
    probe->text_ = "{\"payload\":{\"Dispatch\":" +
                   Json::FastWriter().write(root["payload"]["Dispatch"]) + "}}";
    ZUVI::readDispatchHeader(probe->getPacketExtractor(), header);
    return true;
  } catch (...) {
    return false;  // it does not read as a header
  }
}

const std::vector<std::string>& Packet::headerPath() {
  static const std::vector<std::string> path = {"payload", "Dispatch"};
  return path;
}

ZUVI::IPacketInserter& Packet::getPacketInserter() {
  LOG4CXX_TRACE(logger(), "getPacketInserter");
  if (direction_ != kSend) throw InternalException("cannot insert on a received package");
  if (!prepared_) initSend();
  return inserter_;
}

ZUVI::IPacketExtractor& Packet::getPacketExtractor() {
  LOG4CXX_TRACE(logger(), "getPacketExtractor");
  if (direction_ != kReceive)
    throw InternalException("cannot extract from a package that is to be sent");
  if (!prepared_ || headerOnly_) initReceive();
  return extractor_;
}

void Packet::commitToString() {
  LOG4CXX_TRACE(logger(), "commitToString");
  // The payload is lent to the root for writing rather than copied.
  Json::Value root;
  Json::Value& slot = root["payload"];
  slot.swap(payload_);
  // Written into a kept text when there is one: a large message then costs
  // no new buffer. A small one gives the large buffer straight back.
  if (Common::LargeBlocks::hasText()) text_ = Common::LargeBlocks::takeText();
  try {
    Json::FastWriter().write(root, text_);
  } catch (...) {
    slot.swap(payload_);
    throw;
  }
  slot.swap(payload_);
  text_ += '\n';
  if (text_.size() < Common::LargeBlocks::kSmallest &&
      text_.capacity() >= Common::LargeBlocks::kSmallest) {
    std::string small(text_);
    Common::LargeBlocks::giveText(text_);
    text_ = std::move(small);
  }
  writeOffset_ = 0;
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger(), "commit");
  if (text_.empty()) {
    commitToString();
    if (text_.size() - 1 > maxLength_) {
      text_.clear();
      throw InternalException(
          ("packet too large: more than " + std::to_string(maxLength_) + " bytes").c_str());
    }
    LOG4CXX_TRACE(logger(), "commit: (" << text_.size() << " chars) " << headerText(payload_));
    // The text is what is sent: a packet that waits to be written holds
    // nothing else.
    Json::Value().swap(payload_);
  }
  if (writeOffset_ < text_.size()) {
    const std::size_t left = text_.size() - writeOffset_;
    writeOffset_ += std::min(stream->write(left, text_.data() + writeOffset_), left);
  }
  return writeOffset_ == text_.size();
}

void Packet::release() {
  connection_.reset();
  if (text_.capacity() >= Common::kLargeBlock) {
    // Unmapping a large text takes time: not the releasing thread's, which
    // may be serving connections. A parsed tree goes with the packet, on
    // the thread that served it: its many small blocks belong to that
    // thread's heap.
    // What it holds is what was written of it (the pages of a text mapped
    // on its own take memory once written), read before the text moves
    // into the job: the order in which arguments are made is the
    // compiler's.
    const std::size_t bytes = text_.size();
    Common::FreedMemory::later(bytes, [text = std::move(text_)] {});
  } else {
    Common::FreedMemory::note(getSize());
  }
  delete this;
}

}  // namespace JsonEncoding
