// ZUVI::ConnectionHandshakeBase: handshake messages on the wire, framing and
// checking of the arriving message.
#include "handshake/connectionhandshakebase.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "common/logfailures.h"
#include "core/encodings.h"
#include "ferrox2/datastream.h"
#include "json/fastwriter.h"
#include "json/reader.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionHandshake");
  return instance;
}

// An empty vector still gives an empty JSON array, never a null member.
Json::Value stringArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (std::size_t i = 0; i < items.size(); ++i) array[static_cast<Json::ArrayIndex>(i)] = items[i];
  return array;
}

// Wraps a payload as {verb: value, "zuvi": kVersion}; onCompleteRecv on the other side checks that
// version before looking at the verb.
Json::Value envelope(const char* verb, const Json::Value& value) {
  Json::Value message(Json::objectValue);
  message[verb] = value;
  message["zuvi"] = ConnectionHandshakeBase::kVersion;
  return message;
}

// For example memberText("code", kNotInteger) gives "member 'code' does not exist or is not an
// integer".
std::string memberText(const char* name, const char* ending) {
  return std::string("member '") + name + ending;
}

const char* const kNotObject = "' is not an object";
const char* const kNotString = "' does not exist or is not a string";
const char* const kNotArray = "' does not exist or is not an array";
const char* const kNotInteger = "' does not exist or is not an integer";
const char* const kNotPlainString = "' is not a string";

// Reads the string list `name` of `object` into `out`; the failure text
// otherwise (empty on success). A null list counts as empty.
std::string readStringList(const Json::Value& object, const char* name,
                           std::vector<std::string>& out) {
  const Json::Value& list = object[name];
  if (!list.isArray()) return memberText(name, kNotArray);
  const std::size_t size = list.size();
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const Json::Value& item = list[static_cast<Json::ArrayIndex>(i)];
    // Stops at the first bad item, leaving earlier items in out; every caller then fails and drops
    // the list.
    if (!item.isString()) return "array item " + std::to_string(i) + " is not a string";
    out.push_back(item.asString());
  }
  return std::string();
}

// The JSON whitespace set; FastWriter ends each message with a newline, which deliverPending may
// find ahead of binary data.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes kept after the handshake message, read as the channel would
// deliver them.
class BytesStream : public net::IReadDataStream {
 public:
  // Does not own the bytes: they must outlive the stream. A read past the end returns 0, so a
  // receiver sees an exhausted stream.
  BytesStream(const char* data, std::size_t size) : next(data), end(data + size) {}
  std::size_t read(std::size_t size, void* buffer) override {
    const std::size_t count = std::min(size, left());
    std::copy_n(next, count, static_cast<char*>(buffer));
    next += count;
    return count;
  }
  std::size_t left() const { return static_cast<std::size_t>(end - next); }

 private:
  const char* next;
  const char* end;
};

}  // namespace

// The condition is built over lock, which every channel callback and the waiting handshake take;
// the framer is bounded to kMaxMessageSize.
ConnectionHandshakeBase::ConnectionHandshakeBase() : condition(lock), framer(kMaxMessageSize) {}

ConnectionHandshakeBase::~ConnectionHandshakeBase() = default;

std::string ConnectionHandshakeBase::requestText(const std::string& resource,
                                                 const std::vector<std::string>& encodings) {
  Json::Value request(Json::objectValue);
  request["encoding"] = stringArray(encodings);
  request["resource"] = resource;
  return Json::FastWriter().write(envelope("request", request));
}

std::string ConnectionHandshakeBase::provideText(const std::string& service,
                                                 const std::vector<std::string>& encodings,
                                                 const std::vector<std::string>& redirects) {
  Json::Value provide(Json::objectValue);
  provide["encoding"] = stringArray(encodings);
  provide["redirect"] = stringArray(redirects);
  provide["service"] = service;
  return Json::FastWriter().write(envelope("provide", provide));
}

