// ZUVI::ObjectRegistry: the core's table of activated served objects.
//
// Hands out object ids (1, 2, 3, ... in activation order, never reused in the
// life of a registry; the local object store takes the fixed id -1), and
// keeps for each id the skeleton, the pool that serves it and where it was
// activated. Every operation runs under the registry's lock;
// the skeleton's activate and getInterfaceName are called with it held and
// must not call back into the registry. Logger "ZUVI.Core.ObjectRegistry".
#ifndef ZUVI_SRC_OBJECTS_OBJECTREGISTRY_H_
#define ZUVI_SRC_OBJECTS_OBJECTREGISTRY_H_

#include <map>
#include <string>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/skeletonobject.h"

namespace ZUVI {

struct Packet;

// What serves the calls of an activated object: the dispatcher pool it was
// activated in (dispatch/packetdispatcherpool.h). The registry only keeps a
// reference; the dispatcher hands the object's received calls to it.
class ZUVI_EXPORT ServingPool : public virtual Common::IRefCnt {
 public:
  // Queues a received call or notification (dispatch/packetqueue.h) for
  // the pool's threads.
  virtual void handle(Packet&& entry) = 0;

 protected:
  ~ServingPool() override;
};

// The registry's record of one activated object, copied by value to callers
// (the copies share the skeleton and pool references).
struct ZUVI_EXPORT ActivatedSkeleton {
  int objectId = 0;
  std::string name;           // interface name at activation
  std::string activatedFrom;  // source file the activating code named
  int line = -1;              // its source line
  Common::SmartPtr<ISkeletonObject> skeleton;
  Common::SmartPtr<ServingPool> pool;

  // "'" name "'(" id ")", followed by ", activated from " file "(" line ")"
  // when line is above 0.
  std::string toString() const;
};

class ZUVI_EXPORT ObjectRegistry : public virtual Common::IRefCnt {
 public:
  explicit ObjectRegistry(ICore* core);

  // Activates with the next object id. Throws InvalidUseException (logged)
  // when the skeleton's id is not 0 ("... 'hostedObject' was already
  // registered"; also after a deactivation) or when the id is taken.
  void Register(ISkeletonObject* hostedObject, ServingPool* pool, const char* file,
                int line);
  // Activates with a given id (the local object store's -1); the id counter
  // is not touched and the skeleton's current id not tested.
  void Register(const int& objectId, ISkeletonObject* hostedObject, ServingPool* pool,
                const char* file, int line);
  // Removes the object's record; InvalidUseException (logged) when its id is
  // not registered or is registered for another object (one activated in
  // another core). The skeleton keeps its id and core.
  void Unregister(ISkeletonObject* hostedObject);
  // Copies the record of `objectId` into `out` and returns true, or returns
  // false and leaves `out` untouched.
  bool getActivatedSkeleton(const int& objectId, ActivatedSkeleton& out) const;

 protected:
  // Warns about every object still registered, lowest id first.
  ~ObjectRegistry() override;

 private:
  void Register_nolock(const int& objectId, ISkeletonObject* hostedObject,
                       ServingPool* pool, const char* file, int line);

  Common::SmartPtr<ICore> core;
  mutable Common::Lock lock;
  int lastObjectId;                            // guarded by lock
  std::map<int, ActivatedSkeleton> skeletons;  // guarded by lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_OBJECTS_OBJECTREGISTRY_H_
