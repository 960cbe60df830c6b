// The local object store, the remote view of another process's store and
// the default remote object provider.
#include "core/objectstores.h"

#include <log4cxx/logger.h>

#include <utility>

#include "core/packetconnection.h"
#include "core/remoteinvocation.h"
#include "values/localetext.h"
#include "zuvi/exception.h"
#include "zuvi/remoteobject.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.LocalObjectStore");
  return instance;
}

// Turns a null C string into an empty std::string so it can be concatenated into addresses and
// messages.
std::string text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

IObjectRegistrar::~IObjectRegistrar() = default;
IObjectRegister::~IObjectRegister() = default;
IRemoteObjectProvider::~IRemoteObjectProvider() = default;

// --- LocalObjectStore ---

LocalObjectStore::LocalObjectStore() = default;

LocalObjectStore::~LocalObjectStore() = default;

// Goes through find, so a null or unknown name gives 0; an unknown name also logs the WARN from
// find.
int LocalObjectStore::getObjectId(const wchar_t* objectName) {
  LOG4CXX_TRACE(logger(),
                "getObjectId('" << logText(objectName != nullptr ? objectName : L"") << "')");
  Common::SmartPtr<IObject> object = find(objectName);
  return object ? object->getId() : 0;
}

// The SmartPtr copy is taken while the lock is held, so the object survives a concurrent
// unregister; the WARN is logged after the lock is released, and a null name returns without one.
Common::SmartPtr<IObject> LocalObjectStore::find(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  {
    Common::ScopedLock guard(lock);
    auto found = objects.find(name);
    if (found != objects.end()) return found->second;
  }
  LOG4CXX_WARN(logger(), "request for named object '" << logText(name) << "' failed");
  return nullptr;
}

IObject* LocalObjectStore::lookupObject(const wchar_t* name) {
  // The store keeps its own reference; this one goes on return.
  return find(name).get();
}

// The trace is logged before the null-object check, so a null object is logged with id 0 and then
// ignored; a name already present is replaced by the new object.
void LocalObjectStore::registerObject(const wchar_t* name, IObject* object) {
  if (name == nullptr) return;
  LOG4CXX_TRACE(logger(), "registerObject('" << logText(name) << "', "
                                             << (object != nullptr ? object->getId() : 0) << ")");
  if (object == nullptr) return;
  // Declared before `guard`, so it is destroyed after `guard` unlocks; the replaced object's
  // reference therefore goes outside the lock.
  Common::SmartPtr<IObject> replaced;  // released after the lock
  Common::ScopedLock guard(lock);
  // operator[] inserts an empty entry for a new name, so the move below leaves `replaced` empty
  // and nothing is released.
  Common::SmartPtr<IObject>& entry = objects[name];
  replaced = std::move(entry);
  entry = object;
}

void LocalObjectStore::unregisterObject(const wchar_t* name) {
  if (name == nullptr) return;
  LOG4CXX_TRACE(logger(), "unregisterObject('" << logText(name) << "')");
  Common::SmartPtr<IObject> removed;  // released after the lock
  Common::ScopedLock guard(lock);
  // An unknown name leaves the map unchanged; `removed`, declared before `guard`, outlives the
  // lock like `replaced` above.
  auto found = objects.find(name);
  if (found == objects.end()) return;
  removed = std::move(found->second);
  objects.erase(found);
}

IObject* LocalObjectStore::lookupObject(const char* name) {
  std::wstring wide;
  return narrowToWide(name, wide) ? lookupObject(wide.c_str()) : nullptr;
}

void LocalObjectStore::registerObject(const char* name, IObject* object) {
  std::wstring wide;
  if (narrowToWide(name, wide)) registerObject(wide.c_str(), object);
}

void LocalObjectStore::unregisterObject(const char* name) {
  std::wstring wide;
  if (narrowToWide(name, wide)) unregisterObject(wide.c_str());
}

// --- RemoteObjectStore ---

RemoteObjectStore::RemoteObjectStore(const std::string& address, internals::IObjectStore* stub)
    : uri(address), store(stub) {}

RemoteObjectStore::~RemoteObjectStore() = default;

// Unlike the local store, a null name throws here. A failed conversion or a missing store gives
// null. The remote store is asked for the id on every call, while the connection is looked up only
// until one is found and then kept. Id 0 (unknown name) or no connection gives null; otherwise the
// caller gets a new RemoteObject on that connection.
IRemoteObject* RemoteObjectStore::lookupRemoteObject(const char* name) {
  if (name == nullptr) {
    throw InvalidUseException(
        "IObjectRegister::lookupRemoteObject: argument 'name' should not be null", true);
  }
  std::wstring wide;
  if (!narrowToWide(name, wide) || !store) return nullptr;
  const int objectId = store->getObjectId(wide.c_str());
  if (!connection) {
    // The store may be any IObjectStore; only an ObjectStoreStub exposes the remote object whose
    // connection is needed, so any other kind leaves `connection` empty.
    auto* stub = dynamic_cast<internals::ObjectStoreStub*>(store.get());
    IRemoteObject* remote = stub != nullptr ? stub->remote.get() : nullptr;
    if (remote != nullptr) connection = dynamic_cast<PacketConnection*>(remote->getConnection());
  }
  if (objectId == 0 || !connection) return nullptr;
  return new RemoteObject(objectId, connection.get());
}

// --- RemoteObjectStoreManager ---

RemoteObjectStoreManager::RemoteObjectStoreManager(ICore* owner) : core(owner) {}

RemoteObjectStoreManager::~RemoteObjectStoreManager() = default;

// Example: uri "x" becomes "x?-1", the object id -1 at which a local store is served; a null uri
// gives "?-1". Each call makes a new proxy, stub and register, with nothing cached.
RemoteObjectStore* RemoteObjectStoreManager::getRemoteObjectRegister(const char* uri,
                                                                     const char* option) {
  const std::string address = text(uri);
  const std::string objectURI = address + "?" + std::to_string(-1);
  Common::SmartPtr<IRemoteObject> remote(core->uri2object(objectURI.c_str(), option));
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(remote.get()));
  return new RemoteObjectStore(address, stub.get());
}

// --- DefaultRemoteObjectProvider ---

IRemoteObjectProvider* IRemoteObjectProvider::createDefaultProvider(ICore* core, const char* remote,
                                                                    const char* option) {
  return new DefaultRemoteObjectProvider(core, text(remote), text(option));
}

DefaultRemoteObjectProvider::DefaultRemoteObjectProvider(ICore* owner, const std::string& address,
                                                         const std::string& connectOption)
    : core(owner), remote(address), option(connectOption) {}

DefaultRemoteObjectProvider::~DefaultRemoteObjectProvider() = default;

// A new register is fetched on every call. A name that is not found throws InvalidUseException
// naming both the name and the remote instead of returning null, and a null name throws from
// lookupRemoteObject.
IRemoteObject* DefaultRemoteObjectProvider::getObject(const char* name) {
  Common::SmartPtr<IObjectRegister> registry(
      core->getRemoteObjectRegister(remote.c_str(), option.c_str()));
  IRemoteObject* found = registry->lookupRemoteObject(name);
  if (found != nullptr) return found;
  throw InvalidUseException(
      ("unable to retrieve '" + text(name) + "' at remote '" + remote + "'").c_str(), true);
}

}  // namespace ZUVI
