// ZUVI::ConnectionStore: the network module, the protocols, the cached
// connections and the listen services of one core.
#include "connection/connectionstore.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <utility>

#include "connection/connectionimpl.h"
#include "connection/connectionserviceimpl.h"
#include "connection/defaultresourceresolver.h"
#include "connection/forwardconnection.h"
#include "ferrox2/channel.h"
#include "handshake/activeconnectionhandshake.h"
#include "handshake/connectionhandshakethread.h"
#include "handshake/resourceresult.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

// Built once on first use, so every log line of the store shares one logger.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionStore");
  return instance;
}

// redirects starts at 0 and is raised before the compare, so four redirects are followed and the
// fifth makes it 5 and throws.
constexpr int kMaxRedirects = 5;  // the fifth redirect answer fails

// Exact, case-sensitive match: ws and wss targets are dialled and cached by their whole URI text,
// not by resolved address plus path.
bool isWebSocket(const std::string& scheme) { return scheme == "ws" || scheme == "wss"; }

// Closes a channel that a failed attempt leaves behind.
void closeChannel(net::IChannel* channel) {
  if (channel != nullptr) channel->close();
}

// The exception for a handshake outcome other than success and redirect.
[[noreturn]] void throwOpenFailure(const std::string& target, const ResourceResult& result,
                                   bool warn) {
  // The text is built once so the WARN line and the exception carry the same words.
  const std::string text = "unable to open connection to '" + target + "' : " + result.message;
  if (warn) LOG4CXX_WARN(logger(), text);
  // Rejected maps to RemoteException and time-out to TimeOutException; every other code, kRedirect
  // included, becomes RuntimeException.
  if (result.code == ResourceResult::kRejected) throw RemoteException(text.c_str(), true);
  if (result.code == ResourceResult::kTimeout) throw TimeOutException(text.c_str(), true);
  throw RuntimeException(text.c_str(), true);
}

// Adds `item` under `key`; InvalidUseException when the key is taken.
template <class Map, class T>
void addEntry(Map& map, const std::string& key, T* item) {
  // Checked first because map[key] would otherwise silently replace the held reference; the caller
  // holds the store lock.
  if (map.count(key) != 0) {
    throw InvalidUseException(("uri '" + key + "' already exists in map").c_str(), true);
  }
  map[key] = item;
}

// Moves the entry under `key` into `removed` when it holds `item` itself;
// false when there is no such entry.
template <class Map, class T>
bool takeEntry(Map& map, const std::string& key, T* item, typename Map::mapped_type& removed) {
  auto found = map.find(key);
  // Compared by identity, so a newer object stored under the same key by another connection or
  // service is left in place.
  if (found == map.end() || found->second.get() != item) return false;
  // Swapping moves the map's reference into the caller's holder, which callers declare before
  // their lock so the release happens after it.
  removed.swap(found->second);
  map.erase(found);
  return true;
}

// True while one of `snapshot` is still held by `map`.
template <class Map>
bool holdsAny(const Map& map, const std::vector<typename Map::mapped_type>& snapshot) {
  // Compares smart pointers by value; entries added after the snapshot was taken do not keep a
  // waiter blocked.
  for (const auto& entry : map) {
    if (std::find(snapshot.begin(), snapshot.end(), entry.second) != snapshot.end()) return true;
  }
  return false;
}

}  // namespace

// Delegates with the network module's default file and directory.
ConnectionStore::ConnectionStore(ICore* owner, IConfig* configuration,
                                 PacketDispatcher* packetDispatcher,
                                 IResourceResolver* resourceResolver)
    : ConnectionStore(owner, configuration, packetDispatcher, resourceResolver,
                      net::Module::defaultFileName(), net::Module::defaultDirectory()) {}

// The module is only named here; it is loaded in startup.
ConnectionStore::ConnectionStore(ICore* owner, IConfig* configuration,
                                 PacketDispatcher* packetDispatcher,
                                 IResourceResolver* resourceResolver, const std::string& moduleFile,
                                 const std::string& moduleDirectory)
    : module(moduleFile, moduleDirectory),
      core(owner),
      config(configuration),
      dispatcher(packetDispatcher),
      resolver(resourceResolver),
      changed(lock) {
  // changed is bound to the store lock, so waiters on it must hold that lock.
  if (!resolver) resolver = new DefaultResourceResolver();
}

