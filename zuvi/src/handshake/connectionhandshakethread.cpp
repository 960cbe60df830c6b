// ZUVI::ConnectionHandshakeThread: answers queued handshake requests,
// parks requests for spawned children and joins them with their provides.
#include "handshake/connectionhandshakethread.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "handshake/connectionhandshakebase.h"
#include "handshake/passiveconnectionhandshake.h"
#include "handshake/resourceresult.h"
#include "zuvi/config.h"
#include "zuvi/exception.h"

namespace ZUVI {

namespace {

// The logger is looked up once, on first use, and shared by every later call.
const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance =
      log4cxx::Logger::getLogger("ZUVI.Core.ConnectionHandshakeThread");
  return instance;
}

// The text sent to both peers, with code kNoCommonEncoding, when a provide shares no encoding with
// the request parked under its cookie.
const char* const kNoCommonEncoding = "none of the encodings are allowed/available";

// Answers `handshake` with -1 and the text of the exception in flight.
void refuseWithCurrentException(PassiveConnectionHandshake* handshake) {
  // The bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block. Called anywhere else, it would end the program through std::terminate. Exceptions
  // that are not std::exception still get an answer, with a fixed text.
  try {
    throw;
  } catch (const std::exception& e) {
    handshake->completeDisconnect(ResourceResult(ResourceResult::kResolveFailed, e.what(), 0));
  } catch (...) {
    handshake->completeDisconnect(
        ResourceResult(ResourceResult::kResolveFailed, "unknown exception caught", 0));
  }
}

}  // namespace

// The condition is bound to this object's lock. The deadline length is read once here. A null
// config gives 15000 ms.
ConnectionHandshakeThread::ConnectionHandshakeThread(IConnectionFactoryResolver* factoryResolver,
                                                     IConfig* config)
    : condition(lock),
      resolver(factoryResolver),
      connectTimeout(config != nullptr ? config->getConnectTimeout()
                                       : ConnectionHandshakeBase::kDefaultConnectTimeout) {}

ConnectionHandshakeThread::~ConnectionHandshakeThread() {
  Common::PlatformThreadHandle running = nullptr;
  {
    // The handle is swapped out under the lock and joined after the guard is released. ThreadMain
    // needs this lock to see stopRequested and leave its loop, so joining while holding it would
    // never return.
    Common::ScopedLock guard(lock);
    stopRequested = true;
    condition.Broadcast();
    std::swap(running, thread);
  }
  Common::PlatformThread::Join(running);
}

void ConnectionHandshakeThread::startProcessing() {
  LOG4CXX_TRACE(logger(), "startProcessing");
  Common::ScopedLock guard(lock);
  if (thread != nullptr) throw InternalException("Thread already running", true);
  // This is reset before the thread starts, so ThreadMain's loop runs. If creation fails it is set
  // again, so enqueue keeps refusing jobs. ThreadMain takes the lock first, so it waits until this
  // guard is released.
  stopRequested = false;
  if (!Common::PlatformThread::Create(0, *this, &thread)) {
    stopRequested = true;
    throw InternalException("unable to start the connection handshake thread", true);
  }
}

void ConnectionHandshakeThread::stopProcessing() {
  LOG4CXX_TRACE(logger(), "stopProcessing");
  Common::PlatformThreadHandle running = nullptr;
  {
    Common::ScopedLock guard(lock);
    // Once stopRequested is set, enqueue refuses new jobs. Once thread is null, watch ignores new
    // handshakes. So nothing is added after the lists below are emptied.
    if (thread == nullptr) throw InternalException("Thread already stopped", true);
    stopRequested = true;
    condition.Broadcast();
    std::swap(running, thread);
  }
  Common::PlatformThread::Join(running);

  // Nobody will answer these any more: their channels are closed rather
  // than left waiting for the peers' time-outs.
  std::vector<Common::SmartPtr<PassiveConnectionHandshake>> unanswered;
  {
    Common::ScopedLock guard(lock);
    for (Job& job : jobs) unanswered.push_back(job.handshake);
    for (auto& entry : parked) unanswered.push_back(entry.second.handshake);
    for (Watched& entry : watched) unanswered.push_back(entry.handshake);
    jobs.clear();
    parked.clear();
    watched.clear();
  }
  // abandon takes the handshake's lock, and its closeChannel calls unwatch, which takes this
  // thread's lock. Calling it while holding the guard above would invert the lock order, so it
  // runs after the guard is released. A handshake whose accepting answer is already queued is left
  // open.
  for (auto& handshake : unanswered) handshake->abandon();
}

