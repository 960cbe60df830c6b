// The commit locks of an application database.
#include "appdb/commitlocks.h"

#include <utility>

namespace {

// The entry of `key`, made when missing, counted as used once more.
template <typename Key, typename Slot>
std::shared_ptr<Slot> Use(std::map<Key, std::shared_ptr<Slot>>& table, const Key& key) {
  std::shared_ptr<Slot>& slot = table[key];
  if (!slot) slot = std::make_shared<Slot>();
  ++slot->users;
  return slot;
}

// Counts one use of `key` less; erases the entry of its last user.
template <typename Key, typename Slot>
void Unuse(std::map<Key, std::shared_ptr<Slot>>& table, const Key& key) {
  const auto found = table.find(key);
  if (found != table.end() && --found->second->users == 0) table.erase(found);
}

}  // namespace

CommitLocks::Held::Held(Held&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      branch_(other.branch_),
      spaces_(std::move(other.spaces_)),
      slots_(std::move(other.slots_)),
      held_(std::exchange(other.held_, 0)),
      taken_(other.taken_) {}

CommitLocks::Held::~Held() {
  if (table_) table_->Release(*this);
}

CommitLocks::Held CommitLocks::Hold(int branch, const std::set<std::wstring>& spaces) {
  return Hold(branch, spaces, std::chrono::steady_clock::time_point::max());
}

CommitLocks::Held CommitLocks::Hold(int branch, const std::set<std::wstring>& spaces,
                                    std::chrono::steady_clock::time_point deadline) {
  Held held;
  std::unique_lock<std::mutex> lock(mutex_);
  held.table_ = this;
  held.branch_ = branch;
  held.slots_.push_back(Use(branches_, branch));
  for (const std::wstring& space : spaces) {  // std::set: in name order
    held.spaces_.push_back(space);
    held.slots_.push_back(Use(spaces_, space));
  }
  const bool waitsForever = deadline == std::chrono::steady_clock::time_point::max();
  for (const std::shared_ptr<Slot>& slot : held.slots_) {
    const auto free = [&] { return !slot->held; };
    if (waitsForever) {
      released_.wait(lock, free);
    } else if (!released_.wait_until(lock, deadline, free)) {
      // Holds none: the commits after it do not wait for one that gave up.
      while (held.held_ > 0) held.slots_[--held.held_]->held = false;
      released_.notify_all();
      return held;
    }
    slot->held = true;
    ++held.held_;
  }
  held.taken_ = true;
  return held;
}

void CommitLocks::Release(Held& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (held.held_ > 0) held.slots_[--held.held_]->held = false;
  held.slots_.clear();
  Unuse(branches_, held.branch_);
  for (const std::wstring& space : held.spaces_) Unuse(spaces_, space);
  // Under the lock: a waiter that takes its locks and ends may let the
  // table go as soon as the lock is free.
  released_.notify_all();
}

std::size_t CommitLocks::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return branches_.size() + spaces_.size();
}