ConnectionStore::~ConnectionStore() {
  // Everything the module made goes before the module.
  {
    Common::ScopedLock guard(lock);
    connections.clear();
    services.clear();
    protocols.clear();
    handshakeThread = nullptr;
  }
  channelFactory = nullptr;
  reactor = nullptr;
}

void ConnectionStore::registerPacketProtocol(IPacketProtocol* protocol) {
  // The name is read before locking; a duplicate name throws and keeps the first protocol.
  const std::string name = protocol->getName();
  LOG4CXX_TRACE(logger(), "registerPacketProtocol('" << name << "')");
  Common::ScopedLock guard(lock);
  if (protocols.count(name) != 0) {
    throw InvalidUseException(("packet protocol '" + name + "' already registered").c_str(), true);
  }
  protocols[name] = protocol;
}

Common::SmartPtr<IPacketProtocol> ConnectionStore::getPacketProtocol(const char* name) {
  // A null name is looked up as the empty key; a missing name returns null.
  Common::ScopedLock guard(lock);
  auto found = protocols.find(name != nullptr ? name : "");
  return found != protocols.end() ? found->second : nullptr;
}

// protocols is a std::map, so the names come out in ascending key order, copied under the lock.
std::vector<std::string> ConnectionStore::offeredEncodings() {
  std::vector<std::string> names;
  Common::ScopedLock guard(lock);
  for (const auto& entry : protocols) names.push_back(entry.first);
  return names;
}

// Loading and creating the reactor and factory happen outside the lock, since they can be slow.
void ConnectionStore::startup() {
  LOG4CXX_TRACE(logger(), "startup()");
  module.load();
  Common::SmartPtr<net::IReactor> newReactor(module->createReactor(
      config->getReactorDeadSocketCheckInterval(), config->getReactorDeadSocketTimeout(),
      config->getReactorSelectTimeout()));
  net::SocketOptions options;
  options.linger = config->getSocketLinger();
  options.keepAlive = config->getSocketKeepAlive();
  options.sendBufferSize = config->getSocketBufferSize();
  // Send and receive buffers both take the single socket buffer size from the configuration.
  options.receiveBufferSize = config->getSocketBufferSize();
  options.tcpNoDelay = config->getSocketTcpNoDelay();
  options.reuseAddress = config->getSocketReuseAddress();
  options.ipv6Only = config->getSocketIpv6Only();
  options.backlog = config->getSocketBackingLog();
  Common::SmartPtr<net::IChannelFactory> newFactory(module->createChannelFactory(options));
  {
    // What was held before goes after the lock.
    Common::ScopedLock guard(lock);
    // Swapping leaves any earlier reactor and factory in the locals, released at return after the
    // lock.
    reactor.swap(newReactor);
    channelFactory.swap(newFactory);
  }
  // Started through a fresh snapshot after publishing, so a caller of network() can already see
  // the reactor before it runs.
  network().reactor->start();
}

// Copies both references under the lock so callers can use them without it; either may be null
// before startup or after shutdown.
ConnectionStore::Network ConnectionStore::network() {
  Common::ScopedLock guard(lock);
  return Network{reactor, channelFactory};
}

void ConnectionStore::shutdown(bool graceful) {
  LOG4CXX_TRACE(logger(), "shutdown(" << (graceful ? "True" : "False") << ")");
  // The listen services stop first, so nothing is accepted while the
  // connections close.
  stopListenServices();
  // First pass: closes the stored connections as asked and waits until each has left the map.
  closeConnections(graceful);
  Network taken;
  {
    Common::ScopedLock guard(lock);
    taken.reactor.swap(reactor);
    taken.factory.swap(channelFactory);
  }
  // The factory goes before the reactor is stopped, so no new channel can be made while it ends.
  taken.factory = nullptr;
  if (taken.reactor) {
    // Ends every channel still open; a connection that a handshake made
    // while the others closed is closed here.
    taken.reactor->stop();
    taken.reactor = nullptr;
  }
  // Second, forced pass for connections stored after the first snapshot, which the first wait did
  // not cover.
  closeConnections(false);
  // Declared before the guard so the protocols are destroyed after the lock is released.
  std::map<std::string, Common::SmartPtr<IPacketProtocol>> dropped;  // after the lock
  Common::ScopedLock guard(lock);
  dropped.swap(protocols);
}

