// ZUVI::Connection: a packet connection over one network channel.
#include "connection/connectionimpl.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "connection/connectionstore.h"
#include "core/packetfactory.h"
#include "dispatch/directdispatch.h"
#include "dispatch/packetdispatcher.h"
#include "zuvi/config.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packet.h"
#include "zuvi/packetprotocol.h"
#include "zuvi/packetreceiver.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.Connection");
  return instance;
}

// A write stream that takes nothing.
net::IWriteDataStream& noRoom() {
  struct NoRoom : net::IWriteDataStream {
    std::size_t write(std::size_t, const void*) override { return 0; }
  };
  static NoRoom* const stream = new NoRoom();  // never released
  return *stream;
}

// The connection's bounds from its core's configuration: it may stay held
// for the invocation time-out, after which the peer's calls have failed
// anyway; a message must arrive within the longer of the invocation and the
// connect time-outs once begun; the process's budget.
FlowControl::Settings flowSettings(ConnectionStore* store) {
  FlowControl::Settings settings;
  const IConfig* config = store != nullptr ? store->getConfig() : nullptr;
  if (config == nullptr) return settings;
  settings.patienceMs = config->getInvocationTimeout();
  settings.deadlineMs = std::max(config->getInvocationTimeout(), config->getConnectTimeout());
  const int mebibytes = config->getPeerMemoryBudget();
  settings.budget = mebibytes > 0 ? std::size_t(mebibytes) << 20 : 0;
  return settings;
}

// A read stream that hands on at most `allowed` bytes of another.
class AllowedStream : public net::IReadDataStream {
 public:
  AllowedStream(net::IReadDataStream* source, std::size_t allowed)
      : stream(source), left(allowed) {}
  std::size_t read(std::size_t size, void* buffer) override {
    const std::size_t got = stream->read(std::min(size, left), buffer);
    left -= std::min(got, left);
    taken += got;
    return got;
  }
  // The allowance is used up: the stream may hold more.
  bool exhausted() const { return left == 0; }
  std::size_t total() const { return taken; }

 private:
  net::IReadDataStream* stream;
  std::size_t left;
  std::size_t taken = 0;
};

// A write stream that notes whether another took any bytes.
class NotedStream : public net::IWriteDataStream {
 public:
  explicit NotedStream(net::IWriteDataStream* target) : stream(target) {}
  std::size_t write(std::size_t size, const void* data) override {
    const std::size_t put = stream->write(size, data);
    moved |= put > 0;
    return put;
  }
  bool moved = false;

 private:
  net::IWriteDataStream* stream;
};

// The most one onRead reads beside what completes packets, so that a large
// body arriving fast does not keep the reading thread from other channels.
constexpr std::size_t kReadStep = 256u << 10;

const char* flag(bool value) { return value ? "True" : "False"; }

constexpr int64_t kDrainMicros = 1000000;  // graceful close: at most a second

// The complete packets of one read, with the credit each holds against the
// connection's bounds, taken out under the connection's lock and routed
// after it. One read mostly completes one packet, which needs no heap.
class Received {
 public:
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  // Packets not routed (routeAll was never reached) are released with it.
  ~Received() = default;

  // Takes the packet over, also when it throws (memory exhaustion).
  void push_back(PacketPtr packet, Common::SmartPtr<DispatchCredit> credit) {
    if (first.packet == nullptr && more.empty()) {
      first = Entry{std::move(credit), std::move(packet)};
      return;
    }
    more.push_back(Entry{std::move(credit), std::move(packet)});
  }

  // Routes every packet in the order read; they are taken over.
  void routeAll(PacketDispatcher* dispatcher, IDispatchContext* context) {
    if (first.packet == nullptr) return;
    route(dispatcher, context, first);
    for (Entry& entry : more) route(dispatcher, context, entry);
    more.clear();
  }

 private:
  // The packet last: an entry dropped whole releases it before its credit.
  struct Entry {
    Common::SmartPtr<DispatchCredit> credit;
    PacketPtr packet;
  };

  static void route(PacketDispatcher* dispatcher, IDispatchContext* context, Entry& entry) {
    dispatcher->route(std::move(entry.packet), context, entry.credit.get());
    entry.credit = nullptr;
  }

