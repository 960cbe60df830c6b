// The master object of the child process factory (see masterimpl.h).
#include "process/masterimpl.h"

#include <log4cxx/logger.h>

#include "process/processstart.h"
#include "values/localetext.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"

namespace ZUVI {

namespace {

const log4cxx::LoggerPtr& logger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZUVI.Core.MasterImpl");
  return instance;
}

// A null id is treated as the empty id, both in the map and in the logs.
std::wstring idOf(const wchar_t* id) { return id != nullptr ? id : L""; }

// The connection of the remote call served on this thread, or null.
IConnection* callingConnection() {
  // This is null outside a served remote call. A registration made within this process is
  // therefore stored with a null connection, and only another local call can remove it.
  IRemoteInvocationContext* context = IRemoteInvocationContext::current();
  return context != nullptr ? context->getConnection() : nullptr;
}

}  // namespace

// The condition is bound to the master's lock, which each wait releases while it sleeps.
MasterImpl::MasterImpl() : changed(lock) {}

MasterImpl::~MasterImpl() = default;

void MasterImpl::registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) {
  const std::wstring id = idOf(slaveId);
  LOG4CXX_TRACE(logger(), "registerSlave( ..., '" << logText(id) << "')");
  Common::ScopedLock guard(lock);
  // A registration that arrives after its wait has expired is refused and clears the mark, so each
  // mark catches only one late registration.
  if (timedOut.erase(id) != 0) {
    throw InternalException("wait for slave registration was abandoned", true);
  }
  if (slaves.count(id) != 0) {
    const std::string message = "registerSlave: duplicate id '" + logText(id) + "' found";
    LOG4CXX_ERROR(logger(), message);
    throw InternalException(message.c_str(), false);
  }
  // The connection is stored so that unregisterSlave can insist the removal comes over the same
  // connection.
  slaves[id] = Registration{slave, callingConnection()};
  // Every waiter wakes and looks for its own id; a waiter for another id goes back to sleep.
  changed.Broadcast();
}

void MasterImpl::unregisterSlave(const wchar_t* slaveId) {
  const std::wstring id = idOf(slaveId);
  LOG4CXX_TRACE(logger(), "unregisterSlave('" << logText(id) << "')");
  // Declared before the guard, so the slave's reference is dropped only after the lock is
  // released.
  Registration removed;  // released after the lock
  Common::ScopedLock guard(lock);
  auto found = slaves.find(id);
  if (found == slaves.end()) {
    LOG4CXX_WARN(logger(), "unregisterSlave: slave with id '" << logText(id) << "' was not found");
  } else if (found->second.connection.get() != callingConnection()) {
    const std::string message = "unregisterSlave: slave with id '" + logText(id) +
                                "' was registered over another connection";
    LOG4CXX_WARN(logger(), message);
    throw InternalException(message.c_str(), false);
  } else {
    removed = std::move(found->second);
    slaves.erase(found);
  }
  // Reached for an unknown id too; waiters simply recheck and sleep again.
  changed.Broadcast();
}

Common::SmartPtr<SlaveMaster::ISlave> MasterImpl::awaitSlaveRegistered(const wchar_t* slaveId,
                                                                       const int& timeoutMs,
                                                                       const ProcessEnd* child) {
  const std::wstring id = idOf(slaveId);
  LOG4CXX_TRACE(logger(), "awaitSlaveRegistered( '" << logText(id) << "', " << timeoutMs << " )");
  const Common::Time deadline = Common::Time::AfterMilliseconds(timeoutMs);
  // Without a watched child, the wait sleeps straight to the deadline and is woken only by changes
  // to the slaves.
  const bool watched = child != nullptr && child->watched();
  bool ended = false;
  for (;;) {
    auto found = slaves.find(id);
    // An entry whose slave is null does not count as registered, so the wait goes on.
    if (found != slaves.end() && found->second.slave) return found->second.slave;
    if (ended) break;
    if (!watched) {
      if (changed.WaitForTimeout(deadline)) break;
      continue;
    }
    // A wake-up now and then to look at the child; its end is looked at
    // before the registration once more, which may have come meanwhile.
    const Common::Time check = Common::Time::AfterMilliseconds(kEndCheckMs);
    // Example: with timeoutMs 50, the wait wakes at about 20 and 40 ms to poll the child. The next
    // check, at 60, lies past the deadline, so the last wait runs to 50, and a timeout there ends
    // the loop.
    const bool last = !(check < deadline);
    if (changed.WaitForTimeout(last ? deadline : check) && last) break;
    // Once the end is seen, the loop runs once more, so a registration that came together with the
    // end is still returned.
    ended = child->reached();
  }
  // A registration that slipped in with the deadline still counts.
  auto found = slaves.find(id);
  if (found != slaves.end() && found->second.slave) return found->second.slave;
  // Remembered so that a late registerSlave under this id is refused rather than entered.
  if (!timedOut.insert(id).second) {
    LOG4CXX_WARN(logger(), "awaitSlaveRegistered: id already in timed-out map");
  }
  if (ended) throw RuntimeException("child process ended before it registered", true);
  throw TimeOutException("timeout while waiting for child process to register", true);
}

void MasterImpl::awaitSlaveUnregistered(const wchar_t* slaveId, const int& timeoutMs) {
  const std::wstring id = idOf(slaveId);
  LOG4CXX_TRACE(logger(), "awaitSlaveUnregistered( '" << logText(id) << "', " << timeoutMs << " )");
  const Common::Time deadline = Common::Time::AfterMilliseconds(timeoutMs);
  // getSlave is asked again after each wake, since a broadcast may concern another id.
  while (getSlave(id.c_str()) != nullptr) {
    // Only a timeout with the slave still present throws; if the slave left just as the deadline
    // came, the method returns normally.
    if (changed.WaitForTimeout(deadline) && getSlave(id.c_str()) != nullptr) {
      throw TimeOutException("timeout while waiting for child process to unregister", true);
    }
  }
}

SlaveMaster::ISlave* MasterImpl::getSlave(const wchar_t* slaveId) const {
  const std::wstring id = idOf(slaveId);
  LOG4CXX_TRACE(logger(), "getSlave('" << logText(id) << "')");
  auto found = slaves.find(id);
  // The pointer is borrowed from the map without a new reference, and it stays valid only while
  // the entry exists.
  return found != slaves.end() ? found->second.slave.get() : nullptr;
}

}  // namespace ZUVI
