// The module's channel factory and its one transport, TCP over IPv4 and
// IPv6 ("tcp"). Both keep the socket options they were made with.
#ifndef FERROX2_SRC_CHANNELFACTORYIMPL_H_
#define FERROX2_SRC_CHANNELFACTORYIMPL_H_

#include "common/smartptr.h"
#include "ferrox-dev/socketoptions.h"
#include "ferrox2/channelfactory.h"

namespace ferrox2 {

class TcpTransport : public net::ITransportProtocol {
 public:
  explicit TcpTransport(const net::SocketOptions& options) : options_(options) {}

  using net::ITransportProtocol::connect;
  net::IChannel* connect(net::IReactor* reactor, const char* address, net::IChannelHandler* handler,
                         const char* option, int timeoutMs) override;

 private:
  const net::SocketOptions options_;
};

class ChannelFactory : public net::IChannelFactory {
 public:
  explicit ChannelFactory(const net::SocketOptions& options);

  net::ITransportProtocol* getTransportProtocol(const char* scheme) override;
  net::IChannelServer* listen(net::IReactor* reactor, const char* bindURI,
                              net::IChannelAcceptor* acceptor, const char* option) override;

 private:
  const net::SocketOptions options_;
  Common::SmartPtr<TcpTransport> tcp_;
};

}  // namespace ferrox2

#endif  // FERROX2_SRC_CHANNELFACTORYIMPL_H_
