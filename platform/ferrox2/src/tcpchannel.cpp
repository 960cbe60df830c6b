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
  Common::SmartPtr<net::IChannelHandler> next(handler);
  {
    Common::ScopedLock hold(lock_);
    // The handler being replaced may be the very object that is calling,
    // and its caller may hold no reference: the loop retires it.
    if (handler_) replaced_.push_back(handler_);
    handler_.swap(next);
    handlerChanged_.store(true, std::memory_order_release);
  }
  reactor_->wake();
}

void TcpChannel::takeNewHandler() {
  handlerChanged_.store(false, std::memory_order_release);
  std::vector<Common::SmartPtr<net::IChannelHandler>> replaced;
  {
    Common::ScopedLock hold(lock_);
    replaced.swap(replaced_);
    active_ = handler_;
  }
  for (auto& old : replaced) reactor_->retire(old);
  clearStalls();  // the new handler may well read what the old one left
}

void TcpChannel::retireHandlers() {
  std::vector<Common::SmartPtr<net::IChannelHandler>> handlers;
  {
    Common::ScopedLock hold(lock_);
    handlers.swap(replaced_);
    handlers.push_back(std::move(handler_));
  }
  handlers.push_back(std::move(active_));
  // Retired, not released here: a thread that closed the channel from
  // inside a handler's method may still be running in it.
  for (auto& handler : handlers) {
    if (handler) reactor_->retire(handler);
  }
}

std::size_t TcpChannel::read(std::size_t size, void* buffer) {
  if (size == 0) return 0;
  Common::ScopedLock hold(lock_);
  if (fd_ < 0) return 0;
  ssize_t got;
  do {
    got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  bool empty = false;
  if (got == 0) {
    eof_.store(true, std::memory_order_release);
  } else if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      empty = true;
    } else {
      ioError_.store(true, std::memory_order_release);
    }
    got = 0;
  }
  // The counters describe the reactor's own callback under way.
  if (reactor_->onReactorThread()) {
    bytesRead_ += static_cast<std::size_t>(got);
    readEmpty_ = readEmpty_ || empty;
  }
  return static_cast<std::size_t>(got);
}

std::size_t TcpChannel::write(std::size_t size, const void* data) {
  if (size == 0) return 0;
  bool onLoop = reactor_->onReactorThread();
  std::size_t sent = 0;
  bool full = false;
  {
    Common::ScopedLock hold(lock_);
    if (fd_ < 0) return 0;
    ssize_t put;
    do {
      put = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (put < 0 && errno == EINTR);
    if (put >= 0) {
      sent = static_cast<std::size_t>(put);
      full = sent < size;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      full = true;
    } else {
      ioError_.store(true, std::memory_order_release);
      full = true;  // the loop must end the channel
    }
    if (onLoop) {
      bytesWritten_ += sent;
      writeFull_ = writeFull_ || full;
    }
  }
  // A writer outside the loop that could not write everything will queue
  // the rest: have the loop ask wantWrite now rather than after a time-out.
  if (full && !onLoop) reactor_->wake();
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
  net::IChannelHandler* handler = this->handler();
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
  bool want = false;
  bool reading = true;
  if (handler != nullptr && !reactor.guard(this, "wantWrite or wantRead", [&] {
        want = handler->wantWrite();
        reading = handler->wantRead();
      })) {
    return false;
  }
  if (isClosed()) return false;  // the handler may close its channel when asked
  // A held channel is not dead: it is not read on purpose. While held, the
  // peer's end of stream is still watched for.
  if (!reading) lastActivity_ = reactor.now();
  const uint32_t readInterest =
      readStalled_ ? 0u : (reading ? uint32_t(EPOLLIN) : uint32_t(EPOLLRDHUP));
  setInterest(readInterest | (want && !writeStalled_ ? uint32_t(EPOLLOUT) : 0u));
  return !isClosed();
}

void TcpChannel::onPollEvents(ReactorCore& reactor, uint32_t events) {
  if (isClosed()) return;
  if (events & EPOLLIN) {
    lastActivity_ = reactor.now();
    bytesRead_ = 0;
    readEmpty_ = false;
    net::IChannelHandler* handler = this->handler();
    if (handler != nullptr && !reactor.guard(this, "onRead", [&] { handler->onRead(this); }))
      return;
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
  if ((events & EPOLLRDHUP) && !(events & EPOLLIN)) {
    // The peer ended its sending while the channel's reading is held: what
    // it sent is not going to be read any more, as with a read end of stream.
    reactor.endChannel(this, false);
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
  net::IChannelHandler* handler = this->handler();
  bool want = false;
  if (handler == nullptr ||
      !reactor.guard(this, "wantWrite", [&] { want = handler->wantWrite(); }) || !want) {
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
