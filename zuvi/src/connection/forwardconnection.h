// ZUVI::ForwardConnection: one half of a pair that relays raw bytes between
// two channels of this process (a gateway join, or a redirect that this
// process follows itself).
//
// Each half is the handler of its own channel and buffers what that channel
// delivers (a ring of ForwardBufferSize bytes) until the other half's
// channel can take it; neither half looks at the bytes. Both halves run
// under one shared lock; the two channels may be served by different
// reactor threads, so a half that buffered bytes wakes the other's channel. The master is the one
// the connection store keeps; closing either half, or either channel going away, closes the pair
// and both channels. Logger "ZUVI.Core.ForwardConnection".
#ifndef ZUVI_SRC_CONNECTION_FORWARDCONNECTION_H_
#define ZUVI_SRC_CONNECTION_FORWARDCONNECTION_H_

#include <memory>
#include <string>

#include "common/lock.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "core/baseconnection.h"
#include "ferrox2/channel.h"
#include "zuvi/export.h"

namespace ZUVI {

class ConnectionStore;
class IConfig;

class ZUVI_EXPORT ForwardConnection : public BaseConnection {
 public:
  // The lock both halves share.
  class SmartLock : public Common::IRefCnt, public Common::Lock {
   protected:
    ~SmartLock() override;
  };

  // The master half for `masterChannel`; makes the slave for `slaveChannel`.
  ForwardConnection(ConnectionStore* store, net::IChannel* masterChannel,
                    net::IChannel* slaveChannel, IConfig* config);

  // The other half while the pair is linked, null afterwards.
  Common::SmartPtr<ForwardConnection> getPeer();

  // IConnection
  const char* getLocalURI() override { return localURI.c_str(); }
  const char* getRemoteURI() override { return remoteURI.c_str(); }
  const char* getDescription() override { return description.c_str(); }
  // InternalException: a forwarding connection has no core.
  ICore* getCore() override;
  bool isOpen() override;

  // BaseConnection; held bytes are dropped either way.
  void close(bool graceful) override;

  // net::IChannelHandler
  bool wantWrite() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

 protected:
  ~ForwardConnection() override;

 private:
  // The slave half.
  ForwardConnection(SmartLock* lock, ForwardConnection* master, net::IChannel* channel,
                    IConfig* config);
  void init(net::IChannel* channel, IConfig* config, const char* role);
  // The channel went away (onClose, onError).
  void channelGone();

  Common::SmartPtr<SmartLock> lock;
  Common::SmartPtr<ConnectionStore> store;  // the master's only
  Common::SmartPtr<ForwardConnection> peer;
  Common::SmartPtr<net::IChannel> channel;
  bool closed = false;
  int bufferSize = 0;
  std::unique_ptr<char[]> buffer;
  int readPos = 0;   // next byte to write out
  int writePos = 0;  // next free byte to read into
  int used = 0;
  int free = 0;
  std::string localURI;
  std::string remoteURI;
  std::string description;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CONNECTION_FORWARDCONNECTION_H_
