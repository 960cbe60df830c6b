// Two cores joined by the bytes of the JSON encoding.
#include "jsonwire.h"

#include <atomic>
#include <exception>

#include "binenctest.h"
#include "jsonenc/packetprotocol.h"
#include "zuvi/packet.h"

namespace jsonenctest {

namespace {
// Small write and read chunk sizes make every packet cross several writes and reads, so that
// partial commits and partial parses are exercised.
constexpr std::size_t kWriteChunk = 11;
constexpr std::size_t kReadChunk = 7;
}  // namespace

JsonWireConnection::JsonWireConnection(ZUVI::Core* core, ZUVI::IPacketProtocol* protocol, std::string local,
                                       std::string remote)
    : core_(core),
      protocol_(protocol),
      dispatcher_(core->getPacketDispatcher()),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

JsonWireConnection::~JsonWireConnection() = default;

std::pair<Common::SmartPtr<JsonWireConnection>, Common::SmartPtr<JsonWireConnection>> JsonWireConnection::join(
    ZUVI::Core* a, ZUVI::Core* b) {
  static std::atomic<int> next{1};
  const std::string id = std::to_string(next++);
  Common::SmartPtr<ZUVI::IPacketProtocol> protocolA(new JsonEncoding::PacketProtocol(a, "UTF-8"));
  Common::SmartPtr<ZUVI::IPacketProtocol> protocolB(new JsonEncoding::PacketProtocol(b, "UTF-8"));
  Common::SmartPtr<JsonWireConnection> first(new JsonWireConnection(a, protocolA, "json://a" + id, "json://b" + id));
  Common::SmartPtr<JsonWireConnection> second(new JsonWireConnection(b, protocolB, "json://b" + id, "json://a" + id));
  // The factory and receiver take the end itself, so they are made only after both ends exist.
  for (JsonWireConnection* end : {first.get(), second.get()}) {
    end->factory_ = new ZUVI::PacketFactory(end->core_.get(), end, end->protocol_.get());
    end->receiver_ = end->protocol_->createPacketReceiver(end);
  }
  // Each end holds the other, a cycle that only close() breaks by clearing peer_.
  first->peer_ = second;
  second->peer_ = first;
  return {first, second};
}

void JsonWireConnection::send(ZUVI::IPacket* packet) {
  Common::SmartPtr<JsonWireConnection> to;
  {
    Common::ScopedLock guard(lock_);
    // A closed end takes no peer, so the packet is only released below and nothing is sent.
    if (!closed_) to = peer_;
  }
  binenctest::CollectingWriteStream stream(kWriteChunk);
  try {
    // commit returns false until the whole packet is written, one chunk of kWriteChunk bytes per
    // call.
    while (to && !packet->commit(&stream)) {
    }
  } catch (...) {
    // The packet is released on every path, also when commit throws.
    packet->release();
    throw;
  }
  packet->release();
  if (to) to->receiveBytes(stream.bytes);
}

void JsonWireConnection::receiveBytes(const std::vector<unsigned char>& bytes) {
  // readLock_ keeps concurrent feeds from interleaving their bytes in the one receiver.
  Common::ScopedLock reading(readLock_);
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver;
  {
    Common::ScopedLock guard(lock_);
    if (closed_) return;
    receiver = receiver_;
  }
  binenctest::ChunkedReadStream stream(bytes, kReadChunk);
  ZUVI::IPacket* slot = nullptr;
  try {
    while (!stream.exhausted()) {
      bool complete = receiver->receiveData(&stream, slot);
      // After one complete packet, receiveNextPacket yields further packets already buffered
      // before more bytes are read.
      while (complete) {
        Common::SmartPtr<ZUVI::PacketDispatcher> target;
        Common::SmartPtr<ZUVI::PacketFactory> context;
        {
          Common::ScopedLock guard(lock_);
          target = dispatcher_;
          context = factory_;
        }
        // A dispatcher cleared by a close during the read means the packet is only released.
        if (target) {
          target->dispatch(slot, context.get());
        } else {
          slot->release();
        }
        slot = nullptr;
        complete = receiver->receiveNextPacket(slot);
      }
    }
  } catch (const std::exception&) {
    // Any receiver failure closes this end for good; later bytes are ignored.
    close();  // the stream is out of step
  }
}

Common::SmartPtr<ZUVI::PacketFactory> JsonWireConnection::getPacketFactory() {
  Common::ScopedLock guard(lock_);
  return factory_;
}

bool JsonWireConnection::isOpen() {
  Common::ScopedLock guard(lock_);
  return !closed_;
}

void JsonWireConnection::close() {
  Common::SmartPtr<ZUVI::PacketFactory> factory;
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver;
  Common::SmartPtr<JsonWireConnection> peer;
  Common::SmartPtr<ZUVI::PacketDispatcher> dispatcher;
  // The locals are declared before the guard, so the objects swapped into them are released only
  // after lock_ is unlocked.
  Common::ScopedLock guard(lock_);
  if (closed_) return;
  closed_ = true;
  factory_->abandonCompletionHandlers();
  factory.swap(factory_);
  receiver.swap(receiver_);
  peer.swap(peer_);
  dispatcher.swap(dispatcher_);
}

}  // namespace jsonenctest
