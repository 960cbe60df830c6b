// ZUVI::Core: construction of the members in order, their shut-down in the
// reverse order, and the operations that check their arguments and hand
// the work to a member.
#include "core/coreimpl.h"

#include <log4cxx/logger.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/logfailures.h"
#include "core/coreparts.h"
#include "core/encodings.h"
#include "core/invocationcontext.h"
#include "core/objectstores.h"
#include "core/packetconnection.h"
#include "core/remoteinvocation.h"
#include "core/statisticsimpl.h"
#include "ferrox-dev/uri.h"
#include "objects/objectregistry.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"
#include "zuvi/object.h"
#include "zuvi/packetextractor.h"
#include "zuvi/packetinserter.h"
#include "zuvi/remoteinvocationcontext.h"
#include "zuvi/skeletonobject.h"
#include "zuvi/version.h"

namespace ZUVI {

namespace {

// Builds the process's core by making its members one at a time into a local record, publishing
// the record under the lock after each step, and starting the dispatcher threads, the connection
// store and the heartbeat thread along the way. If any step throws, abandonBuild stops only what
// the started-flags and registrations show was begun. Each public operation checks its pointer
// arguments with requireArgument, copies the record through members() and hands the work to one
// member. shutdown takes the record away, so every later operation throws "core was already
// deinitialized", then stops and releases the members in roughly the reverse order of
// construction.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.Core");
  return instance;
}

// InvalidUseException "<operation>: argument '<name>' should not be null".
void requireArgument(const void* value, const char* operation, const char* name) {
  // A non-null pointer returns at once; only a null one builds the message and throws.
  if (value != nullptr) return;
  throw InvalidUseException(
      (std::string(operation) + ": argument '" + name + "' should not be null").c_str(), true);
}

std::string versionDescription() {
  // The Version lives only for this call; its description is turned into a std::string before the
  // return.
  Common::SmartPtr<IVersion> version(new Version());
  return version->getDescription();
}

// Maps a null option to "" so the trace lines never stream a null char pointer.
std::string text(const char* value) { return value != nullptr ? value : ""; }

std::string address(const void* object) {
  // Formats the pointer as the stream prints it, used only to name objects in trace lines.
  std::ostringstream out;
  out << object;
  return out.str();
}

// The object id of a URI's query: leading blanks, an optional sign, decimal
// digits up to the first other character; no digits give 0, and digits
// beyond the int range give 0 (no object) rather than a wrapped id.
int objectIdOfQuery(const std::string& query) {
  // Example: "  -42x" skips the two blanks, takes the minus sign, reads 42, stops at 'x' and
  // returns -42.
  std::size_t i = 0;
  while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
  bool negative = false;
  if (i < query.size() && (query[i] == '+' || query[i] == '-')) negative = query[i++] == '-';
  long long value = 0;
  for (; i < query.size() && std::isdigit(static_cast<unsigned char>(query[i])); ++i) {
    value = value * 10 + (query[i] - '0');
    // INT_MAX + 1 is still accepted here so that "-2147483648" can reach INT_MIN; returning early
    // also keeps a long run of digits from overflowing the long long.
    if (value > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) value = -value;
  // Example: "2147483648" passes the loop as INT_MAX + 1 but, being positive, fails here and gives
  // 0; with a leading '-' it becomes INT_MIN and is kept.
  if (value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

}  // namespace

ICore2::~ICore2() = default;

ICore* ICore::createInstance(IResourceResolver* resolver, IConfig* config) {
  // Only config is checked here; resolver is passed to Core::create as given.
  requireArgument(config, "ICore::createInstance", "config");
  return Core::create(resolver, config);
}

IVersion* ICore::version() { return new Version(); }

Core::Core() = default;

Core::~Core() = default;

Core* Core::create(IResourceResolver* resolver, IConfig* config) {
  // The guard reference keeps the core alive while members take and, on a
  // failure, drop their references to it.
  Common::SmartPtr<Core> core(new Core());
  try {
    // On any exception, abandonBuild stops what was started and the original exception is rethrown
    // unchanged.
    core->build(resolver, config);
  } catch (...) {
    core->abandonBuild();
    throw;
  }
  // The members hold references from here on; the caller takes its own.
  return core.get();
}

void Core::build(IResourceResolver* resolver, IConfig* config) {
  // The members are made in `m` and published to the record after each
  // step, so threads started meanwhile copy a consistent record and a
  // failure leaves abandonBuild all that was made.
  Members m;
  {
    Common::ScopedLock guard(lock);
    // The empty record is published before any member exists, so members() already succeeds for
    // threads started during build and abandonBuild always finds something to take.
    record = std::make_unique<Members>();
  }
  // Each publish copies the whole local record under the lock, which takes one more reference to
  // every member made so far.
  auto publish = [&] {
    Common::ScopedLock guard(lock);
    *record = m;
  };

  LOG4CXX_TRACE(logger(), "Initializing Configuration");
  m.config = config;
  publish();

  LOG4CXX_TRACE(logger(), "Creating object Registry");
  m.registry = new ObjectRegistry(this);
  publish();

  LOG4CXX_TRACE(logger(), "Creating Packet Dispatcher");
  const int threads = config->getDispatcherThreads();
  // Example: DispatcherThreads 0 throws here with only config and registry made; abandonBuild then
  // finds no flag set, no child processes and no registered objects, so it only drops the record.
  if (threads < 1) {
    throw InvalidUseException(
        ("DispatcherThreads must be at least 1, not " + std::to_string(threads)).c_str(), true);
  }
  m.dispatcher = createPacketDispatcher(threads, config, this, m.registry.get());
  publish();

  LOG4CXX_TRACE(logger(), "Initializing Statistics");
  m.statistics = new Statistics();
  publish();

  LOG4CXX_TRACE(logger(), "Creating Local ObjectStore");
  m.localObjectStore = new LocalObjectStore();
  publish();

  LOG4CXX_TRACE(logger(), "Creating Connection Store");
  m.connectionStore = createConnectionStore(this, config, m.dispatcher.get(), resolver);
  publish();

  LOG4CXX_TRACE(logger(), "Starting Dispatcher Threads");
  // The flag is set before startProcessing so that, if starting throws part-way, abandonBuild
  // still calls stopProcessing.
  dispatcherStarted = true;
  m.dispatcher->startProcessing();

  LOG4CXX_TRACE(logger(), "Registering the Object Store object for remote invocation");
  // The local object store is registered with the explicit id -1 in the "Default" pool;
  // abandonBuild relies on a non-zero getId() to tell that this registration happened.
  m.registry->Register(-1, m.localObjectStore.get(), m.dispatcher->getPool("Default").get(),
                       __FILE__, __LINE__);

  LOG4CXX_TRACE(logger(), "Registering the Statistics Provider object for remote invocation");
  m.statisticsProvider = new StatisticsProvider(m.statistics.get());
  publish();
  // The statistics provider is served from the "Priority" pool, and is also published in the local
  // store under kStatisticsName.
  m.registry->Register(m.statisticsProvider.get(), m.dispatcher->getPool("Priority").get(),
                       __FILE__, __LINE__);
  m.localObjectStore->registerObject(kStatisticsName, m.statisticsProvider.get());

  // These three options are read only to warn; connections of all three kinds stay allowed.
  if (!config->getTCPAllowed()) {
    LOG4CXX_WARN(logger(), "ignoring deprecated option to disable TCP connections");
  }
  if (!config->getSSLAllowed()) {
    LOG4CXX_WARN(logger(), "ignoring deprecated option to disable SSL connections");
  }
  if (!config->getWebSocketAllowed()) {
    LOG4CXX_WARN(logger(), "ignoring deprecated option to disable websocket connections");
  }

  const char* charSet = config->getActiveCharSet();
  if (config->getJSONAllowed()) {
    LOG4CXX_TRACE(logger(), "Creating and registering JsonEncoding Packet protocol");
    m.jsonProtocol = createJsonPacketProtocol(this, charSet, config->getJSONMaxPacketSize());
    publish();
    // A protocol maker may return null, in which case nothing is registered for that encoding.
    if (m.jsonProtocol) m.connectionStore->registerPacketProtocol(m.jsonProtocol.get());
  }
  if (config->getBinaryAllowed()) {
    LOG4CXX_TRACE(logger(), "Creating and registering BinaryEncoding Packet protocol");
    m.binaryProtocol = createBinaryPacketProtocol(this, config->getBinaryPacketBufferSize(),
                                                  charSet, config->getBinaryMaxPacketSize());
    publish();
    if (m.binaryProtocol) m.connectionStore->registerPacketProtocol(m.binaryProtocol.get());
  }

  // Set before startup for the same reason as dispatcherStarted: a partial start is still shut
  // down.
  storeStarted = true;
  m.connectionStore->startup();

  LOG4CXX_TRACE(logger(), "Initializing HeartbeatMonitorThread");
  m.heartbeatMonitorThread = createHeartbeatMonitorThread(config);
  publish();
  // Set after the monitor is published and before it starts, so abandonBuild never stops a monitor
  // absent from the record.
  heartbeatStarted = true;
  m.heartbeatMonitorThread->startMonitoring();

  LOG4CXX_TRACE(logger(), "Starting ProcessManager");
  LOG4CXX_TRACE(logger(), "Starting ChildProcessFactory");
  m.childProcesses = createChildProcesses(this);
  publish();

  LOG4CXX_TRACE(logger(), "Creating Remote ObjectStore Manager");
  m.remoteObjectStoreManager = new RemoteObjectStoreManager(this);
  publish();

  LOG4CXX_INFO(logger(), versionDescription() << " initialized");
}

void Core::abandonBuild() noexcept {
  std::unique_ptr<Members> taken;
  {
    Common::ScopedLock guard(lock);
    // Swapping the record out makes later members() calls throw, and a second call finds nothing
    // and returns at once.
    taken.swap(record);
  }
  if (!taken) return;
  Members& m = *taken;
  // Each step is guarded: the clean-up of one member must not keep the
  // others running.
  auto step = [](const char* what, auto action) {
    // logFailures runs the action and passes the exception's text to the handler, or null when the
    // exception had none; the failure is logged and the next step still runs.
    Common::logFailures(
        [&] { action(); },
        [&](const char* error) {
          if (error)
            LOG4CXX_ERROR(logger(), "while undoing a failed start, " << what << ": " << error);
          else
            LOG4CXX_ERROR(logger(),
                          "while undoing a failed start, " << what << ": unknown exception");
        });
  };
  // Child processes exist only if every earlier step succeeded, so their teardown comes first,
  // matching the reverse order of build.
  if (m.childProcesses) {
    step("ChildProcessFactory", [&] { m.childProcesses->terminateChildren(); });
    step("ProcessManager", [&] { m.childProcesses->shutdownManager(); });
  }
  if (heartbeatStarted) {
    step("HeartbeatMonitorThread", [&] { m.heartbeatMonitorThread->stopMonitoring(); });
  }
  if (storeStarted) step("Connection Store", [&] { m.connectionStore->shutdown(false); });
  // A non-zero id shows the provider was registered, so it is unregistered from both the local
  // store and the registry.
  if (m.statisticsProvider && m.statisticsProvider->getId() != 0) {
    step("Statistics Provider", [&] {
      m.localObjectStore->unregisterObject(kStatisticsName);
      m.registry->Unregister(m.statisticsProvider.get());
    });
  }
  if (m.localObjectStore && m.localObjectStore->getId() != 0) {
    step("local ObjectStore", [&] { m.registry->Unregister(m.localObjectStore.get()); });
  }
  if (dispatcherStarted) step("Dispatcher Threads", [&] { m.dispatcher->stopProcessing(); });
  LOG4CXX_ERROR(logger(), "initialization failed; the members started so far were stopped");
}

Core::Members Core::members() const {
  // The copy holds its own references, so the members stay alive after the lock is released even
  // if shutdown takes the record meanwhile.
  Common::ScopedLock guard(lock);
  if (!record) throw InvalidUseException("core was already deinitialized", true);
  return *record;
}

void Core::shutdown(bool graceful) {
  const std::string description = versionDescription();
  LOG4CXX_INFO(logger(), "deinitializing " << description << " ...");
  {
    // Children are ended first while the record is still published, so other operations keep
    // working during that step; they are terminated again below once the record is gone.
    Members first = members();
    first.childProcesses->terminateChildren();
  }
  Members m;
  {
    std::unique_ptr<Members> taken;
    {
      Common::ScopedLock guard(lock);
      // A second or concurrent shutdown finds the record already taken and throws here.
      if (!record) throw InvalidUseException("core was already deinitialized", true);
      m = *record;
      // The taken record is destroyed at the end of this block; from then on only m holds the
      // core's references to the members.
      taken.swap(record);
    }
  }
  LOG4CXX_TRACE(logger(), "Stopping RemoteObjectStoreManager");
  // Dropping the reference to the remote store manager comes first, before the children, heartbeat
  // and network are stopped.
  m.remoteObjectStoreManager = nullptr;
  LOG4CXX_TRACE(logger(), "Stopping ChildProcessFactory");
  m.childProcesses->terminateChildren();
  LOG4CXX_TRACE(logger(), "Stopping ProcessManager");
  m.childProcesses->shutdownManager();
  m.childProcesses = nullptr;
  LOG4CXX_TRACE(logger(), "deinitializing HeartbeatMonitorThread");
  m.heartbeatMonitorThread->stopMonitoring();
  m.heartbeatMonitorThread = nullptr;
  LOG4CXX_TRACE(logger(), "terminating all existing connections and services");
  m.connectionStore->shutdown(graceful);
  LOG4CXX_TRACE(logger(), "releasing BinaryEncoding Packet protocol");
  m.binaryProtocol = nullptr;
  LOG4CXX_TRACE(logger(), "releasing JsonRPC Packet protocol");
  m.jsonProtocol = nullptr;
  LOG4CXX_TRACE(logger(), "Unregistering Statistics Provider object");
  m.localObjectStore->unregisterObject(kStatisticsName);
  m.registry->Unregister(m.statisticsProvider.get());
  m.statisticsProvider = nullptr;
  LOG4CXX_TRACE(logger(), "Unregistering local ObjectStore object");
  m.registry->Unregister(m.localObjectStore.get());
  LOG4CXX_TRACE(logger(), "Stopping Dispatcher Threads");
  // Dispatcher threads stop only after the connection store is shut down and both service objects
  // are unregistered.
  m.dispatcher->stopProcessing();
  LOG4CXX_TRACE(logger(), "Destroying Connection Store");
  m.connectionStore = nullptr;
  LOG4CXX_TRACE(logger(), "Destroying Local ObjectStore");
  m.localObjectStore = nullptr;
  LOG4CXX_TRACE(logger(), "Destroying Statistics");
  m.statistics = nullptr;
  LOG4CXX_TRACE(logger(), "Destroying Dispatcher Pool");
  m.dispatcher = nullptr;
  LOG4CXX_TRACE(logger(), "Destroying object Registry");
  m.registry = nullptr;
  LOG4CXX_INFO(logger(), description << " deinitialized");
}

IRemoteObject* Core::uri2object(const char* szURI, const char* option) {
  requireArgument(szURI, "ICore::uri2object", "szURI");
  LOG4CXX_TRACE(logger(), "uri2object('" << szURI << "', '" << text(option) << "' )");
  Members m = members();
  net::URI uri = net::URI::FromString(szURI);
  const std::string key = uri.getScheme() + "://" + uri.getAuthority() + uri.getPath();
  const int objectId = objectIdOfQuery(uri.getQuery());
  Common::SmartPtr<PacketConnection> connection =
      m.connectionStore->obtainConnection(key.c_str(), option != nullptr ? option : "");
  if (objectId == 0 || !connection) return nullptr;
  return new RemoteObject(objectId, connection.get());
}

void Core::activate(ISkeletonObject* hostedObj, const char* file, int line) {
  requireArgument(hostedObj, "ICore::activate", "hostedObj");
  LOG4CXX_TRACE(logger(), "activate '" << address(hostedObj) << "'");
  Members m = members();
  // Plain activate always uses the "Default" pool; activateInPool chooses one by name.
  m.registry->Register(hostedObj, m.dispatcher->getPool("Default").get(), file, line);
}

void Core::deactivate(ISkeletonObject* hostedObj) {
  requireArgument(hostedObj, "ICore::deactivate", "hostedObj");
  LOG4CXX_TRACE(logger(), "deactivate '" << address(hostedObj) << "'");
  Members m = members();
  m.registry->Unregister(hostedObj);
}

IConnectionService* Core::startListenService(const char* szBindURI, const char* option) {
  requireArgument(szBindURI, "ICore::startListenService", "szBindURI");
  LOG4CXX_TRACE(logger(), "startListenService('" << szBindURI << "', '" << text(option) << "')");
  Members m = members();
  return m.connectionStore->startListenService(szBindURI, option != nullptr ? option : "");
}

IConnectionService* Core::getListenService(const char* szBindURI) const {
  requireArgument(szBindURI, "ICore::getListenService", "szBindURI");
  LOG4CXX_TRACE(logger(), "getListenService");
  Members m = members();
  return m.connectionStore->getListenService(szBindURI);
}

void Core::stopListenServices() {
  LOG4CXX_TRACE(logger(), "stopListenServices");
  Members m = members();
  m.connectionStore->stopListenServices();
}

IObjectRegister* Core::getRemoteObjectRegister(const char* szURI, const char* option) {
  requireArgument(szURI, "ICore::getRemoteObjectRegister", "szURI");
  LOG4CXX_TRACE(logger(), "getRemoteObjectRegister");
  Members m = members();
  return m.remoteObjectStoreManager->getRemoteObjectRegister(szURI,
                                                             option != nullptr ? option : "");
}

IObjectRegistrar* Core::getObjectRegistrar() {
  LOG4CXX_TRACE(logger(), "getObjectRegistrar");
  // The pointer stays valid through the core's own record, not through the temporary copy, which
  // is released on return.
  return members().localObjectStore.get();
}

IHeartbeatMonitor* Core::addHeartbeatMonitor(IObject* object, IRemoteObject* remote,
                                             IHeartbeatMonitorCallback* callback, void* payload) {
  LOG4CXX_TRACE(logger(), "addHeartbeatMonitor");
  Members m = members();
  return m.heartbeatMonitorThread->addMonitor(object, remote, callback, payload, -1);
}

void Core::storeRecord(const IRecord* record, std::vector<unsigned char>& out,
                       const char* szPacketProtocol) {
  requireArgument(record, "ICore::storeRecord", "record");
  requireArgument(szPacketProtocol, "ICore::storeRecord", "szPacketProtocol");
  LOG4CXX_TRACE(logger(), "storeRecord");
  Members m = members();
  Common::SmartPtr<IPacketProtocol> protocol =
      m.connectionStore->getPacketProtocol(szPacketProtocol);
  if (!protocol) {
    throw InvalidUseException(
        ("packet protocol '" + std::string(szPacketProtocol) + "' not found").c_str(), true);
  }
  protocol->storeRecord(record, out);
}

void Core::loadRecord(IRecord* record, const std::vector<unsigned char>& in,
                      const char* szPacketProtocol) {
  requireArgument(record, "ICore::loadRecord", "record");
  requireArgument(szPacketProtocol, "ICore::loadRecord", "szPacketProtocol");
  LOG4CXX_TRACE(logger(), "loadRecord");
  Members m = members();
  Common::SmartPtr<IPacketProtocol> protocol =
      m.connectionStore->getPacketProtocol(szPacketProtocol);
  if (!protocol) {
    throw InvalidUseException(
        ("packet protocol '" + std::string(szPacketProtocol) + "' not found").c_str(), true);
  }
  protocol->loadRecord(record, in);
}

const IConfig* Core::getConfig() const {
  LOG4CXX_TRACE(logger(), "getConfig");
  return members().config.get();
}

void Core::registerAtGateway() {
  LOG4CXX_TRACE(logger(), "registerAtGateway");
  const char* server = std::getenv("_ZUVI_REGISTER_SERVER");
  const char* cookie = std::getenv("_ZUVI_REGISTER_COOKIE");
  // The server variable is checked before the cookie, so the message names the first of the two
  // that is missing.
  const char* missing = server == nullptr   ? "_ZUVI_REGISTER_SERVER"
                        : cookie == nullptr ? "_ZUVI_REGISTER_COOKIE"
                                            : nullptr;
  if (missing != nullptr) {
    throw InternalException((std::string("ICore::registerAtGateway: environment variable  '") +
                             missing + "' was not set")
                                .c_str(),
                            true);
  }
  Members m = members();
  // The cookie is passed first and the server second, with an empty option.
  m.connectionStore->provideConnection(cookie, server, "");
}

IProcessManager* Core::getProcessManager() const {
  LOG4CXX_TRACE(logger(), "getProcessManager");
  const Members m = members();
  // Null when the record holds no child-process member.
  return m.childProcesses ? m.childProcesses->getProcessManager() : nullptr;
}

IChildProcessFactory* Core::getChildProcessFactory() const {
  LOG4CXX_TRACE(logger(), "getChildProcessFactory");
  const Members m = members();
  return m.childProcesses ? m.childProcesses->getChildProcessFactory() : nullptr;
}

int Core::run(ISlaveProcess* slaveProcess) {
  requireArgument(slaveProcess, "ICore::run", "slaveProcess");
  LOG4CXX_TRACE(logger(), "run");
  return runSlave(this, slaveProcess);
}

IRemoteObject* Core::createRemoteObject(IConnection* connection, const int& objectId) {
  LOG4CXX_TRACE(logger(),
                "createRemoteObject( '"
                    << (connection != nullptr ? connection->getRemoteURI() : "<no connection>")
                    << "', " << objectId << " )");
  // No connection or object id 0 gives null rather than a proxy.
  if (connection == nullptr || objectId == 0) return nullptr;
  auto* packetConnection = dynamic_cast<PacketConnection*>(connection);
  // Only packet connections can carry a remote object; any other kind of connection gives null.
  if (packetConnection == nullptr) return nullptr;
  return new RemoteObject(objectId, packetConnection);
}

void Core::activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* file,
                          int line) {
  LOG4CXX_TRACE(logger(), "activateInPool");
  requireArgument(hostedObj, "ICore2::activateInPool", "hostedObj");
  requireArgument(poolName, "ICore2::activateInPool", "poolName");
  Members m = members();
  m.registry->Register(hostedObj, m.dispatcher->getPool(poolName).get(), file, line);
}

void Core::startThreadPool(const char* poolName, std::uint64_t threads) {
  LOG4CXX_TRACE(logger(), "startThreadPool");
  requireArgument(poolName, "ICore2::startThreadPool", "poolName");
  Members m = members();
  m.dispatcher->createPool(poolName, threads);
}

void Core::stopThreadPool(const char* poolName) {
  LOG4CXX_TRACE(logger(), "stopThreadPool");
  requireArgument(poolName, "ICore2::stopThreadPool", "poolName");
  Members m = members();
  m.dispatcher->removePool(poolName);
}

IRemoteObject* Core::extractRemoteObject(IPacketExtractor& extractor, const int& field) {
  LOG4CXX_TRACE(logger(), "extractRemoteObject");
  int objectId = 0;
  // The id is read from the given field; 0 means no object.
  extractor.extractInt(field, objectId);
  if (objectId == 0) return nullptr;
  IRemoteInvocationContext* context = IRemoteInvocationContext::current();
  // Outside a served call there is no connection to bind the proxy to, so the result is null.
  if (context == nullptr) return nullptr;
  return createRemoteObject(context->getConnection(), objectId);
}

void Core::insertSkeletonObject(IPacketInserter& inserter, const int& field, IObject* object) {
  LOG4CXX_TRACE(logger(), "insertSkeletonObject");
  // A null object is written as id 0, the value extractRemoteObject reads back as no object.
  inserter.insertInt(field, object != nullptr ? object->getId() : 0);
}

Statistics* Core::getStatistics() const {
  LOG4CXX_TRACE(logger(), "getStatistics");
  return members().statistics.get();
}

PacketDispatcher* Core::getPacketDispatcher() const { return members().dispatcher.get(); }

}  // namespace ZUVI
