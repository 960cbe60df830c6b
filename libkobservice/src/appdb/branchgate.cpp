// The gate between branch creations and branch removals of one process.
#include "appdb/branchgate.h"

BranchGate::Pass::~Pass() {
  // A moved-from pass has a null gate_, so only its last owner leaves. alone_ tells Leave whether
  // to clear the removal flag or count one creation less.
  if (gate_) gate_->Leave(alone_);
}

BranchGate::Pass BranchGate::Together() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Also waits while a removal waits, so new creations queue behind it.
  changed_.wait(lock, [this] { return !alone_ && waitingAlone_ == 0; });
  ++together_;
  return Pass(this, false);
}

BranchGate::Pass BranchGate::Alone() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waitingAlone_;
  changed_.wait(lock, [this] { return !alone_ && together_ == 0; });
  --waitingAlone_;
  alone_ = true;
  return Pass(this, true);
}

void BranchGate::Leave(bool alone) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (alone)
      alone_ = false;
    else
      --together_;
  }
  changed_.notify_all();
}
