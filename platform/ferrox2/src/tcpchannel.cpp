// A connected TCP socket of the network module.
#include "tcpchannel.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "socketutil.h"

namespace ferrox2 {

TcpChannel::TcpChannel(ReactorCore* reactor, int fd)
    : reactor_(reactor), local_(localURI(fd, true)), remote_(peerURI(fd)), fd_(fd) {
  description_ = local_ + " <-> " + remote_;
}

TcpChannel::~TcpChannel() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpChannel::closeLocked() {
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  (void)::epoll_ctl(reactor_->epollFd(), EPOLL_CTL_DEL, fd_, nullptr);
  ::close(fd_);
  fd_ = -1;
  return true;
}

void TcpChannel::close() {
  {
    Common::ScopedLock hold(lock_);
    if (!closeLocked()) return;
  }
  // The loop drops the handler on its next pass.
  reactor_->wake();
}

Common::SmartPtr<net::IChannelHandler> TcpChannel::end() {
  Common::SmartPtr<net::IChannelHandler> handler;
  Common::ScopedLock hold(lock_);
  if (closeLocked()) handler.swap(handler_);
  return handler;
}

void TcpChannel::setHandler(net::IChannelHandler* handler) {
  // Keep the handler being replaced until the loop drops it: it may be the
  // very object that is calling, and its caller may hold no reference.
  Common::SmartPtr<net::IChannelHandler> next(handler);
  {
    Common::ScopedLock hold(lock_);
    if (handler_) replaced_.push_back(handler_);
    handler_.swap(next);
    handlerChanged_.store(true, std::memory_order_release);
  }
  reactor_->wake();
}

Common::SmartPtr<net::IChannelHandler> TcpChannel::currentHandler() {
  Common::ScopedLock hold(lock_);
  if (closed_.load(std::memory_order_relaxed)) return Common::SmartPtr<net::IChannelHandler>();
  return handler_;
}

void TcpChannel::releaseHandlers(bool current) {
  std::vector<Common::SmartPtr<net::IChannelHandler>> drop;
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    Common::ScopedLock hold(lock_);
    drop.swap(replaced_);
    if (current) handler.swap(handler_);
  }
  // Released here, outside the lock: a handler's destructor may call back.
}

std::size_t TcpChannel::read(std::size_t size, void* buffer) {
  if (size == 0) return 0;
  Common::ScopedLock hold(lock_);
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (got > 0) {
      bytesRead_ += static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (got == 0) {
      eof_.store(true, std::memory_order_release);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readEmpty_ = true;
    } else {
      ioError_.store(true, std::memory_order_release);
    }
    return 0;
  }
}

std::size_t TcpChannel::write(std::size_t size, const void* data) {
  if (size == 0) return 0;
  std::size_t sent = 0;
  bool wakeReactor = false;
  {
    Common::ScopedLock hold(lock_);
    if (fd_ < 0) return 0;
    for (;;) {
      ssize_t put = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put >= 0) {
        sent = static_cast<std::size_t>(put);
        bytesWritten_ += sent;
        if (sent < size) {
          writeFull_ = true;
          wakeReactor = true;
        }
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writeFull_ = true;
      } else {
        ioError_.store(true, std::memory_order_release);
      }
      wakeReactor = true;
      break;
    }
  }
  // A writer outside the loop that could not write everything will queue
  // the rest: have the loop ask wantWrite now rather than after a time-out.
  if (wakeReactor) reactor_->wake();
  return sent;
}

bool TcpChannel::control(int operation, uint32_t interest) {
  Common::ScopedLock hold(lock_);
  if (fd_ < 0) return true;  // closed: nothing to watch
  struct epoll_event event = {};
  event.events = interest;
  event.data.ptr = static_cast<Pollable*>(this);
  if (::epoll_ctl(reactor_->epollFd(), operation, fd_, &event) != 0) return false;
  interest_ = interest;
  return true;
}

