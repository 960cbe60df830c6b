// ZUVI::ObjectRegistry: object ids, activation records, their descriptions
// and the registry's messages.
#include <string>

#include <gtest/gtest.h>

#include "fakes.h"
#include "objects/objectregistry.h"
#include "testing/logcapture.h"
#include "zuvi/internals/objectstore.h"

namespace zuvitest {
using kobtest::LogCapture;
namespace {

// Stands in for the dispatcher pool that serves an object.
class IdlePool : public ZUVI::ServingPool {
 public:
  // Drops every packet; the tests only need a pool whose reference count they can watch.
  void handle(ZUVI::Packet&&) override {}
};

// Minimal ObjectStore skeleton, so every registered object's record carries the name
// "ObjectStore".
class StoreSkeleton : public internals::ObjectStoreSkeleton {
 public:
  std::int32_t getObjectId(const wchar_t*) override { return 0; }
};

class ObjectRegistryTest : public ::testing::Test {
 protected:
  // Each test gets its own registry on a FakeCore; registered skeletons report that core from
  // getCore.
  ObjectRegistryTest() : core(new FakeCore), registry(new ZUVI::ObjectRegistry(core.get())) {}

  // Each call returns a new skeleton, held by the returned SmartPtr.
  Common::SmartPtr<ZUVI::ISkeletonObject> skeleton() { return new StoreSkeleton; }

