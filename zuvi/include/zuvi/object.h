// ZUVI::IObject: the base of every generated remote interface.
//
// Slots: getId (the object id: for a skeleton the id it was activated under,
// 0 before; for a stub the id of the remote object), heartbeat (method 0 of
// every interface) and equals (whether `other` denotes the same object).
// Generated interfaces derive from it non-virtually, so their getVersion and
// own methods follow these three slots.
#ifndef ZUVI_OBJECT_H_
#define ZUVI_OBJECT_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT IObject : public virtual Common::IRefCnt {
 public:
  virtual const int& getId() const = 0;
  virtual void heartbeat() = 0;
  virtual bool equals(IObject* other) = 0;

 protected:
  ~IObject() override;
};

}  // namespace ZUVI

#endif  // ZUVI_OBJECT_H_
