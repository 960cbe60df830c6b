// The library's own remote interfaces, "ObjectStore" and "StatisticsService":
// names, version tags, method ids, argument names and the snapshot records.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "zuvi/internals/objectstore.h"
#include "zuvi/internals/statisticsservice.h"

namespace zuvitest {
namespace {

// Skeleton whose getObjectId stores the name it was asked for and answers 7 only for the exact
// name "KOBService", otherwise 0, so a test can tell from lastName whether a call reached the
// implementation.
class ObjectStoreImpl : public internals::ObjectStoreSkeleton {
 public:
  std::int32_t getObjectId(const wchar_t* objectName) override {
    lastName = objectName;
    // The comparison is case-sensitive, so "kobservice" gets 0, which the stub test checks.
    return lastName == L"KOBService" ? 7 : 0;
  }
  // Stays empty until a call gets through to getObjectId; the refusal test relies on that.
  std::wstring lastName;
};

class StatisticsImpl : public internals::StatisticsServiceSkeleton {
 public:
  // Always stamps the same dateTime; only an empty filter adds the single "idleTime" item, so any
  // non-empty filter yields a snapshot with no data.
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override {
    internals::StatisticsSnapshot snapshot;
    snapshot.dateTime = 1234567890123LL;
    if (std::wstring(filter).empty()) {
      internals::SnapShotKeyValue item;
      item.key = L"idleTime";
      // The value is an int64 held in AnyW; the prio stub test expects it to come back with type
      // code 20.
      item.value = ZUVI::AnyW(std::int64_t(5));
      snapshot.data.push_back(item);
    }
    return snapshot;
  }
};

// Checks the generated tables: both interfaces number heartbeat 0 and getVersion 1, and put their
// own method at 2.
TEST(InternalInterfaces, NamesTagsAndMethodIds) {
  Common::SmartPtr<ObjectStoreImpl> store(new ObjectStoreImpl);
  Common::SmartPtr<StatisticsImpl> statistics(new StatisticsImpl);

  EXPECT_STREQ(store->getInterfaceName(), "ObjectStore");
  EXPECT_EQ(store->getVersion(), L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
  EXPECT_EQ(store->getMethodId("heartbeat"), 0);
  EXPECT_EQ(store->getMethodId("getVersion"), 1);
  EXPECT_EQ(store->getMethodId("getObjectId"), 2);
  // Method lookup is case-sensitive, and an unknown name throws runtime_error rather than
  // returning a sentinel id.
  EXPECT_THROW(store->getMethodId("getobjectid"), std::runtime_error);
  EXPECT_STREQ(internals::ObjectStoreTables::getObjectId_arguments[0], "objectName");
  // Argument name tables end with an empty string, here right after the single argument.
  EXPECT_STREQ(internals::ObjectStoreTables::getObjectId_arguments[1], "");

  EXPECT_STREQ(statistics->getInterfaceName(), "StatisticsService");
  EXPECT_EQ(statistics->getVersion(), L"ba473abf4da98f3ee1e574a084a21649aede0357");
  EXPECT_EQ(statistics->getMethodId("getSnapshot"), 2);
  // Method names are looked up per interface: StatisticsService does not know ObjectStore's
  // getObjectId.
  EXPECT_THROW(statistics->getMethodId("getObjectId"), std::runtime_error);
  EXPECT_STREQ(internals::StatisticsServiceTables::getSnapshot_arguments[0], "filter");

  // Field name tables list the fields in the order store writes them; StatisticsSnapshot's ends
  // with "" after its two fields.
  EXPECT_STREQ(internals::SnapShotKeyValue::fieldNameTable[0], "key");
  EXPECT_STREQ(internals::SnapShotKeyValue::fieldNameTable[1], "value");
  EXPECT_STREQ(internals::StatisticsSnapshot::fieldNameTable[0], "dateTime");
  EXPECT_STREQ(internals::StatisticsSnapshot::fieldNameTable[1], "data");
  EXPECT_STREQ(internals::StatisticsSnapshot::fieldNameTable[2], "");
}

TEST(InternalInterfaces, TheObjectStoreRefusesIdsItDoesNotServe) {
  Common::SmartPtr<ObjectStoreImpl> store(new ObjectStoreImpl);
  for (int id : {3, -1}) {
    // A fresh empty recording for each id, so nothing read in one round can carry into the next.
    RecordingExtractor in(std::vector<Entry>{});
    RecordingInserter out;
    EXPECT_THROW(store->invoke(id, in, out), std::runtime_error);
    EXPECT_NO_THROW(store->notify(2, in));
    // A refused invoke writes nothing to the inserter.
    EXPECT_TRUE(out.entries().empty());
  }
  // Neither the refused invokes nor the notifies with empty input reached getObjectId.
  EXPECT_TRUE(store->lastName.empty());
}

TEST(InternalInterfaces, ObjectStoreStubCallsGetObjectIdByName) {
  Common::SmartPtr<ObjectStoreImpl> store(new ObjectStoreImpl);
  // The skeleton is activated with the fixed id -1, the same id the loopback is built with; the
  // stub then reports that id through getId.
  store->activate(-1, nullptr);
  Common::SmartPtr<LoopbackRemote> remote(new LoopbackRemote(store.get(), -1));
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(remote.get()));

  EXPECT_EQ(stub->getObjectId(L"KOBService"), 7);
  EXPECT_EQ(stub->getObjectId(L"kobservice"), 0);
  EXPECT_EQ(stub->getId(), -1);
  // One recorded call per getObjectId, each with timeout 0, the timeout of an ordinary call.
  ASSERT_EQ(remote->calls.size(), 2u);
  EXPECT_EQ(remote->calls[0].methodName, "getObjectId");
  EXPECT_EQ(remote->calls[0].timeout, 0);
  // Entry 0 of the argument recording is the record's push, so the first argument sits at index 1.
  ASSERT_GE(remote->lastArguments.size(), 2u);
  EXPECT_EQ(remote->lastArguments[1].field, "objectName");
  // The result carries the return value as an Int field named "returnValue".
  EXPECT_EQ(remote->lastResult[1].kind, "Int");
  EXPECT_EQ(remote->lastResult[1].field, "returnValue");
  EXPECT_EQ(stub->getVersion(), L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
}

TEST(InternalInterfaces, StatisticsPrioStubBypassesOnlyGetSnapshot) {
  Common::SmartPtr<StatisticsImpl> statistics(new StatisticsImpl);
  // The skeleton is not activated here; the loopback alone carries the calls to it, under id 1.
  Common::SmartPtr<LoopbackRemote> remote(new LoopbackRemote(statistics.get(), 1));
  Common::SmartPtr<internals::IStatisticsService> stub(
      ZUVI::StatisticsPrioStub::create(remote.get()));

  internals::StatisticsSnapshot snapshot = stub->getSnapshot(L"");
  stub->heartbeat();
  stub->getVersion();

  EXPECT_EQ(snapshot.dateTime, 1234567890123LL);
  ASSERT_EQ(snapshot.data.size(), 1u);
  EXPECT_EQ(snapshot.data[0].key, L"idleTime");
  EXPECT_EQ(snapshot.data[0].value.typeCode(), 20);
  // Three calls in the order issued: only the first, getSnapshot, gets kBypassTimeout; heartbeat
  // and getVersion keep 0.
  ASSERT_EQ(remote->calls.size(), 3u);
  EXPECT_EQ(remote->calls[0].timeout, ZUVI::kBypassTimeout);
  EXPECT_EQ(remote->calls[1].timeout, 0);
  EXPECT_EQ(remote->calls[2].timeout, 0);
  EXPECT_EQ(remote->lastArguments.size(), 2u);  // getVersion: push and pop only
}

// Entries of the stored empty snapshot: 0 is the push, 1 the dateTime, 2 the sequence count, which
// must be 0.
TEST(InternalInterfaces, EmptySnapshotStoresTheCountZeroAndLoadsBackEmpty) {
  internals::StatisticsSnapshot empty;
  empty.dateTime = 99;
  RecordingInserter out;
  empty.store(out);
  EXPECT_EQ(out.fields(), (std::vector<std::string>{"Long dateTime", "Sequence data"}));
  EXPECT_EQ(std::any_cast<std::uint64_t>(out.entries()[2].value), 0u);

  internals::StatisticsSnapshot loaded;
  // Three stale items beforehand show that load replaces the sequence instead of appending to it.
  loaded.data.resize(3);
  RecordingExtractor in(out);
  loaded.load(in);
  // Loading the empty snapshot consumes every entry that storing it wrote.
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(loaded.dateTime, 99);
  EXPECT_TRUE(loaded.data.empty());
}

TEST(InternalInterfaces, ASequenceCountBeyondThePacketFailsAtTheFirstMissingRecord) {
  // A peer announces far more records than it sent; loading must fail on
  // the missing record, not try to make room for all of them first.
  std::vector<Entry> entries = {
      {"push", -1, "", ZUVI::FieldNames(internals::StatisticsSnapshot::fieldNameTable)},
      {"Long", 0, "dateTime", std::int64_t(1)},
      {"Sequence", 1, "data", std::numeric_limits<std::uint64_t>::max() / 2},
  };
  // The announced count is half of the uint64 range, with no record behind it.
  internals::StatisticsSnapshot loaded;
  RecordingExtractor in(entries);
  try {
    loaded.load(in);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message is the recording's own error for reading past its last entry; a failure from
    // reserving memory would not be a runtime_error and would escape this catch.
    EXPECT_STREQ(e.what(), "read NextRecord past the end of the recording");
  }
}

}  // namespace
}  // namespace zuvitest
