// Skeleton dispatch of the served interfaces: by id and by name, ids that
// are not served, exceptions passed through untouched, object references
// in both directions, identity, and several calls in one skeleton at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "samples.h"
#include "testimpls.h"

namespace kobtest {
namespace {

using zuvitest::Entry;
using zuvitest::FakeCore;
using zuvitest::FakePacket;
using zuvitest::LoopbackRemote;
using zuvitest::PacketExtractor;
using zuvitest::RecordingExtractor;
using zuvitest::RecordingInserter;

// The arguments of GetBranchById as a client writes them.
RecordingInserter getBranchByIdArguments(int branch) {
  // The arguments as a single recorded frame: the field names pushed, the branch id at index 0,
  // the names popped. A RecordingExtractor replays these entries in order to the skeleton.
  RecordingInserter arguments;
  arguments.pushFieldNames(kob::ApplicationDBTables::GetBranchById_arguments);
  arguments.insertInt(0, branch);
  arguments.popFieldNames();
  return arguments;
}

// The arguments of a call that carries a callback reference, with `callbackId`.
RecordingInserter finalizeCommitArguments(int callbackId) {
  RecordingInserter arguments;
  arguments.pushFieldNames(kob::CategoryVCTables::FinalizeCommit_arguments);
  // Index 0 carries the change set id and index 1 the callback's object id. An id of 0 reaches the
  // implementation as a null callback.
  arguments.insertWString(0, L"cs-1");
  arguments.insertInt(1, callbackId);
  arguments.popFieldNames();
  return arguments;
}

// CreateCategory's arguments: a name, a one-element identifier sequence and the callback id at
// index 2. The exception test dispatches them as method 20.
RecordingInserter createCategoryArguments(int callbackId) {
  RecordingInserter arguments;
  arguments.pushFieldNames(kob::ApplicationDBTables::CreateCategory_arguments);
  arguments.insertWString(0, L"Sales");
  ZUVI::insertRecordSequence(arguments, 1, std::vector<kob::Identifier>{sampleIdentifier(2)});
  arguments.insertInt(2, callbackId);
  arguments.popFieldNames();
  return arguments;
}

// A core whose remote objects count their own destruction.
class CountingRemote : public LoopbackRemote {
 public:
  // Every remote made by CountingCore shares the core's counter through this pointer. The core is
  // declared first in its test, so it outlives the stubs that release these remotes.
  CountingRemote(int id, ZUVI::IConnection* connection, int* destroyed)
      : LoopbackRemote(nullptr, id, connection), destroyed(destroyed) {}
  ~CountingRemote() override { ++*destroyed; }
  int* destroyed;
};

class CountingCore : public FakeCore {
 public:
  ZUVI::IRemoteObject* createRemoteObject(ZUVI::IConnection* connection,
                                          const int& objectId) override {
    // A null connection or an object id of 0 gets no remote object at all.
    if (connection == nullptr || objectId == 0) return nullptr;
    return new CountingRemote(objectId, connection, &destroyed);
  }
  int destroyed = 0;
};

TEST(KobSkeletons, CallsByIdAndByNameRunTheSameMethod) {
  Common::SmartPtr<TestApplicationDB> db(new TestApplicationDB);
  std::vector<std::string> replies;
  // The same call made twice: once through the literal id 9 and once through the id that the name
  // lookup returns.
  for (int id : {9, db->getMethodId("GetBranchById")}) {
    RecordingExtractor in(getBranchByIdArguments(12));
    RecordingInserter out;
    db->invoke(id, in, out);
    // The skeleton must have read every recorded argument, leaving none behind.
    EXPECT_TRUE(in.finished());
    replies.push_back(recordingText(out.entries()));
  }
  EXPECT_EQ(db->calls, (std::vector<std::string>{"GetBranchById", "GetBranchById"}));
  EXPECT_EQ(replies[0], replies[1]);
  // Only the text before the nested info record is compared. For argument 12,
  // TestApplicationDB::GetBranchById answers with id 12 and the name "branch 12".
  EXPECT_EQ(replies[0].substr(0, replies[0].find("Record info")),
            "push\nRecord returnValue\npush\nInt id=12\nWString name=\"branch 12\"\n");
}

TEST(KobSkeletons, IdsThatAreNotServedReadAndWriteNothing) {
  Common::SmartPtr<TestKOB> root(new TestKOB);
  Common::SmartPtr<TestApplicationDB> db(new TestApplicationDB);
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);
  const RecordingInserter arguments = getBranchByIdArguments(1);
  // Each skeleton is given -1 and an id that it does not serve.
  const std::vector<std::pair<ZUVI::ISkeletonObject*, int>> cases = {
      {root.get(), -1}, {root.get(), 3},      {db.get(), -1},      {db.get(), 28},
      {db.get(), 1000}, {category.get(), -1}, {category.get(), 10}};
  // Refused, for the dispatcher to answer "method does not exist".
  for (const auto& [skeleton, id] : cases) {
    RecordingExtractor in(arguments);
    RecordingInserter out;
    // An unserved id throws before any argument is read and before any reply field is written.
    EXPECT_THROW(skeleton->invoke(id, in, out), std::runtime_error)
        << skeleton->getInterfaceName() << " " << id;
    EXPECT_TRUE(out.entries().empty()) << skeleton->getInterfaceName() << " " << id;
    EXPECT_FALSE(in.finished());
  }
  // None of the served methods is one-way: a notification runs nothing.
  for (int id : {0, 2, 9}) {
    RecordingExtractor in(arguments);
    db->notify(id, in);
    EXPECT_FALSE(in.finished());
  }
  EXPECT_TRUE(root->calls.empty());
  EXPECT_TRUE(db->calls.empty());
  EXPECT_TRUE(category->calls.empty());
}

TEST(KobSkeletons, HeartbeatRunsTheImplementationAndRepliesWithNoField) {
  Common::SmartPtr<TestKOB> root(new TestKOB);
  RecordingInserter arguments;
  arguments.pushFieldNames(kob::KOBTables::heartbeat_arguments);
  arguments.popFieldNames();
  RecordingExtractor in(arguments);
  RecordingInserter out;
  root->invoke(0, in, out);
  EXPECT_EQ(root->calls, std::vector<std::string>{"heartbeat"});
  // The reply to heartbeat is an empty frame: the result field names are pushed and popped with
  // nothing between them.
  EXPECT_EQ(recordingText(out.entries()), "push\npop\n");
  EXPECT_EQ(std::any_cast<ZUVI::FieldNames>(out.entries()[0].value),
            kob::KOBTables::heartbeat_result);
}

TEST(KobSkeletons, ExceptionsLeaveUntouchedAndTheCallbackIsReleased) {
  Common::SmartPtr<CountingCore> core(new CountingCore);
  FakePacket packet(core.get(), zuvitest::fakeConnection(0));
  Common::SmartPtr<TestApplicationDB> db(new TestApplicationDB);

  // The hook throws for every method. categoryCall stores the callback before it calls called(),
  // so the reference is already held when this throws.
  db->before = [](const std::string&) {
    throw ZUVI::UserException(2010, L"Kategorie \u00abSales\u00bb existiert", false);
  };
  {
    // Reading through a packet turns callback id 7 into a stub whose remote object comes from the
    // CountingCore.
    PacketExtractor in(createCategoryArguments(7).entries(), &packet);
    RecordingInserter out;
    try {
      db->invoke(20, in, out);
      FAIL() << "the user exception was caught";
    } catch (const ZUVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), 2010);
      EXPECT_STREQ(e.whatW(), L"Kategorie \u00abSales\u00bb existiert");
    }
    EXPECT_TRUE(out.entries().empty());
  }
  // The implementation's own reference is the last one; without it the
  // stub and its remote object go.
  ASSERT_TRUE(db->received);
  // The stub is still held by db->received, so no remote object has been destroyed yet.
  EXPECT_EQ(core->destroyed, 0);
  db->received = nullptr;
  // Dropping that last reference destroys exactly one remote object.
  EXPECT_EQ(core->destroyed, 1);

  db->before = [](const std::string&) { throw std::invalid_argument("bad branch"); };
  RecordingExtractor in(getBranchByIdArguments(1));
  RecordingInserter out;
  // A standard exception also passes through as its own type.
  EXPECT_THROW(db->invoke(9, in, out), std::invalid_argument);
  EXPECT_TRUE(out.entries().empty());
}

