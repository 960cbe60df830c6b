// Remote calls between two cores: results, user and library errors,
// time-outs, abandonment, notifications, and the invocation context.
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "testing/eventually.h"
#include "twocores.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"
#include "zuvi/remoterequest.h"

namespace zuvicoretest {
namespace {

using CoreCalls = TwoCores;

TEST_F(CoreCalls, TwoWayCallsReturnTheirResults) {
  EXPECT_EQ(calculator->add(2, 3), 5);
  EXPECT_EQ(calculator->echo(-17), -17);
  EXPECT_EQ(ZUVI::IRemoteInvocationContext::current(), nullptr);
}

TEST_F(CoreCalls, UserExceptionsCarryTheirCodeToTheCaller) {
  try {
    calculator->fail(0, 1043);
    FAIL() << "no exception";
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 1043);
    EXPECT_STREQ(e.what(), "user failure");
  }
}

// Records which error callback a call ended in.
class RecordingHandler : public ZUVI::ICompletionHandler {
 public:
  void onResult(ZUVI::IPacketExtractor&) override { outcome = "result"; }
  void onTimeOut(const wchar_t* m) override { set("timeout", m); }
  void onRemoteNullPointer(const wchar_t* m) override { set("nullpointer", m); }
  void onRemoteException(const wchar_t* m) override { set("remote", m); }
  void onUserException(const int& code, const wchar_t* m) override {
    set("user " + std::to_string(code), m);
  }
  std::string outcome;
  std::wstring message;

 private:
  void set(const std::string& what, const wchar_t* m) {
    outcome = what;
    message = m;
  }
};

// Calls fail(kind, code) through a bare request.
RecordingHandler callFail(ZUVI::IRemoteObject* remote, int kind, int code = 7) {
  RecordingHandler handler;
  Common::SmartPtr<ZUVI::IRemoteRequest> request(
      remote->createRequest(CalculatorTables::fail, &handler, 0));
  ZUVI::IPacketInserter& inserter = request->getInserter();
  inserter.pushFieldNames(CalculatorTables::fail_arguments);
  inserter.insertInt(0, kind);
  inserter.insertInt(1, code);
  inserter.popFieldNames();
  request->execute();
  return handler;
}

TEST_F(CoreCalls, ServedExceptionsBecomeErrorReplies) {
  struct Case {
    int kind;
    int code;
    const char* outcome;
    const wchar_t* message;
  };
  const Case cases[] = {
      {0, 7, "user 7", L"user failure"},
      {0, 1, "user 1", L"user failure"},
      {0, INT_MAX, "user 2147483647", L"user failure"},
      // A user code below 1 would be read as another kind of error, or as
      // success: it travels as -2.
      {0, 0, "remote", L"user failure"},
      {0, -1, "remote", L"user failure"},
      {0, -7, "remote", L"user failure"},
      {0, INT_MIN, "remote", L"user failure"},
      {1, 7, "remote", L"runtime failure"},
      {2, 7, "remote", L"unknown exception"},
      {3, 7, "remote", L"invalid use failure"},
      // An object that refuses its caller answers as an unknown object does.
      {4, 7, "nullpointer", L"object no longer exists"},
  };
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->createRemoteObject(clientEnd.get(), served->getId()));
  for (const Case& c : cases) {
    RecordingHandler handler = callFail(remote.get(), c.kind, c.code);
    EXPECT_EQ(handler.outcome, c.outcome) << c.kind << " " << c.code;
    EXPECT_EQ(handler.message, c.message) << c.kind << " " << c.code;
  }
  // The served side survived every one of them.
  EXPECT_EQ(calculator->add(1, 1), 2);
}

TEST_F(CoreCalls, MissingObjectsAreAnsweredWithNullPointerErrors) {
  Common::SmartPtr<ICalculator> unknown = stubFor(77);
  try {
    unknown->add(1, 2);
    FAIL() << "no exception";
  } catch (const ZUVI::RemoteNullPointerException& e) {
    EXPECT_STREQ(e.what(), "object no longer exists");
  }
  // Object id 0 is not a served object either.
  Common::SmartPtr<ZUVI::IRemoteObject> none(new ZUVI::RemoteObject(0, clientEnd.get()));
  EXPECT_EQ(callFail(none.get(), 0).outcome, "nullpointer");
}

