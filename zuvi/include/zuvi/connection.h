// ZUVI::IConnection: what the application sees of the peer process behind
// one packet connection: the two URIs, a description text, the owning core
// and whether the connection is still open. Packets keep their connection
// alive through a counted reference.
#ifndef ZUVI_CONNECTION_H_
#define ZUVI_CONNECTION_H_

#include "common/refcnt.h"
#include "zuvi/export.h"

namespace ZUVI {

class ICore;

class ZUVI_EXPORT IConnection : public virtual Common::IRefCnt {
 public:
  // Local URI of the channel followed by the resource.
  virtual const char* getLocalURI() = 0;
  // Remote URI of the channel followed by the resource.
  virtual const char* getRemoteURI() = 0;
  // "{Passive|Active, <encoding>, <local> <-> <remote>}".
  virtual const char* getDescription() = 0;
  virtual ICore* getCore() = 0;
  // True until the connection has been closed.
  virtual bool isOpen() = 0;

 protected:
  ~IConnection() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CONNECTION_H_
