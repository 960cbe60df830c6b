// ZUVI::IConnectionService: a listen service of a core. It accepts
// connections on one bound address and names the objects of this process by
// URI. The core starts, finds and stops services (ICore::startListenService,
// getListenService, stopListenServices); a service handed out carries no
// reference for the caller.
#ifndef ZUVI_CONNECTIONSERVICE_H_
#define ZUVI_CONNECTIONSERVICE_H_

#include <string>

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ISkeletonObject;

class ZUVI_EXPORT IConnectionService : public virtual Common::IRefCnt {
 public:
  // The bound URI as the network module reports it, with the real port also
  // when the bind URI named none ("tcp://127.0.0.1:40312"). Stays valid
  // while the service lives.
  virtual const char* getLocalURI() = 0;
  // Stops listening and leaves the core's list of services; channels
  // accepted before stay open. Closing again does nothing.
  virtual void close() = 0;
  // The URI of an activated object: the local URI, "?" and the object id.
  // InvalidUseException for a null skeleton.
  virtual std::string object2uri(ISkeletonObject* skeleton) = 0;

 protected:
  ~IConnectionService() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CONNECTIONSERVICE_H_
