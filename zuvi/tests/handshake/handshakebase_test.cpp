// The handshake base: the messages byte for byte, the checks of arriving
// messages, framing across reads, the size and depth bounds, and the bytes
// after the message kept for the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "ferrox2/datastream.h"
#include "handshake/connectionhandshakebase.h"

namespace {

using ZUVI::ConnectionHandshakeBase;
using ZUVI::ResourceResult;

// A read stream over a fixed text; `available` bounds what has "arrived".
class ScriptedReadStream : public net::IReadDataStream {
 public:
  // available starts at the whole text, so every byte counts as arrived unless a test lowers it.
  explicit ScriptedReadStream(std::string bytes) : data(std::move(bytes)), available(data.size()) {}
  std::size_t read(std::size_t size, void* buffer) override {
    // Reads stop at available: with 10 bytes of data, available 4 and position 2, read(64) returns
    // 2 and the next read returns 0, as if nothing more had arrived.
    const std::size_t n = std::min(size, available - position);
    std::copy_n(data.data() + position, n, static_cast<char*>(buffer));
    position += n;
    return n;
  }
  // What the handshake left unread, used to show bytes still waiting in the channel.
  std::string rest() const { return data.substr(position); }

  std::string data;
  std::size_t available;
  std::size_t position = 0;
};

// A write stream that takes at most `chunk` bytes per call.
class ChunkedWriteStream : public net::IWriteDataStream {
 public:
  // A chunk of 0 acts as a full socket that takes nothing.
  explicit ChunkedWriteStream(std::size_t most) : chunk(most) {}
  std::size_t write(std::size_t size, const void* data) override {
    // Taking fewer bytes than offered makes the handshake keep the rest and write again on the
    // next onWrite.
    const std::size_t n = std::min(size, chunk);
    written.append(static_cast<const char*>(data), n);
    return n;
  }
  std::size_t chunk;
  std::string written;
};

// Records what the hooks report, one line each.
class RecordingHandshake : public ConnectionHandshakeBase {
 public:
  using ConnectionHandshakeBase::deliverPending;
  using ConnectionHandshakeBase::pendingBytes;
  using ConnectionHandshakeBase::sendResult;

  // Each hook appends one line, so tests compare the whole sequence of what was reported, e.g.
  // "result -10 'gone' 404".
  void onHandleResult(const ResourceResult& r) override {
    outcomes.push_back("result " + std::to_string(r.code) + " '" + r.message + "' " +
                       std::to_string(r.nativeCode));
  }
  void onHandleRequest(const std::string& resource,
                       const std::vector<std::string>& encodings) override {
    outcomes.push_back("request '" + resource + "' " + join(encodings));
  }
  void onHandleProvide(const std::string& service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override {
    outcomes.push_back("provide '" + service + "' " + join(encodings) + " " + join(redirects));
  }
  // Counted rather than recorded, to check that completion is reported exactly once per answer.
  void onSendResultComplete() override { ++sendsCompleted; }

  static std::string join(const std::vector<std::string>& items) {
    std::string text = "[";
    // A comma goes before every item but the first, since text is just "[" until then: {"a","b"}
    // gives "[a,b]" and an empty list "[]".
    for (const auto& item : items) text += (text.size() > 1 ? "," : "") + item;
    return text + "]";
  }

  std::vector<std::string> outcomes;
  int sendsCompleted = 0;
};

// Hands the whole text to a fresh handshake in one onRead and returns what it reported.
std::vector<std::string> receive(const std::string& bytes) {
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  ScriptedReadStream stream(bytes);
  handshake->onRead(&stream);
  return handshake->outcomes;
}

TEST(HandshakeMessages, AreWrittenByteForByte) {
  const std::string request = ConnectionHandshakeBase::requestText("", {"binary", "json"});
  // Keys come out in sorted order with no whitespace and the version member last.
  EXPECT_EQ(request, R"({"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"})");
  // The size the raw-socket tests read when they expect this request.
  EXPECT_EQ(request.size(), 69u);

  struct Case {
    ResourceResult result;
    std::string text;
  };
  // Code 0 writes a result naming the encoding, code 1 a redirect to the message, and a negative
  // code an error whose code is the native code when nonzero (404) and the code itself otherwise
  // (-9, -1); quotes and line feeds in the message are escaped.
  const Case answers[] = {
      {{0, "binary", 0}, R"({"result":{"encoding":"binary"},"zuvi":"1.5"})"},
      {{1, "tcp://other:4711/x", 0}, R"({"redirect":"tcp://other:4711/x","zuvi":"1.5"})"},
      {{-10, "resource '/' not found or accessible", 404},
       R"({"error":{"code":404,"message":"resource '/' not found or accessible"},"zuvi":"1.5"})"},
      {{-9, "none of the encodings are allowed/available", 0},
       R"({"error":{"code":-9,"message":"none of the encodings are allowed/available"},"zuvi":"1.5"})"},
      {{-1, "say \"no\"\n", 0}, R"({"error":{"code":-1,"message":"say \"no\"\n"},"zuvi":"1.5"})"},
  };
  for (const Case& c : answers) EXPECT_EQ(ConnectionHandshakeBase::resultText(c.result), c.text);

