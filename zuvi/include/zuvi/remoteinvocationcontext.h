// ZUVI::IRemoteInvocationContext: the remote call being served on the
// calling thread.
//
// current() returns the context of the call that a dispatcher thread is
// serving (from just before the served method runs until it returns), or of
// the result a calling thread is reading in its completion handler; null on
// any other thread. A served method learns from it the connection its caller
// came in on. No reference is added: keep the pointer only for the length of
// the served call unless a reference is taken.
#ifndef ZUVI_REMOTEINVOCATIONCONTEXT_H_
#define ZUVI_REMOTEINVOCATIONCONTEXT_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;
class IConnection;
class IPacket;

class ZUVI_EXPORT IRemoteInvocationContext : public virtual Common::IRefCnt {
 public:
  static IRemoteInvocationContext* current();

  // All borrowed.
  virtual ICore* getCore() = 0;
  virtual IPacket* getIncomingPacket() = 0;
  // The reply under construction; null outside an invoked method.
  virtual IPacket* getResponsePacket() = 0;
  // The connection the packet arrived on.
  virtual IConnection* getConnection() = 0;

 protected:
  ~IRemoteInvocationContext() override;
};

}  // namespace ZUVI

#endif  // ZUVI_REMOTEINVOCATIONCONTEXT_H_