  Entry first;
  std::vector<Entry> more;
};

}  // namespace

// What closing takes out of the connection; released after the lock, so no
// destructor runs (and no other lock is taken) while it is held.
struct Connection::Dropped {
  Common::SmartPtr<FlowControl> flow;
  Common::SmartPtr<net::IChannel> channel;
  Common::SmartPtr<ConnectionStore> store;
  Common::SmartPtr<IPacketReceiver> receiver;
  Common::SmartPtr<PacketFactory> factory;
  Common::SmartPtr<PacketDispatcher> dispatcher;
  std::vector<Queued> packets;
  PacketPtr current;

  ~Dropped() {
    // The packets go first, then the receiver (a JSON receiver holds the
    // text of its message under way).
    for (Queued& queued : packets) queued.packet = nullptr;
    current = nullptr;
    receiver = nullptr;
    // The budget hears of it once the memory is let go: a message that
    // waited for room is not read in beside what it replaces.
    if (!flow) return;
    for (const Queued& queued : packets) flow->dequeued(queued.size);
    flow->close();
  }
};

Connection::Connection(ICore* core, ConnectionStore* owner, bool isPassive,
                       net::IChannel* netChannel, IPacketProtocol* protocol,
                       PacketDispatcher* packetDispatcher, const char* resource)
    : store(owner),
      channel(netChannel),
      writeStream(netChannel->getWriteStream()),
      dispatcher(packetDispatcher),
      flow(new FlowControl(netChannel, flowSettings(owner))),
      passive(isPassive),
      writeDrained(lock) {
  LOG4CXX_TRACE(logger(), "ctor(" << flag(passive) << ")");
  const std::string path = resource != nullptr ? resource : "";
  localURI = std::string(netChannel->getLocalURI()) + path;
  remoteURI = std::string(netChannel->getRemoteURI()) + path;
  description = std::string("{") + (passive ? "Passive" : "Active") + ", " + protocol->getName() +
                ", " + localURI + " <-> " + remoteURI + "}";
  // The receiver and the factory hold this connection: nothing may throw
  // after the first of them exists.
  receiver = protocol->createPacketReceiver(this);
  packetFactory = new PacketFactory(core, this, protocol);
}

Connection::~Connection() {
  Dropped dropped;
  Common::ScopedLock guard(lock);
  dropReferences(dropped);
  // The factory's reference to this connection is gone by now; packets
  // still queued hold references, so none are left.
}

const char* Connection::getLocalURI() { return localURI.c_str(); }
const char* Connection::getRemoteURI() { return remoteURI.c_str(); }
const char* Connection::getDescription() { return description.c_str(); }

ICore* Connection::getCore() {
  Common::ScopedLock guard(lock);
  return packetFactory ? packetFactory->getCore() : nullptr;
}

bool Connection::isOpen() {
  Common::ScopedLock guard(lock);
  return static_cast<bool>(channel);
}

void Connection::setCallsFirst(bool first) { flow->setCallsFirst(first); }
void Connection::holdLargeCalls(int ms) { flow->holdLargeCalls(ms); }
bool Connection::receivingLargeCall() { return flow->receivingLargeCall(); }

Common::SmartPtr<PacketFactory> Connection::getPacketFactory() {
  Common::ScopedLock guard(lock);
  return packetFactory;
}

// A packet written, refused (closed) or failing goes with `packet`, after
// the lock.
void Connection::send(PacketPtr packet) {
  if (packet == nullptr || closed.load(std::memory_order_acquire)) return;
  Common::ScopedLock guard(lock);
  if (closed.load(std::memory_order_relaxed)) return;
  // Straight to the channel when nothing waits. Otherwise the packet only
  // makes its bytes now (a stream that takes none), so that it waits as
  // bytes and counts by its size.
  if (packet->commit(writeQueue.empty() ? writeStream : &noRoom())) return;
  const std::size_t size = packet->getSize();
  writeQueue.push_back(Queued{std::move(packet), size});
  flow->queued(size);
}