net::ITransportProtocol* ConnectionStore::transportFor(const Network& io,
                                                       const std::string& scheme) {
  // A null factory (store not started or already shut down) gives the same "not found" error as an
  // unknown scheme.
  net::ITransportProtocol* transport =
      io.factory ? io.factory->getTransportProtocol(scheme.c_str()) : nullptr;
  if (transport == nullptr) {
    throw InvalidUseException(("transport protocol '" + scheme + "' not found").c_str(), true);
  }
  return transport;
}

Common::SmartPtr<PacketConnection> ConnectionStore::obtainConnection(const char* uri,
                                                                     const char* option) {
  // The Connection reference converts to the PacketConnection base the interface returns.
  return obtain(uri, option);
}

ConnectionStore::Attempt ConnectionStore::connectTo(const std::string& target,
                                                    const std::string& scheme,
                                                    const std::string& address,
                                                    const char* option) {
  LOG4CXX_INFO(logger(), "initiating connection to '" << target << "'");
  // The handshake is made first because it is passed to connect as the new channel's handler.
  Attempt attempt;
  attempt.handshake = new ActiveConnectionHandshake(config.get());
  // A reference snapshot, so a concurrent shutdown cannot free the reactor during connect.
  const Network io = network();
  net::ITransportProtocol* transport = transportFor(io, scheme);
  attempt.channel = transport->connect(io.reactor.get(), address.c_str(), attempt.handshake.get(),
                                       option, config->getConnectTimeout());
  return attempt;
}

void ConnectionStore::followRedirect(net::IChannel* channel, const ResourceResult& result,
                                     const std::string& target, net::URI& uri, int& redirects,
                                     const char* limitWarning) {
  // The channel is closed on every path, redirect or failure, before anything can throw.
  closeChannel(channel);
  // Any outcome other than a redirect throws here with a WARN line; only a redirect returns.
  if (result.code != ResourceResult::kRedirect) throwOpenFailure(target, result, true);
  // uri is rewritten in place; the caller's loop then retries the cache and connects to the new
  // target.
  uri = net::URI::FromString(result.message);
  LOG4CXX_INFO(logger(), "redirecting to '" << uri.ToString() << "'");
  if (++redirects >= kMaxRedirects) {
    LOG4CXX_WARN(logger(), limitWarning);
    throw InternalException("maximum number of redirections exceeded", true);
  }
}

