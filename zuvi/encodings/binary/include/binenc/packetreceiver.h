// BinaryEncoding::PacketReceiver: cuts one connection's byte stream into
// binary packets. It collects the eight header bytes (across as many calls as
// they take), checks them (a length above the receiver's limit is refused)
// before it makes a packet, then fills the packet's body straight from the
// stream into pooled buffers, taking a buffer only when the previous one is
// full, so a peer that announces a large packet and sends little costs
// little memory. One call reads at most kReadBudget bytes, so that a large
// body arriving fast does not keep the reading thread from the other
// channels. It never reads a byte beyond the packet under way. A packet
// given up (dropUnderway) is let go at once and the rest of its announced
// body read through a scratch on the stack and dropped. Logger
// "ZUVI.BinaryEncoding.PacketReceiver".
#ifndef BINENC_PACKETRECEIVER_H_
#define BINENC_PACKETRECEIVER_H_

#include <cstddef>
#include <string>

#include "binenc/bytebufferpool.h"
#include "binenc/header.h"
#include "common/smartptr.h"
#include "zuvi/connection.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetreceiver.h"

namespace BinaryEncoding {

class ZUVI_EXPORT PacketReceiver : public ZUVI::IPacketReceiver {
 public:
  // The most body bytes one receiveData reads.
  static constexpr std::size_t kReadBudget = 256 * 1024;

  PacketReceiver(ZUVI::ICore* core, ZUVI::IConnection* connection, ByteBufferPool* pool,
                 const char* charSet, std::uint32_t maxPacketLength = kMaxPacketLength);

  // A bad header raises InternalException (see checkHeader in header.h);
  // its eight bytes are consumed and no packet is made. A slot holding a
  // packet of another encoding raises ZUVI::InvalidUseException.
  bool receiveData(net::IReadDataStream* stream, ZUVI::PacketPtr& packet) override;
  // Always false: at most one packet is completed per receiveData.
  bool receiveNextPacket(ZUVI::PacketPtr& packet) override;
  // The header bytes collected, then the packet under way with the length
  // its header announced; the bound is the receiver's limit.
  Underway underway() const override;
  // The header at the start of the body, when what has arrived holds it.
  bool underwayHeader(const ZUVI::PacketPtr& packet, ZUVI::DispatchInfoHack& header) override;
  // True while a packet is under way: its length is known.
  bool dropUnderway(ZUVI::PacketPtr& packet) override;

  // Checks the collected header; returns the packet's total length.
  std::uint32_t verifyPacketHeader();

 protected:
  ~PacketReceiver() override;

 private:
  Common::SmartPtr<ZUVI::ICore> core_;
  Common::SmartPtr<ZUVI::IConnection> connection_;
  Common::SmartPtr<ByteBufferPool> pool_;
  unsigned char header_[kHeaderSize];
  std::size_t headerCount_ = 0;
  // The packet under way: its announced length (0 while none is) and the
  // bytes of it still to come.
  std::size_t length_ = 0;
  std::size_t left_ = 0;
  // The packet being dropped: its length and the bytes of it still to come
  // (0 while none is).
  std::size_t dropLength_ = 0;
  std::size_t dropLeft_ = 0;
  std::string charSet_;
  std::uint32_t maxPacketLength_;
};

}  // namespace BinaryEncoding

#endif  // BINENC_PACKETRECEIVER_H_
