// ZUVI::PacketDispatcherPool: a named pool of dispatcher threads that serves
// the objects activated in it.
//
// The object registry keeps a counted reference to the pool of every
// activated object; the pool's queue and threads belong to the packet
// dispatcher and are added with it.
#ifndef ZUVI_SRC_PACKETDISPATCHERPOOL_H_
#define ZUVI_SRC_PACKETDISPATCHERPOOL_H_

#include <string>

#include "common/refcnt.h"

namespace ZUVI {

class PacketDispatcherPool : public virtual Common::IRefCnt {
 public:
  explicit PacketDispatcherPool(const std::string& poolName) : name(poolName) {}

  const std::string& getName() const { return name; }

 protected:
  ~PacketDispatcherPool() override {}

 private:
  std::string name;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_PACKETDISPATCHERPOOL_H_