Common::SmartPtr<Connection> ConnectionStore::obtain(const char* target, const char* option) {
  LOG4CXX_TRACE(logger(), "obtainConnection('" << target << "', '"
                                               << (option != nullptr ? option : "") << "')");
  // Taken once, so every attempt of this call, redirects included, offers the same encodings.
  const std::vector<std::string> encodings = offeredEncodings();
  net::URI uri = net::URI::FromString(target);
  Common::SmartPtr<BaseConnection> found;
  Common::SmartPtr<StandardConnectionFactory> factory;
  for (int redirects = 0;;) {
    if (uri.hostIsAnyInterface()) {
      // Every interface is a place to listen on, not a peer to connect to:
      // the connection would be stored under the address it reached and
      // never found under this one.
      throw InvalidUseException(
          ("cannot connect to '" + uri.ToString() + "': the host names no peer").c_str(), true);
    }
    const std::string text = uri.ToString();
    if (uri.getPort() == 0) {
      LOG4CXX_WARN(logger(), "because no port is given in '"
                                 << text
                                 << "', this connection will always be created (never cached)");
    }
    // Checked on every pass, also after a redirect, so a cached connection to the new target is
    // reused.
    found = getConnection(uri);
    if (found) break;
    const std::string scheme = uri.getScheme();
    const bool whole = isWebSocket(scheme);
    const Attempt attempt =
        connectTo(text, scheme, whole ? text : scheme + "://" + uri.getAuthority(), option);
    // The port is taken from the channel's remote URI so the later lookup uses the port actually
    // reached; with port 0 in the target, the found key carries the real port.
    uri.setPort(net::URI::FromString(attempt.channel->getRemoteURI()).getPort());
    factory = new StandardConnectionFactory(this);
    const ResourceResult result = attempt.handshake->negotiateConnection(
        attempt.channel.get(), factory.get(), whole ? "" : uri.getPath().c_str(), encodings);
    // Accepted: the lookup below finds the new connection under the updated uri.
    if (result.code == ResourceResult::kAccepted) break;
    if (result.code == ResourceResult::kResolveFailed) {
      // Another thread's connection to the same target took the key first:
      // that connection serves this caller too.
      closeChannel(attempt.channel.get());
      // If no other connection is found, followRedirect below throws, because the code is not a
      // redirect.
      found = getConnection(uri);
      if (found) break;
    }
    followRedirect(attempt.channel.get(), result, text, uri, redirects,
                   "maximum number of redirections exceeded");
  }
  // Only the accepted path reaches here with found still null.
  if (!found) found = getConnection(uri);
  if (!found) {
    // No caller would ever hold or find the connection just made.
    if (Common::SmartPtr<Connection> made = factory ? factory->getMade() : nullptr)
      made->close(false);
    throw InternalException("unexpected null connection retrieved", true);
  }
  // Yields a null reference when the stored connection is not a Connection.
  return Common::SmartPtr<Connection>(dynamic_cast<Connection*>(found.get()));
}

// Dials for a requesting channel without looking in the cache or checking for an any-interface
// host; WebSocket schemes get no whole-URI treatment here.
std::string ConnectionStore::createRedirectConnection(
    net::IChannel* requester, const std::vector<std::string>& encodings, const char* target,
    const char* option, Common::SmartPtr<IConnectionFactory>& factory) {
  LOG4CXX_TRACE(logger(), "createRedirectConnection('"
                              << target << "', '" << (option != nullptr ? option : "") << "')");
  net::URI uri = net::URI::FromString(target);
  for (int redirects = 0;;) {
    const std::string text = uri.ToString();
    const std::string scheme = uri.getScheme();
    const Attempt attempt = connectTo(text, scheme, scheme + "://" + uri.getAuthority(), option);
    // A fresh forward factory per attempt, so a master from a redirected attempt is never reused.
    Common::SmartPtr<ForwardConnectionFactory> forward(
        new ForwardConnectionFactory(this, requester));
    const ResourceResult result = attempt.handshake->negotiateConnection(
        attempt.channel.get(), forward.get(), uri.getPath().c_str(), encodings);
    if (result.code == ResourceResult::kAccepted) {
      Common::SmartPtr<ForwardConnection> master = forward->getMaster();
      if (!master) {
        closeChannel(attempt.channel.get());
        throw InternalException("unexpected null connection retrieved", true);
      }
      // The caller's factory is set only on success and shares the master connection; the
      // handshake's message is returned.
      factory = new ProxyConnectionFactory(master.get());
      return result.message;
    }
    followRedirect(attempt.channel.get(), result, text, uri, redirects,
                   "createRedirectConnection: maximum number of redirections exceeded");
  }
}