std::string ConnectionHandshakeBase::resultText(const ResourceResult& result) {
  Json::Value message;
  // An accepted result carries the chosen encoding, a redirect carries the URI as a plain string,
  // and anything else goes out as an error object.
  if (result.code == ResourceResult::kAccepted) {
    Json::Value chosen(Json::objectValue);
    chosen["encoding"] = result.message;
    message = envelope("result", chosen);
  } else if (result.code == ResourceResult::kRedirect) {
    message = envelope("redirect", Json::Value(result.message));
  } else {
    Json::Value error(Json::objectValue);
    // A native code from the peer is passed on as it came; otherwise the local code is sent, for
    // example -2 for a time-out.
    error["code"] = Json::Int(result.nativeCode != 0 ? result.nativeCode : result.code);
    error["message"] = result.message;
    message = envelope("error", error);
  }
  return Json::FastWriter().write(message);
}

// The hooks do nothing here; each side overrides those it expects, and fail, onClose and onError
// reach the result hook.
void ConnectionHandshakeBase::onHandleResult(const ResourceResult&) {}
void ConnectionHandshakeBase::onHandleRequest(const std::string&, const std::vector<std::string>&) {
}
void ConnectionHandshakeBase::onHandleProvide(const std::string&, const std::vector<std::string>&,
                                              const std::vector<std::string>&) {}
void ConnectionHandshakeBase::onSendResultComplete() {}

void ConnectionHandshakeBase::sendRequest(const std::string& resource,
                                          const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "sendRequest");
  // Only fills the buffer: the bytes go out when the reactor sees wantWrite true and calls
  // onWrite.
  sendBuffer = requestText(resource, encodings);
}

void ConnectionHandshakeBase::sendProvide(const std::string& service,
                                          const std::vector<std::string>& encodings,
                                          const std::vector<std::string>& redirects) {
  LOG4CXX_TRACE(logger(), "sendProvide");
  sendBuffer = provideText(service, encodings, redirects);
}

void ConnectionHandshakeBase::sendResult(const ResourceResult& result) {
  LOG4CXX_TRACE(logger(), "sendResult");
  sendBuffer = resultText(result);
}

void ConnectionHandshakeBase::send(const Json::Value& message) {
  sendBuffer = Json::FastWriter().write(message);
}

void ConnectionHandshakeBase::fail(int code, const std::string& message) {
  onHandleResult(ResourceResult(code, message, 0));
}

// Taken under the lock because the connecting thread fills sendBuffer while the reactor polls it.
bool ConnectionHandshakeBase::wantWrite() {
  Common::ScopedLock guard(lock);
  return !sendBuffer.empty();
}

std::size_t ConnectionHandshakeBase::frame(const char* bytes, std::size_t count, bool& complete) {
  // Parses at most count bytes, appending message text to receiveBuffer; complete turns true when
  // the framer has a whole message.
  const std::size_t taken =
      static_cast<std::size_t>(framer.parse(bytes, bytes + count, receiveBuffer, complete));
  // Junk before the message counts too; the framer bounds the message.
  bytesTaken += taken;
  // The total spans all calls, so a message arriving over many blocks is bounded as a whole: once
  // the sum passes kMaxMessageSize the handshake fails.
  if (bytesTaken > kMaxMessageSize) throw JsonEncoding::MessageTooLarge(kMaxMessageSize);
  return taken;
}

void ConnectionHandshakeBase::messageComplete() {
  std::string text;
  // Swapped out so receiveBuffer is empty before any handler runs, whatever the parse outcome.
  text.swap(receiveBuffer);
  Json::Value message;
  Json::Reader reader;
  if (reader.parse(text, message, true)) {
    onCompleteRecv(message);
  } else {
    onHandleResult(ResourceResult(ResourceResult::kParseError, "json parse error", 0));
  }
}

