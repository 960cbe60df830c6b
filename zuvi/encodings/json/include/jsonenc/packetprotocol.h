// JsonEncoding::PacketProtocol: the JSON packet encoding ("json"). It makes
// JSON packets and receivers and stores a record as the styled JSON text of
// its own object (no "payload" wrapper). Holds no mutable state after
// construction: thread-safe. Logger "ZUVI.Json.PacketProtocol".
#ifndef JSONENC_PACKETPROTOCOL_H_
#define JSONENC_PACKETPROTOCOL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "zuvi/core.h"
#include "zuvi/export.h"
#include "zuvi/packetprotocol.h"

namespace JsonEncoding {

class ZUVI_EXPORT PacketProtocol : public ZUVI::IPacketProtocol {
 public:
  // `core` may be null (records only); `charSet` names the character set of
  // narrow strings (ActiveCharSet); `maxPacketSize` bounds the text of every
  // message received and sent (JSONMaxPacketSize; 0 or less: the largest,
  // 2 GiB - 1).
  PacketProtocol(ZUVI::ICore* core, const char* charSet, long long maxPacketSize = 0);

  std::size_t getMaxMessageLength() const { return maxMessageLength_; }

  const char* getName() override;
  ZUVI::PacketPtr createOutPacket(ZUVI::IConnection* connection) override;
  ZUVI::IPacketReceiver* createPacketReceiver(ZUVI::IConnection* connection) override;
  // Puts the record's styled JSON text in front of what `out` holds.
  void storeRecord(const ZUVI::IRecord* record, std::vector<unsigned char>& out) override;
  // Parses `in` (InternalException "json parse error") and loads the record
  // from the root value.
  void loadRecord(ZUVI::IRecord* record, const std::vector<unsigned char>& in) override;

 protected:
  ~PacketProtocol() override;

 private:
  Common::SmartPtr<ZUVI::ICore> core_;
  std::string charSet_;
  std::size_t maxMessageLength_;
};

}  // namespace JsonEncoding

#endif  // JSONENC_PACKETPROTOCOL_H_
