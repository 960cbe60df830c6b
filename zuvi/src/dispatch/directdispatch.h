// ZUVI::DirectDispatch: finishes one received packet whose header has been
// read.
//
// Calls and notifications run on the served object's skeleton with the
// call's invocation context current; a call is answered with a result
// packet or an error packet (-1 object or method missing, the user code of a
// ZUVI::UserException, -2 for any other exception). Results and errors are
// handed to the waiting caller's completion handler. A call refused before
// it runs (refuse) is answered with -2 and the reason. dispatch and refuse
// throw nothing. Logger "ZUVI.Core.DirectDispatch".
#ifndef ZUVI_SRC_DISPATCH_DIRECTDISPATCH_H_
#define ZUVI_SRC_DISPATCH_DIRECTDISPATCH_H_

#include <string>

#include "common/smartptr.h"
#include "objects/objectregistry.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

class Core;
class IDispatchContext;
class RemoteInvocationContext;

class ZUVI_EXPORT DirectDispatch {
 public:
  DirectDispatch(Core* core, ObjectRegistry* registry);
  virtual ~DirectDispatch();

  // Finishes the packet, which its invocation context holds until the
  // context's last reference goes.
  virtual void dispatch(PacketPtr packet, IDispatchContext* context,
                        const DispatchInfoHack& header);
  // Refuses the call (or notification) of the packet without running it:
  // a call is answered with an error that says `why`; a notification is
  // dropped. The packet (may be null) goes.
  static void refuse(PacketPtr packet, IDispatchContext* context, const DispatchInfoHack& header,
                     const std::string& why);

 private:
  void dispatchInvoke(const ActivatedSkeleton& target, const int& methodId,
                      const int& completionHandlerId, RemoteInvocationContext* context);
  void dispatchNotify(const ActivatedSkeleton& target, const int& methodId,
                      RemoteInvocationContext* context);
  void dispatchResult(const int& completionHandlerId, RemoteInvocationContext* context);
  void dispatchError(const int& completionHandlerId, const int& errorCode,
                     const std::wstring& message, RemoteInvocationContext* context);
  void dispatchPacket(const DispatchInfoHack& header, RemoteInvocationContext* context);
  // The method id of `methodName`, or -1 when the skeleton has none.
  static int methodIdByName(const ActivatedSkeleton& target, const std::string& methodName);

  Common::SmartPtr<Core> core;
  Common::SmartPtr<ObjectRegistry> registry;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_DISPATCH_DIRECTDISPATCH_H_