void ConnectionHandshakeBase::onRead(net::IReadDataStream* stream) {
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "onRead");
  Common::logFailures(
      [&] {
        // Once a message has been handled, or rejected as too large, no more bytes are framed; all
        // further input is treated as connection data.
        if (received) {
          // What follows the message belongs to the connection that replaces
          // the handshake; it is kept up to a bound and beyond that waits in
          // the channel. Reading on notices a peer that goes away meanwhile.
          if (pending.size() >= kMaxPending) return;
          char block[kReadChunk];
          const std::size_t room = std::min(sizeof(block), kMaxPending - pending.size());
          // The min with room keeps pending within kMaxPending even if the stream reports more
          // than was asked.
          pending.append(block, std::min(stream->read(room, block), room));
          return;
        }
        char block[kReadChunk];
        // One block per call; a message not yet complete is continued by the next onRead.
        const std::size_t got = std::min(stream->read(sizeof(block), block), sizeof(block));
        if (got == 0) return;
        bool complete = false;
        std::size_t taken = 0;
        try {
          taken = frame(block, got, complete);
        } catch (const JsonEncoding::MessageTooLarge&) {
          // Marking it received sends later bytes to the pending path, so the oversized message is
          // never framed again.
          received = true;
          receiveBuffer.clear();
          fail(ResourceResult::kInvalidMessage,
               "handshake message exceeds " + std::to_string(kMaxMessageSize) + " bytes");
          return;
        }
        if (!complete) return;
        received = true;
        // Bytes in the same block after the message are kept, for example got 100 and taken 60
        // keep 40; this is done before messageComplete so a handler that calls deliverPending sees
        // them.
        pending.assign(block + taken, got - taken);
        messageComplete();
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(logger(), "onRead: " << error);
        else
          LOG4CXX_ERROR(logger(), "onRead: unknown exception caught");
      });
}

void ConnectionHandshakeBase::deliverPending(net::IChannelHandler* next,
                                             const std::string& encoding) {
  std::string bytes;
  // Swapped out, so the pending bytes are handed over only once.
  bytes.swap(pending);
  std::size_t start = 0;
  if (encoding == "binary") {
    // With the binary encoding, blanks such as the newline ending the JSON message are skipped,
    // but only until a binary header starts; for "\n" followed by a header, start becomes 1.
    while (start < bytes.size() && isBlank(bytes[start]) &&
           !startsWithBinaryHeader(bytes.data() + start, bytes.size() - start)) {
      ++start;
    }
  }
  BytesStream stream(bytes.data() + start, bytes.size() - start);
  // A receiver may take one packet per call: offer the rest while it takes.
  while (stream.left() > 0) {
    const std::size_t before = stream.left();
    next->onRead(&stream);
    if (stream.left() == before) break;
  }
  if (stream.left() > 0) {
    LOG4CXX_WARN(logger(), "deliverPending: " << stream.left()
                                              << " bytes after the handshake were not taken");
  }
}

void ConnectionHandshakeBase::onWrite(net::IWriteDataStream* stream) {
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "onWrite");
  Common::logFailures(
      [&] {
        // Nothing to write: onSendResultComplete is not called again.
        if (sendBuffer.empty()) return;
        const std::size_t taken = stream->write(sendBuffer.size(), sendBuffer.data());
        // A partial write keeps the rest for the next onWrite.
        if (taken > 0) sendBuffer.erase(0, taken);
        // Called once the buffer drains, after a request or provide as well as after a result.
        if (sendBuffer.empty()) onSendResultComplete();
      },
      [&](const char* error) {
        if (error)
          LOG4CXX_ERROR(logger(), "onWrite: " << error);
        else
          LOG4CXX_ERROR(logger(), "onWrite: unknown exception caught");
      });
}

void ConnectionHandshakeBase::onClose() {
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "onClose");
  Common::logFailures(
      [&] { onHandleResult(ResourceResult(ResourceResult::kSocketClosed, "socket closed", 0)); },
      [&](const char*) { LOG4CXX_ERROR(logger(), "onClose: exception caught"); });
}

void ConnectionHandshakeBase::onError() {
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "onError");
  Common::logFailures(
      [&] {
        onHandleResult(
            ResourceResult(ResourceResult::kSocketClosed, "socket closed due to error", 0));
      },
      [&](const char*) { LOG4CXX_ERROR(logger(), "onError: exception caught"); });
}

void ConnectionHandshakeBase::onCompleteRecv(const Json::Value& message) {
  // The version must be checked first: an older or newer peer gets kVersionMismatch rather than a
  // verb-specific failure.
  if (!message.isMember("zuvi") || !message["zuvi"].isString()) {
    fail(ResourceResult::kInvalidMessage, memberText("zuvi", kNotString));
    return;
  }
  if (message["zuvi"].asString() != kVersion) {
    onHandleResult(ResourceResult(ResourceResult::kVersionMismatch, "Versions do not match", 0));
    return;
  }
  // The order decides a message with several verbs: error wins over request, redirect, result and
  // provide.
  if (message.isMember("error")) {
    handleError(message["error"]);
  } else if (message.isMember("request")) {
    handleRequest(message["request"]);
  } else if (message.isMember("redirect")) {
    handleRedirect(message["redirect"]);
  } else if (message.isMember("result")) {
    handleResult(message["result"]);
  } else if (message.isMember("provide")) {
    handleProvide(message["provide"]);
  } else {
    fail(ResourceResult::kInvalidMessage, "received message does not contain a valid verb");
  }
}

