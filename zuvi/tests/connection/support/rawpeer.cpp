// A peer that speaks to the library over a raw socket.
#include "rawpeer.h"

#include <cstdint>
#include <cstring>

#include "binenc/header.h"
#include "binenc/packetreceiver.h"
#include "ferrox2/datastream.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/packet.h"

namespace zuviconntest {

namespace {

std::string charSet() {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  return config->getActiveCharSet();
}

// Hands out bytes it was given.
class BytesIn : public net::IReadDataStream {
 public:
  explicit BytesIn(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(std::size_t size, void* buffer) override {
    const std::size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Collects what is written.
class BytesOut : public net::IWriteDataStream {
 public:
  std::size_t write(std::size_t size, const void* data) override {
    bytes.append(static_cast<const char*>(data), size);
    return size;
  }
  std::string bytes;
};

}  // namespace

BinaryWire::BinaryWire()
    : protocol(new BinaryEncoding::PacketProtocol(nullptr, 4096, charSet().c_str())) {}

std::string BinaryWire::packet(const ZUVI::DispatchInfoHack& header, const Writer& body) {
  return bytesOf([&](ZUVI::IPacketInserter& inserter) {
    ZUVI::writeDispatchHeader(inserter, header);
    if (body) body(inserter);
  });
}

std::string BinaryWire::bytesOf(const Writer& body) {
  ZUVI::IPacket* out = protocol->createOutPacket(nullptr);
  BytesOut stream;
  try {
    body(out->getPacketInserter());
    out->commit(&stream);
  } catch (...) {
    out->release();
    throw;
  }
  out->release();
  return stream.bytes;
}

bool BinaryWire::receive(RawClient& socket, ZUVI::DispatchInfoHack& header, int timeoutMs,
                         const Reader& body) {
  std::string bytes = socket.receive(BinaryEncoding::kHeaderSize, timeoutMs);
  if (bytes.size() != BinaryEncoding::kHeaderSize) return false;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  bytes += socket.receive(length - BinaryEncoding::kHeaderSize, timeoutMs);
  if (bytes.size() != length) return false;
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver(
      protocol->createPacketReceiver(nullptr));
  BytesIn stream(bytes);
  ZUVI::IPacket* in = nullptr;
  if (!receiver->receiveData(&stream, in)) {
    if (in != nullptr) in->release();
    return false;
  }
  try {
    ZUVI::readDispatchHeader(in->getPacketExtractor(), header);
    if (body) body(in->getPacketExtractor());
  } catch (...) {
    in->release();
    throw;
  }
  in->release();
  return true;
}

bool acceptBinaryHandshake(RawClient& socket, int timeoutMs) {
  // The request is one JSON object: read until its braces balance.
  int depth = 0;
  bool begun = false;
  while (!begun || depth > 0) {
    const std::string c = socket.receive(1, timeoutMs);
    if (c.empty()) return false;
    if (c[0] == '{') ++depth, begun = true;
    if (c[0] == '}') --depth;
  }
  return socket.send(RawClient::accepted("binary"));
}

ZUVI::DispatchInfoHack invokeHeader(int objectId, int methodId, int requestId) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Invoke;
  header.invoke.objectId = objectId;
  header.invoke.methodId = methodId;
  header.invoke.completionHandlerId = requestId;
  return header;
}

ZUVI::DispatchInfoHack resultHeader(int requestId) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Result;
  header.result.completionHandlerId = requestId;
  return header;
}

ZUVI::DispatchInfoHack errorHeader(int requestId, int errorCode, const wchar_t* message) {
  ZUVI::DispatchInfoHack header;
  header.type = ZUVI::DispatchType::Error;
  header.error.completionHandlerId = requestId;
  header.error.errorCode = errorCode;
  header.error.errorMsg = message;
  return header;
}

}  // namespace zuviconntest