  // An empty list is written as [] rather than left out.
  EXPECT_EQ(
      ConnectionHandshakeBase::provideText("0f3c-cookie", {"json"}, {}),
      R"({"provide":{"encoding":["json"],"redirect":[],"service":"0f3c-cookie"},"zuvi":"1.5"})");
  EXPECT_EQ(
      ConnectionHandshakeBase::provideText("c", {}, {"tcp://a:1", "tcp://b:2"}),
      R"({"provide":{"encoding":[],"redirect":["tcp://a:1","tcp://b:2"],"service":"c"},"zuvi":"1.5"})");
}

TEST(HandshakeMessages, ArrivingMessagesAreCheckedAndReported) {
  struct Case {
    std::string message;
    std::string outcome;
  };
  // Read back, an error becomes code -10 with its code as native code (true counts as 1), a
  // redirect code 1, and an error next to a result wins; a null encoding reads as empty. Versions
  // are compared as text, so "1.50" fails with -7; members of the wrong kind fail with -6, also a
  // code too large for an int, and a top-level array fails on its missing version first;
  // unparsable text gives -3.
  const Case cases[] = {
      {R"({"result":{"encoding":"json"},"zuvi":"1.5"})", "result 0 'json' 0"},
      {R"({"redirect":"tcp://x:1","zuvi":"1.5"})", "result 1 'tcp://x:1' 0"},
      {R"({"error":{"code":404,"message":"gone"},"zuvi":"1.5"})", "result -10 'gone' 404"},
      {R"({"error":{"code":true,"message":"m"},"zuvi":"1.5"})", "result -10 'm' 1"},
      {R"({"error":{"code":7,"message":"e"},"result":{"encoding":"binary"},"zuvi":"1.5"})",
       "result -10 'e' 7"},
      {R"({"request":{"encoding":null,"resource":"/r"},"zuvi":"1.5"})", "request '/r' []"},
      {R"({"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"})",
       "request '' [binary,json]"},
      {R"({"provide":{"encoding":["json"],"redirect":["tcp://a:1"],"service":"c"},"zuvi":"1.5"})",
       "provide 'c' [json] [tcp://a:1]"},
      // Versions and verbs.
      {R"({"result":{"encoding":"json"},"zuvi":"1.50"})", "result -7 'Versions do not match' 0"},
      {R"({"result":{"encoding":"json"},"zuvi":1.5})",
       "result -6 'member 'zuvi' does not exist or is not a string' 0"},
      {R"({"zuvi":"1.5"})", "result -6 'received message does not contain a valid verb' 0"},
      {R"([{"zuvi":"1.5"}])", "result -6 'member 'zuvi' does not exist or is not a string' 0"},
      // Members of the wrong kind.
      {R"({"request":[],"zuvi":"1.5"})", "result -6 'member 'request' is not an object' 0"},
      {R"({"request":{"encoding":[]},"zuvi":"1.5"})",
       "result -6 'member 'resource' does not exist or is not a string' 0"},
      {R"({"request":{"encoding":"binary","resource":""},"zuvi":"1.5"})",
       "result -6 'member 'encoding' does not exist or is not an array' 0"},
      {R"({"request":{"encoding":["binary",1],"resource":""},"zuvi":"1.5"})",
       "result -6 'array item 1 is not a string' 0"},
      {R"({"provide":{"encoding":["json"],"redirect":5,"service":"c"},"zuvi":"1.5"})",
       "result -6 'member 'redirect' does not exist or is not an array' 0"},
      {R"({"provide":{"encoding":["json"],"redirect":[]},"zuvi":"1.5"})",
       "result -6 'member 'service' does not exist or is not a string' 0"},
      {R"({"redirect":3,"zuvi":"1.5"})", "result -6 'member 'redirect' is not a string' 0"},
      {R"({"result":{"encoding":1},"zuvi":"1.5"})",
       "result -6 'member 'encoding' does not exist or is not a string' 0"},
      {R"({"error":{"code":"x","message":"m"},"zuvi":"1.5"})",
       "result -6 'member 'code' does not exist or is not an integer' 0"},
      {R"({"error":{"code":99999999999,"message":"m"},"zuvi":"1.5"})",
       "result -6 'member 'code' does not exist or is not an integer' 0"},
      {R"({"error":{"code":1},"zuvi":"1.5"})",
       "result -6 'member 'message' does not exist or is not a string' 0"},
      // Not JSON.
      {R"({"result":{"encoding":"json"} "zuvi":"1.5"})", "result -3 'json parse error' 0"},
  };
  // Each message must produce exactly one line; the message is printed when it does not.
  for (const Case& c : cases) {
    EXPECT_EQ(receive(c.message), std::vector<std::string>{c.outcome}) << c.message;
  }
}

TEST(HandshakeFraming, AMessageSplitOverReadsIsHandledWhenItsLastByteArrives) {
  const std::string message = R"({"result":{"encoding":"json"},"zuvi":"1.5"})";
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  // The message is preceded by a line end and a blank, which are skipped.
  ScriptedReadStream stream("\r\n " + message);
  // One more byte is released per read, from 1 up to one short of the whole text, so every prefix
  // is tried and none may report anything.
  for (stream.available = 1; stream.available < stream.data.size(); ++stream.available) {
    handshake->onRead(&stream);
    ASSERT_TRUE(handshake->outcomes.empty()) << stream.available;
  }
  // The read that releases the last byte reports the result.
  handshake->onRead(&stream);
  EXPECT_EQ(handshake->outcomes, std::vector<std::string>{"result 0 'json' 0"});
}

TEST(HandshakeFraming, ALongMessageIsReadInBlocks) {
  // The most the handshake reads in one onRead.
  const std::size_t block = ConnectionHandshakeBase::kReadChunk;
  // Sized so the request is exactly 100 bytes longer than one block: the request with an empty
  // resource and no encodings is 54 bytes, so the resource gets kReadChunk + 46 characters.
  const std::string resource(block + 100 - ConnectionHandshakeBase::requestText("", {}).size(),
                             'r');
  const std::string message = ConnectionHandshakeBase::requestText(resource, {});
  ASSERT_EQ(message.size(), block + 100);
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  ScriptedReadStream stream(message);
  handshake->onRead(&stream);
  // The first read takes exactly one block and reports nothing; the remaining 100 bytes need the
  // second read.
  EXPECT_EQ(stream.position, block);
  EXPECT_TRUE(handshake->outcomes.empty());
  handshake->onRead(&stream);
  EXPECT_EQ(handshake->outcomes, std::vector<std::string>{"request '" + resource + "' []"});
}

// Records the bytes it is offered, at most `most` per call.
class ReadingHandler : public net::IChannelHandler {
 public:
  // Takes at most perCall bytes, and never more than 64, per onRead, so deliverPending has to call
  // it repeatedly.
  explicit ReadingHandler(std::size_t perCall) : most(perCall) {}
  bool wantWrite() override { return false; }
  void onRead(net::IReadDataStream* stream) override {
    char buffer[64];
    bytes.append(buffer, stream->read(std::min(most, sizeof(buffer)), buffer));
  }
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {}
  std::size_t most;
  std::string bytes;
};

TEST(HandshakeFraming, BytesAfterTheMessageAreHandedToTheConnection) {
  const std::string message = R"({"result":{"encoding":"binary"},"zuvi":"1.5"})";
  // Binary headers whose first byte is a blank (packets of 32 and 9 bytes).
  const std::string header32("\x20\x00\x00\x00\x00\x01\xc6\xa0", 8);
  // The 32-byte header begins with 0x20, the same byte as a blank, which the cases below must not
  // drop.
  const std::string header9("\x09\x00\x00\x00\x00\x01\xc1\x59", 8);
  struct Case {
    std::string name;
    std::string encoding;
    std::string after;     // the bytes after the message, in the same read
    std::string later;     // bytes that arrive after the message was read
    std::string received;  // what the connection gets
  };
  // A lone line feed after a binary result is dropped on delivery; blanks before a binary packet
  // are dropped but the packet is not, even one starting with 0x20; with json the line feed and
  // packet are passed on as they are.
  const Case cases[] = {
      {"a line feed", "binary", "\n", "", ""},
      {"blanks, then a packet", "binary", "\r\n " + header9.substr(0, 3), header9.substr(3) + "x",
       header9 + "x"},
      {"a packet starting with a blank", "binary", header32 + "body", "", header32 + "body"},
      {"a packet sent early", "binary", "", std::string("\x11\x00\x00\x00\x00\x01", 6),
       std::string("\x11\x00\x00\x00\x00\x01", 6)},
      {"a JSON packet after a line feed", "json", "\n{\"payload\":{}}\n", "",
       "\n{\"payload\":{}}\n"},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
    ScriptedReadStream stream(message + c.after + c.later);
    // The first read sees only the message and what follows it at once; c.later arrives for the
    // second read.
    stream.available = message.size() + c.after.size();
    handshake->onRead(&stream);
    EXPECT_EQ(handshake->outcomes, std::vector<std::string>{"result 0 'binary' 0"}) << c.name;
    stream.available = stream.data.size();
    // Bytes arriving after the result has been reported are still added to pending.
    handshake->onRead(&stream);
    // Pending keeps every byte unchanged; dropping happens only when they are delivered.
    EXPECT_EQ(handshake->pendingBytes(), c.after + c.later) << c.name;
    // Three bytes per call makes delivery span several calls, e.g. header32 plus "body" is 12
    // bytes over four calls.
    Common::SmartPtr<ReadingHandler> connection(new ReadingHandler(3));
    handshake->deliverPending(connection.get(), c.encoding);
    EXPECT_EQ(connection->bytes, c.received) << c.name;
    // Delivery empties pending, so nothing is handed over twice.
    EXPECT_EQ(handshake->pendingBytes(), "") << c.name;
  }
}

TEST(HandshakeFraming, WhatFollowsTheMessageIsKeptUpToItsBound) {
  const std::string message = R"({"result":{"encoding":"json"},"zuvi":"1.5"})";
  // How many bytes after the message the handshake keeps.
  const std::size_t bound = ConnectionHandshakeBase::kMaxPending;
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  ScriptedReadStream stream(message + std::string(bound + 10, 'x'));
  // Repeated reads; once pending holds kMaxPending bytes no more are read, so the last 10 bytes
  // stay in the stream.
  for (int i = 0; i < 100; ++i) handshake->onRead(&stream);
  EXPECT_EQ(handshake->pendingBytes().size(), bound);
  EXPECT_EQ(stream.rest(), std::string(10, 'x'));  // waits in the channel
}

TEST(HandshakeFraming, SizeAndDepthAreBounded) {
  // The error text names 1048576 bytes, which these cases expect to be kMaxMessageSize.
  const std::string tooLarge = "result -6 'handshake message exceeds 1048576 bytes' 0";
  const std::size_t limit = ConnectionHandshakeBase::kMaxMessageSize;
  struct Case {
    std::string name;
    std::string bytes;
    std::string outcome;
  };
  // The first three exceed the limit, by one byte, by 12 bytes with no closing quote, and by one
  // byte with braces that never balance, and fail with -6; the deep nesting is far below the limit
  // but fails as a parse error.
  const Case cases[] = {
      {"junk before any message", std::string(limit + 1, ' '), tooLarge},
      {"a message that never ends", "{\"request\":\"" + std::string(limit, 'x'), tooLarge},
      {"an unbalanced message", "{" + std::string(limit, ']'), tooLarge},
      {"nesting beyond the reader's bound",
       "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + ",\"zuvi\":\"1.5\"}",
       "result -3 'json parse error' 0"},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
    // Two more bytes follow each case, so reading stops because of the bound and not because the
    // stream ran out.
    ScriptedReadStream stream(c.bytes + "{}");
    // Reads until something is reported or the stream is used up.
    while (handshake->outcomes.empty() && stream.position < stream.data.size()) {
      handshake->onRead(&stream);
    }
    EXPECT_EQ(handshake->outcomes, std::vector<std::string>{c.outcome}) << c.name;
    // The handshake gives up within one block past the limit.
    EXPECT_LE(stream.position, limit + ConnectionHandshakeBase::kReadChunk) << c.name;
  }
}

TEST(HandshakeWriting, TheAnswerIsWrittenInPiecesAndCompletesOnce) {
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  // Nothing to write before a result is sent.
  EXPECT_FALSE(handshake->wantWrite());
  handshake->sendResult(ResourceResult(-10, "refused", 403));
  // Seven bytes per write: the 55-byte error takes eight writes, seven of 7 bytes and one of 6.
  ChunkedWriteStream stream(7);
  while (handshake->wantWrite()) {
    // Completion must not be reported before the last byte is taken.
    EXPECT_EQ(handshake->sendsCompleted, 0);
    handshake->onWrite(&stream);
  }
  EXPECT_EQ(handshake->sendsCompleted, 1);
  EXPECT_EQ(stream.written, R"({"error":{"code":403,"message":"refused"},"zuvi":"1.5"})");

  // A stream that takes nothing leaves the second answer pending: wantWrite stays true and
  // completion is not reported again.
  ChunkedWriteStream full(0);
  handshake->sendResult(ResourceResult(0, "json", 0));
  handshake->onWrite(&full);
  EXPECT_TRUE(handshake->wantWrite());
  EXPECT_EQ(handshake->sendsCompleted, 1);
}

TEST(HandshakeChannel, ClosingAndFailingAreReportedAsMinusFour) {
  Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake);
  // Both are reported through onHandleResult with code -4 and differing messages.
  handshake->onClose();
  handshake->onError();
  EXPECT_EQ(handshake->outcomes,
            (std::vector<std::string>{"result -4 'socket closed' 0",
                                      "result -4 'socket closed due to error' 0"}));
}

}  // namespace
