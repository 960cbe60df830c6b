// Finding served objects by name.
//
// ZUVI::IObjectRegistrar is the local object store of a core as the
// application sees it (ICore::getObjectRegistrar): names mapped to objects
// of this process, which other processes look up through the store that
// every core serves at object id -1. ZUVI::IObjectRegister is another
// process's store as a caller sees it (ICore::getRemoteObjectRegister), and
// ZUVI::IRemoteObjectProvider a convenience that looks names up in one
// remote process and fails when they are missing.
#ifndef ZUVI_OBJECTREGISTRAR_H_
#define ZUVI_OBJECTREGISTRAR_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;
class IObject;
class IRemoteObject;

class ZUVI_EXPORT IObjectRegistrar : public virtual Common::IRefCnt {
 public:
  // The object registered under exactly `name` (borrowed: the store keeps
  // the reference), or null. A null or unconvertible name finds nothing.
  virtual IObject* lookupObject(const char* name) = 0;
  // Registers `object` under `name`, replacing an earlier object of that
  // name; a null object registers nothing.
  virtual void registerObject(const char* name, IObject* object) = 0;
  // Removes the name; an unknown name changes nothing.
  virtual void unregisterObject(const char* name) = 0;

 protected:
  ~IObjectRegistrar() override;
};

class ZUVI_EXPORT IObjectRegister : public virtual Common::IRefCnt {
 public:
  // A new remote object for the object registered remotely under `name`, or
  // null when nothing (or an unactivated object) is registered there. The
  // remote call's failures propagate; a null name throws
  // InvalidUseException.
  virtual IRemoteObject* lookupRemoteObject(const char* name) = 0;

 protected:
  ~IObjectRegister() override;
};

class ZUVI_EXPORT IRemoteObjectProvider : public virtual Common::IRefCnt {
 public:
  // A provider that looks names up in the process at `remote` (connecting
  // with `option`); null texts count as empty. Nothing connects until
  // getObject. The caller takes the first reference.
  static IRemoteObjectProvider* createDefaultProvider(ICore* core, const char* remote,
                                                      const char* option);

  // The remote object registered under `name`; InvalidUseException
  // "unable to retrieve '<name>' at remote '<remote>'" when there is none.
  virtual IRemoteObject* getObject(const char* name) = 0;

 protected:
  ~IRemoteObjectProvider() override;
};

}  // namespace ZUVI

#endif  // ZUVI_OBJECTREGISTRAR_H_
