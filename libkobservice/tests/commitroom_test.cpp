// The room of the commits in flight: the oldest commit always goes on, the
// others keep within the bound in the order they first asked, a refused
// commit keeps its place for the change set sent again, and room given
// back lets a waiting push in.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "category/commitroom.h"

namespace {

using std::chrono::milliseconds;

TEST(CommitRoom, TheOldestGoesOnAndTheOthersKeepWithinTheBoundInTurn) {
  // Refusals at once; a refused commit keeps its place all through.
  const auto room = std::make_shared<CommitRoom>(100, milliseconds(0), std::chrono::hours(1));
  std::optional<CommitRoom::Share> a(std::in_place, room), b(std::in_place, room);
  CommitRoom::Share c(room);
  EXPECT_TRUE(a->Take(60));
  EXPECT_TRUE(b->Take(30));
  EXPECT_FALSE(c.Take(20));  // past the bound: nothing taken
  EXPECT_EQ(room->Held(), 90);
  // The oldest passes the bound, so that it can always finish; the others
  // cannot.
  EXPECT_TRUE(a->Take(200));
  EXPECT_FALSE(b->Take(1));
  EXPECT_EQ(room->Held(), 290);
  // Once it is gone, the next goes on in its place.
  a.reset();
  EXPECT_TRUE(b->Take(500));
  EXPECT_FALSE(c.Take(20));
  b.reset();
  EXPECT_EQ(room->Held(), 0);
  // Room for all, but the refused commit keeps its place: a newer one waits
  // until it has sent its change set again.
  CommitRoom::Share d(room);
  EXPECT_FALSE(d.Take(10));
  EXPECT_TRUE(c.Take(20));
  EXPECT_TRUE(d.Take(10));
  EXPECT_EQ(c.Held() + d.Held(), 30);
  d.Give(10);
  EXPECT_EQ(room->Held(), 20);
}

TEST(CommitRoom, APushWaitsForRoomGivenBack) {
  const auto room = std::make_shared<CommitRoom>(100, milliseconds(60000));
  std::optional<CommitRoom::Share> writing(std::in_place, room);
  CommitRoom::Share older(room);
  ASSERT_TRUE(older.Take(10));
  ASSERT_TRUE(writing->Take(90));
  CommitRoom::Share waiting(room);
  std::future<bool> taken = std::async(std::launch::async, [&] { return waiting.Take(50); });
  // It waits as long as nothing is given back ...
  EXPECT_EQ(taken.wait_for(milliseconds(200)), std::future_status::timeout);
  // ... and goes on once the commit being written is gone.
  writing.reset();
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(room->Held(), 60);
}

}  // namespace
