// ZUVI::IDispatcherThreadScope: an application's hook around the life of
// every dispatcher thread, given through the configuration. onEnter runs
// first on each dispatcher thread, onLeave last.
#ifndef ZUVI_DISPATCHERTHREADSCOPE_H_
#define ZUVI_DISPATCHERTHREADSCOPE_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT IDispatcherThreadScope : public virtual Common::IRefCnt {
 public:
  virtual void onEnter() = 0;
  virtual void onLeave() = 0;

 protected:
  ~IDispatcherThreadScope() override;
};

}  // namespace ZUVI

#endif  // ZUVI_DISPATCHERTHREADSCOPE_H_
