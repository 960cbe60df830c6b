// ZUVI::IRemoteRequest: one call under way. The stub writes the arguments
// through getInserter and then executes the request once.
#ifndef ZUVI_REMOTEREQUEST_H_
#define ZUVI_REMOTEREQUEST_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class IPacketInserter;

class ZUVI_EXPORT IRemoteRequest : public virtual Common::IRefCnt {
 public:
  // The inserter of the request packet, for the call's arguments.
  virtual IPacketInserter& getInserter() = 0;
  // A waiting request sends its packet, blocks until the reply, an error
  // reply or the time-out, and runs the completion handler on this thread
  // (whose exceptions leave execute). A notification sends and returns.
  virtual void execute() = 0;

 protected:
  ~IRemoteRequest() override;
};

}  // namespace ZUVI

#endif  // ZUVI_REMOTEREQUEST_H_
