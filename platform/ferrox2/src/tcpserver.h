// A listening TCP socket of the network module. Its reactor thread accepts
// its connections, hands each new channel to the acceptor and then to the
// loop of the group that is to serve it (often another thread).
#ifndef FERROX2_SRC_TCPSERVER_H_
#define FERROX2_SRC_TCPSERVER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox2/channel.h"
#include "ferrox2/channelhandler.h"
#include "pollable.h"
#include "reactorcore.h"
#include "reactorgroup.h"

namespace ferrox2 {

class TcpServer : public net::IChannelServer, public Pollable {
 public:
  // Takes ownership of the bound, listening, non-blocking socket `fd`;
  // `wildcard` tells that it is bound to every interface.
  TcpServer(ReactorGroup* group, ReactorCore* reactor, int fd, bool wildcard,
            net::IChannelAcceptor* acceptor, const net::SocketOptions& options);

  // net::IChannelServer
  const char* getURI() override { return uri_.c_str(); }
  void close() override;

  // Pollable: accepts what is waiting.
  void onPollEvents(ReactorCore& reactor, uint32_t events) override;

  // --- used by the reactor loop ---
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  void registerWithReactor();
  // Drops the acceptor (reactor thread, once closed).
  void releaseAcceptor();
  // Watches the socket again once a stall (out of descriptors) expired.
  void prepare(ReactorCore& reactor, Common::Time& nextDeadline);

 private:
  ~TcpServer() override;
  void setWatching(bool watching);

  Common::SmartPtr<ReactorGroup> group_;  // chooses the loop of each accepted channel
  Common::SmartPtr<ReactorCore> reactor_;
  const net::SocketOptions options_;
  std::string uri_;

  Common::Lock lock_;
  int fd_;                                            // lock_; -1 once closed
  Common::SmartPtr<net::IChannelAcceptor> acceptor_;  // lock_
  std::atomic<bool> closed_{false};

  // Reactor thread.
  bool registered_ = false;
  bool stalled_ = false;
  Common::Time stallUntil_;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_TCPSERVER_H_
