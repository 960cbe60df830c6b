// The room of the commits in flight: a commit once let in is sure of room
// for eight change sets like its first (at most the largest commit's) and
// within that never waits again, beyond it the oldest always goes on;
// commits begin within the bound in the order they first asked (one larger
// than the bound alone), a refused commit keeps its place for the change
// set sent again, room given back lets the first in line in, and the
// others' clients are held back until their turn comes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "category/commitchangeset.h"
#include "category/commitroom.h"

namespace {

using std::chrono::milliseconds;

TEST(CommitRoom, ACommitLetInIsSureOfRoomForItsChangeSetsAndOthersBeginInTurn) {
  // Refusals at once; a refused commit keeps its place all through. Room
  // for two of the largest commits.
  const auto room =
      std::make_shared<CommitRoom>(100, 50, milliseconds(0), std::chrono::hours(1));
  std::optional<CommitRoom::Share> a(std::in_place, room), b(std::in_place, room);
  CommitRoom::Share c(room);
  // Sure of room for eight change sets like their first, at most the
  // largest commit's.
  EXPECT_TRUE(a->Take(10, false));
  EXPECT_TRUE(b->Take(10, false));
  EXPECT_EQ(room->Claimed(), 100);
  EXPECT_FALSE(c.Take(1, true));  // even a commit of one small change set waits
  // The two let in take the rest of their change sets without waiting.
  EXPECT_TRUE(a->Take(40, false));
  EXPECT_TRUE(b->Take(20, true));  // its last: it now counts what it holds
  EXPECT_EQ(room->Held(), 80);
  EXPECT_EQ(room->Claimed(), 80);
  // A commit of one change set begins beside them; one of several does
  // not: it would be sure of room for eight like its first.
  EXPECT_TRUE(c.Take(20, true));
  CommitRoom::Share d(room);
  EXPECT_FALSE(d.Take(1, false));
  a.reset();
  b.reset();
  EXPECT_EQ(room->Claimed(), 20);
  // Room for it now, but the refused commit keeps its place: a newer one
  // that wants as much waits until it has sent its change set again.
  CommitRoom::Share e(room);
  EXPECT_FALSE(e.Take(8, true));
  EXPECT_TRUE(d.Take(1, false));
  EXPECT_TRUE(e.Take(8, true));
  EXPECT_EQ(room->Claimed(), 20 + 8 + 8);
  d.Give(1);
  EXPECT_EQ(room->Held(), 28);
}

TEST(CommitRoom, ASmallerCommitGoesByLargerOnesThatWaitWhereItFits) {
  const auto room =
      std::make_shared<CommitRoom>(100, 38, milliseconds(0), std::chrono::hours(1));
  CommitRoom::Share a(room), b(room), c(room), small(room), d(room);
  ASSERT_TRUE(a.Take(5, false));  // two of the largest, sure of 38 each
  ASSERT_TRUE(b.Take(5, false));
  EXPECT_FALSE(c.Take(5, false));  // a third waits
  EXPECT_TRUE(small.Take(20, true));
  EXPECT_FALSE(d.Take(5, false));  // as large as the one waiting: behind it
  EXPECT_EQ(room->Claimed(), 38 + 38 + 20);
}

TEST(CommitRoom, BeyondWhatItIsSureOfTheOldestCommitAlwaysGoesOn) {
  const auto room =
      std::make_shared<CommitRoom>(100, 80, milliseconds(0), std::chrono::hours(1));
  CommitRoom::Share x(room), y(room);
  ASSERT_TRUE(x.Take(5, false));  // sure of 40
  ASSERT_TRUE(y.Take(5, false));
  // Beyond it, room while there is room ...
  EXPECT_TRUE(x.Take(40, false));
  EXPECT_TRUE(y.Take(40, false));
  EXPECT_EQ(room->Claimed(), 90);
  // ... and then only for the oldest, which passes the bound.
  EXPECT_FALSE(y.Take(20, false));
  EXPECT_TRUE(x.Take(30, false));
  EXPECT_EQ(room->Claimed(), 75 + 45);
}

TEST(CommitRoom, ACommitLargerThanTheBoundGoesAlone) {
  // The largest commit is larger than the bound: commits go one at a time.
  const auto room =
      std::make_shared<CommitRoom>(100, 300, milliseconds(0), std::chrono::hours(1));
  std::optional<CommitRoom::Share> a(std::in_place, room);
  CommitRoom::Share b(room);
  EXPECT_TRUE(a->Take(60, false));
  EXPECT_TRUE(a->Take(200, true));
  EXPECT_FALSE(b.Take(1, true));
  EXPECT_EQ(room->Held(), 260);
  // Once it is gone, the next goes on in its place.
  a.reset();
  EXPECT_TRUE(b.Take(500, false));
  EXPECT_EQ(room->Claimed(), 500);
}

// MaxCommitBytes may be configured as large as its type allows: the room
// of the largest commit then saturates, and a commit let in still lets no
// other begin beside it.
TEST(CommitRoom, TheLargestCommitAsLargeAsTheTypeAllows) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const std::int64_t largest = CommitChangeSetSpecification::Held({0, kMost});
  EXPECT_EQ(largest, kMost);
  const auto room = std::make_shared<CommitRoom>(100, largest, milliseconds(0));
  CommitRoom::Share a(room), b(room);
  EXPECT_TRUE(a.Take(20, false));  // sure of 160, past the bound: alone
  EXPECT_FALSE(b.Take(1, true));
  EXPECT_TRUE(a.Take(10, true));
  EXPECT_EQ(room->Claimed(), 30);
}

