// ConnectionPool: the database connections of one application database,
// leased one operation at a time, at most a bounded number of them.
//
// Take walks the connections in the order they were made and hands out the
// first idle one that the database kit finds alive; a dead idle one, and one
// that a lease discarded, are disconnected and dropped on the way. When none
// is left and the pool holds fewer than its bound, the connector makes a new
// one, appended at the end. At the bound, Take waits for a lease to be given
// back (or a connection to be dropped) up to the pool's wait, and then
// refuses with ZUVI::UserException 1010; with a wait of 0 it refuses at once. CloseIdle closes the connections
// that nobody has leased for a given time, so the pool shrinks back after a
// busy spell (down to none), and those that leases discarded.
//
// The pool's lock is held while Take walks the list and while a new
// connection connects, so concurrent leases of one database wait for a slow
// connect rather than each opening a connection of their own. The alive test
// (a round trip to the server) runs without it, on a connection already
// marked leased, so leases of other connections do not queue behind it. No
// other lock is taken while it is held except the connector's own (the
// thread pool's lock). A lease gives its connection back without the pool's
// lock (ApplicationDatabaseRef); it wakes the takers that wait through
// Returned, whose process-wide lock is taken before the pool's.
#ifndef LIBKOBSERVICE_SRC_APPDB_CONNECTIONPOOL_H_
#define LIBKOBSERVICE_SRC_APPDB_CONNECTIONPOOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kobdb/applicationdatabase.h"

class ConnectionPool {
 public:
  // Makes and connects one connection, or throws ZUVI::UserException.
  using Connector = std::function<std::shared_ptr<ApplicationDatabase>()>;

  // At most `maxConnections` (at least 1) of the database `name`; a taker
  // waits at most `wait` for one to come free.
  ConnectionPool(Connector connector, const std::wstring& name, std::size_t maxConnections,
                 std::chrono::milliseconds wait);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection marked leased; the caller holds it in an
  // ApplicationDatabaseRef. Throws what the connector throws, and
  // ZUVI::UserException 1010 when the pool stayed full for its wait.
  std::shared_ptr<ApplicationDatabase> Take();
  // Like Take, but never waits: null when every connection is leased at
  // the bound, or when another taker waits for this pool (it comes first).
  // For a caller that holds a connection of the pool already and would
  // like one more.
  std::shared_ptr<ApplicationDatabase> TryTake();
  // Whether a taker waits for a connection of this pool now.
  bool Awaited() const { return waiting_.load() > 0; }

  // Closes the idle connections that have not been leased for at least
  // `unused` (as far as the calls of CloseIdle have seen: a connection
  // first seen idle by one call is closed by a later one), and the ones
  // leases discarded; the number closed.
  std::size_t CloseIdle(std::chrono::steady_clock::duration unused);
  // Closes every idle connection now, and the ones leases discarded; the
  // number closed.
  std::size_t CloseAllIdle();

  // The number of connections in the pool, leased or idle.
  std::size_t Size();
  // The number of them leased now.
  std::size_t Leased();
  std::size_t MaxConnections() const { return max_; }

  // Called by a lease that gave its connection back (idle or discarded):
  // wakes the takers of every pool that wait for one.
  static void Returned();

 private:
  struct Pooled {
    std::shared_ptr<ApplicationDatabase> db;
    std::uint64_t leases = 0;          // times handed out
    std::uint64_t leasesSeen = ~0ull;  // `leases` when CloseIdle saw it idle
    std::chrono::steady_clock::time_point seenIdle;
  };

  // Lock held: claims the first idle connection (dropping discarded ones
  // into `dropped`), or makes one while there is room (`made`); null when
  // full.
  std::shared_ptr<ApplicationDatabase> ClaimOrMake(
      std::list<std::shared_ptr<ApplicationDatabase>>& dropped, bool& made);
  // Whether a taker could get a connection now (lock not held).
  bool Available();
  // One claim of Take: an idle connection that is alive, or a new one; null
  // when the pool is full. Lock not held.
  std::shared_ptr<ApplicationDatabase> Claim();

  Connector connector_;
  const std::wstring name_;
  const std::size_t max_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::list<Pooled> connections_;
  std::atomic<int> waiting_{0};  // takers of this pool waiting now
};

#endif  // LIBKOBSERVICE_SRC_APPDB_CONNECTIONPOOL_H_
