// ZUVI::ConnectionHandshakeThread: decides, off the reactor, what the
// handshakes accepted by a connection store's listen services get.
//
// Passive handshakes queue every arrived request and provide; the thread
// ("ZUVI.ConnectionHandshakeThread") takes them one at a time and asks the
// store (its IConnectionFactoryResolver) for the answer: accept with an
// encoding, redirect, refuse, or park the request under a spawned child's
// cookie. When the child later provides that cookie, the thread joins the
// two channels with a forwarding pair and accepts both sides with the first
// of the requester's encodings that the provider also speaks.
//
// It also watches every passive handshake until its first message has
// arrived and closes the channel of one that stays silent past
// ConnectTimeout. Logger "ZUVI.Core.ConnectionHandshakeThread".
//
// Lock order: a handshake's lock before this thread's lock (handshakes call
// queueRequest, queueProvide and unwatch holding theirs); the thread never
// calls a handshake while holding its own lock.
#ifndef ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKETHREAD_H_
#define ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKETHREAD_H_

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/conditionvariable.h"
#include "common/lock.h"
#include "common/platformthread.h"
#include "common/refcnt.h"
#include "common/smartptr.h"
#include "common/time.h"
#include "core/connectionfactory.h"
#include "zuvi/export.h"

namespace ZUVI {

class IConfig;
class PassiveConnectionHandshake;

class ZUVI_EXPORT ConnectionHandshakeThread : public virtual Common::IRefCnt,
                                              public Common::PlatformThread::IDelegate {
 public:
  // The deadline for a first message is `config`'s ConnectTimeout (its
  // default when config is null).
  explicit ConnectionHandshakeThread(IConnectionFactoryResolver* resolver,
                                     IConfig* config = nullptr);

  // InternalException "Thread already running" when it runs.
  void startProcessing();
  // Stops and joins the thread; jobs still queued and parked requests are
  // dropped unanswered and the channels of handshakes still waiting for an
  // answer are closed. InternalException "Thread already stopped" when it
  // does not run. Never call it on the thread itself.
  void stopProcessing();

  // Called by passive handshakes (reactor threads). False when the thread
  // does not run: the job will never be handled.
  bool queueRequest(PassiveConnectionHandshake* handshake, const std::string& resource,
                    const std::vector<std::string>& encodings);
  bool queueProvide(PassiveConnectionHandshake* handshake, const std::string& service,
                    const std::vector<std::string>& encodings,
                    const std::vector<std::string>& redirects);
  // Watches a new handshake until its first message arrives (unwatch);
  // a thread that does not run watches nothing.
  void watch(PassiveConnectionHandshake* handshake);
  void unwatch(PassiveConnectionHandshake* handshake);

  int getConnectTimeout() const { return connectTimeout; }

  void ThreadMain() override;

 protected:
  ~ConnectionHandshakeThread() override;

 private:
  struct Job {
    int kind = 0;  // 0 request, 1 provide
    Common::SmartPtr<PassiveConnectionHandshake> handshake;
    std::string name;  // the resource of a request, the cookie of a provide
    std::vector<std::string> encodings;
    std::vector<std::string> redirects;
  };
  struct Watched {
    Common::Time deadline;
    Common::SmartPtr<PassiveConnectionHandshake> handshake;
  };

  void handleRequest(PassiveConnectionHandshake* handshake, const std::string& resource,
                     const std::vector<std::string>& encodings);
  void handleProvide(PassiveConnectionHandshake* handshake, const std::string& service,
                     const std::vector<std::string>& encodings);
  // Appends a job unless the thread has been stopped.
  bool enqueue(Job job);
  // Takes the watched handshakes whose deadline has passed. Lock held.
  std::vector<Common::SmartPtr<PassiveConnectionHandshake>> takeExpired(Common::Time now);

  Common::Lock lock;
  Common::ConditionVariable condition;
  Common::SmartPtr<IConnectionFactoryResolver> resolver;
  Common::PlatformThreadHandle thread = nullptr;
  std::deque<Job> jobs;
  std::map<std::string, Job> parked;  // the thread's own
  bool stopRequested = true;
  const int connectTimeout;
  std::deque<Watched> watched;  // oldest deadline first
};

}  // namespace ZUVI

#endif  // ZUVI_SRC_HANDSHAKE_CONNECTIONHANDSHAKETHREAD_H_
