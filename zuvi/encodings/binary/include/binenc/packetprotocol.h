// BinaryEncoding::PacketProtocol: the binary packet encoding ("binary"). It
// owns the buffer pool that all its packets and receivers share, makes them,
// and stores records as bare binary bodies (no header) and loads them back.
// Logger "ZUVI.BinaryEncoding.PacketProtocol". Thread-safe.
#ifndef BINENC_PACKETPROTOCOL_H_
#define BINENC_PACKETPROTOCOL_H_

#include <string>
#include <vector>

#include "binenc/bytebufferpool.h"
#include "binenc/header.h"
#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetprotocol.h"

namespace BinaryEncoding {

class ZUVI_EXPORT PacketProtocol : public ZUVI::IPacketProtocol {
 public:
  // `core` may be null (records only). `bufferSize` is the size of the pool's
  // body buffers (BinaryPacketBufferSize; ZUVI::InvalidUseException below 1);
  // `charSet` names the character set of narrow strings (ActiveCharSet);
  // `maxPacketSize` bounds every packet received and sent, header included
  // (BinaryMaxPacketSize; see packetLengthLimit).
  PacketProtocol(ZUVI::ICore* core, int bufferSize, const char* charSet,
                 long long maxPacketSize = kMaxPacketLength);

  const char* getName() override;
  ZUVI::PacketPtr createOutPacket(ZUVI::IConnection* connection) override;
  ZUVI::IPacketReceiver* createPacketReceiver(ZUVI::IConnection* connection) override;
  // Appends the record's body to `out`. The packet used is released on every
  // exit, also when the record's store throws.
  void storeRecord(const ZUVI::IRecord* record, std::vector<unsigned char>& out) override;
  // Reads the record straight from `in` (no copy); reading past its end
  // raises "packet buffer exhausted". `in` never reaches the pool.
  void loadRecord(ZUVI::IRecord* record, const std::vector<unsigned char>& in) override;

  ByteBufferPool* getPool() const { return pool_; }
  std::uint32_t getMaxPacketLength() const { return maxPacketLength_; }

 protected:
  ~PacketProtocol() override;

 private:
  Common::SmartPtr<ZUVI::ICore> core_;
  Common::SmartPtr<ByteBufferPool> pool_;
  std::string charSet_;
  std::uint32_t maxPacketLength_;
};

}  // namespace BinaryEncoding

#endif  // BINENC_PACKETPROTOCOL_H_