bool ConnectionHandshakeThread::queueRequest(PassiveConnectionHandshake* handshake,
                                             const std::string& resource,
                                             const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "queueRequest");
  return enqueue(Job{0, handshake, resource, encodings, {}});
}

bool ConnectionHandshakeThread::queueProvide(PassiveConnectionHandshake* handshake,
                                             const std::string& service,
                                             const std::vector<std::string>& encodings,
                                             const std::vector<std::string>& redirects) {
  LOG4CXX_TRACE(logger(), "queueProvide");
  return enqueue(Job{1, handshake, service, encodings, redirects});
}

// The broadcast wakes ThreadMain from either of its waits. A false return makes the handshake
// close its channel, because no job queued now would ever be handled.
bool ConnectionHandshakeThread::enqueue(Job job) {
  Common::ScopedLock guard(lock);
  if (stopRequested) return false;
  jobs.push_back(std::move(job));
  condition.Broadcast();
  return true;
}

void ConnectionHandshakeThread::watch(PassiveConnectionHandshake* handshake) {
  Common::ScopedLock guard(lock);
  // A stopped thread expires nothing; the reactor's end closes the channel.
  if (thread == nullptr) return;
  // The deadline is counted from the moment the handshake is created; the constructor of
  // PassiveConnectionHandshake calls this.
  watched.push_back(Watched{Common::Time::AfterMilliseconds(connectTimeout), handshake});
  condition.Broadcast();
}

void ConnectionHandshakeThread::unwatch(PassiveConnectionHandshake* handshake) {
  // Removing a handshake that is absent does nothing. So the several callers (closeChannel, park,
  // onSendResultComplete, onHandleResult) may each call it without checking.
  Common::ScopedLock guard(lock);
  auto found = std::find_if(watched.begin(), watched.end(), [&](const Watched& entry) {
    return entry.handshake.get() == handshake;
  });
  if (found != watched.end()) watched.erase(found);
}

std::vector<Common::SmartPtr<PassiveConnectionHandshake>> ConnectionHandshakeThread::takeExpired(
    Common::Time now) {
  std::vector<Common::SmartPtr<PassiveConnectionHandshake>> expired;
  // Every entry has the same time-out, so the oldest deadline comes first.
  while (!watched.empty() && watched.front().deadline <= now) {
    expired.push_back(std::move(watched.front().handshake));
    watched.pop_front();
  }
  return expired;
}

void ConnectionHandshakeThread::ThreadMain() {
  Common::PlatformThread::SetName("ZUVI.ConnectionHandshakeThread");
  Common::ScopedLock guard(lock);
  LOG4CXX_TRACE(logger(), "enter ThreadMain");
  while (!stopRequested) {
    // Expirations are served before queued jobs on each pass. stopRequested is checked again after
    // every stretch without the lock.
    auto expired = takeExpired(Common::Time::Now());
    if (!expired.empty()) {
      // expire, handleRequest and handleProvide take handshake locks. Under the lock order, a
      // handshake's lock must come before this thread's lock, so these calls run with this lock
      // released.
      Common::ScopedUnlock unlocked(lock);
      for (auto& handshake : expired) handshake->expire();
      expired.clear();  // references go without this thread's lock
      continue;
    }
    if (jobs.empty()) {
      if (watched.empty()) {
        condition.Wait();
      } else {
        // The wait ends at the oldest deadline, so the next expiry is caught without any
        // broadcast. Jobs, new watches and stops still wake it early.
        condition.WaitForTimeout(watched.front().deadline);
      }
      continue;
    }
    // The job is moved out of the queue before unlocking, so reactor threads can keep appending
    // while it is handled.
    Job job = std::move(jobs.front());
    jobs.pop_front();
    Common::ScopedUnlock unlocked(lock);
    if (job.kind == 0) {
      handleRequest(job.handshake, job.name, job.encodings);
    } else {
      handleProvide(job.handshake, job.name, job.encodings);
    }
    job = Job();  // references go without this thread's lock
  }
  LOG4CXX_TRACE(logger(), "leave ThreadMain");
}

