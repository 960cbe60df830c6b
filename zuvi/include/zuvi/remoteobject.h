// ZUVI::IRemoteObject: a reference to an object served by another process
// (its object id and the connection it is reached over), from which stubs
// make requests.
#ifndef ZUVI_REMOTEOBJECT_H_
#define ZUVI_REMOTEOBJECT_H_

#include "common/refcnt.h"
#include "zuvi/export.h"
#include "zuvi/methodinfo.h"

namespace ZUVI {

class ICompletionHandler;
class IConnection;
class IRemoteRequest;

// The time-out that marks a bypass call: the serving core runs it on its
// "Priority" pool; the caller waits InvocationTimeout.
inline constexpr int kBypassTimeout = -1337;

class ZUVI_EXPORT IRemoteObject : public virtual Common::IRefCnt {
 public:
  // A new request for `method`: with a handler one that waits for the reply
  // (`timeout` in milliseconds, 0 meaning the configuration's
  // InvocationTimeout, kBypassTimeout a bypass call), without one a one-way
  // notification. Throws ConnectionLostException once the connection has
  // closed.
  virtual IRemoteRequest* createRequest(const MethodInfo& method, ICompletionHandler* handler,
                                        int timeout) = 0;
  // Same object id over the same connection; false for null.
  virtual bool equals(IRemoteObject* other) = 0;
  virtual const int& getId() const = 0;
  virtual IConnection* getConnection() = 0;

 protected:
  ~IRemoteObject() override;
};

}  // namespace ZUVI

#endif  // ZUVI_REMOTEOBJECT_H_
