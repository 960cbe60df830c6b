// The room of the commits in flight; see commitroom.h.
#include "category/commitroom.h"

#include <algorithm>
#include <utility>

#include "common/freedmemory.h"

CommitRoom::CommitRoom(std::int64_t bound, std::chrono::milliseconds wait,
                       std::chrono::milliseconds keepPlace)
    : bound_(bound), wait_(wait), keepPlace_(keepPlace) {}

std::int64_t CommitRoom::BoundFor(const KOBConfig& config) {
  return static_cast<std::int64_t>(config.PeerMemoryBudget) * (1 << 20) / 4;
}

std::int64_t CommitRoom::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

bool CommitRoom::MayTake(const Share& share, std::int64_t bytes, Clock::time_point now) const {
  const auto wants = [now](const Share& s) { return s.wanted_ > 0 && s.wantsUntil_ > now; };
  // The oldest that holds room or wants it goes on whatever the others hold.
  for (const auto& [order, other] : asked_) {
    if (other == &share) return true;
    if (other->held_ > 0 || wants(*other)) break;
  }
  if (held_ + bytes > bound_) return false;
  for (const auto& [order, other] : asked_) {
    if (order >= share.order_) break;
    if (wants(*other)) return false;  // first come, first served
  }
  return true;
}

CommitRoom::Share::Share(std::shared_ptr<CommitRoom> room) : room_(std::move(room)) {}

CommitRoom::Share::~Share() {
  std::int64_t gave = 0;
  {
    std::lock_guard<std::mutex> lock(room_->mutex_);
    gave = held_;
    room_->held_ -= held_;
    if (order_ != 0) room_->asked_.erase(order_);
  }
  room_->changed_.notify_all();
  // What the commit held is being freed: worth handing back soon.
  if (gave > 0) Common::FreedMemory::note(static_cast<std::size_t>(gave));
}

bool CommitRoom::Share::Take(std::int64_t bytes) {
  CommitRoom& room = *room_;
  std::unique_lock<std::mutex> lock(room.mutex_);
  if (order_ == 0) {
    order_ = room.nextOrder_++;
    room.asked_.emplace(order_, this);
  }
  const Clock::time_point deadline = Clock::now() + room.wait_;
  wanted_ = std::max<std::int64_t>(bytes, 1);
  wantsUntil_ = deadline;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (room.MayTake(*this, bytes, now)) {
      room.held_ += bytes;
      held_ += bytes;
      wanted_ = 0;
      // Those younger may wait no longer for this one.
      room.changed_.notify_all();
      return true;
    }
    if (now >= deadline) {
      wantsUntil_ = now + room.keepPlace_;
      return false;
    }
    // A place kept for a refused commit runs out with no one to say so:
    // look again at least every tenth of a second.
    room.changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
  }
}

void CommitRoom::Share::Give(std::int64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(room_->mutex_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    room_->held_ -= bytes;
  }
  room_->changed_.notify_all();
}

std::int64_t CommitRoom::Share::Held() const {
  std::lock_guard<std::mutex> lock(room_->mutex_);
  return held_;
}
