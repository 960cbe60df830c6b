// Two cores joined by the bytes of the JSON encoding: every packet one end
// sends is committed to bytes (through a stream that takes a few bytes per
// write), and those bytes are fed to the other end's JSON receiver in small
// reads, whose complete packets go to that end's packet dispatcher, as a
// network connection does with what it reads. No handshake: both ends use
// the JSON protocol from the start.
#ifndef JSONENC_TESTS_SUPPORT_JSONWIRE_H_
#define JSONENC_TESTS_SUPPORT_JSONWIRE_H_

#include <string>
#include <utility>
#include <vector>

#include "common/lock.h"
#include "common/smartptr.h"
#include "core.h"
#include "packetconnection.h"
#include "packetdispatcher.h"
#include "packetfactory.h"
#include "zuvi/packetprotocol.h"
#include "zuvi/packetreceiver.h"

namespace jsonenctest {

class JsonWireConnection : public ZUVI::PacketConnection {
 public:
  // Two joined ends; the first belongs to `a`. Both must be closed to break
  // their cycles.
  static std::pair<Common::SmartPtr<JsonWireConnection>, Common::SmartPtr<JsonWireConnection>> join(
      ZUVI::Core* a, ZUVI::Core* b);

  void send(ZUVI::IPacket* packet) override;
  Common::SmartPtr<ZUVI::PacketFactory> getPacketFactory() override;
  const char* getLocalURI() override { return local_.c_str(); }
  const char* getRemoteURI() override { return remote_.c_str(); }
  const char* getDescription() override { return local_.c_str(); }
  ZUVI::ICore* getCore() override { return core_.get(); }
  bool isOpen() override;

  // Feeds bytes to this end as if they had been read from the wire. A
  // receiver failure closes this end (ERROR on "ZUVI.Json.PacketReceiver").
  void receiveBytes(const std::vector<unsigned char>& bytes);
  void close();

 private:
  JsonWireConnection(ZUVI::Core* core, ZUVI::IPacketProtocol* protocol, std::string local, std::string remote);
  ~JsonWireConnection() override;

  Common::Lock lock_;
  Common::Lock readLock_;  // one reader at a time, as a connection's read callback
  Common::SmartPtr<ZUVI::Core> core_;
  Common::SmartPtr<ZUVI::IPacketProtocol> protocol_;
  Common::SmartPtr<ZUVI::PacketDispatcher> dispatcher_;  // lock_
  Common::SmartPtr<ZUVI::PacketFactory> factory_;        // lock_
  Common::SmartPtr<ZUVI::IPacketReceiver> receiver_;     // lock_
  Common::SmartPtr<JsonWireConnection> peer_;            // lock_
  bool closed_ = false;                                  // lock_
  std::string local_;
  std::string remote_;
};

}  // namespace jsonenctest

#endif  // JSONENC_TESTS_SUPPORT_JSONWIRE_H_
