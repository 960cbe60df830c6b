// ZUVI::ISkeletonObject: the serving side of an activated object, as the
// core, the object registry and the dispatcher see it.
//
// Skeletons derive from ZUVI::BaseSkeletonObject, which keeps the object id
// and the core; the generated skeleton adds the interface name, method
// lookup and the two dispatch entries. A skeleton is activated at most once:
// deactivation leaves its id and core as they were.
#ifndef ZUVI_SKELETONOBJECT_H_
#define ZUVI_SKELETONOBJECT_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;
class IPacketExtractor;
class IPacketInserter;

class ZUVI_EXPORT ISkeletonObject : public virtual Common::IRefCnt {
 public:
  // Asks the core that activated this skeleton to deactivate it.
  virtual void deactivate() = 0;
  // The activating core (no reference added); null before activation.
  virtual ICore* getCore() const = 0;
  // The object id; 0 before activation.
  virtual const int& getId() const = 0;
  // The interface name, static text.
  virtual const char* getInterfaceName() const = 0;
  // Does nothing in every skeleton; the library never calls it.
  virtual void extensionHook() = 0;
  // True exactly when `other` is this skeleton.
  virtual bool isSameObject(const ISkeletonObject* other) const = 0;
  // Object id is not 0.
  virtual bool isActivated() const = 0;
  // Runs a one-way call; ids that are not one-way methods do nothing.
  virtual void notify(const int& methodId, IPacketExtractor& arguments) = 0;
  // Runs a two-way call; the ids of one-way methods do nothing, ids outside
  // the interface's table throw (ZUVI::unknownMethod, answered -1).
  virtual void invoke(const int& methodId, IPacketExtractor& arguments,
                      IPacketInserter& result) = 0;
  // Records id and core; called by the object registry only.
  virtual void activate(const int& objectId, ICore* core) = 0;
  // The id of a method name; std::runtime_error "method name not found"
  // for a name that the interface does not have.
  virtual int getMethodId(const char* methodName) = 0;

 protected:
  ~ISkeletonObject() override;
};

}  // namespace ZUVI

#endif  // ZUVI_SKELETONOBJECT_H_
