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
  // While set, a large call that arrives on this connection waits for its
  // room in the process's peer memory budget ahead of the calls of other
  // connections that have not begun either (behind the calls in service
  // that ask for more). An application sets it while work it has begun for
  // this peer waits for the peer's next calls, so that calls it would only
  // hold in service meanwhile do not keep those out. A connection that
  // serves no calls ignores it.
  virtual void setCallsFirst(bool /*first*/) {}
  // For the next `ms` milliseconds (0 or less: no longer), a large call that
  // arrives on this connection waits in the dispatcher's queue, holding no
  // thread and no room for its decoded arguments, until the hold ends; one
  // whose caller is to hear before that is refused with "try again later".
  // The connection's smaller calls are read and served meanwhile, past it.
  // An application holds back a peer whose calls it could only keep waiting
  // in service (for room it gives out in turn), and lets them go when their
  // turn comes. A connection that serves no calls ignores it.
  virtual void holdLargeCalls(int /*ms*/) {}
  // Whether the peer's large call is on its way in: more than the first
  // part (64 KiB) of a message arriving or waiting for room in the budget,
  // or a received call of a large one's size (1 MiB) or more, queued or in
  // service. An application that keeps something for a peer while the peer
  // makes its next call asks it to tell a peer that is sending from one
  // that has gone quiet (a large message takes seconds over a slow link). A
  // connection that serves no calls answers false.
  virtual bool receivingLargeCall() { return false; }

 protected:
  ~IConnection() override;
};

}  // namespace ZUVI

#endif  // ZUVI_CONNECTION_H_