TEST_F(CoreCalls, MethodIdsOutsideTheTableAreAnsweredWithNullPointerErrors) {
  struct Case {
    int objectId;  // 0: the served calculator
    int methodId;
    const char* outcome;
  };
  const Case cases[] = {
      {0, 99, "nullpointer"},
      {0, -5, "nullpointer"},
      {0, INT_MAX, "nullpointer"},
      {0, INT_MIN, "nullpointer"},
      {-1, 99, "nullpointer"},  // the object store
      {-1, 3, "nullpointer"},
      // A one-way method called as two-way runs nothing and returns nothing.
      {0, CalculatorTables::poke.methodId, "result"},
  };
  for (const Case& c : cases) {
    const ZUVI::MethodInfo method{c.methodId, "unknown"};
    Common::SmartPtr<ZUVI::IRemoteObject> remote(client->createRemoteObject(
        clientEnd.get(), c.objectId != 0 ? c.objectId : served->getId()));
    RecordingHandler handler;
    Common::SmartPtr<ZUVI::IRemoteRequest> request(remote->createRequest(method, &handler, 0));
    request->execute();
    EXPECT_EQ(handler.outcome, c.outcome) << c.objectId << " " << c.methodId;
    if (handler.outcome == "nullpointer") {
      EXPECT_EQ(handler.message, L"method does not exist");
    }
  }
  EXPECT_EQ(served->pokes.load(), 0);
  EXPECT_EQ(calculator->add(1, 1), 2);
}

class CoreCallsByName : public TwoCores {
 protected:
  void SetUp() override { start(3, 60000, false); }
};

TEST_F(CoreCallsByName, UnknownMethodNamesAreAnsweredWithNullPointerErrors) {
  EXPECT_EQ(calculator->add(20, 22), 42);
  static const ZUVI::MethodInfo missing{4, "noSuchMethod"};
  Common::SmartPtr<ZUVI::IRemoteObject> remote(
      client->createRemoteObject(clientEnd.get(), served->getId()));
  RecordingHandler handler;
  Common::SmartPtr<ZUVI::IRemoteRequest> request(remote->createRequest(missing, &handler, 0));
  request->execute();
  EXPECT_EQ(handler.outcome, "nullpointer");
  EXPECT_EQ(handler.message, L"method does not exist");
}

// A time-out of a second: long enough for a plain call on a loaded
// sanitized run, against a served sleep of four, whose late reply comes
// three seconds after the time-out.
class CoreShortTimeOut : public TwoCores {
 protected:
  void SetUp() override { start(3, 1000); }
};

// Waits for the late reply within the test kit's patience.
TEST_F(CoreShortTimeOut, ACallWithoutReplyTimesOutAndItsLateReplyIsDropped) {
  try {
    calculator->sleepFor(4000);
    FAIL() << "no exception";
  } catch (const ZUVI::TimeOutException& e) {
    EXPECT_STREQ(e.what(), "invocation request timed out");
  }
  // The entry waits for the late reply, which removes it and is ignored.
  EXPECT_EQ(clientEnd->getPacketFactory()->pendingCount(), 1u);
  EXPECT_TRUE(kobtest::eventually([&] { return clientEnd->getPacketFactory()->pendingCount() == 0; }));
  EXPECT_EQ(calculator->add(1, 2), 3);
}