bool Connection::wantWrite() {
  Common::ScopedLock guard(lock);
  return !writeQueue.empty();
}

bool Connection::wantRead() {
  const FlowControl::Reading reading = flow->check();
  switch (reading) {
    case FlowControl::Reading::kOn:
      // What the receiver held back is dispatched before more is read: no
      // new bytes may come to make the reactor offer it.
      return !buffered.load(std::memory_order_acquire) || receive(nullptr);
    case FlowControl::Reading::kHeld: return false;
    case FlowControl::Reading::kOverdue:
    case FlowControl::Reading::kDisplaced:
    case FlowControl::Reading::kStalled:
    case FlowControl::Reading::kRefused:
    case FlowControl::Reading::kCrowded:
      // Its rest is read (and dropped) from now on.
      if (giveUpMessage(reading)) return true;
      break;
    case FlowControl::Reading::kLate:
      // A message read too slowly is answered too; the rest of one given up
      // that stops or does not end closes the connection.
      if (!flow->isDropping() && giveUpMessage(reading)) return true;
      break;
    case FlowControl::Reading::kUnlet:
      // A call still kept waiting for room by the time its caller is to
      // hear is answered; anything else waits on.
      return giveUpMessage(reading);
    case FlowControl::Reading::kExpired:
    case FlowControl::Reading::kEvicted: break;
  }
  if (closed.load(std::memory_order_acquire)) return false;
  LOG4CXX_WARN(logger(), "closing[" << description << "]: " << closingReason(reading));
  close(false);
  return false;
}

std::string Connection::closingReason(FlowControl::Reading reading) const {
  const FlowControl::Settings& settings = flow->getSettings();
  switch (reading) {
    case FlowControl::Reading::kExpired:
      return "the peer stayed over this side's bounds for longer than the invocation time-out (" +
             flow->describe() + ")";
    case FlowControl::Reading::kLate:
      if (flow->dropOverran()) {
        return "the rest of a message given up did not end within " +
               std::to_string(settings.deadlineMs) + " ms of its give-up (" +
               flow->describeMessage() + ")";
      }
      if (flow->isDropping()) {
        return "the rest of a message given up stopped coming: nothing of it in " +
               std::to_string(flow->dropQuietMicros() / 1000) + " ms (" +
               flow->describeMessage() + ")";
      }
      return "a message did not arrive within " + std::to_string(settings.deadlineMs) +
             " ms of its start (" + flow->describeMessage() + ")";
    case FlowControl::Reading::kOverdue:
      return "a message did not arrive within " + std::to_string(settings.deadlineMs) +
             " ms of its start after it waited for room in the peer memory budget, and it "
             "cannot be answered (whom to answer has not arrived, or it is a reply) (" +
             flow->describeMessage() + ")";
    case FlowControl::Reading::kRefused:
      return "a message larger than the peer memory budget of " +
             std::to_string(settings.budget) + " bytes (" + flow->describeMessage() + ")";
    case FlowControl::Reading::kCrowded:
      return "too many messages wait for room in the peer memory budget of " +
             std::to_string(settings.budget) + " bytes (" + flow->describeMessage() + ")";
    default:
      return "the process holds more than its peer memory budget of " +
             std::to_string(settings.budget) + " bytes, and this peer has held its share " +
             "longest (" + flow->describe() + "; " + flow->describeMessage() + ")";
  }
}

