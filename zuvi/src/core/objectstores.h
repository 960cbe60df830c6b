// The object stores: names of served objects and their lookup across
// processes.
//
// ZUVI::LocalObjectStore is a core's directory of its own objects, served
// remotely at object id -1 as "ObjectStore" (getObjectId by name, 0 for an
// unknown name). ZUVI::RemoteObjectStore is another process's store as a
// caller sees it, made on demand by ZUVI::RemoteObjectStoreManager;
// ZUVI::DefaultRemoteObjectProvider looks names up in one remote process.
// Loggers "ZUVI.Core.LocalObjectStore", "ZUVI.DefaultRemoteObjectProvider".
#ifndef ZUVI_SRC_CORE_OBJECTSTORES_H_
#define ZUVI_SRC_CORE_OBJECTSTORES_H_

#include <map>
#include <string>

#include "common/lock.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/objectregistrar.h"

namespace ZUVI {

class PacketConnection;

class ZUVI_EXPORT LocalObjectStore : public virtual internals::ObjectStoreSkeleton,
                                     public virtual IObjectRegistrar {
 public:
  LocalObjectStore();

  // The id of the object registered under the name; 0 when there is none
  // or it was never activated.
  int getObjectId(const wchar_t* objectName) override;

  // The wide forms do the work; a null name finds, adds and removes nothing.
  // lookupObject lends the object: another thread may register the name
  // anew and free it, so the caller must hold it by other means.
  IObject* lookupObject(const wchar_t* name);
  void registerObject(const wchar_t* name, IObject* object);
  void unregisterObject(const wchar_t* name);

  // Narrow names are converted with the current locale's multibyte
  // conversion; one that cannot be converted counts as null.
  IObject* lookupObject(const char* name) override;
  void registerObject(const char* name, IObject* object) override;
  void unregisterObject(const char* name) override;

 protected:
  ~LocalObjectStore() override;

 private:
  // The object under the name, its reference taken while the lock is held;
  // null (with a WARN) when there is none.
  Common::SmartPtr<IObject> find(const wchar_t* name);

  Common::Lock lock;
  std::map<std::wstring, Common::SmartPtr<IObject>> objects;  // lock
};

class ZUVI_EXPORT RemoteObjectStore : public IObjectRegister {
 public:
  RemoteObjectStore(const std::string& uri, internals::IObjectStore* store);

  IRemoteObject* lookupRemoteObject(const char* name) override;

 protected:
  ~RemoteObjectStore() override;

 private:
  std::string uri;
  Common::SmartPtr<internals::IObjectStore> store;
  Common::SmartPtr<PacketConnection> connection;  // filled by the first lookup
};

class ZUVI_EXPORT RemoteObjectStoreManager : public virtual Common::IRefCnt {
 public:
  explicit RemoteObjectStoreManager(ICore* core);

  // A new register for the store of the process at `uri` ("?-1" appended).
  RemoteObjectStore* getRemoteObjectRegister(const char* uri, const char* option);

 protected:
  ~RemoteObjectStoreManager() override;

 private:
  Common::SmartPtr<ICore> core;
};

class ZUVI_EXPORT DefaultRemoteObjectProvider : public IRemoteObjectProvider {
 public:
  DefaultRemoteObjectProvider(ICore* core, const std::string& remote, const std::string& option);

  IRemoteObject* getObject(const char* name) override;

 protected:
  ~DefaultRemoteObjectProvider() override;

 private:
  Common::SmartPtr<ICore> core;
  std::string remote;
  std::string option;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_OBJECTSTORES_H_
