// The commit locks of an application database.
#include "commitlocks.h"

CommitLocks::Held CommitLocks::Hold(int branch, const std::set<std::wstring>& spaces) {
  Held held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] makes an empty slot for a branch not seen before. It is filled once and kept, so
    // every later commit of that branch waits on the same mutex.
    std::shared_ptr<std::mutex>& forBranch = branches_[branch];
    if (!forBranch) forBranch = std::make_shared<std::mutex>();
    held.mutexes_.push_back(forBranch);
    for (const std::wstring& space : spaces) {  // std::set: in name order
      std::shared_ptr<std::mutex>& forSpace = spaces_[space];
      if (!forSpace) forSpace = std::make_shared<std::mutex>();
      held.mutexes_.push_back(forSpace);
    }
  }
  held.locks_.reserve(held.mutexes_.size());
  // The locks are taken after mutex_ is let go, so a waiting commit does not block other commits'
  // look-ups.
  for (const std::shared_ptr<std::mutex>& each : held.mutexes_) held.locks_.emplace_back(*each);
  return held;
}
