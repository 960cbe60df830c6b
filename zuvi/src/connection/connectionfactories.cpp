// The connection store's connection factories and its part in resolving
// incoming requests and joining gateway requests.
#include <log4cxx/logger.h>

#include <exception>

#include "connection/connectionimpl.h"
#include "connection/connectionstore.h"
#include "connection/forwardconnection.h"
#include "connection/resolveresultimpl.h"
#include "handshake/resourceresult.h"
#include "zuvi/resourceresolver.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionStore");
  return instance;
}

// Keeps log lines from streaming a null pointer. resolveConnectionFactory also uses it to hand the
// resolver "" for a null resource.
const char* text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

ConnectionStore::StandardConnectionFactory::StandardConnectionFactory(ConnectionStore* owner)
    : store(owner) {}

Common::SmartPtr<BaseConnection> ConnectionStore::StandardConnectionFactory::createConnection(
    net::IChannel* channel, bool passive, const char* encoding, const char* resource) {
  LOG4CXX_TRACE(logger(), "StandardConnectionFactory::createConnection('"
                              << channel->getRemoteURI() << "', '" << text(encoding) << "', '"
                              << text(resource) << "')");
  // The encoding was chosen during the handshake. When no packet protocol is registered under it
  // any more, the caller gets null and no connection is made.
  Common::SmartPtr<IPacketProtocol> protocol = store->getPacketProtocol(encoding);
  if (!protocol) {
    LOG4CXX_WARN(logger(), "packetProtocol '" << text(encoding) << "' is no longer available\n");
    return nullptr;
  }
  Common::SmartPtr<Connection> connection(new Connection(store->getCore(), store.get(), passive,
                                                         channel, protocol.get(),
                                                         store->getDispatcher(), resource));
  try {
    // On failure, discard first takes the store reference out of the connection. Its close
    // therefore never calls removeConnection for a connection that was never stored. The exception
    // is then rethrown.
    store->storeConnection(connection.get());
  } catch (...) {
    // Another connection holds the key; this one never was stored.
    connection->discard();
    throw;
  }
  {
    Common::ScopedLock guard(lock);
    // Recorded only after storing succeeded, so getMade returns null until the first successful
    // createConnection, and the latest one after that.
    made = connection;
  }
  return connection;
}

Common::SmartPtr<Connection> ConnectionStore::StandardConnectionFactory::getMade() {
  Common::ScopedLock guard(lock);
  return made;
}

ConnectionStore::ForwardConnectionFactory::ForwardConnectionFactory(ConnectionStore* owner,
                                                                    net::IChannel* channel)
    : store(owner), requester(channel) {}

Common::SmartPtr<BaseConnection> ConnectionStore::ForwardConnectionFactory::createConnection(
    net::IChannel* channel, bool, const char* encoding, const char* resource) {
  LOG4CXX_TRACE(logger(), "ForwardConnectionFactory::createConnection('"
                              << channel->getRemoteURI() << "', '" << text(encoding) << "', '"
                              << text(resource) << "')");
  // The passive flag is ignored. The requester channel given at construction is paired with the
  // newly handshaken channel. The caller receives the peer half, while getMaster returns the half
  // that was stored.
  Common::SmartPtr<ForwardConnection> made(
      new ForwardConnection(store.get(), requester.get(), channel, store->getConfig()));
  try {
    store->storeConnection(made.get());
  } catch (...) {
    made->close(false);
    throw;
  }
  {
    Common::ScopedLock guard(lock);
    master = made;
  }
  return made->getPeer();
}

Common::SmartPtr<ForwardConnection> ConnectionStore::ForwardConnectionFactory::getMaster() {
  Common::ScopedLock guard(lock);
  return master;
}

ConnectionStore::ProxyConnectionFactory::ProxyConnectionFactory(ForwardConnection* half)
    : connection(half) {}

// Returns the same half on every call, whatever channel, encoding or resource it is handed; those
// are only logged.
Common::SmartPtr<BaseConnection> ConnectionStore::ProxyConnectionFactory::createConnection(
    net::IChannel* channel, bool, const char* encoding, const char* resource) {
  LOG4CXX_TRACE(logger(), "ProxyConnectionFactory::createConnection('"
                              << channel->getRemoteURI() << "', '" << text(encoding) << "', '"
                              << text(resource) << "')");
  return connection;
}

ResourceResult ConnectionStore::resolveConnectionFactory(
    net::IChannel* channel, const char* resource, const std::vector<std::string>& encodings,
    Common::SmartPtr<IConnectionFactory>& factory) {
  LOG4CXX_TRACE(logger(), "resolveConnectionFactory('" << channel->getDescription() << ", '"
                                                       << text(resource) << "')");
  Common::SmartPtr<ResolveResultImpl> answer(new ResolveResultImpl(this));
  try {
    // The resolver answers through a fresh ResolveResultImpl. Only the accepted-with-a-factory
    // case copies a factory into `factory`. On every other path it stays as the caller passed it.
    resolver->resolve(core.get(), channel, text(resource), encodings, answer.get());
    // For example, a resolver that returns without calling any operation leaves the answer
    // accepted with no factory. It is turned into a failure whose text is "resource 'name' was not
    // resolved".
    if (answer->getResult().code == ResourceResult::kAccepted && !answer->getFactory()) {
      // The resolver called nothing: there is no connection to make.
      answer->failUnlessDecided("resource '" + std::string(text(resource)) + "' was not resolved");
    } else {
      factory = answer->getFactory();
    }
  } catch (const std::exception& e) {
    answer->failUnlessDecided(e.what());
  } catch (...) {
    answer->failUnlessDecided("unknown exception");
  }
  return answer->getResult();
}

void ConnectionStore::createForwardConnection(
    net::IChannel* requester, const char*, net::IChannel* provider,
    Common::SmartPtr<IConnectionFactory>& requesterFactory,
    Common::SmartPtr<IConnectionFactory>& providerFactory) {
  LOG4CXX_TRACE(logger(), "createForwardConnection('" << requester->getDescription() << "', '"
                                                      << provider->getDescription() << "')");
  // One ForwardConnection joins both channels and is stored once. A throw from storing closes it
  // and leaves both output factories untouched.
  Common::SmartPtr<ForwardConnection> master(
      new ForwardConnection(this, requester, provider, config.get()));
  try {
    storeConnection(master.get());
  } catch (...) {
    master->close(false);
    throw;
  }
  // Each side receives a factory that returns its own half when its handshake completes. The
  // requester gets the master, the provider gets the master's peer.
  requesterFactory = new ProxyConnectionFactory(master.get());
  providerFactory = new ProxyConnectionFactory(master->getPeer().get());
}

}  // namespace ZUVI
