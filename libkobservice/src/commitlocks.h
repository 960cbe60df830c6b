// CommitLocks: the order of the commits of one application database.
//
// A commit holds the lock of its branch from before its transaction begins
// (so its head check sees every earlier commit of the branch) to after the
// transaction has ended, and with it the lock of every element space whose
// labels it writes, until the labels a rolled-back transaction took with it
// have been dropped from the shared element-space objects. So the loser of a
// race on one branch sees the winner's head and is refused as behind, not by
// the database's serialisation, and no commit numbers a label with a number
// that another commit's transaction may still take back.
//
// Locks are taken in one order, the branch first and then the element
// spaces by name, so commits never wait on each other in a circle. The
// table's own lock is a leaf, held only to find or make an entry.
#ifndef LIBKOBSERVICE_SRC_COMMITLOCKS_H_
#define LIBKOBSERVICE_SRC_COMMITLOCKS_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CommitLocks {
 public:
  // The locks one commit holds; released when it goes.
  class Held {
   public:
    Held() = default;
    Held(Held&&) = default;
    Held& operator=(Held&&) = default;

   private:
    friend class CommitLocks;
    // The table keeps every mutex it made; these references are for the
    // reader. Locks are in the order taken.
    std::vector<std::shared_ptr<std::mutex>> mutexes_;
    std::vector<std::unique_lock<std::mutex>> locks_;
  };

  // Waits for and takes the lock of `branch`, then those of `spaces`.
  Held Hold(int branch, const std::set<std::wstring>& spaces);

 private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<std::mutex>> branches_;
  std::map<std::wstring, std::shared_ptr<std::mutex>> spaces_;
};

#endif  // LIBKOBSERVICE_SRC_COMMITLOCKS_H_