bool Connection::giveUpMessage(FlowControl::Reading reading) {
  DispatchInfoHack header;
  std::size_t length = 0;
  std::string message;
  Common::SmartPtr<PacketFactory> replies;
  {
    Common::ScopedLock guard(lock);
    if (closed.load(std::memory_order_relaxed) || !receiver) return false;
    if (!receiver->underwayHeader(currentPacket, header)) return false;
    switch (header.type) {
      case DispatchType::Invoke:
      case DispatchType::InvokeByName:
      case DispatchType::Notify:
      case DispatchType::NotifyByName:
      case DispatchType::BypassInvoke:
      case DispatchType::BypassInvokeByName:
      case DispatchType::BypassNotify:
      case DispatchType::BypassNotifyByName: break;
      default: return false;  // a reply: its caller learns of the close
    }
    length = receiver->underway().length;
    message = flow->describeMessage();
    if (!receiver->dropUnderway(currentPacket)) return false;
    flow->abandonMessage(receiver->underway().received);
    replies = packetFactory;
  }
  const FlowControl::Settings& settings = flow->getSettings();
  const std::string ofLength = length != 0 ? " of " + std::to_string(length) + " bytes" : "";
  const std::string budget =
      "the peer memory budget of " + std::to_string(settings.budget) + " bytes";
  std::string why;
  switch (reading) {
    case FlowControl::Reading::kRefused:
      why = "a message" + ofLength + " is larger than " + budget;
      break;
    case FlowControl::Reading::kCrowded:
      why = "no room for a message" + ofLength + ": too many messages wait for room in " + budget +
            "; try again later";
      break;
    case FlowControl::Reading::kLate:
      why = "a message" + ofLength + " did not arrive within " +
            std::to_string(settings.deadlineMs) + " ms of its start";
      break;
    case FlowControl::Reading::kStalled:
      why =
          "a message" + ofLength + " stopped coming while " + budget + " was full; try again later";
      break;
    default:
      why = "no room for a message" + ofLength;
      // Its deadline passed, or its caller's wait is near its end, or the
      // budget made room for the others with it.
      if (reading == FlowControl::Reading::kOverdue) {
        why += " within " + std::to_string(settings.deadlineMs) + " ms of its start";
      } else if (reading == FlowControl::Reading::kUnlet) {
        why += " within " +
               std::to_string(settings.patienceMs * FlowControl::kAnswerWithinPercent / 100) +
               " ms of its start";
      }
      why += " in " + budget + ", held by other calls and messages; try again later";
  }
  LOG4CXX_WARN(logger(), "giving up a message[" << description << "] (" << message
                                                << "); its rest is dropped");
  DirectDispatch::refuse(nullptr, replies.get(), header, why);
  return true;
}