void ConnectionStore::provideConnection(const char* cookie, const char* gatewayURI,
                                        const char* option) {
  LOG4CXX_TRACE(logger(), "provideConnection('" << cookie << "', '" << gatewayURI << "')");
  // The encodings and the local URIs of every listen service are taken before dialling and offered
  // to the gateway together.
  const std::vector<std::string> encodings = offeredEncodings();
  std::vector<std::string> redirects;
  {
    Common::ScopedLock guard(lock);
    for (const auto& entry : services) redirects.push_back(entry.first);
  }
  const net::URI uri = net::URI::FromString(gatewayURI);
  const std::string text = uri.ToString();
  const Attempt attempt =
      connectTo(text, uri.getScheme(), uri.getScheme() + "://" + uri.getAuthority(), option);
  Common::SmartPtr<IConnectionFactory> factory(new StandardConnectionFactory(this));
  const ResourceResult result = attempt.handshake->provideConnection(
      attempt.channel.get(), factory.get(), cookie, encodings, redirects);
  // On acceptance nothing is returned or cached here; the connection factory gets the connection.
  if (result.code == ResourceResult::kAccepted) return;
  closeChannel(attempt.channel.get());
  // A redirect is only logged at INFO; the throw below reports it as RuntimeException without a
  // WARN line.
  if (result.code == ResourceResult::kRedirect) {
    LOG4CXX_INFO(logger(), "parent will redirect to '" << result.message << "'");
  }
  // A redirect registers nothing either: the registration failed.
  throwOpenFailure(text, result, false);
}

void ConnectionStore::storeConnection(BaseConnection* connection) {
  // Keyed by the connection's remote URI, read before the lock; a taken key throws
  // InvalidUseException and nothing is replaced.
  const std::string key = connection->getRemoteURI();
  LOG4CXX_TRACE(logger(), "storeConnection('" << key << "')");
  Common::ScopedLock guard(lock);
  addEntry(connections, key, connection);
}

void ConnectionStore::removeConnection(BaseConnection* connection) {
  const std::string key = connection->getRemoteURI();
  LOG4CXX_TRACE(logger(), "removeConnection('" << key << "')");
  Common::SmartPtr<BaseConnection> removed;  // released after the lock
  Common::ScopedLock guard(lock);
  // A missing or replaced entry only logs; the broadcast still follows.
  if (!takeEntry(connections, key, connection, removed)) {
    LOG4CXX_ERROR(logger(), "Connection with uri '" << key << "' not found in map)");
  }
  // Wakes closeConnections, which waits for its snapshot to leave the map.
  changed.Broadcast();
}

void ConnectionStore::storeConnectionService(ConnectionService* service) {
  // Keyed by the service's local URI; two services on one address throw here.
  const std::string key = service->getLocalURI();
  Common::ScopedLock guard(lock);
  addEntry(services, key, service);
}

void ConnectionStore::removeConnectionService(ConnectionService* service) {
  const std::string key = service->getLocalURI();
  Common::SmartPtr<ConnectionService> removed;  // released after the lock
  Common::ScopedLock guard(lock);
  // Same identity check as for connections; a miss logs ERROR and still broadcasts.
  if (!takeEntry(services, key, service, removed)) {
    LOG4CXX_ERROR(logger(), "ConnectionService with uri '" << key << "' not found in map)");
  }
  // Wakes stopListenServices, which waits until its snapshot has left the map.
  changed.Broadcast();
}

Common::SmartPtr<BaseConnection> ConnectionStore::getConnection(const net::URI& uri) {
  // WebSocket connections are stored under their whole URI, so one direct lookup suffices.
  if (isWebSocket(uri.getScheme())) {
    const std::string key = uri.ToString();
    Common::ScopedLock guard(lock);
    LOG4CXX_TRACE(logger(), "checking for existing ws(s) connection to '" << key << "'");
    auto found = connections.find(key);
    return found != connections.end() ? found->second : nullptr;
  }
  // Name resolution is a network call: made before the lock.
  const std::vector<net::URI> resolved = uri.resolveToIPAddresses();
  const std::string path = uri.getPath();
  const std::string text = uri.ToString();
  Common::ScopedLock guard(lock);
  for (const net::URI& address : resolved) {
    const std::string key = address.ToString() + path;
    LOG4CXX_TRACE(logger(), "checking for existing connection to '" << text << "' resolved as '"
                                                                    << key << "'");
    auto found = connections.find(key);
    if (found != connections.end()) return found->second;
  }
  return nullptr;
}

int ConnectionStore::getConnectionCount() {
  Common::ScopedLock guard(lock);
  // Counts every stored connection, whatever its kind.
  return static_cast<int>(connections.size());
}

