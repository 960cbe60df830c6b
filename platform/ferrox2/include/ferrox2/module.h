// The entry object of the network module, obtained from the module's
// exported function "GetModule". The module object lives until the process
// ends and is never released; every object it makes is counted and starts
// with the count 0 (hold it in a Common::SmartPtr).
#ifndef FERROX2_MODULE_H_
#define FERROX2_MODULE_H_

#include "ferrox-dev/socketoptions.h"
#include "ferrox2/channelfactory.h"
#include "ferrox2/export.h"
#include "ferrox2/reactor.h"

namespace net {

class FERROX2_API IModule {
 public:
  // A factory whose sockets all get `options`.
  virtual IChannelFactory* createChannelFactory(const SocketOptions& options) = 0;
  // A reactor, not yet started. All times in milliseconds: every
  // `deadSocketCheckInterval` (0 or less: never) channels that received
  // nothing for `deadSocketTimeout` (0 or less: never) are ended with
  // onError; `selectTimeout` bounds the wait of one pass (at least 1), so
  // it is the longest delay before a handler whose wantWrite turned true
  // outside a callback is served, and the interval at which a handler that
  // left all its bytes unread is offered them again.
  virtual IReactor* createReactor(int deadSocketCheckInterval, int deadSocketTimeout,
                                  int selectTimeout) = 0;

 protected:
  ~IModule() = default;
};

// The type of the exported entry "GetModule".
typedef IModule* (*GetModuleFunction)();

}  // namespace net

extern "C" {
// Exported by the module library: the process-wide module object.
FERROX2_API net::IModule* GetModule();
}

#endif  // FERROX2_MODULE_H_
