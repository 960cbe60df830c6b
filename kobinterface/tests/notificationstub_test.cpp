// The stub through which the service calls a client's notification
// callback: one-way notifications that never wait and drop only time-outs,
// waiting heartbeat and getVersion with the completion handlers' errors,
// and identity by remote object.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "samples.h"
#include "testimpls.h"

namespace kobtest {
namespace {

using zuvitest::Entry;
using zuvitest::LoopbackRemote;

// Drops the push and pop markers and keeps "Kind name" for every other entry, nested records
// included, because depth is not tracked. For CommitResult's arguments this gives "WString
// changeSetId", "Record commitResult" and then the record's own first field, "Int errorCode".
std::vector<std::string> valueFields(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.kind != "push" && e.kind != "pop") out.push_back(e.kind + " " + e.field);
  }
  return out;
}

// A client callback served through a loopback remote object, and the
// service-side stub on it.
class KobNotificationStub : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so client exists before the remote wraps it and
  // the remote exists before the stub is created on it. The id 31 given to the remote is the one
  // the equality test expects from getId.
  KobNotificationStub()
      : client(new TestNotificationCallback),
        remote(new LoopbackRemote(client.get(), 31)),
        stub(kob::NotificationCallbackStub::create(remote.get())) {}

  // The callback implementation; tests read its last* fields and counters to see what a call
  // delivered.
  Common::SmartPtr<TestNotificationCallback> client;
  // Records each call in calls along with the last arguments and result, and can be made to fail
  // through failure or connectionLost.
  Common::SmartPtr<LoopbackRemote> remote;
  // The service-side stub under test, reached only through the interface.
  Common::SmartPtr<kob::INotificationCallback> stub;
};

// Both one-way calls are delivered to the client before they return, so its fields can be checked
// right away; each call must be recorded as not waiting and with a time-out of 0.
TEST_F(KobNotificationStub, NotificationsGoOneWayWithTheirArguments) {
  stub->CommitResult(L"cs-9", sampleCommitResult());
  stub->NewRevisionNotification(L"Sales", L"main", sampleRevision());

  ASSERT_EQ(remote->calls.size(), 2u);
  EXPECT_EQ(remote->calls[0].methodId, 3);
  EXPECT_EQ(remote->calls[0].methodName, "CommitResult");
  EXPECT_EQ(remote->calls[1].methodId, 2);
  EXPECT_EQ(remote->calls[1].methodName, "NewRevisionNotification");
  for (const zuvitest::Call& call : remote->calls) {
    EXPECT_FALSE(call.waits);
    EXPECT_EQ(call.timeout, 0);
  }
  // lastArguments holds the arguments of the last call, NewRevisionNotification. Its fourth entry
  // is branchRev, the first field inside the revision record, because valueFields flattens
  // nesting.
  const std::vector<std::string> fields = valueFields(remote->lastArguments);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 4),
            (std::vector<std::string>{"WString category", "WString branch", "Record revision",
                                      "Record branchRev"}));
  // Requires the client to have read every argument entry the stub wrote.
  EXPECT_TRUE(remote->argumentsFullyRead);

  EXPECT_EQ(client->lastChangeSetId, L"cs-9");
  // Records are compared by their recorded text, because they are not compared as values directly.
  EXPECT_EQ(storedText(client->lastCommitResult), storedText(sampleCommitResult()));
  EXPECT_EQ(client->lastCategory, L"Sales");
  EXPECT_EQ(client->lastBranch, L"main");
  EXPECT_EQ(storedText(client->lastRevision), storedText(sampleRevision()));
}

// The third name is the first field of the nested commitResult record, so the argument is sent as
// a whole record and not as a reference.
TEST_F(KobNotificationStub, CommitResultCarriesItsTwoArgumentsByName) {
  stub->CommitResult(L"cs-1", kob::CommitResult());
  const std::vector<std::string> fields = valueFields(remote->lastArguments);
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(fields.begin(), fields.begin() + 3),
      (std::vector<std::string>{"WString changeSetId", "Record commitResult", "Int errorCode"}));
}

// The heartbeat counter must already be 1 when heartbeat returns, and getVersion returns the
// client's own answer; both are waiting calls, with ids 0 and 1.
TEST_F(KobNotificationStub, HeartbeatAndGetVersionWaitForTheClient) {
  stub->heartbeat();
  EXPECT_EQ(client->heartbeats, 1);
  EXPECT_EQ(stub->getVersion(), L"client-1.0");

  ASSERT_EQ(remote->calls.size(), 2u);
  EXPECT_EQ(remote->calls[0].methodId, 0);
  EXPECT_EQ(remote->calls[1].methodId, 1);
  for (const zuvitest::Call& call : remote->calls) {
    EXPECT_TRUE(call.waits);
    EXPECT_EQ(call.timeout, 0);  // the configured invocation time-out
  }
  // Neither call sends arguments, and getVersion's reply carries its value under the field name
  // returnValue.
  EXPECT_EQ(valueFields(remote->lastArguments), std::vector<std::string>{});
  EXPECT_EQ(valueFields(remote->lastResult), std::vector<std::string>{"WString returnValue"});
}

