// A master served by the test itself, in place of the library's
// MasterImpl: it records every call it gets (with the connection it came
// in on) and answers as the test asks, so that the slave side can be
// watched and provoked call by call.
#ifndef ZUVI_TESTS_CHILDPROCESS_TESTMASTER_H_
#define ZUVI_TESTS_CHILDPROCESS_TESTMASTER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "zuvi/connection.h"
#include "zuvi/exception.h"
#include "zuvi/internals/slavemaster.h"
#include "zuvi/remoteinvocationcontext.h"

namespace childtest {

class TestMaster : public SlaveMaster::MasterSkeleton {
 public:
  enum class Answer {
    kAccept,
    kRefuse,           // registerSlave throws UserException 42 "refused"
    kTerminateAtOnce,  // registerSlave sends the slave terminate, then returns
  };

  using Hook = std::function<void(const std::wstring& id)>;

  // How registerSlave answers from now on.
  void setAnswer(Answer value) {
    std::lock_guard<std::mutex> guard(mutex);
    answer = value;
  }
  // Hooks that run first in registerSlave and unregisterSlave (the slave
  // waits meanwhile), without the master's lock.
  void setHooks(Hook registering, Hook unregistering) {
    std::lock_guard<std::mutex> guard(mutex);
    onRegister = std::move(registering);
    onUnregister = std::move(unregistering);
  }

  void heartbeat() override {
    std::lock_guard<std::mutex> guard(mutex);
    ++heartbeats;
    changed.notify_all();
  }

  void registerSlave(SlaveMaster::ISlave* slave, const wchar_t* slaveId) override {
    Hook hook;
    Answer reply;
    {
      std::lock_guard<std::mutex> guard(mutex);
      hook = onRegister;
      reply = answer;
    }
    if (hook) hook(slaveId);
    {
      std::lock_guard<std::mutex> guard(mutex);
      registered = slave;
      connection = callingConnection();
      record("registerSlave " + narrow(slaveId) + (slave != nullptr ? "" : " (null)"));
    }
    if (reply == Answer::kRefuse) throw ZUVI::UserException(42, "refused", false);
    if (reply == Answer::kTerminateAtOnce && slave != nullptr) slave->terminate();
  }

  void unregisterSlave(const wchar_t* slaveId) override {
    Hook hook;
    {
      std::lock_guard<std::mutex> guard(mutex);
      hook = onUnregister;
    }
    if (hook) hook(slaveId);
    std::lock_guard<std::mutex> guard(mutex);
    record("unregisterSlave " + narrow(slaveId));
  }

  bool waitFor(const std::string& event, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& e : events) {
        if (e == event) return true;
      }
      return false;
    });
  }
  // True when a heartbeat beyond the first `seen` arrives within timeoutMs.
  bool heartbeatAfter(int seen, int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return heartbeats > seen; });
  }
  int heartbeatCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return heartbeats;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return events;
  }
  Common::SmartPtr<SlaveMaster::ISlave> lastSlave() {
    std::lock_guard<std::mutex> guard(mutex);
    return registered;
  }
  Common::SmartPtr<ZUVI::IConnection> lastConnection() {
    std::lock_guard<std::mutex> guard(mutex);
    return connection;
  }

 private:
  static ZUVI::IConnection* callingConnection() {
    ZUVI::IRemoteInvocationContext* context = ZUVI::IRemoteInvocationContext::current();
    return context != nullptr ? context->getConnection() : nullptr;
  }
  static std::string narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) out += static_cast<char>(*c);
    return out;
  }
  void record(const std::string& event) {
    events.push_back(event);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  Answer answer = Answer::kAccept;
  Hook onRegister;
  Hook onUnregister;
  std::vector<std::string> events;
  int heartbeats = 0;
  Common::SmartPtr<SlaveMaster::ISlave> registered;
  Common::SmartPtr<ZUVI::IConnection> connection;
};

}  // namespace childtest

#endif  // ZUVI_TESTS_CHILDPROCESS_TESTMASTER_H_