void Connection::onWrite(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger(), "onWrite[" << description << "](" << static_cast<void*>(stream) << ")");
  Common::SmartPtr<Connection> self(this);
  PacketPtr done;  // released after the lock
  std::size_t doneSize = 0;
  std::string failure;
  {
    Common::ScopedLock guard(lock);
    if (writeQueue.empty()) return;
    Queued& front = writeQueue.front();
    try {
      NotedStream noted(stream);
      const bool complete = front.packet->commit(&noted);
      if (noted.moved) flow->wrote();
      if (complete) {
        doneSize = front.size;
        done = std::move(front.packet);
        writeQueue.pop_front();
        if (closed.load(std::memory_order_relaxed) && writeQueue.empty()) writeDrained.Broadcast();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }
  if (done != nullptr) {
    // The budget hears of it once its memory is let go (freed, kept for
    // the next large body, or handed to the returner, each counted), so
    // that what the budget lets in next does not join it.
    done = nullptr;
    flow->dequeued(doneSize);
  }
  if (!failure.empty()) {
    LOG4CXX_ERROR(logger(),
                  "onWrite[" << description << "]: " << failure << "; closing the connection");
    close(false);
  }
}

void Connection::onRead(net::IReadDataStream* stream) {
  LOG4CXX_TRACE(logger(), "onRead[" << description << "](" << static_cast<void*>(stream) << ")");
  receive(stream);
}

bool Connection::receive(net::IReadDataStream* stream) {
  Common::SmartPtr<Connection> self(this);
  // The complete packets are taken out under the lock and routed after it,
  // in the order read: routing reads each header and may close this
  // connection (a header it cannot read).
  Received received;
  Common::SmartPtr<PacketDispatcher> router;
  Common::SmartPtr<PacketFactory> context;
  std::string failure;
  bool open = true;
  {
    Common::ScopedLock guard(lock);
    if (closed.load(std::memory_order_relaxed) || !receiver) return false;
    router = dispatcher;
    context = packetFactory;
    try {
      bool complete = false;
      if (stream == nullptr) {
        complete = receiver->receiveNextPacket(currentPacket);
      } else {
        // In steps the flow control allows: a large message is read only
        // once the process's budget has room for it.
        std::size_t read = 0;
        for (std::size_t allowed = flow->allowance(); allowed != 0; allowed = flow->allowance()) {
          AllowedStream limited(stream, allowed);
          complete = receiver->receiveData(&limited, currentPacket);
          read += limited.total();
          if (complete) break;
          flow->progress(receiver->underway());
          if (!limited.exhausted() || read >= kReadStep) break;
        }
      }
      buffered = false;
      while (complete) {
        Common::SmartPtr<DispatchCredit> credit = flow->admit(currentPacket->getSize());
        received.push_back(std::move(currentPacket), std::move(credit));
        if (flow->atBound()) {
          // Packets the receiver holds already wait there until the
          // connection is below its bounds again.
          buffered = true;
          open = false;
          break;
        }
        complete = receiver->receiveNextPacket(currentPacket);
      }
      flow->progress(receiver->underway());
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "decoding error";
    } catch (...) {
      failure = "unknown exception";
    }
  }
  received.routeAll(router.get(), context.get());
  if (failure.empty()) return open;
  // The stream is out of step: nothing after this point can be read.
  LOG4CXX_ERROR(logger(),
                "onRead[" << description << "]: " << failure << "; closing the connection");
  close(false);
  return false;
}

void Connection::clearPacketQueue() {
  if (writeQueue.empty()) return;
  LOG4CXX_WARN(logger(), "clearPacketQueue[" << description << "]: discarding " << writeQueue.size()
                                             << " packets that are still left in queue");
}

void Connection::dropReferences(Dropped& out) {
  clearPacketQueue();
  out.packets.assign(std::make_move_iterator(writeQueue.begin()),
                     std::make_move_iterator(writeQueue.end()));
  flow->abandon();
  out.flow = flow;
  writeQueue.clear();
  writeQueue.shrink_to_fit();
  out.current = std::move(currentPacket);
  out.channel.swap(channel);
  out.store.swap(store);
  out.receiver.swap(receiver);
  out.factory.swap(packetFactory);
  out.dispatcher.swap(dispatcher);
}

void Connection::close(bool graceful) {
  LOG4CXX_TRACE(logger(), "close[" << description << "](" << flag(graceful) << " )");
  Common::SmartPtr<Connection> self(this);
  Dropped dropped;
  {
    Common::ScopedLock guard(lock);
    if (!closed.load(std::memory_order_relaxed)) {
      closed.store(true, std::memory_order_release);
      if (graceful && !writeQueue.empty()) {
        const Common::Time deadline = Common::Time::Now() + kDrainMicros;
        while (!writeQueue.empty()) {
          if (writeDrained.WaitForTimeout(deadline)) break;
        }
      }
    }
    // Waiting calls fail with -3 now: this side ends the connection.
    if (packetFactory) packetFactory->abandonCompletionHandlers();
    dropReferences(dropped);
  }
  if (dropped.channel) dropped.channel->close();
  if (dropped.store) dropped.store->removeConnection(this);
}

void Connection::discard() {
  Common::SmartPtr<ConnectionStore> unstored;
  {
    Common::ScopedLock guard(lock);
    unstored.swap(store);
  }
  close(false);
}

void Connection::closedByChannel() {
  Common::SmartPtr<Connection> self(this);
  if (closed.load(std::memory_order_acquire)) return;
  Dropped dropped;
  Common::ScopedLock guard(lock);
  if (closed.load(std::memory_order_relaxed)) return;
  closed.store(true, std::memory_order_release);
  if (store) store->removeConnection(this);
  // Waiting calls fail with -3 now: no reply can come over a channel that
  // is gone.
  if (packetFactory) packetFactory->abandonCompletionHandlers();
  dropReferences(dropped);
  dropped.channel = nullptr;  // already closed by the module; not closed again
}

void Connection::onClose() {
  closedByChannel();
  // Logged once the connection reports itself closed.
  LOG4CXX_INFO(logger(), "onClose[" << description << "]");
}

void Connection::onError() {
  LOG4CXX_TRACE(logger(), "onError[" << description << "]");
  closedByChannel();
}

}  // namespace ZUVI
