// ZUVI::RemoteInvocationContext: the context of one dispatched packet, and
// the thread-local slot behind IRemoteInvocationContext::current.
//
// The direct dispatcher makes one context per received packet; the context
// owns the packet (and the response packet while one is being built) and
// releases them when its last reference goes, so a completion handler that
// keeps the context of a result keeps the result readable. The slot holds no
// reference: whoever sets it keeps the context alive while it is set, and
// CurrentContextScope puts the earlier value back when it ends.
#ifndef ZUVI_SRC_CORE_INVOCATIONCONTEXT_H_
#define ZUVI_SRC_CORE_INVOCATIONCONTEXT_H_

#include "common/smartptr.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"
#include "zuvi/remoteinvocationcontext.h"

namespace ZUVI {

class Core;
class IDispatchContext;

class ZUVI_EXPORT RemoteInvocationContext : public virtual IRemoteInvocationContext {
 public:
  RemoteInvocationContext(Core* core, PacketPtr incoming, IDispatchContext* dispatchContext);

  ICore* getCore() override;
  IPacket* getIncomingPacket() override;
  IPacket* getResponsePacket() override;
  IConnection* getConnection() override;

  IDispatchContext* getDispatchContext() const { return dispatchContext.get(); }
  // Holds the response packet (releasing one held before).
  void setResponsePacket(PacketPtr packet);
  // Gives the response packet up to the caller; null when none.
  PacketPtr takeResponsePacket();

  // The calling thread's slot.
  static RemoteInvocationContext* currentContext();
  static void setCurrentContext(RemoteInvocationContext* context);

 protected:
  ~RemoteInvocationContext() override;

 private:
  // Declared so that the packets go first (the response, then the
  // incoming one) and the dispatch context and core after them.
  Common::SmartPtr<Core> core;
  Common::SmartPtr<IDispatchContext> dispatchContext;
  PacketPtr incoming;
  PacketPtr response;
};

// Makes a context current on this thread for the life of the scope and then
// puts back what was current before.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(RemoteInvocationContext* context)
      : previous(RemoteInvocationContext::currentContext()) {
    RemoteInvocationContext::setCurrentContext(context);
  }
  ~CurrentContextScope() { RemoteInvocationContext::setCurrentContext(previous); }
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;

 private:
  RemoteInvocationContext* previous;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_INVOCATIONCONTEXT_H_
