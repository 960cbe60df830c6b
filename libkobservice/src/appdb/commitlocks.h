// CommitLocks: the order of the commits of one application database.
//
// A commit holds the lock of its branch from before its transaction begins
// (so its head check sees every earlier commit of the branch) to after the
// transaction has ended, and with it the lock of every element space of its
// category whose labels it writes, until the labels a rolled-back
// transaction took with it have been dropped from the shared element-space
// objects. So the loser of a race on one branch sees the winner's head and
// is refused as behind, not by the database's serialisation, and no commit
// numbers a label with a number that another commit's transaction may still
// take back.
//
// Locks are taken in one order, the branch first and then the element
// spaces by name, so commits never wait on each other in a circle. A commit
// waits for them no longer than its budget (a commit that labels an element
// space another commit writes for minutes is refused then, not held). A lock
// object lives while a commit holds or waits for it: the table makes it for
// the first and erases it when the last lets go, so names a client invents
// leave nothing behind. The table's own lock is a leaf, held only to find,
// make, count, erase, take or free an entry; a commit waits for an entry
// on the table's condition, which lets go of it meanwhile.
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITLOCKS_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITLOCKS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CommitLocks {
  // Both under the table's lock.
  struct Slot {
    bool held = false;  // by a commit
    int users = 0;      // commits holding or waiting for it
  };

 public:
  // The locks one commit holds; released when it goes.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

    // Whether every lock asked for is held (false: none is).
    bool Taken() const { return taken_; }

   private:
    friend class CommitLocks;
    CommitLocks* table_ = nullptr;
    int branch_ = 0;
    std::vector<std::wstring> spaces_;
    // Locks in the order taken; the first `held_` of them are held.
    std::vector<std::shared_ptr<Slot>> slots_;
    std::size_t held_ = 0;
    bool taken_ = false;
  };

  // Waits for and takes the lock of `branch`, then those of `spaces` (the
  // caller names only element spaces of its category); with a deadline, no
  // longer than until then: a Held that holds none when it passed first.
  Held Hold(int branch, const std::set<std::wstring>& spaces);
  Held Hold(int branch, const std::set<std::wstring>& spaces,
            std::chrono::steady_clock::time_point deadline);

  // The lock objects that exist now (branches and element spaces).
  std::size_t Size();

 private:
  // Lets go of the locks a Held holds, in the reverse order of taking, and
  // of the entries it counted.
  void Release(Held& held);

  std::mutex mutex_;
  // Notified whenever a lock is let go.
  std::condition_variable released_;
  std::map<int, std::shared_ptr<Slot>> branches_;
  std::map<std::wstring, std::shared_ptr<Slot>> spaces_;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITLOCKS_H_
