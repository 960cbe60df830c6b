// The room of the commits in flight; see commitroom.h.
#include "category/commitroom.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/freedmemory.h"

CommitRoom::CommitRoom(std::int64_t bound, std::int64_t largest, std::chrono::milliseconds wait,
                       std::chrono::milliseconds lapse, std::chrono::milliseconds keepPlace,
                       Now now)
    : bound_(bound),
      // Any claim past the bound lets no other commit begin beside it; so
      // capped, the claims add up without overflow.
      largest_(std::min(largest, std::numeric_limits<std::int64_t>::max() / 4)),
      wait_(wait),
      lapse_(lapse),
      keepPlace_(keepPlace),
      now_(std::move(now)) {}

std::int64_t CommitRoom::BoundFor(const KOBConfig& config) {
  return static_cast<std::int64_t>(config.PeerMemoryBudget) * (1 << 20);
}

std::int64_t CommitRoom::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::int64_t CommitRoom::Claimed() {
  std::lock_guard<std::mutex> lock(mutex_);
  Lapse(now_());
  return claimed_;
}

std::int64_t CommitRoom::ClaimOf(const Share& share) { return std::max(share.held_, share.sure_); }

std::int64_t CommitRoom::SureFor(std::int64_t bytes) const {
  return bytes > largest_ / kSureChangeSets ? largest_ : bytes * kSureChangeSets;
}

void CommitRoom::Lapse(Clock::time_point now) {
  bool lapsed = false;
  for (const auto& [order, share] : asked_) {
    if (share->sure_ == 0 || now - share->progress_ < lapse_) continue;
    // A push on its way in is progress: its bytes, or the wait for room in
    // the peer budget, may take longer than the lapse.
    if (share->sending_ && share->sending_()) {
      share->progress_ = now;
      continue;
    }
    claimed_ -= ClaimOf(*share);
    share->sure_ = 0;
    claimed_ += ClaimOf(*share);
    lapsed = true;
  }
  if (!lapsed) return;
  LetNextGo(now);
  changed_.notify_all();
}

bool CommitRoom::OldestHolder(const Share& share) const {
  for (const auto& [order, other] : asked_)
    if (other->held_ > 0) return other == &share;
  return false;
}

bool CommitRoom::Share::Waits(Clock::time_point now) const {
  return wanted_ > 0 && wantsUntil_ > now;
}

bool CommitRoom::OlderWaits(const Share& share, Clock::time_point now,
                            std::int64_t wantingAtMost) const {
  for (const auto& [order, other] : asked_) {
    if (order >= share.order_) break;
    if (other->Waits(now) && other->wanted_ <= wantingAtMost) return true;
  }
  return false;
}

bool CommitRoom::MayTake(const Share& share, std::int64_t growth, Clock::time_point now,
                         std::int64_t promised) const {
  if (growth <= 0) return true;  // within what it is sure of
  const std::int64_t claimed = claimed_ + promised;
  // Beyond what it is sure of, or a commit that begins or goes on after a
  // pause: the oldest holder always goes on, so that some commit finishes.
  if (OldestHolder(share)) return true;
  if (share.sure_ > 0) return claimed + growth <= bound_;
  // First come, first served among commits that want as much or more; a
  // smaller one goes by those that wait, where it fits.
  if (OlderWaits(share, now, growth)) return false;
  return claimed == 0 || claimed + growth <= bound_;
}

void CommitRoom::LetNextGo(Clock::time_point now) {
  // In line order; what those let go, and those waiting in service, will
  // take is promised to them.
  std::int64_t promised = 0;
  for (const auto& [order, share] : asked_) {
    if (!share->Waits(now)) continue;
    if (!MayTake(*share, share->wanted_, now, promised)) continue;
    promised += share->wanted_;
    if (!share->heldBack_) continue;
    share->heldBack_ = false;
    share->wantsUntil_ = now + keepPlace_;
    if (share->hold_) share->hold_(0);
  }
}

CommitRoom::Share::Share(std::shared_ptr<CommitRoom> room, std::function<void(int)> hold,
                         std::function<bool()> sending)
    : room_(std::move(room)), hold_(std::move(hold)), sending_(std::move(sending)) {}

