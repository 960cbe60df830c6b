// A listening TCP socket of the network module.
#include "tcpserver.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "common/logfailures.h"
#include "socketutil.h"
#include "tcpchannel.h"

namespace ferrox2 {

namespace {

// Created on the first call and then shared by every server, so each server logs under the same
// logger name.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ferrox2.TcpServer");
  return instance;
}

// At most this many connections are accepted per event, so that one busy
// server cannot starve the other sockets of the reactor.
constexpr int kAcceptsPerEvent = 64;

}  // namespace

// The URI is read back from the bound socket, so a port of 0 shows up as the port the system
// chose. A wildcard server passes numeric as false, so its address is printed by name rather than
// as digits.
TcpServer::TcpServer(ReactorGroup* group, ReactorCore* reactor, int fd, bool wildcard,
                     net::IChannelAcceptor* acceptor, const net::SocketOptions& options)
    : group_(group),
      reactor_(reactor),
      options_(options),
      uri_(localURI(fd, !wildcard)),
      fd_(fd),
      acceptor_(acceptor) {}

TcpServer::~TcpServer() {
  if (fd_ >= 0) ::close(fd_);
}

// The closed flag is tested and set under the lock, so only the first of any number of concurrent
// calls removes the socket from epoll and closes it; later calls return at once.
void TcpServer::close() {
  {
    Common::ScopedLock hold(lock_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    (void)::epoll_ctl(reactor_->epollFd(), EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    fd_ = -1;
  }
  LOG4CXX_DEBUG(logger(), "closed server " << uri_);
  reactor_->wake();
}

// The acceptor field is left null. A later onPollEvents then closes any connection it still
// accepts instead of offering it.
void TcpServer::releaseAcceptor() {
  Common::SmartPtr<net::IChannelAcceptor> acceptor;
  Common::ScopedLock hold(lock_);
  acceptor.swap(acceptor_);
  // hold is released before acceptor: its destructor may call back.
}

void TcpServer::registerWithReactor() { setWatching(true); }

// An interest of 0 keeps the socket in the epoll set but stops EPOLLIN. The first successful call
// adds the socket and later calls modify it. Nothing happens once the socket is closed.
void TcpServer::setWatching(bool watching) {
  Common::ScopedLock hold(lock_);
  if (fd_ < 0) return;
  struct epoll_event event = {};
  event.events = watching ? uint32_t(EPOLLIN) : 0u;
  event.data.ptr = static_cast<Pollable*>(this);
  int op = registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(reactor_->epollFd(), op, fd_, &event) == 0) registered_ = true;
}

// With a 20 ms select time-out, a stall set at now ends at now + 20000. Lowering nextDeadline
// makes the loop wait no longer than that.
void TcpServer::prepare(ReactorCore& reactor, Common::Time& nextDeadline) {
  if (!stalled_) return;
  if (reactor.now() >= stallUntil_) {
    stalled_ = false;
    setWatching(true);
  } else if (stallUntil_ < nextDeadline) {
    nextDeadline = stallUntil_;
  }
}

void TcpServer::onPollEvents(ReactorCore& reactor, uint32_t events) {
  if (!(events & EPOLLIN)) return;
  // Each accept4 runs under the lock, so close cannot close fd_ during the call. Taking a
  // reference to the acceptor keeps it alive even if releaseAcceptor runs meanwhile.
  for (int i = 0; i < kAcceptsPerEvent && !isClosed(); ++i) {
    int fd;
    Common::SmartPtr<net::IChannelAcceptor> acceptor;
    {
      Common::ScopedLock hold(lock_);
      if (fd_ < 0) return;
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      acceptor = acceptor_;
    }
    if (fd >= 0 && !acceptor) {
      ::close(fd);
      return;
    }
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // These errors concern only the connection being accepted, so the next one is tried; each
      // attempt still counts toward the 64.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // Out of descriptors or memory: the waiting connection stays queued,
      // so stop watching for a while instead of spinning on it.
      LOG4CXX_WARN(logger(), "accept on " << uri_ << " failed: " << errorText(error));
      setWatching(false);
      stalled_ = true;
      stallUntil_ = reactor.now() + int64_t(reactor.selectTimeout()) * 1000;
      return;
    }
    // Only the stream options are set here; the listen options were applied to the listening
    // socket before bind.
    applyStreamOptions(fd, options_);
    ReactorCore* serving = group_->forChannel();
    Common::SmartPtr<TcpChannel> channel(new TcpChannel(serving, fd));
    LOG4CXX_DEBUG(logger(), "accepted " << channel->getDescription());
    Common::SmartPtr<net::IChannelHandler> handler;
    bool accepted = false;
    // accepted becomes true only after accept returns, so a throw leaves it false.
    Common::logFailures(
        [&] {
          handler = acceptor->accept(channel);
          accepted = true;
        },
        [&](const char* error) {
          if (error)
            LOG4CXX_ERROR(logger(), "acceptor of " << uri_ << " threw: " << error);
          else
            LOG4CXX_ERROR(logger(), "acceptor of " << uri_ << " threw an unknown exception");
        });
    // The new channel was never registered with a reactor, so closing it is enough; the client
    // then sees its connection end.
    if (!accepted || !handler) {
      channel->close();
      continue;
    }
    // The handler is set before the handover, so the serving loop finds it on its first pass.
    channel->setHandler(handler);
    if (serving == &reactor) {
      reactor.addAccepted(channel);
      continue;
    }
    // If the handover fails, the channel is ended as a normal end, not an error. Its handlers are
    // then retired here, because no loop will do it.
    if (!serving->handOver(channel)) {
      // The group is stopping or was released meanwhile: nothing will
      // serve the channel.
      LOG4CXX_DEBUG(logger(), "accepted " << channel->getDescription()
                                          << " ended: its reactor thread has stopped");
      reactor.endChannel(channel, false);
      channel->retireHandlers();
    }
  }
}

}  // namespace ferrox2
