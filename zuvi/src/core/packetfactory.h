// ZUVI::PacketFactory: the outgoing packets of one connection and the
// waiting calls behind them.
//
// Makes request, response and error packets with their dispatch header
// written, hands out request ids (2, 3, ... per connection, wrapping back to
// 2 past the largest int and skipping ids still in use), and keeps each
// waiting invocation's completion handler under its id until the reply
// takes it or the connection abandons it; once abandoned (the connection
// closed), it registers no more calls. On the serving side the same
// object is the connection's IDispatchContext. Logger
// "ZUVI.Core.PacketFactory".
//
// Lock order: the connection's lock, then this factory's lock, then a
// completion handler's lock. No handler callback runs under this lock except
// abandon.
#ifndef ZUVI_SRC_CORE_PACKETFACTORY_H_
#define ZUVI_SRC_CORE_PACKETFACTORY_H_

#include <cstddef>
#include <map>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "core/remoteinvocation.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/methodinfo.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"

namespace ZUVI {

class IConnection;
class PacketConnection;

// The per-connection services used while a received packet is dispatched.
class ZUVI_EXPORT IDispatchContext : public virtual Common::IRefCnt {
 public:
  // Removes and returns the handler waiting under the id; null when none.
  virtual Common::SmartPtr<IInternalCompletionHandler> retrieveCompletionHandler(
      const int& completionHandlerId) = 0;
  // A new result packet ('R') for the id; the caller fills and sends it.
  virtual PacketPtr createResponsePacket(const int& completionHandlerId) = 0;
  // Makes and sends an error packet ('E').
  virtual void sendErrorPacket(const int& completionHandlerId, int errorCode,
                               const wchar_t* message) = 0;
  // Hands the packet to the connection, which takes it over.
  virtual void send(PacketPtr packet) = 0;
  virtual IConnection* getConnection() = 0;

 protected:
  ~IDispatchContext() override;
};

class ZUVI_EXPORT PacketFactory : public IDispatchContext {
 public:
  PacketFactory(ICore* core, PacketConnection* connection, IPacketProtocol* protocol);

  // A new call packet positioned for the arguments, not sent. With a handler
  // an invocation registered under a new request id (stored in *requestId
  // when given), without one a notification; bypass asks the peer to run it
  // on its "Priority" pool. When making the packet fails, the handler is
  // not left registered. A caller that ends up not sending an invocation
  // takes its handler back with retrieveCompletionHandler. An invocation
  // after abandonCompletionHandlers throws ConnectionLostException
  // "Connection to remote object has been terminated": its connection has
  // closed, so no reply can come.
  PacketPtr createRequestPacket(const int& objectId, const MethodInfo& method,
                                IInternalCompletionHandler* handler, bool bypass,
                                int* requestId = nullptr);

  Common::SmartPtr<IInternalCompletionHandler> retrieveCompletionHandler(
      const int& completionHandlerId) override;
  PacketPtr createResponsePacket(const int& completionHandlerId) override;
  void sendErrorPacket(const int& completionHandlerId, int errorCode,
                       const wchar_t* message) override;
  void send(PacketPtr packet) override;
  IConnection* getConnection() override;

  ICore* getCore() const { return core.get(); }

  // Abandons every waiting call in ascending id order (each fails with -3
  // "abandoned"), empties the map and refuses later invocations. Called by
  // a connection as it closes, whichever side ended it, with the
  // connection's lock held.
  void abandonCompletionHandlers();
  // The number of calls waiting for a reply.
  std::size_t pendingCount() const;

  // The request id after `counter` that `inUse` does not hold; advances
  // `counter` to it. Ids run 2 ... INT_MAX and then start again at 2.
  template <class Map>
  static int takeRequestId(int& counter, const Map& inUse) {
    do {
      counter = counter >= kLastRequestId || counter < kFirstRequestId - 1 ? kFirstRequestId
                                                                           : counter + 1;
    } while (inUse.count(counter) != 0);
    return counter;
  }

  static constexpr int kFirstRequestId = 2;
  static constexpr int kLastRequestId = 0x7fffffff;

 protected:
  // Drops the waiting handlers without notifying them.
  ~PacketFactory() override;

 private:
  // A new outgoing packet of the protocol for this connection.
  PacketPtr newPacket();

  Common::SmartPtr<ICore> core;
  Common::SmartPtr<PacketConnection> connection;
  Common::SmartPtr<IPacketProtocol> protocol;
  mutable Common::Lock lock;
  std::map<int, Common::SmartPtr<IInternalCompletionHandler>> completionHandlers;  // lock
  int nextId;                                                                      // lock
  bool abandoned = false;                                                          // lock
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_PACKETFACTORY_H_