TEST(CommitRoom, APushWaitsForRoomGivenBack) {
  const auto room = std::make_shared<CommitRoom>(100, 50, milliseconds(60000));
  std::optional<CommitRoom::Share> writing(std::in_place, room);
  CommitRoom::Share older(room);
  ASSERT_TRUE(older.Take(10, true));
  ASSERT_TRUE(writing->Take(90, true));
  CommitRoom::Share waiting(room);
  std::future<bool> taken = std::async(std::launch::async, [&] { return waiting.Take(5, false); });
  // It waits as long as nothing is given back ...
  EXPECT_EQ(taken.wait_for(milliseconds(200)), std::future_status::timeout);
  // ... and goes on once the commit being written is gone.
  writing.reset();
  EXPECT_TRUE(taken.get());
  EXPECT_EQ(room->Held(), 15);
  EXPECT_EQ(room->Claimed(), 10 + 40);
}

TEST(CommitRoom, OnlyTheFirstInLineWaitsTheOthersAreHeldBackUntilTheirTurn) {
  const auto room = std::make_shared<CommitRoom>(100, 50, milliseconds(60000));
  std::optional<CommitRoom::Share> a(std::in_place, room), b(std::in_place, room);
  ASSERT_TRUE(a->Take(10, false));
  ASSERT_TRUE(b->Take(10, false));
  // What each hold says, in order (called under the room's lock).
  struct Holds {
    std::mutex mutex;
    std::vector<int> said;
    std::function<void(int)> Recorder() {
      return [this](int ms) {
        std::lock_guard<std::mutex> lock(mutex);
        said.push_back(ms);
      };
    }
    std::vector<int> Said() {
      std::lock_guard<std::mutex> lock(mutex);
      return said;
    }
  } firstHolds, secondHolds;
  CommitRoom::Share first(room, firstHolds.Recorder()), second(room, secondHolds.Recorder());
  std::future<bool> waiting = std::async(std::launch::async, [&] { return first.Take(5, false); });
  ASSERT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
  // Behind a commit that waits: refused at once, its client held back for
  // the room's wait.
  EXPECT_FALSE(second.Take(15, true));
  EXPECT_EQ(secondHolds.Said(), std::vector<int>{60000});
  // Room for the first in line only: the second stays held back.
  a.reset();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(firstHolds.Said().empty());  // it waited in service, never held back
  EXPECT_EQ(secondHolds.Said(), std::vector<int>{60000});
  // Room for it: its client is let go, and what it sends again gets in.
  b.reset();
  EXPECT_EQ(secondHolds.Said(), (std::vector<int>{60000, 0}));
  EXPECT_TRUE(second.Take(15, true));
  EXPECT_EQ(room->Claimed(), 40 + 15);
}

// The first in line whose wait ran out is held back for the room's wait;
// the change set its client sends again comes when the hold ends (the
// dispatcher held it), with no time left for its caller: it is refused at
// once and held back again, not kept waiting in service after its caller
// gave up.
TEST(CommitRoom, AChangeSetSentAgainWaitsNoLongerThanItsClientsHold) {
  constexpr milliseconds kWait(2000);
  const auto room = std::make_shared<CommitRoom>(100, 100, kWait);
  CommitRoom::Share writing(room);
  ASSERT_TRUE(writing.Take(13, false));  // sure of all the room
  std::vector<int> holds;
  CommitRoom::Share waiting(room, [&holds](int ms) { holds.push_back(ms); });
  EXPECT_FALSE(waiting.Take(5, true));
  const CommitRoom::Clock::time_point held = CommitRoom::Clock::now();
  EXPECT_EQ(holds, std::vector<int>{int(kWait.count())});
  // The hold has ended.
  while (CommitRoom::Clock::now() < held + kWait) std::this_thread::sleep_for(milliseconds(20));
  const CommitRoom::Clock::time_point sent = CommitRoom::Clock::now();
  EXPECT_FALSE(waiting.Take(5, true));
  EXPECT_LT(CommitRoom::Clock::now() - sent, kWait) << "kept waiting in service";
  EXPECT_EQ(holds, (std::vector<int>{int(kWait.count()), int(kWait.count())}));
  EXPECT_EQ(room->Claimed(), 100);
}

}  // namespace