TEST_F(CoreCalls, ClosingTheOwnConnectionAbandonsWaitingCalls) {
  auto waiting = std::async(std::launch::async, [this] {
    try {
      calculator->sleepFor(300);
      return std::string("returned");
    } catch (const ZUVI::RemoteException& e) {
      return std::string(e.what());
    }
  });
  Common::SmartPtr<ZUVI::PacketFactory> factory = clientEnd->getPacketFactory();
  ASSERT_TRUE(kobtest::eventually([&] { return factory->pendingCount() != 0; }));
  clientEnd->close();
  EXPECT_EQ(waiting.get(), "abandoned");
  EXPECT_EQ(factory->pendingCount(), 0u);
  // New calls on the closed connection fail at once, one-way ones too.
  EXPECT_THROW(calculator->add(1, 2), ZUVI::ConnectionLostException);
  EXPECT_THROW(calculator->poke(1), ZUVI::ConnectionLostException);
  // So does a call that took the factory before the close and registers
  // after it: no reply can come for it.
  Common::SmartPtr<ZUVI::RemoteInvocationCompletionHandler> late(
      new ZUVI::RemoteInvocationCompletionHandler());
  EXPECT_THROW(factory->createRequestPacket(served->getId(), CalculatorTables::add, late.get(), false),
               ZUVI::ConnectionLostException);
  EXPECT_EQ(factory->pendingCount(), 0u);
}

TEST_F(CoreCalls, ACallThatFailsBeforeItIsSentLeavesNothingWaiting) {
  Common::SmartPtr<ZUVI::PacketFactory> factory = clientEnd->getPacketFactory();
  // The stub throws while it writes an argument that cannot travel.
  Common::SmartPtr<CalculatorImpl> inactive(new CalculatorImpl());
  EXPECT_THROW(calculator->idOf(inactive.get()), ZUVI::InvalidUseException);
  EXPECT_EQ(factory->pendingCount(), 0u);
  // A request released without being executed.
  {
    RecordingHandler handler;
    Common::SmartPtr<ZUVI::IRemoteObject> remote(
        client->createRemoteObject(clientEnd.get(), served->getId()));
    Common::SmartPtr<ZUVI::IRemoteRequest> request(
        remote->createRequest(CalculatorTables::add, &handler, 0));
    EXPECT_EQ(factory->pendingCount(), 1u);
  }
  EXPECT_EQ(factory->pendingCount(), 0u);
  EXPECT_EQ(calculator->idOf(nullptr), 0);
  EXPECT_EQ(factory->pendingCount(), 0u);
}

TEST_F(CoreCalls, NotificationsReachTheServedObject) {
  calculator->poke(7);
  calculator->poke(8);
  ASSERT_TRUE(served->awaitPokes(2));
  EXPECT_EQ(served->pokes.load(), 2);
}

class CoreNestedCalls : public TwoCores {
 protected:
  // One server thread: the reply to the nested call must not wait for it.
  void SetUp() override {
    start(1);
    clientServed = new CalculatorImpl();
    client->activate(clientServed.get(), __FILE__, __LINE__);
    Common::SmartPtr<ZUVI::IRemoteObject> back(
        server->createRemoteObject(serverEnd.get(), clientServed->getId()));
    served->peer = CalculatorStub::create(back.get());
  }
  void TearDown() override {
    served->peer = nullptr;
    TwoCores::TearDown();
  }
  Common::SmartPtr<CalculatorImpl> clientServed;
};

TEST_F(CoreNestedCalls, TheServedCallsContextIsCurrentAgainAfterItsOwnCall) {
  // 5 from the nested call; 2 for the context before and after it.
  EXPECT_EQ(calculator->nestedAdd(2, 3), 502);
  EXPECT_EQ(ZUVI::IRemoteInvocationContext::current(), nullptr);
}

TEST_F(CoreCalls, CallsRunInThePoolOfTheirObjectAndBypassCallsInPriority) {
  EXPECT_EQ(calculator->threadName().rfind("ZUVI.Disp.Defau", 0), 0u);
  EXPECT_EQ(calculator->bypassThreadName(), "ZUVI.Disp.Prior");
  server->startThreadPool("p", 2);
  Common::SmartPtr<CalculatorImpl> pooled(new CalculatorImpl());
  server->activateInPool(pooled.get(), "p", __FILE__, __LINE__);
  Common::SmartPtr<ICalculator> stub = stubFor(pooled->getId());
  EXPECT_EQ(stub->threadName().rfind("ZUVI.Disp.p.", 0), 0u);
  EXPECT_EQ(stub->bypassThreadName(), "ZUVI.Disp.Prior");
  server->deactivate(pooled.get());
  server->stopThreadPool("p");
}

}  // namespace
}  // namespace zuvicoretest
