// ZUVI::Connection: a packet connection over one channel of the network
// module, made by a connection factory once the handshake agreed on the
// packet encoding.
//
// Reactor threads call it when bytes arrive (cut into packets by the
// encoding's receiver and routed by the core's packet dispatcher on that
// reactor thread, after the connection's lock is let go) and when the
// channel can take bytes (the write queue). Only the channel's own reactor
// thread reads (onRead, wantRead), one call at a time, which keeps the
// packets' order. send writes straight to the
// channel when nothing is queued and queues otherwise, so packets leave in
// the order of send. Closing, from this side or by the peer's drop,
// abandons the waiting calls (-3 "abandoned") and drops the received calls
// that have not started. A decoding
// error closes the connection with an ERROR line.
//
// The connection bounds what a peer can make it hold (FlowControl): while
// its received packets in service or its queued packets are at their
// bounds, or its message waits for room in the process's memory
// budget, the channel is not read (wantRead); it reads a message in the
// steps the flow control allows. A message that cannot be served is given
// up once its header has arrived: its time runs out (while it waits for
// room or while it is read), it is kept waiting for room by three fifths
// of the invocation time-out, the budget makes way with it, it is larger than the
// whole budget, or too many messages wait for room. A call is then
// answered with an error that says why, a notification dropped, with a
// WARN line each; the rest of its bytes is read and dropped, and the
// connection goes on. It closes itself with a WARN line when its peer
// stalls it for longer than the invocation time-out, when such a message's
// header has not arrived (or it is a reply), when the rest of one given up
// stops coming or does not end within the message time, and when the
// budget evicts it as stalled. Logger "ZUVI.Core.Connection".
//
// Lock order: this connection's lock, then the packet factory's lock, then a
// completion handler's lock. The channel is closed and the store told of a
// close only after the lock is released, except in onClose, which tells the
// store while holding it.
#ifndef ZUVI_SRC_CONNECTION_CONNECTIONIMPL_H_
#define ZUVI_SRC_CONNECTION_CONNECTIONIMPL_H_

#include <atomic>
#include <deque>
#include <string>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/smartptr.h"
#include "connection/flowcontrol.h"
#include "core/baseconnection.h"
#include "core/packetconnection.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"
#include "zuvi/packet.h"

namespace ZUVI {

class ConnectionStore;
class ICore;
class IPacketProtocol;
class IPacketReceiver;
class PacketDispatcher;
class PacketFactory;

class ZUVI_EXPORT Connection : public PacketConnection, public BaseConnection {
 public:
  // resource (may be null) follows the channel's URIs in the connection's
  // own. Takes the channel's write stream; does not become the channel's
  // handler (the caller makes it so).
  Connection(ICore* core, ConnectionStore* store, bool passive, net::IChannel* channel,
             IPacketProtocol* protocol, PacketDispatcher* dispatcher, const char* resource);

  // IConnection; the texts stay valid after closing.
  const char* getLocalURI() override;
  const char* getRemoteURI() override;
  const char* getDescription() override;
  // Null once closed.
  ICore* getCore() override;
  bool isOpen() override;
  void setCallsFirst(bool first) override;
  void holdLargeCalls(int ms) override;
  bool receivingLargeCall() override;

  // PacketConnection
  void send(PacketPtr packet) override;
  Common::SmartPtr<PacketFactory> getPacketFactory() override;

  // BaseConnection
  void close(bool graceful) override;

  // net::IChannelHandler
  bool wantWrite() override;
  bool wantRead() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

  // Closes a connection that never was stored (its key was taken): like
  // close(false), without telling the store.
  void discard();

  bool isPassive() const { return passive; }

 protected:
  ~Connection() override;

 private:
  // A WARN line when packets are still queued as the connection closes
  // (dropReferences takes them out). Lock held.
  void clearPacketQueue();
  // Reads from `stream` (null: only what the receiver holds already) and
  // routes the complete packets until the connection is at its bounds;
  // false when it stopped there, or closed the connection on a decoding
  // error.
  bool receive(net::IReadDataStream* stream);
  // Drops the connection's references into `out` so they go after the
  // lock; its flow control is closed then too, once its packets are
  // released. Lock held.
  struct Dropped;
  void dropReferences(Dropped& out);
  // The peer's drop or a failure: closed without closing the channel; the
  // waiting calls are abandoned as in close.
  void closedByChannel();
  // Gives up the overdue message under way, as the class comment says;
  // false when it cannot be (its header has not arrived whole, it is a
  // reply, or the encoding cannot find its end): the connection is then
  // to be closed.
  bool giveUpMessage(FlowControl::Reading reading);
  // Why the flow control's answer closes the connection, for its WARN line.
  std::string closingReason(FlowControl::Reading reading) const;

  Common::SmartPtr<ConnectionStore> store;
  Common::SmartPtr<net::IChannel> channel;
  net::IWriteDataStream* writeStream;
  Common::SmartPtr<PacketDispatcher> dispatcher;
  Common::SmartPtr<PacketFactory> packetFactory;
  Common::SmartPtr<IPacketReceiver> receiver;
  const Common::SmartPtr<FlowControl> flow;
  const bool passive;
  std::string localURI;
  std::string remoteURI;
  std::string description;
  PacketPtr currentPacket;  // the receiver's slot: the packet under way
  Common::Lock lock;
  Common::ConditionVariable writeDrained;
  std::atomic<bool> closed{false};    // set under the lock; read without it too
  std::atomic<bool> buffered{false};  // the receiver holds packets not routed
  struct Queued {
    PacketPtr packet;
    std::size_t size;  // as counted by the flow control
  };
  std::deque<Queued> writeQueue;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_CONNECTIONIMPL_H_