TEST(KobSkeletons, ArgumentsThatThePacketCannotBackFailBeforeTheCall) {
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);
  RecordingInserter forged;
  forged.pushFieldNames(kob::CategoryVCTables::PushNextChanges_arguments);
  forged.insertWString(0, L"cs");
  forged.insertRecord(1, kob::ChangeSet());
  forged.popFieldNames();
  std::vector<Entry> entries = forged.entries();
  // The change set's values count announces records that never come.
  for (Entry& e : entries) {
    // The count of the change set's values is raised to 2^62, while the entries hold no records at
    // all.
    if (e.kind == "Sequence" && e.field == "values") e.value = std::uint64_t{1} << 62;
  }
  RecordingExtractor in(entries);
  RecordingInserter out;
  // Method 7 is PushNextChanges. It must fail during argument reading, so the implementation never
  // logs a call and no reply field is written.
  EXPECT_THROW(category->invoke(7, in, out), std::runtime_error);
  EXPECT_TRUE(category->calls.empty());
  EXPECT_TRUE(out.entries().empty());
}

TEST(KobSkeletons, CallbackReferencesBecomeStubsOnTheCallingConnection) {
  Common::SmartPtr<FakeCore> core(new FakeCore);
  FakePacket packet(core.get(), zuvitest::fakeConnection(1));
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);

  PacketExtractor none(finalizeCommitArguments(0).entries(), &packet);
  RecordingInserter out;
  category->invoke(8, none, out);
  // Callback id 0 gives the implementation null, yet the change set id still arrives.
  EXPECT_EQ(category->received, nullptr);
  EXPECT_EQ(category->lastText, L"cs-1");

  PacketExtractor some(finalizeCommitArguments(7).entries(), &packet);
  category->invoke(8, some, out);
  ASSERT_TRUE(category->received);
  EXPECT_EQ(category->received->getId(), 7);
  auto* stub = dynamic_cast<kob::NotificationCallbackStub*>(category->received.get());
  ASSERT_NE(stub, nullptr);
  ASSERT_TRUE(stub->remoteObject);
  // The stub's remote object is bound to the same connection the call came in on.
  EXPECT_EQ(stub->remoteObject->getConnection(), zuvitest::fakeConnection(1));
}