void ConnectionStore::closeConnections(bool graceful) {
  std::vector<Common::SmartPtr<BaseConnection>> snapshot;
  {
    Common::ScopedLock guard(lock);
    // Snapshotted under the lock and closed outside it, since a close takes the connection's own
    // lock and then calls removeConnection, which takes the store lock.
    for (const auto& entry : connections) snapshot.push_back(entry.second);
  }
  LOG4CXX_TRACE(logger(), "shutting down " << snapshot.size() << " connections");
  // Closing passes graceful through; removal happens through removeConnection, not here.
  for (const auto& connection : snapshot) connection->close(graceful);
  Common::ScopedLock guard(lock);
  while (holdsAny(connections, snapshot)) changed.Wait();
}

Common::SmartPtr<ConnectionHandshakeThread> ConnectionStore::getConnectionHandshakeThread() {
  Common::SmartPtr<ConnectionHandshakeThread> thread;
  {
    // Published before it starts, so concurrent callers share one thread.
    Common::ScopedLock guard(lock);
    if (handshakeThread) return handshakeThread;
    thread = new ConnectionHandshakeThread(this, config.get());
    handshakeThread = thread;
  }
  // Started outside the lock: starting a thread is no business of the map.
  try {
    thread->startProcessing();
  } catch (...) {
    Common::ScopedLock guard(lock);
    // Unpublished only if no other call has swapped it out meanwhile, for example
    // stopListenServices.
    if (handshakeThread.get() == thread.get()) handshakeThread = nullptr;
    throw;
  }
  return thread;
}

IConnectionService* ConnectionStore::startListenService(const char* bindURI, const char* option) {
  LOG4CXX_TRACE(logger(), "startListenService('" << bindURI << "', '"
                                                 << (option != nullptr ? option : "") << "')");
  const Network io = network();
  // Listening needs the reactor and factory that only startup creates.
  if (!io.factory) {
    throw InvalidUseException("startListenService: the connection store is not started", true);
  }
  Common::SmartPtr<ConnectionService> service(
      new ConnectionService(this, getConnectionHandshakeThread().get()));
  Common::SmartPtr<net::IChannelServer> server(
      io.factory->listen(io.reactor.get(), bindURI, service.get(), option));
  service->setServer(server.get());
  try {
    // Stored only after setServer, because the key is the local URI that setServer writes.
    storeConnectionService(service.get());
  } catch (...) {
    // The address is in use by another service of this store: this server
    // must not stay open unowned.
    server->close();
    throw;
  }
  // The raw pointer stays valid while the services map holds the service.
  return service.get();
}

Common::SmartPtr<ConnectionService> ConnectionStore::findListenService(const char* uri) {
  Common::ScopedLock guard(lock);
  // A null URI is looked up as the empty key.
  auto found = services.find(uri != nullptr ? uri : "");
  return found != services.end() ? found->second : nullptr;
}

IConnectionService* ConnectionStore::getListenService(const char* uri) {
  LOG4CXX_TRACE(logger(), "getListenService('" << (uri != nullptr ? uri : "") << "')");
  // The returned pointer relies on the map's reference; the temporary smart pointer is released at
  // return.
  return findListenService(uri).get();
}

void ConnectionStore::stopListenServices() {
  LOG4CXX_TRACE(logger(), "stopListenServices()");
  Common::SmartPtr<ConnectionHandshakeThread> thread;
  {
    Common::ScopedLock guard(lock);
    // Taken out under the lock, so a later startListenService makes a new handshake thread.
    thread.swap(handshakeThread);
  }
  // Stopped before the services close, so pending handshakes are not completed while listening
  // ends.
  if (thread) thread->stopProcessing();
  std::vector<Common::SmartPtr<ConnectionService>> snapshot;
  {
    Common::ScopedLock guard(lock);
    for (const auto& entry : services) snapshot.push_back(entry.second);
  }
  // Each close removes its service through removeConnectionService and broadcasts; one already
  // closed returns early.
  for (const auto& service : snapshot) service->close();
  Common::ScopedLock guard(lock);
  while (holdsAny(services, snapshot)) changed.Wait();
}

}  // namespace ZUVI
