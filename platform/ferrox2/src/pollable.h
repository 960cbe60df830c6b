// What a reactor watches: a socket registered in its epoll set, whose events
// the reactor thread hands back to it.
#ifndef FERROX2_SRC_POLLABLE_H_
#define FERROX2_SRC_POLLABLE_H_

#include <cstdint>

#include "common/refcnt.h"

namespace ferrox2 {

class ReactorCore;

class Pollable : public virtual Common::IRefCnt {
 public:
  // Called on the reactor thread with the epoll events of this socket. The
  // reactor holds a reference for the duration.
  virtual void onPollEvents(ReactorCore& reactor, uint32_t events) = 0;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_POLLABLE_H_
