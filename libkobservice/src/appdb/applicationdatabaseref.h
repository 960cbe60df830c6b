// ApplicationDatabaseRef: the lease of one pooled database connection.
//
// A connection's `inUse` word says where it is: 0 idle in its pool, 1
// leased, 2 discarded (its state is unknown, so the pool drops it instead of
// handing it out again). The lease writes it without the pool's lock, always
// through an atomic reference. A lease is passed on by reference and never
// copied; the connection is idle again exactly when its lease is released or
// destroyed, and a taker waiting at the pool's bound is woken then.
#ifndef LIBKOBSERVICE_SRC_SUPPORT_APPLICATIONDATABASEREF_H_
#define LIBKOBSERVICE_SRC_SUPPORT_APPLICATIONDATABASEREF_H_

#include <atomic>
#include <memory>
#include <utility>

#include "appdb/connectionpool.h"
#include "kobdb/applicationdatabase.h"

namespace connectionstate {
inline constexpr int kIdle = 0;
inline constexpr int kLeased = 1;
inline constexpr int kDiscarded = 2;

inline std::atomic_ref<int> Of(ApplicationDatabase& db) { return std::atomic_ref<int>(db.inUse); }
}  // namespace connectionstate

class ApplicationDatabaseRef {
 public:
  ApplicationDatabaseRef() = default;
  explicit ApplicationDatabaseRef(std::shared_ptr<ApplicationDatabase> db) : db_(std::move(db)) {}
  ~ApplicationDatabaseRef() { Release(); }
  ApplicationDatabaseRef(const ApplicationDatabaseRef&) = delete;
  ApplicationDatabaseRef& operator=(const ApplicationDatabaseRef&) = delete;

  // Gives the connection back (idle, or discarded after Discard) and lets go
  // of it. One whose last statement bound large values (a key a client
  // sent) is closed here and discarded: they go in the call that made them,
  // while its room in the peer memory budget still counts them, not when
  // the pool next drops discarded connections (its next lease, or the sweep
  // up to a second later), by when the budget has let other calls make as
  // much again. An empty lease does nothing.
  void Release() {
    if (!db_) return;
    if (db_->HeldLargeValues()) {
      db_->LetGoOfLargeValues();
      discard_ = true;
    }
    connectionstate::Of(*db_).store(discard_ ? connectionstate::kDiscarded
                                             : connectionstate::kIdle);
    db_.reset();
    discard_ = false;
    ConnectionPool::Returned();
  }

  // Holds `db`, a connection just leased, in place of what it held (given
  // back first).
  void Hold(std::shared_ptr<ApplicationDatabase> db) {
    Release();
    db_ = std::move(db);
  }

  // The connection must not be used again: its release discards it.
  void Discard() { discard_ = true; }
  bool Discarded() const { return discard_; }

  // A copy of the held pointer (empty after Release).
  std::shared_ptr<ApplicationDatabase> Get() const { return db_; }
  ApplicationDatabase* operator->() const { return db_.get(); }
  ApplicationDatabase& operator*() const { return *db_; }
  explicit operator bool() const { return static_cast<bool>(db_); }

 private:
  std::shared_ptr<ApplicationDatabase> db_;
  bool discard_ = false;
};

#endif  // LIBKOBSERVICE_SRC_SUPPORT_APPLICATIONDATABASEREF_H_
