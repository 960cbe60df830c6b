// ZUVI::ConnectionService: a listen service of the connection store.
#include "connection/connectionserviceimpl.h"

#include <log4cxx/logger.h>

#include "connection/connectionstore.h"
#include "handshake/connectionhandshakethread.h"
#include "handshake/passiveconnectionhandshake.h"
#include "zuvi/exception.h"
#include "zuvi/skeletonobject.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionService");
  return instance;
}

}  // namespace

ConnectionService::ConnectionService(ConnectionStore* owner, ConnectionHandshakeThread* handshakes)
    : store(owner), thread(handshakes) {}

ConnectionService::~ConnectionService() = default;

void ConnectionService::setServer(net::IChannelServer* listening) {
  // The local URI is written before the server is published under the lock,
  // and before the service is stored or handed out.
  localURI = listening->getURI();
  Common::ScopedLock guard(lock);
  server = listening;
}

const char* ConnectionService::getLocalURI() {
  LOG4CXX_TRACE(logger(), "getLocalURI()");
  return localURI.c_str();
}

void ConnectionService::close() {
  LOG4CXX_TRACE(logger(), "close()");
  Common::SmartPtr<net::IChannelServer> closing;
  Common::SmartPtr<ConnectionStore> owner;
  Common::SmartPtr<ConnectionHandshakeThread> handshakes;
  {
    Common::ScopedLock guard(lock);
    closing.swap(server);
    owner.swap(store);
    handshakes.swap(thread);
  }
  if (!owner) return;
  if (closing) {
    owner->removeConnectionService(this);
    closing->close();
  }
}

std::string ConnectionService::object2uri(ISkeletonObject* skeleton) {
  if (skeleton == nullptr) {
    throw InvalidUseException(
        "ConnectionService::object2uri: argument 'skeleton' should not be null", true);
  }
  LOG4CXX_TRACE(logger(), "object2uri()");
  return localURI + "?" + std::to_string(skeleton->getId());
}

net::IChannelHandler* ConnectionService::accept(net::IChannel* channel) {
  LOG4CXX_TRACE(logger(), "accept('" << channel->getRemoteURI() << "')");
  Common::ScopedLock guard(lock);
  // Not `server`: the reactor accepts as soon as the socket listens, before
  // setServer has recorded it.
  if (!store) {
    LOG4CXX_WARN(logger(), "Connection service in deinitialized state, returning 0");
    return nullptr;
  }
  return new PassiveConnectionHandshake(channel, thread.get());
}

}  // namespace ZUVI
