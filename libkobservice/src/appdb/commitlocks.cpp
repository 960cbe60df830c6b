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
      locks_(std::move(other.locks_)) {}

CommitLocks::Held::~Held() {
  while (!locks_.empty()) locks_.pop_back();  // in the reverse order of taking
  if (table_) table_->Release(branch_, spaces_);
}

CommitLocks::Held CommitLocks::Hold(int branch, const std::set<std::wstring>& spaces) {
  Held held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.table_ = this;
    held.branch_ = branch;
    held.slots_.push_back(Use(branches_, branch));
    for (const std::wstring& space : spaces) {  // std::set: in name order
      held.spaces_.push_back(space);
      held.slots_.push_back(Use(spaces_, space));
    }
  }
  held.locks_.reserve(held.slots_.size());
  for (const std::shared_ptr<Slot>& slot : held.slots_) held.locks_.emplace_back(slot->mutex);
  return held;
}

void CommitLocks::Release(int branch, const std::vector<std::wstring>& spaces) {
  std::lock_guard<std::mutex> lock(mutex_);
  Unuse(branches_, branch);
  for (const std::wstring& space : spaces) Unuse(spaces_, space);
}

std::size_t CommitLocks::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return branches_.size() + spaces_.size();
}
