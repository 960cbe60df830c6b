// The calling side of a remote call: remote objects, the requests they make,
// the waiting object of one pending invocation, and calls whose outcome goes
// to a handler of the library instead of a waiting thread.
//
// A stub asks ZUVI::RemoteObject for a request, writes the arguments through
// its inserter and executes it. An invocation sends its packet and blocks
// the calling thread until the reply, the time-out or the abandonment of the
// call, then runs the stub's completion handler on that thread; a
// notification sends and returns. The packet factory keeps each pending
// invocation's RemoteInvocationCompletionHandler under its request id; the
// packet-handler thread records the reply in it, a closing connection
// (closed by either side) abandons it (-3 "abandoned").
#ifndef ZUVI_SRC_CORE_REMOTEINVOCATION_H_
#define ZUVI_SRC_CORE_REMOTEINVOCATION_H_

#include <atomic>
#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "zuvi/completionhandler.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"
#include "zuvi/remoteobject.h"
#include "zuvi/remoterequest.h"

namespace ZUVI {

class PacketConnection;
class PacketFactory;
class RemoteInvocationContext;
class DetachedCall;

// The library's waiting object of one pending invocation.
class ZUVI_EXPORT IInternalCompletionHandler : public virtual Common::IRefCnt {
 public:
  // The result arrived; `context` holds the result packet.
  virtual void onResult(RemoteInvocationContext* context) = 0;
  virtual void onError(const int& errorCode, const wchar_t* message) = 0;
  // onError(-3, "abandoned").
  virtual void abandon() = 0;

 protected:
  ~IInternalCompletionHandler() override;
};

// The error codes of error replies: 1 and above a served method's
// UserException; -1 no such object or method; -2 any other failure on the
// serving side; -3 never sent, given locally to the calls of a connection
// that closed (either side) while they waited. No other code is ever sent: a served method's
// user code below 1 travels as -2, and a received 0 or a code below -3
// counts as -2.
inline constexpr int kNoSuchObjectErrorCode = -1;
inline constexpr int kRemoteFailureErrorCode = -2;
inline constexpr int kAbandonedErrorCode = -3;

class ZUVI_EXPORT RemoteInvocationCompletionHandler : public IInternalCompletionHandler {
 public:
  RemoteInvocationCompletionHandler();

  // Each records the outcome and wakes the caller, unless the caller has
  // given up (timed out) or an outcome was recorded before. An error code
  // that no library sends (0, below -3) is recorded as -2: a peer's error
  // reply is never taken for a result.
  void onResult(RemoteInvocationContext* context) override;
  void onError(const int& errorCode, const wchar_t* message) override;
  void abandon() override;

  // Waits until an outcome is recorded or `deadline` (Common::Time::Now
  // scale) passes, then hands the outcome to `handler` on this thread (see
  // RemoteInvocationRequest::execute). Callbacks run with the lock held;
  // their exceptions leave this function.
  void await(long long deadline, ICompletionHandler* handler);

 protected:
  ~RemoteInvocationCompletionHandler() override;

 private:
  void record(int code, const wchar_t* message);

  Common::Lock lock;
  Common::ConditionVariable condition;
  Common::SmartPtr<RemoteInvocationContext> resultContext;  // lock
  bool done;                                                // lock
  int errorCode;                                            // lock
  std::wstring errorMessage;                                // lock
  bool timedOut;                                            // lock
  std::atomic<bool> recorded{false};                        // done, for the caller's spin
};

class ZUVI_EXPORT RemoteObject : public IRemoteObject {
 public:
  RemoteObject(const int& objectId, PacketConnection* connection);

  // Throws ConnectionLostException "Connection to remote object has been
  // terminated" once the connection has closed.
  IRemoteRequest* createRequest(const MethodInfo& method, ICompletionHandler* handler,
                                int timeout) override;
  bool equals(IRemoteObject* other) override;
  const int& getId() const override;
  IConnection* getConnection() override;

 protected:
  ~RemoteObject() override;

 private:
  friend class DetachedCall;
  int objectId;
  Common::SmartPtr<PacketConnection> connection;
};

// An invocation whose outcome goes to an internal completion handler rather
// than to a thread that waits for it (the heartbeat monitors use it, so one
// thread can have many calls under way). Made registered under a new
// request id and not yet sent; send hands the packet to the connection.
// The handler is told the outcome on the thread that receives the reply (or
// closes the connection, under the connection's and the factory's locks),
// and never of a time-out: the owner keeps the deadline and withdraws the
// call when it passes. Not thread-safe: one owner calls its operations.
class ZUVI_EXPORT DetachedCall {
 public:
  // Throws ConnectionLostException once the connection has closed, or what
  // making the packet throws; then nothing is registered.
  DetachedCall(RemoteObject& target, const MethodInfo& method, IInternalCompletionHandler* handler);
  // Withdraws a call that was never sent.
  ~DetachedCall();
  DetachedCall(const DetachedCall&) = delete;
  DetachedCall& operator=(const DetachedCall&) = delete;

  // The inserter of the request packet, for the arguments (before send).
  IPacketInserter& getInserter();
  // Sends the packet (once); a call withdrawn before is not sent. A
  // failure to send withdraws the call and passes the exception on.
  void send();
  // Takes the handler back, so that a reply that still comes is dropped and
  // the handler hears nothing more. Doing it twice is harmless.
  void withdraw();

 private:
  Common::SmartPtr<PacketConnection> connection;
  Common::SmartPtr<PacketFactory> factory;
  PacketPtr packet;  // until send hands it to the connection
  int requestId = 0;
};

class ZUVI_EXPORT RemoteInvocationRequest : public IRemoteRequest {
 public:
  // `timeout` in milliseconds, already resolved; `completionHandler` is
  // registered in `factory` under `requestId`.
  RemoteInvocationRequest(PacketPtr packet, ICompletionHandler* handler,
                          PacketConnection* connection, int timeout,
                          RemoteInvocationCompletionHandler* completionHandler,
                          PacketFactory* factory, int requestId);

  IPacketInserter& getInserter() override;
  // Sends the packet, waits and runs the stub's handler (one call only).
  void execute() override;

 protected:
  // A request that was never sent (its stub failed while writing the
  // arguments) releases its packet and takes its completion handler out of
  // the factory, so nothing waits for a reply that cannot come.
  ~RemoteInvocationRequest() override;

 private:
  PacketPtr packet;  // until execute hands it to the connection
  ICompletionHandler* handler;
  Common::SmartPtr<PacketConnection> connection;
  int timeout;
  Common::SmartPtr<RemoteInvocationCompletionHandler> completionHandler;
  Common::SmartPtr<PacketFactory> factory;
  int requestId;
};

class ZUVI_EXPORT RemoteNotifyRequest : public IRemoteRequest {
 public:
  RemoteNotifyRequest(PacketPtr packet, PacketConnection* connection);

  IPacketInserter& getInserter() override;
  // Sends the packet; never throws (failures are logged at WARN).
  void execute() override;

 protected:
  ~RemoteNotifyRequest() override;

 private:
  PacketPtr packet;  // until execute hands it to the connection
  Common::SmartPtr<PacketConnection> connection;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_REMOTEINVOCATION_H_
