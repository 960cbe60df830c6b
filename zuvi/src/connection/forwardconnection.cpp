// ZUVI::ForwardConnection: the two halves of a relay between two channels.
#include "connection/forwardconnection.h"

#include <log4cxx/logger.h>

#include <algorithm>

#include "connection/connectionstore.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ForwardConnection");
  return instance;
}

}  // namespace

ForwardConnection::SmartLock::~SmartLock() = default;

ForwardConnection::ForwardConnection(ConnectionStore* owner, net::IChannel* masterChannel,
                                     net::IChannel* slaveChannel, IConfig* config)
    : lock(new SmartLock()), store(owner) {
  init(masterChannel, config, "Master");
  peer = new ForwardConnection(lock.get(), this, slaveChannel, config);
}

ForwardConnection::ForwardConnection(SmartLock* shared, ForwardConnection* master,
                                     net::IChannel* slaveChannel, IConfig* config)
    : lock(shared), peer(master) {
  init(slaveChannel, config, "Slave");
}

void ForwardConnection::init(net::IChannel* netChannel, IConfig* config, const char* role) {
  channel = netChannel;
  bufferSize = std::max(1, config->getForwardBufferSize());
  buffer.reset(new char[bufferSize]);
  free = bufferSize;
  localURI = netChannel->getLocalURI();
  remoteURI = netChannel->getRemoteURI();
  description =
      std::string("{ForwardConnection[") + role + "], " + localURI + " <-> " + remoteURI + "}";
  LOG4CXX_TRACE(logger(), "ctor[" << description << "]");
}

ForwardConnection::~ForwardConnection() { LOG4CXX_TRACE(logger(), "dtor[" << description << "]"); }

Common::SmartPtr<ForwardConnection> ForwardConnection::getPeer() {
  Common::ScopedLock guard(*lock);
  return peer;
}

ICore* ForwardConnection::getCore() {
  throw InternalException("unexpected getCore call on ForwardConnection", true);
}

bool ForwardConnection::isOpen() {
  Common::ScopedLock guard(*lock);
  return static_cast<bool>(channel);
}

bool ForwardConnection::wantWrite() {
  Common::ScopedLock guard(*lock);
  return peer && peer->used > 0;
}

void ForwardConnection::onRead(net::IReadDataStream* stream) {
  LOG4CXX_TRACE(logger(), "onRead[" << description << "]");
  Common::SmartPtr<net::IChannel> other;  // the channel that writes these bytes out
  {
    Common::ScopedLock guard(*lock);
    if (closed || free == 0) return;
    const int room = std::min(free, bufferSize - writePos);
    const int got =
        static_cast<int>(stream->read(static_cast<std::size_t>(room), buffer.get() + writePos));
    if (got <= 0) return;
    used += got;
    free -= got;
    writePos += got;
    if (writePos == bufferSize) writePos = 0;
    if (peer) other = peer->channel;
  }
  // The other channel may be served by another reactor thread, which asks
  // its handler's wantWrite only when woken (a no-op on this very thread).
  if (other) other->refresh();
}

void ForwardConnection::onWrite(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger(), "onWrite[" << description << "]");
  Common::SmartPtr<ForwardConnection> drained;  // a peer whose last bytes went out
  {
    Common::ScopedLock guard(*lock);
    if (!peer) return;
    ForwardConnection& from = *peer;
    const int offer = std::min(from.used, from.bufferSize - from.readPos);
    if (offer <= 0) return;
    const int put = static_cast<int>(
        stream->write(static_cast<std::size_t>(offer), from.buffer.get() + from.readPos));
    if (put <= 0) return;
    from.used -= put;
    from.free += put;
    from.readPos += put;
    if (from.readPos == from.bufferSize) from.readPos = 0;
    if (from.closed && from.used == 0) drained = peer;
  }
  // The other channel went away and all it delivered is out: end the pair.
  if (drained) drained->close(true);
}

void ForwardConnection::close(bool graceful) {
  LOG4CXX_TRACE(logger(), "close[" << description << "](" << (graceful ? "True" : "False") << " )");
  Common::SmartPtr<ForwardConnection> self(this);
  Common::SmartPtr<net::IChannel> closing;
  Common::SmartPtr<ForwardConnection> other;
  Common::SmartPtr<ConnectionStore> owner;
  {
    Common::ScopedLock guard(*lock);
    // A half whose channel went while it was still being drained is closed
    // but linked: this close ends the drain.
    if (closed && !peer && !store) return;
    closed = true;
    closing.swap(channel);
    other.swap(peer);
    if (other) other->peer = nullptr;
    owner.swap(store);
  }
  // The store's lock is taken without the pair's lock held.
  if (owner) owner->removeConnection(this);
  if (closing) closing->close();
  if (other) other->close(true);
}

void ForwardConnection::channelGone() {
  Common::SmartPtr<ForwardConnection> self(this);
  Common::SmartPtr<net::IChannel> gone;
  {
    Common::ScopedLock guard(*lock);
    if (closed) return;
    closed = true;
    gone.swap(channel);  // closed by the module already
    // What this channel delivered before it went still reaches the other
    // channel: the other half writes it out and then ends the pair.
    if (used > 0 && peer && !peer->closed) return;
  }
  close(true);
}

void ForwardConnection::onClose() {
  LOG4CXX_INFO(logger(), "onClose[" << description << "]");
  channelGone();
}

void ForwardConnection::onError() {
  LOG4CXX_TRACE(logger(), "onError[" << description << "]");
  channelGone();
}

}  // namespace ZUVI