  Common::SmartPtr<FakeCore> core;
  Common::SmartPtr<ZUVI::ObjectRegistry> registry;
};

// Passes only if call throws InvalidUseException with exactly this message; no throw is reported
// as a failure, and any other exception type propagates out and fails the test.
void expectInvalidUse(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Registering with an explicit id takes it without moving the counter, so automatic ids still
// start at 1.
TEST_F(ObjectRegistryTest, IdsCountFromOneInActivationOrderAndSkipTheFixedId) {
  auto store = skeleton(), first = skeleton(), second = skeleton();
  registry->Register(-1, store.get(), nullptr, "core.cpp", 12);
  registry->Register(first.get(), nullptr, nullptr, 0);
  registry->Register(second.get(), nullptr, nullptr, 0);
  EXPECT_EQ(store->getId(), -1);
  EXPECT_EQ(first->getId(), 1);
  EXPECT_EQ(second->getId(), 2);
  EXPECT_EQ(first->getCore(), core.get());

  // Ids are not reused after a deactivation.
  registry->Unregister(second.get());
  auto third = skeleton();
  // Gets 3 although 2 was freed: the counter only moves forward.
  registry->Register(third.get(), nullptr, nullptr, 0);
  EXPECT_EQ(third->getId(), 3);
}

TEST_F(ObjectRegistryTest, RecordsKeepNamePositionSkeletonAndPool) {
  auto served = skeleton();
  Common::SmartPtr<ZUVI::ServingPool> pool(new IdlePool());
  registry->Register(served.get(), pool.get(), "app.cpp", 40);
  // Registration adds one reference each to skeleton and pool, raising both from 1 to 2.
  EXPECT_EQ(served->RefCount(), 2);
  EXPECT_EQ(pool->RefCount(), 2);

  ZUVI::ActivatedSkeleton record;
  // On success the record is copied into the out parameter, so it keeps its own references.
  ASSERT_TRUE(registry->getActivatedSkeleton(1, record));
  EXPECT_EQ(record.objectId, 1);
  // The name comes from the skeleton's interface, not from the caller.
  EXPECT_EQ(record.name, "ObjectStore");
  EXPECT_EQ(record.activatedFrom, "app.cpp");
  EXPECT_EQ(record.line, 40);
  EXPECT_EQ(record.skeleton.get(), served.get());
  EXPECT_EQ(record.pool.get(), pool.get());
  // Format: quoted name, id in parentheses, then "activated from" with file and line.
  EXPECT_EQ(record.toString(), "'ObjectStore'(1), activated from app.cpp(40)");

  registry->Unregister(served.get());
  // Unregister dropped the registry's reference; the copied record still holds one until it is
  // reset.
  EXPECT_EQ(served->RefCount(), 2);  // the test's and the copied record's
  record = ZUVI::ActivatedSkeleton();
  EXPECT_EQ(served->RefCount(), 1);
  EXPECT_EQ(pool->RefCount(), 1);
  // Unregistering neither deactivates the skeleton nor resets its id.
  EXPECT_TRUE(served->isActivated());
  EXPECT_EQ(served->getId(), 1);
}

// A default record has id 0, line -1 and null skeleton and pool.
TEST_F(ObjectRegistryTest, DescriptionsAndDefaults) {
  ZUVI::ActivatedSkeleton fresh;
  EXPECT_EQ(fresh.objectId, 0);
  EXPECT_EQ(fresh.line, -1);
  EXPECT_FALSE(fresh.skeleton);
  EXPECT_FALSE(fresh.pool);

  auto served = skeleton();
  registry->Register(served.get(), nullptr, nullptr, 0);
  ZUVI::ActivatedSkeleton record;
  ASSERT_TRUE(registry->getActivatedSkeleton(1, record));
  EXPECT_EQ(record.activatedFrom, "");
  // With no file the description stops after the id.
  EXPECT_EQ(record.toString(), "'ObjectStore'(1)");
  EXPECT_FALSE(record.pool);
}

TEST_F(ObjectRegistryTest, LookupsOfUnknownIdsLeaveTheRecordUntouched) {
  auto served = skeleton();
  registry->Register(served.get(), nullptr, "a.cpp", 1);
  ZUVI::ActivatedSkeleton record;
  record.name = "untouched";
  // Id 0, the next unused id 2 and an unregistered -1 all miss.
  for (int id : {0, 2, -1}) {
    EXPECT_FALSE(registry->getActivatedSkeleton(id, record)) << id;
  }
  registry->Unregister(served.get());
  EXPECT_FALSE(registry->getActivatedSkeleton(1, record));
  // The failed lookups left the record as it was.
  EXPECT_EQ(record.name, "untouched");
}

TEST_F(ObjectRegistryTest, RegisteringASkeletonTwiceIsRefused) {
  auto served = skeleton();
  registry->Register(served.get(), nullptr, nullptr, 0);
  const std::string message = "ObjectRegistry::Register: 'hostedObject' was already registered";
  expectInvalidUse([&] { registry->Register(served.get(), nullptr, nullptr, 0); }, message);
  registry->Unregister(served.get());
  // Even after Unregister the skeleton stays activated, so registering it again is still refused.
  expectInvalidUse([&] { registry->Register(served.get(), nullptr, nullptr, 0); }, message);

  // The refused attempts used up no id.
  auto next = skeleton();
  registry->Register(next.get(), nullptr, nullptr, 0);
  EXPECT_EQ(next->getId(), 2);
}

TEST_F(ObjectRegistryTest, ATakenFixedIdNamesTheFirstObject) {
  auto store = skeleton(), other = skeleton();
  registry->Register(-1, store.get(), nullptr, "core.cpp", 12);
  expectInvalidUse([&] { registry->Register(-1, other.get(), nullptr, "x.cpp", 3); },
                   "object with id'-1' and name 'ObjectStore' was already activated from "
                   "core.cpp(12)");
  // The refused object is not activated.
  EXPECT_FALSE(other->isActivated());
}

TEST_F(ObjectRegistryTest, UnregisteringAnUnknownObjectIsRefused) {
  auto never = skeleton();
  expectInvalidUse([&] { registry->Unregister(never.get()); },
                   "ObjectRegistry::Unregister: 'objID' does not exist in map");
  // Another registry's object with an id that is taken here: this
  // registry's record of that id stays.
  auto mine = skeleton(), theirs = skeleton();
  registry->Register(mine.get(), nullptr, nullptr, 0);
  Common::SmartPtr<ZUVI::ObjectRegistry> other(new ZUVI::ObjectRegistry(core.get()));
  other->Register(theirs.get(), nullptr, nullptr, 0);
  // Both registries number from 1, so the two objects get the same id.
  ASSERT_EQ(theirs->getId(), mine->getId());
  expectInvalidUse([&] { registry->Unregister(theirs.get()); },
                   "ObjectRegistry::Unregister: 'objID' does not exist in map");
  ZUVI::ActivatedSkeleton record;
  ASSERT_TRUE(registry->getActivatedSkeleton(mine->getId(), record));
  // The record still points at this registry's own object.
  EXPECT_EQ(record.skeleton.get(), mine.get());
  other->Unregister(theirs.get());
  registry->Unregister(mine.get());
}

TEST_F(ObjectRegistryTest, NullSkeletonsAreRefused) {
  // Both entry points reject a null skeleton, each with a message naming its own function.
  expectInvalidUse([&] { registry->Register(nullptr, nullptr, nullptr, 0); },
                   "ObjectRegistry::Register: argument 'hostedObject' should not be null");
  expectInvalidUse([&] { registry->Unregister(nullptr); },
                   "ObjectRegistry::Unregister: argument 'hostedObject' should not be null");
}

// Reads the registry from its destructor, as a skeleton that reaches back
// into the library while it goes would.
class ProbingSkeleton : public StoreSkeleton {
 public:
  // Holds the registry by raw pointer; its destructor looks itself up there.
  explicit ProbingSkeleton(ZUVI::ObjectRegistry* registry) : registry(registry) {}
  // A lookup while the skeleton goes needs the registry's lock, so the registry must release the
  // skeleton only after letting go of its lock.
  ~ProbingSkeleton() override {
    ZUVI::ActivatedSkeleton record;
    registry->getActivatedSkeleton(getId(), record);
  }
  ZUVI::ObjectRegistry* registry;
};

TEST_F(ObjectRegistryTest, ASkeletonHeldOnlyByTheRegistryGoesAfterTheLock) {
  // Built with no SmartPtr, so after Register the registry holds the only reference.
  ZUVI::ISkeletonObject* served = new ProbingSkeleton(registry.get());
  registry->Register(served, nullptr, nullptr, 0);
  EXPECT_EQ(served->RefCount(), 1);
  registry->Unregister(served);  // the last reference; must not deadlock

  ZUVI::ISkeletonObject* leftOver = new ProbingSkeleton(registry.get());
  registry->Register(leftOver, nullptr, nullptr, 0);
  // The registry is destroyed with leftOver still registered, and it releases that object as it
  // goes.
  registry = nullptr;  // destroyed with the object still registered
}

// Each Register logs exactly one debug line with id, name and position.
TEST_F(ObjectRegistryTest, RegistrationIsLoggedAtDebug) {
  LogCapture capture("ZUVI.Core.ObjectRegistry", log4cxx::Level::getDebug());
  auto served = skeleton();
  registry->Register(served.get(), nullptr, "app.cpp", 7);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "registering object with objectId='1' and name 'ObjectStore' activated from "
            "app.cpp(7)");
}

// The destructor warns with a count, then one line per active object in ascending id order, so -1
// comes before 1.
TEST(ObjectRegistryShutdown, ADestroyedRegistryWarnsAboutActiveObjectsLowestIdFirst) {
  LogCapture capture("ZUVI.Core.ObjectRegistry", log4cxx::Level::getWarn());
  Common::SmartPtr<FakeCore> core(new FakeCore);
  Common::SmartPtr<ZUVI::ISkeletonObject> a(new StoreSkeleton), b(new StoreSkeleton);
  {
    Common::SmartPtr<ZUVI::ObjectRegistry> registry(new ZUVI::ObjectRegistry(core.get()));
    registry->Register(a.get(), nullptr, "a.cpp", 5);
    registry->Register(-1, b.get(), nullptr, "core.cpp", 9);
  }
  // The destroyed registry gave back its reference.
  EXPECT_EQ(a->RefCount(), 1);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "while terminating the following 2 HostedObjects(s) were active:");
  EXPECT_EQ(lines[1].message,
            "still active: '-1' and name 'ObjectStore' activated from core.cpp(9)");
  EXPECT_EQ(lines[2].message, "still active: '1' and name 'ObjectStore' activated from a.cpp(5)");
}

TEST(ObjectRegistryShutdown, AnEmptyRegistryLogsNothing) {
  LogCapture capture("ZUVI.Core.ObjectRegistry", log4cxx::Level::getWarn());
  Common::SmartPtr<FakeCore> core(new FakeCore);
  { Common::SmartPtr<ZUVI::ObjectRegistry> registry(new ZUVI::ObjectRegistry(core.get())); }
  // With no active objects not even the count line is written.
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace zuvitest
