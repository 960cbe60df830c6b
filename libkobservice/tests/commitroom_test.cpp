// The room of the commits in flight: a commit once let in is sure of room
// for eight change sets like its first (at most the largest commit's) and
// within that never waits again, beyond it the oldest always goes on;
// commits begin within the bound in the order they first asked (one larger
// than the bound alone), a refused commit keeps its place for the change
// set sent again, room given back lets the first in line in, and the
// others' clients are held back until their turn comes; room a commit is
// sure of lapses while it makes no progress (not while it pushes), the
// oldest holder still goes on after a pause, held back clients are let go
// when a lapse makes room, and the sum of the claims stays theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "category/commitchangeset.h"
#include "category/commitroom.h"

namespace {

using std::chrono::milliseconds;

// Room a commit is sure of never lapses within a test of other rules.
constexpr milliseconds kNoLapse = std::chrono::hours(1);

// What a commit's client is told by the holds, in order (called under the
// room's lock).
class Holds {
 public:
  std::function<void(int)> Recorder() {
    return [this](int ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      said_.push_back(ms);
    };
  }
  std::vector<int> Said() {
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> said_;
};

TEST(CommitRoom, ACommitLetInIsSureOfRoomForItsChangeSetsAndOthersBeginInTurn) {
  // Refusals at once; a refused commit keeps its place all through. Room
  // for two of the largest commits.
  const auto room =
      std::make_shared<CommitRoom>(100, 50, milliseconds(0), kNoLapse, std::chrono::hours(1));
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
      std::make_shared<CommitRoom>(100, 38, milliseconds(0), kNoLapse, std::chrono::hours(1));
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
      std::make_shared<CommitRoom>(100, 80, milliseconds(0), kNoLapse, std::chrono::hours(1));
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
      std::make_shared<CommitRoom>(100, 300, milliseconds(0), kNoLapse, std::chrono::hours(1));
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
  const auto room = std::make_shared<CommitRoom>(100, largest, milliseconds(0), kNoLapse);
  CommitRoom::Share a(room), b(room);
  EXPECT_TRUE(a.Take(20, false));  // sure of 160, past the bound: alone
  EXPECT_FALSE(b.Take(1, true));
  EXPECT_TRUE(a.Take(10, true));
  EXPECT_EQ(room->Claimed(), 30);
}

TEST(CommitRoom, APushWaitsForRoomGivenBack) {
  const auto room = std::make_shared<CommitRoom>(100, 50, milliseconds(60000), kNoLapse);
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
  const auto room = std::make_shared<CommitRoom>(100, 50, milliseconds(60000), kNoLapse);
  std::optional<CommitRoom::Share> a(std::in_place, room), b(std::in_place, room);
  ASSERT_TRUE(a->Take(10, false));
  ASSERT_TRUE(b->Take(10, false));
  Holds firstHolds, secondHolds;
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
  const auto room = std::make_shared<CommitRoom>(100, 100, kWait, kNoLapse);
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

// A clock the test moves: the room's time.
class TestClock {
 public:
  CommitRoom::Now Now() {
    return [this] {
      return CommitRoom::Clock::time_point(CommitRoom::Clock::duration(ticks_.load()));
    };
  }
  void Advance(milliseconds by) {
    ticks_ += std::chrono::duration_cast<CommitRoom::Clock::duration>(by).count();
  }

 private:
  // Far from the clock's epoch, which the room takes for "no time".
  std::atomic<CommitRoom::Clock::rep> ticks_{
      std::chrono::duration_cast<CommitRoom::Clock::duration>(std::chrono::hours(1)).count()};
};

// Two commits let in, each sure of room for eight change sets like its
// first: one goes on pushing, the other pauses. The paused one's room
// lapses and goes to the commit that waits for it; the one that pushes,
// or whose push is on its way in, keeps its room however long it takes;
// the paused one keeps what it sent, and goes on in line as a commit that
// begins.
TEST(CommitRoom, RoomACommitIsSureOfLapsesOnlyWhileItMakesNoProgress) {
  constexpr milliseconds kLapse(1000);
  TestClock clock;
  const auto room = std::make_shared<CommitRoom>(100, 40, milliseconds(0), kLapse,
                                                 std::chrono::hours(1), clock.Now());
  std::atomic<bool> waitingSends{false};
  CommitRoom::Share steady(room), paused(room);
  CommitRoom::Share waiting(room, {}, [&] { return waitingSends.load(); });
  CommitRoom::Share other(room);
  ASSERT_TRUE(steady.Take(5, false));
  ASSERT_TRUE(paused.Take(5, false));
  EXPECT_FALSE(waiting.Take(5, false));  // sure of 40 each: no room for a third
  clock.Advance(kLapse - milliseconds(100));
  EXPECT_TRUE(steady.Take(1, false));
  EXPECT_FALSE(waiting.Take(5, false)) << "within the lapse";
  clock.Advance(milliseconds(100));
  EXPECT_EQ(paused.Claimed(), 5) << "its room lapsed: it counts what it holds";
  EXPECT_TRUE(waiting.Take(5, false));
  EXPECT_EQ(room->Claimed(), 40 + 5 + 40);
  // Pushes just within the lapse, and a push on its way in, keep the room.
  waitingSends = true;
  for (int push = 0; push < 10; ++push) {
    clock.Advance(kLapse - milliseconds(1));
    EXPECT_TRUE(steady.Take(1, false)) << push;
    EXPECT_FALSE(other.Take(20, true)) << push;
    EXPECT_EQ(room->Claimed(), 40 + 5 + 40) << push;
  }
  // The paused commit goes on as one that begins: there is no room for
  // what it would be sure of, and it keeps its change sets meanwhile.
  EXPECT_FALSE(paused.Take(5, false));
  EXPECT_EQ(paused.Held(), 5);
  // Once the others pause too, they count what they hold.
  waitingSends = false;
  clock.Advance(kLapse);
  EXPECT_EQ(room->Claimed(), 16 + 5 + 5);
  EXPECT_TRUE(other.Take(20, true));
  EXPECT_TRUE(paused.Take(5, false));
  EXPECT_EQ(paused.Claimed(), 40);
  EXPECT_EQ(room->Held(), 16 + 10 + 5 + 20);
  EXPECT_EQ(room->Claimed(), 16 + 40 + 5 + 20);
}

// Commits that paused may hold so much that none fits again as one that
// begins: the oldest one holding room still goes on, past the bound.
TEST(CommitRoom, AfterAPauseTheOldestHolderStillGoesOn) {
  TestClock clock;
  const auto room = std::make_shared<CommitRoom>(100, 40, milliseconds(0), milliseconds(1000),
                                                 std::chrono::hours(1), clock.Now());
  CommitRoom::Share oldest(room), younger(room);
  ASSERT_TRUE(oldest.Take(5, false));
  ASSERT_TRUE(oldest.Take(55, false));  // beyond what it is sure of: 60
  ASSERT_TRUE(younger.Take(38, false));
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(room->Claimed(), 98);
  EXPECT_FALSE(younger.Take(5, false));
  EXPECT_TRUE(oldest.Take(5, false));
  EXPECT_EQ(room->Claimed(), 65 + 38);
}

// Clients held back behind a commit that pauses are let go, in line order,
// as soon as its room lapses and makes room for them, whoever looks.
TEST(CommitRoom, ClientsHeldBackAreLetGoWhenRoomLapses) {
  // No time to lapse: a commit's room stands exactly while its push is on
  // its way in.
  const auto room = std::make_shared<CommitRoom>(100, 40, milliseconds(200), milliseconds(0),
                                                 std::chrono::hours(1));
  std::atomic<bool> firstSends{true}, secondSends{true};
  CommitRoom::Share first(room, {}, [&] { return firstSends.load(); });
  CommitRoom::Share second(room, {}, [&] { return secondSends.load(); });
  ASSERT_TRUE(first.Take(5, false));
  ASSERT_TRUE(second.Take(5, false));
  Holds nextHolds, laterHolds;
  const auto goesOn = [] { return true; };
  CommitRoom::Share next(room, nextHolds.Recorder(), goesOn);
  CommitRoom::Share later(room, laterHolds.Recorder(), goesOn);
  EXPECT_FALSE(next.Take(5, false));   // waited in service for the room's wait
  EXPECT_FALSE(later.Take(5, false));  // behind it: refused at once
  EXPECT_EQ(nextHolds.Said(), std::vector<int>{200});
  EXPECT_EQ(laterHolds.Said(), std::vector<int>{200});
  firstSends = false;
  EXPECT_EQ(room->Claimed(), 5 + 40);
  EXPECT_EQ(nextHolds.Said(), (std::vector<int>{200, 0}));
  EXPECT_EQ(laterHolds.Said(), std::vector<int>{200}) << "room for one";
  EXPECT_TRUE(next.Take(5, false));
  secondSends = false;
  EXPECT_EQ(room->Claimed(), 5 + 5 + 40);
  EXPECT_EQ(laterHolds.Said(), (std::vector<int>{200, 0}));
  EXPECT_TRUE(later.Take(5, false));
}

// The room keeps the sum of what commits hold or are sure of as they take,
// give back, pause, go on and go: at every step it is the sum of theirs,
// and nothing once they are gone.
TEST(CommitRoom, TheSumOfTheClaimsIsTheirsAtEveryStep) {
  constexpr int kShares = 6;
  TestClock clock;
  const auto room = std::make_shared<CommitRoom>(1000, 300, milliseconds(0), milliseconds(100),
                                                 std::chrono::hours(1), clock.Now());
  std::vector<std::unique_ptr<CommitRoom::Share>> shares(kShares);
  std::vector<bool> sending(kShares, false);
  std::mt19937 random(73);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  for (int step = 0; step < 5000; ++step) {
    const int k = pick(kShares);
    CommitRoom::Share* share = shares[k].get();
    switch (pick(5)) {
      case 0:
        shares[k] = std::make_unique<CommitRoom::Share>(
            room, [](int) {}, [&sending, k] { return bool(sending[k]); });
        break;
      case 1:
        if (share) share->Take(1 + pick(60), pick(6) == 0);
        break;
      case 2:
        if (share) share->Give(pick(40));
        break;
      case 3: sending[k] = !sending[k]; break;
      case 4: clock.Advance(milliseconds(pick(80))); break;
    }
    std::int64_t held = 0, claimed = 0;
    for (const auto& s : shares) {
      if (!s) continue;
      held += s->Held();
      claimed += s->Claimed();
    }
    ASSERT_EQ(room->Held(), held) << "step " << step;
    ASSERT_EQ(room->Claimed(), claimed) << "step " << step;
  }
  for (auto& s : shares) s.reset();
  EXPECT_EQ(room->Held(), 0);
  EXPECT_EQ(room->Claimed(), 0);
}

}  // namespace
