// A connected TCP socket of the network module: the channel, its read and
// write streams, and its part in the reactor loop.
//
// The socket descriptor, the handler and the closed flag are guarded by the
// channel lock, which is held only around system calls and pointer moves,
// never across a callback; so close and the write stream are safe from any
// thread, and a descriptor is never used after it was closed. The fields
// marked "reactor thread" are touched by the loop alone.
#ifndef FERROX2_SRC_TCPCHANNEL_H_
#define FERROX2_SRC_TCPCHANNEL_H_

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/lock.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelhandler.h"
#include "ferrox2/datastream.h"
#include "pollable.h"
#include "reactorcore.h"

namespace ferrox2 {

class TcpChannel : public net::IChannel,
                   public net::IReadDataStream,
                   public net::IWriteDataStream,
                   public Pollable {
 public:
  // Takes ownership of the connected, non-blocking socket `fd`.
  TcpChannel(ReactorCore* reactor, int fd);

  // net::IChannel
  const char* getLocalURI() override { return local_.c_str(); }
  const char* getRemoteURI() override { return remote_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  void close() override;
  net::IWriteDataStream* getWriteStream() override { return this; }
  void setHandler(net::IChannelHandler* handler) override;
  void refresh() override { reactor_->wake(); }

  // net::IReadDataStream, net::IWriteDataStream
  std::size_t read(std::size_t size, void* buffer) override;
  std::size_t write(std::size_t size, const void* data) override;

  // Pollable
  void onPollEvents(ReactorCore& reactor, uint32_t events) override;

  // --- used by the reactor loop ---
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  bool failed() const { return ioError_.load(std::memory_order_acquire); }
  // Adds the socket to the epoll set with read interest.
  void registerWithReactor(Common::Time now);
  // The handler for the next callback, null once closed (reactor thread).
  // It stays alive until the loop takes the next handler, so a callback may
  // replace it freely.
  net::IChannelHandler* handler() {
    if (isClosed()) return nullptr;
    if (handlerChanged_.load(std::memory_order_acquire)) takeNewHandler();
    return active_.get();
  }
  // Closes the socket and hands back the handler (null when the channel was
  // closed before), for the reactor to report the end to.
  Common::SmartPtr<net::IChannelHandler> end();
  // Hands every handler the channel still holds to the reactor's retired
  // objects (reactor thread, once the channel is closed).
  void retireHandlers();
  // One pass: clears expired stalls, asks wantRead and wantWrite, sets the
  // interest.
  // Returns false when the channel ended meanwhile.
  bool prepare(ReactorCore& reactor, Common::Time& nextDeadline);
  Common::Time lastActivity() const { return lastActivity_; }

 private:
  ~TcpChannel() override;
  // Under the lock: closes the socket unless closed; false when it was.
  bool closeLocked();
  // epoll_ctl for this socket with `interest`; false when the system
  // refused (true for a closed socket).
  bool control(int operation, uint32_t interest);
  void setInterest(uint32_t interest);
  void takeNewHandler();
  void clearStalls();
  void stall(ReactorCore& reactor, bool reading);
  void onWritable(ReactorCore& reactor);

  Common::SmartPtr<ReactorCore> reactor_;
  std::string local_;
  std::string remote_;
  std::string description_;

  Common::Lock lock_;
  int fd_;                                                        // lock_; -1 once closed
  Common::SmartPtr<net::IChannelHandler> handler_;                // lock_
  std::vector<Common::SmartPtr<net::IChannelHandler>> replaced_;  // lock_

  std::atomic<bool> closed_{false};
  std::atomic<bool> ioError_{false};
  std::atomic<bool> eof_{false};
  std::atomic<bool> handlerChanged_{false};

  // Reactor thread.
  Common::SmartPtr<net::IChannelHandler> active_;  // the handler called back
  uint32_t interest_ = 0;
  bool readStalled_ = false;
  bool writeStalled_ = false;
  bool parked_ = false;  // out of the epoll set while stalled after a hang-up
  Common::Time stallUntil_;
  Common::Time lastActivity_;
  // Counters of the callback under way.
  std::size_t bytesRead_ = 0;
  std::size_t bytesWritten_ = 0;
  bool readEmpty_ = false;
  bool writeFull_ = false;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_TCPCHANNEL_H_
