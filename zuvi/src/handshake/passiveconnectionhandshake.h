// ZUVI::PassiveConnectionHandshake: the accepting side of the handshake.
//
// A listen service makes one for every accepted channel and returns it as
// the channel's first handler. The request or provide that arrives is handed
// to the connection handshake thread, which answers through completeConnect
// (accept) or completeDisconnect (redirect or error). After an accepting
// result has been written completely, the factory makes the connection
// (passive true) and it becomes the channel's handler, so its first packet
// can never precede the result.
//
// The listening port is open to anyone: a channel whose message does not
// parse, is not a valid handshake message, carries another version, exceeds
// the size limit, or does not arrive within the thread's ConnectTimeout is
// closed, with a WARN line;
// nothing is sent to such a peer. A refusal (a redirect or an error) is
// closed once its answer is written. Every handshake that has not become a
// connection by ConnectTimeout after it was accepted is closed then, except
// a request parked for a child, whose client decides how long it waits.
// Logger "ZUVI.Core.PassiveConnectionHandshake".
#ifndef ZUVI_SRC_HANDSHAKE_PASSIVECONNECTIONHANDSHAKE_H_
#define ZUVI_SRC_HANDSHAKE_PASSIVECONNECTIONHANDSHAKE_H_

#include <string>
#include <vector>

#include "common/smartptr.h"
#include "core/connectionfactory.h"
#include "ferrox2/channel.h"
#include "handshake/connectionhandshakebase.h"
#include "zuvi/export.h"

namespace ZUVI {

class ConnectionHandshakeThread;

class ZUVI_EXPORT PassiveConnectionHandshake : public virtual ConnectionHandshakeBase {
 public:
  // Registers with `thread` (which may be null in tests) for the deadline
  // of the first message.
  PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread);

  // Accepts: sends {0, encoding}; once written, `factory` makes the
  // connection for `resource`.
  void completeConnect(IConnectionFactory* factory, const char* encoding, const char* resource);
  // Refuses: sends the redirect or error of `result`; no connection follows.
  void completeDisconnect(const ResourceResult& result);
  // The accepted channel; null once it has gone.
  Common::SmartPtr<net::IChannel> getChannel();
  // True once the channel has closed or been closed.
  bool isChannelClosed();
  // Called by the thread when the handshake's deadline has passed: closes
  // the channel unless the handshake has become a connection or was parked.
  void expire();
  // The thread parked the request: no deadline applies from now on.
  void park();
  // Closes the channel of a handshake that will not be answered any more
  // (the thread is stopping).
  void abandon();

  // Hooks.
  void onHandleResult(const ResourceResult& result) override;
  void onHandleRequest(const std::string& resource,
                       const std::vector<std::string>& encodings) override;
  void onHandleProvide(const std::string& service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override;
  void onSendResultComplete() override;

 protected:
  ~PassiveConnectionHandshake() override;

 private:
  // Closes and drops the channel and leaves the thread's watch, with a
  // WARN line, or at DEBUG for an orderly end. Lock held.
  void closeChannel(const char* why, bool orderly = false);
  // Has the reactor ask for the answer just put in the send buffer at once.
  // Lock held.
  void answerQueued();

  Common::SmartPtr<ConnectionHandshakeThread> thread;
  Common::SmartPtr<net::IChannel> channel;
  Common::SmartPtr<IConnectionFactory> factory;  // set only by completeConnect
  std::string encoding;
  std::string resource;
  bool channelClosed = false;
  bool settled = false;  // a connection was made, or the request parked
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HANDSHAKE_PASSIVECONNECTIONHANDSHAKE_H_