void ConnectionHandshakeBase::handleRequest(const Json::Value& value) {
  LOG4CXX_TRACE(logger(), "handleRequest");
  // Checked first because the member lookups below expect an object.
  if (!value.isObject())
    return fail(ResourceResult::kInvalidMessage, memberText("request", kNotObject));
  const Json::Value& resource = value["resource"];
  if (!resource.isString()) {
    return fail(ResourceResult::kInvalidMessage, memberText("resource", kNotString));
  }
  std::vector<std::string> encodings;
  // The first problem found is the one reported.
  std::string problem = readStringList(value, "encoding", encodings);
  if (!problem.empty()) return fail(ResourceResult::kInvalidMessage, problem);
  onHandleRequest(resource.asString(), encodings);
}

void ConnectionHandshakeBase::handleProvide(const Json::Value& value) {
  LOG4CXX_TRACE(logger(), "handleProvide");
  if (!value.isObject())
    return fail(ResourceResult::kInvalidMessage, memberText("provide", kNotObject));
  const Json::Value& service = value["service"];
  if (!service.isString()) {
    return fail(ResourceResult::kInvalidMessage, memberText("service", kNotString));
  }
  std::vector<std::string> encodings;
  std::vector<std::string> redirects;
  std::string problem = readStringList(value, "encoding", encodings);
  // The redirect list is read only when the encoding list was valid, so only one failure text is
  // ever reported.
  if (problem.empty()) problem = readStringList(value, "redirect", redirects);
  if (!problem.empty()) return fail(ResourceResult::kInvalidMessage, problem);
  onHandleProvide(service.asString(), encodings, redirects);
}

void ConnectionHandshakeBase::handleRedirect(const Json::Value& value) {
  LOG4CXX_TRACE(logger(), "handleRedirect");
  // Unlike the other verbs, a redirect is a bare string, not an object.
  if (!value.isString()) {
    return fail(ResourceResult::kInvalidMessage, memberText("redirect", kNotPlainString));
  }
  onHandleResult(ResourceResult(ResourceResult::kRedirect, value.asString(), 0));
}

void ConnectionHandshakeBase::handleResult(const Json::Value& value) {
  LOG4CXX_TRACE(logger(), "handleResult");
  if (!value.isObject())
    return fail(ResourceResult::kInvalidMessage, memberText("result", kNotObject));
  // The chosen encoding becomes the message of the accepted result, which
  // ActiveConnectionHandshake passes to the factory and to deliverPending.
  const Json::Value& encoding = value["encoding"];
  if (!encoding.isString()) {
    return fail(ResourceResult::kInvalidMessage, memberText("encoding", kNotString));
  }
  onHandleResult(ResourceResult(ResourceResult::kAccepted, encoding.asString(), 0));
}

void ConnectionHandshakeBase::handleError(const Json::Value& value) {
  LOG4CXX_TRACE(logger(), "handleError");
  if (!value.isObject())
    return fail(ResourceResult::kInvalidMessage, memberText("error", kNotObject));
  const Json::Value& code = value["code"];
  int nativeCode = 0;
  // Only an integer that fits an int is taken; a fractional number, a string or a missing code
  // fails.
  bool integral = code.isIntegral();
  if (integral) {
    try {
      nativeCode = code.asInt();
    } catch (const std::exception&) {
      integral = false;  // a long beyond the int range
    }
  }
  if (!integral) return fail(ResourceResult::kInvalidMessage, memberText("code", kNotInteger));
  const Json::Value& message = value["message"];
  if (!message.isString()) {
    return fail(ResourceResult::kInvalidMessage, memberText("message", kNotString));
  }
  // The peer's code is kept as nativeCode, so resultText would pass the same code on if the error
  // were forwarded.
  onHandleResult(ResourceResult(ResourceResult::kRejected, message.asString(), nativeCode));
}

}  // namespace ZUVI
