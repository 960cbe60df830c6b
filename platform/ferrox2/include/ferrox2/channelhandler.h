// The callbacks that a user of the network module implements: the handler
// of one channel and the acceptor of a listening server. The module calls
// them only on its reactor threads: all callbacks of one channel on the one
// thread that serves it, one at a time; callbacks of channels served by
// different threads may run at the same time.
//
// An exception that leaves a callback is caught by the module and ends only
// that channel (the channel is closed and its handler gets onError).
#ifndef FERROX2_CHANNELHANDLER_H_
#define FERROX2_CHANNELHANDLER_H_

#include "common/refcnt.h"
#include "ferrox2/datastream.h"
#include "ferrox2/export.h"

namespace net {

class IChannel;

class FERROX2_API IChannelHandler : public virtual Common::IRefCnt {
 public:
  // Asked on every pass of the reactor: true when the handler has bytes to
  // write; the reactor then calls onWrite as soon as the socket takes bytes.
  virtual bool wantWrite() = 0;
  // Bytes (or the peer's end of stream) are waiting. The handler reads as
  // much as it likes; what it leaves is offered again on the next pass. A
  // handler that reads nothing at all is asked again only after the
  // reactor's select time-out, so it never makes the reactor spin.
  virtual void onRead(IReadDataStream* stream) = 0;
  // The socket can take bytes and wantWrite said true.
  virtual void onWrite(IWriteDataStream* stream) = 0;
  // The peer closed the connection, or the reactor stopped. The channel is
  // closed already; no callback follows.
  virtual void onClose() = 0;
  // The socket failed, was found dead, or a callback threw. The channel is
  // closed already; no callback follows. By default the same as onClose.
  virtual void onError() { onClose(); }
  // Asked on every pass, like wantWrite: false holds the channel's reading
  // (the bytes wait in the socket, and the peer's sending stalls) until it
  // answers true again. A handler whose answer turns true outside a
  // callback calls IChannel::refresh so that reading resumes at once. A peer
  // that closes or fails meanwhile still ends the channel. By default true.
  virtual bool wantRead() { return true; }
};

class FERROX2_API IChannelAcceptor : public virtual Common::IRefCnt {
 public:
  // A new channel has been accepted. Returns its first handler (the module
  // keeps a reference), or null to refuse: the channel is then closed.
  virtual IChannelHandler* accept(IChannel* channel) = 0;
};

}  // namespace net

#endif  // FERROX2_CHANNELHANDLER_H_
