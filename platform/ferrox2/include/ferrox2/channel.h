// A connected channel and a listening server of the network module.
//
// Both are counted; the module's reactor keeps its own reference while the
// channel or server is open. Texts returned stay valid, unchanged, while
// the object lives.
#ifndef FERROX2_CHANNEL_H_
#define FERROX2_CHANNEL_H_

#include "common/refcnt.h"
#include "ferrox2/channelhandler.h"
#include "ferrox2/datastream.h"
#include "ferrox2/export.h"

namespace net {

class FERROX2_API IChannel : public virtual Common::IRefCnt {
 public:
  // The local and the peer's address as net::URI::FromSockAddr prints them
  // with numeric true and the scheme "tcp", e.g. "tcp://127.0.0.1:40312" or
  // "tcp://[::1]:40312" (IPv4-mapped addresses in dotted IPv4 form).
  virtual const char* getLocalURI() = 0;
  virtual const char* getRemoteURI() = 0;
  // Text for traces: the local URI, " <-> " and the remote URI.
  virtual const char* getDescription() = 0;
  // Closes the socket; callable from any thread, any number of times. No
  // callback starts after it returns (one already running on the reactor
  // thread may finish), and onClose is not called for it. Data already
  // written is still delivered unless the socket options ask for no linger.
  virtual void close() = 0;
  // The channel's write stream, usable from any thread for the channel's
  // life; not a new reference.
  virtual IWriteDataStream* getWriteStream() = 0;
  // Replaces the handler; later callbacks go to the new one. Callable from
  // any thread, also from inside a callback of the old handler. Null leaves
  // the channel without callbacks (bytes wait unread).
  virtual void setHandler(IChannelHandler* handler) = 0;
  // Has the reactor ask the handler's wantRead and wantWrite again now,
  // rather than at its next pass. Callable from any thread.
  virtual void refresh() = 0;
};

class FERROX2_API IChannelServer : public virtual Common::IRefCnt {
 public:
  // The bound address with the real port, as net::URI::FromSockAddr
  // prints the bound socket's address with the scheme "tcp": numeric for a
  // specific address ("tcp://127.0.0.1:40312", "tcp://[::1]:40312"), and,
  // for the wildcard address, with numeric false, which names this machine
  // so that other machines can connect to the URI.
  virtual const char* getURI() = 0;
  // Stops listening; callable from any thread, any number of times. The
  // acceptor is called no more once it returns (a call already running may
  // finish); channels accepted before stay open.
  virtual void close() = 0;
};

}  // namespace net

#endif  // FERROX2_CHANNEL_H_
