// The reactor of the network module: one thread that watches every socket
// of its channels and servers and makes every callback.
#ifndef FERROX2_REACTOR_H_
#define FERROX2_REACTOR_H_

#include "common/refcnt.h"
#include "ferrox2/export.h"

namespace net {

class FERROX2_API IReactor : public virtual Common::IRefCnt {
 public:
  // Starts the reactor thread; does nothing when it runs already. Channels
  // and servers made before start wait for it.
  virtual void start() = 0;
  // Ends every channel still open (their handlers get onClose), closes the
  // servers and stops the thread; returns when the thread has ended, except
  // when called on the reactor thread itself (from a callback), where the
  // thread ends after the current callback. The reactor may be started
  // again. Dropping the last reference stops it for good.
  virtual void stop() = 0;
};

}  // namespace net

#endif  // FERROX2_REACTOR_H_
