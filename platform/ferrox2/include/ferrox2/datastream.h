// The byte streams through which a channel's handler reads and writes.
//
// Both streams are non-blocking and may move fewer bytes than asked: a
// caller loops, or comes back on the next callback. A stream lives as long
// as its channel.
#ifndef FERROX2_DATASTREAM_H_
#define FERROX2_DATASTREAM_H_

#include <cstddef>

#include "common/refcnt.h"
#include "ferrox2/export.h"

namespace net {

// Handed to IChannelHandler::onRead on a reactor thread.
class FERROX2_API IReadDataStream : public virtual Common::IRefCnt {
 public:
  // Copies up to `size` received bytes into `buffer` and returns their
  // number: 0 when nothing is waiting, when the peer has closed its side or
  // when the socket failed (the reactor then ends the channel after the
  // callback returns). Never reads past what has arrived.
  virtual std::size_t read(std::size_t size, void* buffer) = 0;
};

// Handed to IChannelHandler::onWrite and returned by IChannel::getWriteStream;
// callable from any thread (callers serialise their own writes).
class FERROX2_API IWriteDataStream : public virtual Common::IRefCnt {
 public:
  // Sends up to `size` bytes of `data` and returns how many were taken: 0
  // when the socket's send buffer is full, the channel is closed or the
  // socket failed. Never raises SIGPIPE. A short write from outside the
  // reactor wakes it, so that a handler that queued the rest is asked for
  // it (wantWrite) at once.
  virtual std::size_t write(std::size_t size, const void* data) = 0;
};

}  // namespace net

#endif  // FERROX2_DATASTREAM_H_