CommitRoom::Share::~Share() {
  std::int64_t gave = 0;
  {
    std::lock_guard<std::mutex> lock(room_->mutex_);
    gave = held_;
    room_->held_ -= held_;
    room_->claimed_ -= room_->ClaimOf(*this);
    if (order_ != 0) room_->asked_.erase(order_);
    if (heldBack_ && hold_) hold_(0);
    const Clock::time_point now = room_->now_();
    room_->Lapse(now);
    room_->LetNextGo(now);
  }
  room_->changed_.notify_all();
  // What the commit held is being freed: worth handing back soon.
  if (gave > 0) Common::FreedMemory::note(static_cast<std::size_t>(gave));
}

bool CommitRoom::Share::Take(std::int64_t bytes, bool last) {
  CommitRoom& room = *room_;
  std::unique_lock<std::mutex> lock(room.mutex_);
  if (order_ == 0) {
    order_ = room.nextOrder_++;
    room.asked_.emplace(order_, this);
  }
  // A change set sent again after its client was held back waits in
  // service no longer than the hold: its caller began to wait after the
  // hold began, and a large one the dispatcher held until it ended has no
  // time left to wait (its caller would hear after it gave up).
  Clock::time_point deadline = room.now_() + room.wait_;
  if (heldUntil_ != Clock::time_point()) deadline = std::min(deadline, heldUntil_);
  wantsUntil_ = deadline;
  for (;;) {
    const Clock::time_point now = room.now_();
    // A change set that waits here is on its way in: progress.
    if (sure_ > 0) progress_ = now;
    room.Lapse(now);
    // What it is sure of once it takes: unless this is its last change
    // set, the room it is sure of, or, as it begins or goes on after its
    // room lapsed, room for kSureChangeSets like this one; what it claims
    // grows by what it takes beyond that.
    const std::int64_t sure = last ? 0 : sure_ > 0 ? sure_ : room.SureFor(bytes);
    const std::int64_t growth = std::max(held_ + bytes, sure) - ClaimOf(*this);
    wanted_ = std::max<std::int64_t>(growth, 1);
    if (room.MayTake(*this, growth, now)) {
      room.claimed_ -= ClaimOf(*this);
      room.held_ += bytes;
      held_ += bytes;
      sure_ = sure;
      progress_ = now;
      room.claimed_ += ClaimOf(*this);
      wanted_ = 0;
      if (heldBack_ && hold_) hold_(0);
      heldBack_ = false;
      heldUntil_ = Clock::time_point();
      // Those younger may wait no longer for this one, and the next in
      // line may fit beside it.
      room.LetNextGo(now);
      room.changed_.notify_all();
      return true;
    }
    // Only the first in line waits here; the others wait outside.
    if (now >= deadline || room.OlderWaits(*this, now)) {
      const int holdMs = static_cast<int>(room.wait_.count());
      wantsUntil_ = now + room.wait_ + room.keepPlace_;
      if (hold_ && holdMs > 0) {
        hold_(holdMs);
        heldBack_ = true;
        heldUntil_ = now + room.wait_;
      }
      // Room may have come meanwhile, or have been there for a commit
      // that only waited for older ones.
      room.LetNextGo(now);
      return false;
    }
    // A place kept for a refused commit runs out, and room lapses, with no
    // one to say so: look again at least every tenth of a second, for the
    // clients held back too.
    room.LetNextGo(now);
    room.changed_.wait_for(
        lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

void CommitRoom::Share::Give(std::int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(room_->mutex_);
    bytes = std::min(bytes, held_);
    room_->claimed_ -= room_->ClaimOf(*this);
    held_ -= bytes;
    room_->held_ -= bytes;
    room_->claimed_ += room_->ClaimOf(*this);
    const Clock::time_point now = room_->now_();
    room_->Lapse(now);
    room_->LetNextGo(now);
  }
  room_->changed_.notify_all();
}

std::int64_t CommitRoom::Share::Held() const {
  std::lock_guard<std::mutex> lock(room_->mutex_);
  return held_;
}

std::int64_t CommitRoom::Share::Claimed() const {
  std::lock_guard<std::mutex> lock(room_->mutex_);
  room_->Lapse(room_->now_());
  return ClaimOf(*this);
}