// The failure hook throws before any reply arrives. For one-way calls only TimeOutException is
// swallowed; RemoteException and a lost connection both reach the caller, the latter with this
// exact message.
TEST_F(KobNotificationStub, OneWayCallsDropTimeOutsOnly) {
  remote->failure = [](ZUVI::ICompletionHandler*) {
    throw ZUVI::TimeOutException("invocation request timed out", false);
  };
  EXPECT_NO_THROW(stub->CommitResult(L"cs", kob::CommitResult()));
  EXPECT_NO_THROW(stub->NewRevisionNotification(L"c", L"b", kob::Revision()));

  remote->failure = [](ZUVI::ICompletionHandler*) {
    throw ZUVI::RemoteException("send failed", false);
  };
  EXPECT_THROW(stub->CommitResult(L"cs", kob::CommitResult()), ZUVI::RemoteException);

  // Clearing the hook leaves the connectionLost flag as the only cause of failure.
  remote->failure = nullptr;
  remote->connectionLost = true;
  try {
    stub->CommitResult(L"cs", kob::CommitResult());
    FAIL() << "a lost connection was swallowed";
  } catch (const ZUVI::ConnectionLostException& e) {
    EXPECT_STREQ(e.what(), "Connection to remote object has been terminated");
  }
  EXPECT_THROW(stub->NewRevisionNotification(L"c", L"b", kob::Revision()),
               ZUVI::ConnectionLostException);
}

// For waiting calls the hook reports through the completion handler, and the stub must throw the
// matching exception type, keeping the wide message and, for user exceptions, the error code.
TEST_F(KobNotificationStub, WaitingCallsThrowWhatTheReplyReports) {
  remote->failure = [](ZUVI::ICompletionHandler* handler) {
    handler->onTimeOut(L"invocation request timed out");
  };
  try {
    stub->getVersion();
    FAIL();
  } catch (const ZUVI::TimeOutException& e) {
    EXPECT_STREQ(e.whatW(), L"invocation request timed out");
  }
  EXPECT_THROW(stub->heartbeat(), ZUVI::TimeOutException);

  remote->failure = [](ZUVI::ICompletionHandler* handler) {
    // The message holds a character outside ASCII, so the wide text has to survive the reply path
    // unchanged.
    handler->onUserException(4711, L"client says no \u00e4");
  };
  try {
    stub->getVersion();
    FAIL();
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 4711);
    EXPECT_STREQ(e.whatW(), L"client says no \u00e4");
  }

  remote->failure = [](ZUVI::ICompletionHandler* handler) {
    handler->onRemoteNullPointer(L"object does not exist");
  };
  EXPECT_THROW(stub->heartbeat(), ZUVI::RemoteNullPointerException);

  // The null-pointer hook is still installed here, yet a lost connection must win and produce
  // ConnectionLostException.
  remote->connectionLost = true;
  EXPECT_THROW(stub->heartbeat(), ZUVI::ConnectionLostException);
}

// Equality needs both the same id and the same connection. Id 31 on the default connection equals
// the fixture stub, while 31 on fakeConnection(1) and 32 do not. The client itself, which is no
// stub, and nullptr are unequal, and create on a null remote yields null.
TEST_F(KobNotificationStub, StubsAreEqualForTheSameIdOnTheSameConnection) {
  EXPECT_EQ(stub->getId(), 31);
  Common::SmartPtr<LoopbackRemote> same(new LoopbackRemote(nullptr, 31));
  Common::SmartPtr<LoopbackRemote> elsewhere(
      new LoopbackRemote(nullptr, 31, zuvitest::fakeConnection(1)));
  Common::SmartPtr<LoopbackRemote> otherId(new LoopbackRemote(nullptr, 32));
  Common::SmartPtr<kob::INotificationCallback> a(kob::NotificationCallbackStub::create(same.get()));
  Common::SmartPtr<kob::INotificationCallback> b(
      kob::NotificationCallbackStub::create(elsewhere.get()));
  Common::SmartPtr<kob::INotificationCallback> c(
      kob::NotificationCallbackStub::create(otherId.get()));
  EXPECT_TRUE(stub->equals(a.get()));
  EXPECT_FALSE(stub->equals(b.get()));
  EXPECT_FALSE(stub->equals(c.get()));
  EXPECT_FALSE(stub->equals(client.get()));
  EXPECT_FALSE(stub->equals(nullptr));
  EXPECT_EQ(kob::NotificationCallbackStub::create(nullptr), nullptr);
}

// This checks the client's skeleton directly. invoke on the one-way method id 3 writes no reply
// and delivers nothing, while notify with the same arguments does deliver them.
TEST_F(KobNotificationStub, TheClientsSkeletonAnswersWithItsOwnVersionAndServesNotifications) {
  EXPECT_EQ(client->getMethodId("CommitResult"), 3);
  EXPECT_STREQ(client->getInterfaceName(), "NotificationCallback");
  // One-way methods are served through notify only.
  zuvitest::RecordingInserter arguments;
  // The arguments are built with CommitResult's own argument table, so the field names match what
  // the stub sends.
  arguments.pushFieldNames(kob::NotificationCallbackTables::CommitResult_arguments);
  arguments.insertWString(0, L"x");
  arguments.insertRecord(1, kob::CommitResult());
  arguments.popFieldNames();
  // Each of the two calls gets its own extractor over the same recorded arguments.
  zuvitest::RecordingExtractor asCall(arguments);
  zuvitest::RecordingInserter reply;
  client->invoke(3, asCall, reply);
  EXPECT_TRUE(reply.entries().empty());
  EXPECT_TRUE(client->lastChangeSetId.empty());
  zuvitest::RecordingExtractor asNotification(arguments);
  client->notify(3, asNotification);
  EXPECT_EQ(client->lastChangeSetId, L"x");
}

}  // namespace
}  // namespace kobtest