TEST(KobSkeletons, ReturnedObjectsTravelAsTheirIds) {
  Common::SmartPtr<TestKOB> root(new TestKOB);
  Common::SmartPtr<TestApplicationDB> db(new TestApplicationDB);
  RecordingInserter arguments;
  arguments.pushFieldNames(kob::KOBTables::ConnectToApplicationDatabase_arguments);
  arguments.insertWString(0, L"Planning");
  arguments.popFieldNames();
  auto connect = [&] {
    RecordingExtractor in(arguments);
    RecordingInserter out;
    root->invoke(2, in, out);
    return recordingText(out.entries());
  };

  // With database left null, the returned object travels as id 0.
  EXPECT_EQ(connect(), "push\nInt returnValue=0\npop\n");
  EXPECT_EQ(root->lastText, L"Planning");

  // database is a raw pointer. The SmartPtr db keeps the object alive.
  root->database = db.get();
  try {
    connect();
    FAIL() << "an unactivated object was returned";
  } catch (const ZUVI::InvalidUseException& e) {
    // A returned object that has not been activated cannot be written as an id, so the reply
    // throws InvalidUseException instead.
    EXPECT_STREQ(e.what(),
                 "(skeleton) object has not been activated prior to inserting into the packet");
  }

  // Once activated with id 12, the object is written into the reply as that id.
  db->activate(12, nullptr);
  EXPECT_EQ(connect(), "push\nInt returnValue=12\npop\n");
}

TEST(KobSkeletons, EqualsIsIdentity) {
  Common::SmartPtr<TestCategoryVC> category(new TestCategoryVC);
  Common::SmartPtr<TestCategoryVC> other(new TestCategoryVC);
  Common::SmartPtr<TestKOB> root(new TestKOB);
  // equals compares object identity: a second TestCategoryVC of the same type is not equal.
  EXPECT_TRUE(category->equals(category.get()));
  EXPECT_FALSE(category->equals(other.get()));
  EXPECT_FALSE(category->equals(root.get()));
  EXPECT_FALSE(category->equals(nullptr));
  // A skeleton's id is 0 until activate assigns one.
  EXPECT_EQ(category->getId(), 0);
  category->activate(5, nullptr);
  EXPECT_EQ(category->getId(), 5);
}

// Two calls inside the same skeleton at once: each waits in the
// implementation until the other has entered too, which a lock held around
// the call would never allow. The wait is bounded so that a fault fails the
// test instead of hanging it.
TEST(KobSkeletons, ConcurrentCallsRunSideBySideWithTheirOwnArguments) {
  Common::SmartPtr<TestApplicationDB> db(new TestApplicationDB);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // This starts true and is cleared only by a wait that runs out its 30 seconds.
  bool bothInside = true;
  db->before = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    // Each call counts itself in and wakes the other, then waits until both are inside. If calls
    // were serialized, the first call would time out here.
    ++inside;
    changed.notify_all();
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside == 2; })) {
      bothInside = false;
    }
  };
  // Each thread writes only its own slot, and the slots are read only after both joins.
  std::string replies[2];
  auto call = [&](int slot, int branch) {
    RecordingExtractor in(getBranchByIdArguments(branch));
    RecordingInserter out;
    db->invoke(9, in, out);
    replies[slot] = recordingText(out.entries());
  };
  std::thread first(call, 0, 100);
  std::thread second(call, 1, 200);
  first.join();
  second.join();
  EXPECT_TRUE(bothInside);
  // Branch 100 and branch 200 each come back in their own reply, so the two calls' arguments did
  // not mix.
  EXPECT_NE(replies[0].find("Int id=100\n"), std::string::npos);
  EXPECT_NE(replies[1].find("Int id=200\n"), std::string::npos);
}

}  // namespace
}  // namespace kobtest
