// ZUVI::BaseSkeletonObject: the base of every generated skeleton.
//
// Keeps the object id (0 until activation) and a counted reference to the
// activating core. Defined inline so that libraries with skeletons of their
// own need nothing but zuvi's headers and exported interfaces.
#ifndef ZUVI_BASESKELETONOBJECT_H_
#define ZUVI_BASESKELETONOBJECT_H_

#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/skeletonobject.h"

namespace ZUVI {

class BaseSkeletonObject : public virtual ISkeletonObject {
 public:
  // A skeleton without a core does nothing.
  void deactivate() override {
    Common::SmartPtr<ICore> held = core;
    if (held) held->deactivate(this);
  }
  ICore* getCore() const override { return core.get(); }
  const int& getId() const override { return objectId; }
  void extensionHook() override {}
  bool isSameObject(const ISkeletonObject* other) const override {
    return other == static_cast<const ISkeletonObject*>(this);
  }
  bool isActivated() const override { return objectId != 0; }
  // Takes a reference to the new core before it lets the old one go.
  void activate(const int& id, ICore* activatingCore) override {
    objectId = id;
    core = activatingCore;
  }

 protected:
  BaseSkeletonObject() : objectId(0) {}
  ~BaseSkeletonObject() override {}

  int objectId;
  Common::SmartPtr<ICore> core;
};

}  // namespace ZUVI

#endif  // ZUVI_BASESKELETONOBJECT_H_