void ConnectionHandshakeThread::handleRequest(PassiveConnectionHandshake* handshake,
                                              const std::string& resource,
                                              const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "handleRequest");
  try {
    Common::SmartPtr<net::IChannel> channel = handshake->getChannel();
    // No answer is sent. If the handshake is still watched, its deadline or its close ends it.
    if (!channel) return;  // the client has gone
    Common::SmartPtr<IConnectionFactory> factory;
    ResourceResult result =
        resolver->resolveConnectionFactory(channel, resource.c_str(), encodings, factory);
    if (result.code == ResourceResult::kAccepted) {
      handshake->completeConnect(factory, result.message.c_str(), resource.c_str());
    } else if (result.code == ResourceResult::kParked) {
      auto found = parked.find(result.message);
      if (found != parked.end()) {
        // A request whose client has gone makes room for the new one.
        if (!found->second.handshake->isChannelClosed()) {
          // The new request is then refused with this text through the catch below. The request
          // already parked keeps its place.
          throw InternalException("cookie already present in map", true);
        }
        parked.erase(found);
      }
      // The parked job holds a reference that keeps the handshake alive until the matching provide
      // arrives. park() takes it off the deadline watch.
      parked.emplace(result.message, Job{0, handshake, resource, encodings, {}});
      handshake->park();
    } else {
      // Redirects and errors go back to the peer unchanged. The channel closes once the answer is
      // written.
      handshake->completeDisconnect(result);
    }
  } catch (...) {
    refuseWithCurrentException(handshake);
  }
}

void ConnectionHandshakeThread::handleProvide(PassiveConnectionHandshake* handshake,
                                              const std::string& service,
                                              const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(logger(), "handleProvide");
  // Once taken from the parked requests, the requester is answered on every
  // way out, as the provider is.
  Job requester;
  try {
    auto found = parked.find(service);
    // A parked request whose client has gone is as good as none.
    if (found != parked.end() && found->second.handshake->isChannelClosed()) {
      parked.erase(found);
      found = parked.end();
    }
    if (found == parked.end()) throw InternalException("cookie not found in map", true);
    requester = std::move(found->second);
    parked.erase(found);

    // The requester's preference decides; the provider's order does not.
    auto chosen = std::find_if(
        requester.encodings.begin(), requester.encodings.end(), [&](const std::string& name) {
          return std::find(encodings.begin(), encodings.end(), name) != encodings.end();
        });
    if (chosen == requester.encodings.end()) {
      const ResourceResult none(ResourceResult::kNoCommonEncoding, kNoCommonEncoding, 0);
      requester.handshake->completeDisconnect(none);
      handshake->completeDisconnect(none);
      return;
    }
    Common::SmartPtr<net::IChannel> requesterChannel = requester.handshake->getChannel();
    Common::SmartPtr<net::IChannel> providerChannel = handshake->getChannel();
    if (!requesterChannel) throw InternalException("cookie not found in map", true);
    if (!providerChannel) throw InternalException("the provider's channel has closed", true);
    Common::SmartPtr<IConnectionFactory> requesterFactory;
    Common::SmartPtr<IConnectionFactory> providerFactory;
    resolver->createForwardConnection(requesterChannel, requester.name.c_str(), providerChannel,
                                      requesterFactory, providerFactory);
    const std::string encoding = *chosen;
    requester.handshake->completeConnect(requesterFactory, encoding.c_str(),
                                         requester.name.c_str());
    // The requester has been accepted, so it is cleared now. If the provider's completeConnect
    // throws, the catch then refuses only the provider. Refusing the requester too would replace
    // the accepting answer in its send buffer.
    requester = Job();
    handshake->completeConnect(providerFactory, encoding.c_str(), service.c_str());
  } catch (...) {
    if (requester.handshake) refuseWithCurrentException(requester.handshake);
    refuseWithCurrentException(handshake);
  }
}

}  // namespace ZUVI
