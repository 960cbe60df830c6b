// Reference counting: first reference, self-deletion, adoption, conversions
// between holders, and atomic counting under concurrent copies.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/smartptr.h"

namespace {

// Tests of SmartPtr and IRefCnt counting, checked through RefCount(). A new object starts at zero
// references and the first holder takes the first one. Copies and conversions to base or const
// holders each add one, while a move hands one over. The last release deletes the object, which
// Counted reports through a flag the test owns. Detach and AdoptRef pass one reference along
// without changing the count, and concurrent copies must leave it exact.
struct ICounted : virtual Common::IRefCnt {
  virtual int Value() const = 0;
};

// Records its own deletion in a flag the test owns.
class Counted : public ICounted {
 public:
  explicit Counted(bool* deleted) : deleted_(deleted) {}
  ~Counted() override { *deleted_ = true; }
  int Value() const override { return 42; }

 private:
  bool* deleted_;
};

TEST(SmartPtr, FirstHolderGivesFirstReferenceAndLastDeletes) {
  bool deleted = false;
  auto* raw = new Counted(&deleted);
  EXPECT_EQ(raw->RefCount(), 0);
  {
    Common::SmartPtr<Counted> a(raw);
    EXPECT_EQ(raw->RefCount(), 1);
    Common::SmartPtr<ICounted> b = a;  // derived to base
    Common::SmartPtrToConst<ICounted> c = a;
    EXPECT_EQ(raw->RefCount(), 3);
    EXPECT_EQ(c->Value(), 42);
    // Moving hands over b's reference, so the count stays at three and b is left empty.
    Common::SmartPtr<ICounted> moved = std::move(b);
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(raw->RefCount(), 3);
    a.reset();
    moved = nullptr;
    EXPECT_FALSE(deleted);
    // Only c still holds the object; leaving the scope drops the last reference and runs ~Counted.
    EXPECT_EQ(raw->RefCount(), 1);
  }
  EXPECT_TRUE(deleted);
}

TEST(SmartPtr, SelfAssignmentAndReassignmentKeepObjectsAlive) {
  bool firstDeleted = false;
  bool secondDeleted = false;
  Common::SmartPtr<Counted> p(new Counted(&firstDeleted));
  Common::SmartPtr<Counted>& alias = p;
  // Assigning a holder to itself, through an alias or from its own raw pointer, must not release
  // the object: the count stays at one.
  p = alias;
  p = p.get();
  EXPECT_FALSE(firstDeleted);
  EXPECT_EQ(p->RefCount(), 1);
  p = new Counted(&secondDeleted);
  EXPECT_TRUE(firstDeleted);
  EXPECT_FALSE(secondDeleted);
  p.reset();
  EXPECT_TRUE(secondDeleted);
}

TEST(SmartPtr, DetachAndAdoptHandOverOneReference) {
  bool deleted = false;
  Common::SmartPtr<Counted> p(new Counted(&deleted));
  // detach leaves the one reference with the raw pointer; the AdoptRef holder below takes it over
  // without adding one, so its scope end deletes.
  Counted* raw = p.detach();
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_EQ(raw->RefCount(), 1);
  {
    Common::SmartPtr<Counted> adopted(raw, Common::AdoptRef);
    EXPECT_EQ(raw->RefCount(), 1);
  }
  EXPECT_TRUE(deleted);
}

TEST(SmartPtr, ConcurrentCopiesKeepTheCountExact) {
  bool deleted = false;
  Common::SmartPtr<Counted> shared(new Counted(&deleted));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        // Each iteration adds and drops two references; after 8 threads of 20000 iterations the
        // count must be back at exactly 1.
        Common::SmartPtr<Counted> copy = shared;
        Common::SmartPtrToConst<Counted> constCopy = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->RefCount(), 1);
  shared.reset();
  EXPECT_TRUE(deleted);
}

TEST(RefCnt, CopiedObjectStartsWithoutReferences) {
  struct Plain : Common::IRefCnt {
    int value = 0;
  };
  Common::SmartPtr<Plain> original(new Plain);
  Common::SmartPtr<Plain> extra = original;
  // A copy-constructed object starts at zero; assignment below leaves other's count at 1 and
  // original's at 2.
  Plain copy(*original);
  EXPECT_EQ(copy.RefCount(), 0);
  Common::SmartPtr<Plain> other(new Plain);
  *other = *original;  // assignment copies the value, never the count
  EXPECT_EQ(other->RefCount(), 1);
  EXPECT_EQ(original->RefCount(), 2);
}

}  // namespace
