// ZUVI::ConnectionHandshakeBase: the common part of both sides of the JSON
// connection handshake that begins every channel.
//
// The connecting side sends one message (a request for a resource, or the
// provide of a child registering at its parent's gateway), the accepting
// side answers with one (a result naming the encoding, a redirect or an
// error). Every message is one JSON object written compactly, members in
// ascending byte order, with the member "zuvi":"1.5", for example
//   {"request":{"encoding":["binary","json"],"resource":""},"zuvi":"1.5"}
//   {"result":{"encoding":"binary"},"zuvi":"1.5"}
//
// The base is the channel's handler while the handshake runs. It reads the
// channel in blocks, frames the arriving message (at most kMaxMessageSize
// bytes, junk before it included), parses it with the JSON reader's depth
// bound, checks it and reports it through the hooks; every failure reaches
// onHandleResult with its code (see ResourceResult). One message is read;
// what follows it (a line feed, or the first packet sent before the answer
// came) is kept, up to kMaxPending bytes, and handed to the connection that
// replaces the handshake (deliverPending). Beyond that the bytes wait in the
// channel. The base never closes the channel; the sides decide.
//
// Outgoing messages go into the send buffer; the network module asks
// wantWrite and writes them in onWrite. A side that fills the buffer from
// another thread than the reactor's wakes the reactor (IChannel::refresh),
// so that the message goes out at once rather than at the reactor's tick.
// All state is guarded by `lock`, which the network callbacks, the send
// operations and the hooks hold; the sides use it and `condition` too.
// Logger "ZUVI.Core.ConnectionHandshake".
#ifndef ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKEBASE_H_
#define ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKEBASE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "ferrox2/channelhandler.h"
#include "handshake/resourceresult.h"
#include "json/partialparser.h"
#include "json/value.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT ConnectionHandshakeBase : public virtual net::IChannelHandler {
 public:
  // The protocol version every message carries.
  static constexpr const char* kVersion = "1.5";
  // The most bytes the handshake takes from a channel before its message
  // has ended.
  static constexpr std::size_t kMaxMessageSize = 1 << 20;
  // ConnectTimeout (milliseconds) where no configuration is given.
  static constexpr int kDefaultConnectTimeout = 15000;
  // The most bytes one onRead takes.
  static constexpr std::size_t kReadChunk = 4096;
  // The most bytes after the message kept for the connection.
  static constexpr std::size_t kMaxPending = 65536;

  // The message texts exactly as they go on the wire.
  static std::string requestText(const std::string& resource,
                                 const std::vector<std::string>& encodings);
  static std::string provideText(const std::string& service,
                                 const std::vector<std::string>& encodings,
                                 const std::vector<std::string>& redirects);
  static std::string resultText(const ResourceResult& result);

  // Hooks, called with the lock held; the defaults do nothing.
  // A result, redirect or error arrived, or the handshake failed here.
  virtual void onHandleResult(const ResourceResult& result);
  virtual void onHandleRequest(const std::string& resource,
                               const std::vector<std::string>& encodings);
  virtual void onHandleProvide(const std::string& service,
                               const std::vector<std::string>& encodings,
                               const std::vector<std::string>& redirects);
  // The send buffer has been written completely.
  virtual void onSendResultComplete();

  // net::IChannelHandler; nothing escapes into the network module.
  bool wantWrite() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

 protected:
  ConnectionHandshakeBase();
  ~ConnectionHandshakeBase() override;

  // Put a message into the send buffer (replacing what is there). Lock held.
  void sendRequest(const std::string& resource, const std::vector<std::string>& encodings);
  void sendProvide(const std::string& service, const std::vector<std::string>& encodings,
                   const std::vector<std::string>& redirects);
  void sendResult(const ResourceResult& result);
  void send(const Json::Value& message);
  // onHandleResult({code, message, 0}); nothing goes to the peer. Lock held.
  void fail(int code, const std::string& message);

  // True once one complete message has arrived (or the reading failed).
  bool messageReceived() const { return received; }
  // The bytes that followed the message so far.
  const std::string& pendingBytes() const { return pending; }
  // Hands the bytes that followed the message to `next`, the channel's new
  // handler, as if they had just arrived, and forgets them. Blanks and line
  // feeds between the handshake message and the first packet are dropped
  // for the binary encoding, unless they begin a valid packet header (the
  // JSON encoding drops them itself). Lock held, on the reactor thread.
  void deliverPending(net::IChannelHandler* next, const std::string& encoding);

  Common::Lock lock;
  Common::ConditionVariable condition;

 private:
  // The checks of an arrived message and of its verb. Lock held.
  void onCompleteRecv(const Json::Value& message);
  void handleRequest(const Json::Value& value);
  void handleProvide(const Json::Value& value);
  void handleRedirect(const Json::Value& value);
  void handleResult(const Json::Value& value);
  void handleError(const Json::Value& value);
  // Frames bytes into the message; returns how many it took (all of them
  // unless the message ended).
  std::size_t frame(const char* bytes, std::size_t count, bool& complete);
  // Parses and reports the complete message.
  void messageComplete();

  std::string sendBuffer;
  std::string receiveBuffer;
  std::string pending;  // bytes after the message, for the connection
  JsonEncoding::PartialParser framer;
  std::size_t bytesTaken = 0;  // every byte framed, junk before the message included
  bool received = false;       // the one message has arrived, or reading it failed
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKEBASE_H_
