// BranchGate: within one process, branches are made from others together,
// but removed alone.
//
// Making a branch reads the branch it starts from; removing branches (a
// deletion with every branch made from it, a range replacement) deletes
// them. Run at once, their serializable transactions conflict and the
// database fails one of them; a removal, the longer transaction, run again
// against a steady stream of creations could fail every time. The gate keeps
// them apart: creations pass together (Together), a removal passes alone
// (Alone), and while a removal waits no new creation passes, so removals
// are not starved. Between processes the database still decides, and the
// loser runs again (RetryConflicts).
//
// A pass is taken with a lease already held and nothing else waited for
// while it is held but the database: the gate comes after the lease and
// before the transaction. Thread-safe; its lock is a leaf.
#ifndef LIBKOBSERVICE_SRC_APPDB_BRANCHGATE_H_
#define LIBKOBSERVICE_SRC_APPDB_BRANCHGATE_H_

#include <condition_variable>
#include <mutex>

class BranchGate {
 public:
  // Held from the call that made it until it goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_), alone_(other.alone_) {
      other.gate_ = nullptr;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class BranchGate;
    Pass(BranchGate* gate, bool alone) : gate_(gate), alone_(alone) {}
    BranchGate* gate_;
    bool alone_;
  };

  // Waits until no removal holds or waits for the gate.
  Pass Together();
  // Waits until nobody holds the gate.
  Pass Alone();

 private:
  void Leave(bool alone);

  std::mutex mutex_;
  std::condition_variable changed_;
  int together_ = 0;      // creations holding it
  bool alone_ = false;    // a removal holds it
  int waitingAlone_ = 0;  // removals waiting for it
};

#endif  // LIBKOBSERVICE_SRC_APPDB_BRANCHGATE_H_
