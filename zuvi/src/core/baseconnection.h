// ZUVI::BaseConnection: what the connection store keeps of every connection
// it holds, packet connections and forwarding halves alike: the
// application's view of the peer (IConnection), the network module's
// callbacks for the channel (net::IChannelHandler), and an orderly close.
#ifndef ZUVI_SRC_CORE_BASECONNECTION_H_
#define ZUVI_SRC_CORE_BASECONNECTION_H_

#include "ferrox2/channelhandler.h"
#include "zuvi/connection.h"
#include "zuvi/export.h"

namespace ZUVI {

class ZUVI_EXPORT BaseConnection : public virtual IConnection, public virtual net::IChannelHandler {
 public:
  // Ends the connection from this side. graceful lets queued writes drain
  // first, for at most a second. A second close does nothing.
  virtual void close(bool graceful) = 0;

 protected:
  ~BaseConnection() override;
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_CORE_BASECONNECTION_H_