void TcpChannel::registerWithReactor(Common::Time now) {
  lastActivity_ = now;
  if (!control(EPOLL_CTL_ADD, EPOLLIN)) ioError_.store(true, std::memory_order_release);
}

void TcpChannel::setInterest(uint32_t interest) {
  if (parked_ || interest == interest_) return;
  control(EPOLL_CTL_MOD, interest);
}

void TcpChannel::clearStalls() {
  readStalled_ = false;
  writeStalled_ = false;
  if (!parked_) return;
  parked_ = false;
  if (!control(EPOLL_CTL_ADD, EPOLLIN)) ioError_.store(true, std::memory_order_release);
}

void TcpChannel::stall(ReactorCore& reactor, bool reading) {
  if (reading) {
    readStalled_ = true;
  } else {
    writeStalled_ = true;
  }
  stallUntil_ = reactor.now() + int64_t(reactor.selectTimeout()) * 1000;
}

bool TcpChannel::prepare(ReactorCore& reactor, Common::Time& nextDeadline) {
  if (handlerChanged_.load(std::memory_order_acquire) &&
      handlerChanged_.exchange(false, std::memory_order_acq_rel)) {
    releaseHandlers(false);
    clearStalls();  // the new handler may well read what the old one left
  }
  if (failed()) {
    reactor.endChannel(this, true);
    return false;
  }
  if (readStalled_ || writeStalled_) {
    if (reactor.now() >= stallUntil_) {
      clearStalls();
    } else if (stallUntil_ < nextDeadline) {
      nextDeadline = stallUntil_;
    }
  }
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  bool want = false;
  if (handler && !reactor.guard(this, "wantWrite", [&] { want = handler->wantWrite(); })) {
    return false;
  }
  uint32_t interest = (readStalled_ ? 0u : uint32_t(EPOLLIN)) |
                      (want && !writeStalled_ ? uint32_t(EPOLLOUT) : 0u);
  setInterest(interest);
  return !isClosed();
}

void TcpChannel::onPollEvents(ReactorCore& reactor, uint32_t events) {
  if (isClosed()) return;
  if (events & EPOLLIN) {
    lastActivity_ = reactor.now();
    bytesRead_ = 0;
    readEmpty_ = false;
    Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
    if (handler && !reactor.guard(this, "onRead", [&] { handler->onRead(this); })) return;
    if (isClosed()) return;
    if (failed()) {
      reactor.endChannel(this, true);
      return;
    }
    if (eof_.load(std::memory_order_acquire)) {
      reactor.endChannel(this, false);
      return;
    }
    if (bytesRead_ == 0 && !readEmpty_) stall(reactor, true);
  }
  if (events & EPOLLERR) {
    reactor.endChannel(this, true);
    return;
  }
  if ((events & EPOLLHUP) && !(events & EPOLLIN)) {
    if (!readStalled_) {
      reactor.endChannel(this, false);
      return;
    }
    // The peer is gone but the handler has left bytes unread: a hang-up is
    // reported whatever the interest, so leave the epoll set until the
    // stall expires.
    Common::ScopedLock hold(lock_);
    if (fd_ >= 0 && ::epoll_ctl(reactor.epollFd(), EPOLL_CTL_DEL, fd_, nullptr) == 0) {
      parked_ = true;
    }
    return;
  }
  if (events & EPOLLOUT) onWritable(reactor);
}

void TcpChannel::onWritable(ReactorCore& reactor) {
  // Ask again: an onRead in this pass may have written what was waiting.
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  bool want = false;
  if (!handler || !reactor.guard(this, "wantWrite", [&] { want = handler->wantWrite(); }) || !want) {
    return;
  }
  bytesWritten_ = 0;
  writeFull_ = false;
  if (!reactor.guard(this, "onWrite", [&] { handler->onWrite(this); })) return;
  if (isClosed()) return;
  if (failed()) {
    reactor.endChannel(this, true);
    return;
  }
  if (bytesWritten_ == 0 && !writeFull_) stall(reactor, false);
}

}  // namespace ferrox2
