// The reactor of the network module: the threads that watch every socket
// of its channels and servers and make every callback. A reactor starts
// with one thread and adds threads (up to a bound derived from the
// machine) as channels come, spreading channels over them; each channel is
// served by one thread for its whole life.
#ifndef FERROX2_REACTOR_H_
#define FERROX2_REACTOR_H_

#include "common/refcnt.h"
#include "ferrox2/export.h"

namespace net {

class FERROX2_API IReactor : public virtual Common::IRefCnt {
 public:
  // Starts the reactor threads; does nothing when they run already. Channels
  // and servers made before start wait for it.
  virtual void start() = 0;
  // Ends every channel still open (their handlers get onClose), closes the
  // servers and stops the threads, all at once; returns when they have
  // ended, except the reactor thread that calls it (from a callback), which
  // ends after the current callback. The reactor may be started
  // again. Dropping the last reference stops it for good.
  virtual void stop() = 0;
};

}  // namespace net

#endif  // FERROX2_REACTOR_H_
