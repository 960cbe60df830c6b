// The module's entry: the exported GetModule and the process-wide module
// object it returns.
#include "ferrox2/module.h"

#include "channelfactoryimpl.h"
#include "reactorimpl.h"

namespace ferrox2 {

namespace {

class NetworkModule final : public net::IModule {
 public:
  net::IChannelFactory* createChannelFactory(const net::SocketOptions& options) override {
    return new ChannelFactory(options);
  }
  net::IReactor* createReactor(int deadSocketCheckInterval, int deadSocketTimeout,
                               int selectTimeout) override {
    return new Reactor(deadSocketCheckInterval, deadSocketTimeout, selectTimeout);
  }
};

}  // namespace

}  // namespace ferrox2

extern "C" FERROX2_API net::IModule* GetModule() {
  // Never destroyed: objects made by the module may outlive static
  // destruction.
  static ferrox2::NetworkModule* const instance = new ferrox2::NetworkModule();
  return instance;
}
