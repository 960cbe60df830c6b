// ConnectionPool: the database connections of one application database,
// leased one operation at a time.
//
// Take walks the connections in the order they were made and hands out the
// first idle one that the database kit finds alive; a dead idle one, and one
// that a lease discarded, are disconnected and dropped on the way. When none
// is left, the connector makes a new one, appended at the end. The pool has
// no upper bound and never shrinks otherwise; idle connections stay open.
//
// The pool's lock is held while Take walks the list and while a new
// connection connects, so concurrent leases of one database wait for a slow
// connect rather than each opening a connection of their own. The alive test
// (a round trip to the server) runs without it, on a connection already
// marked leased, so leases of other connections do not queue behind it. No
// other lock is taken while it is held except the connector's own (the
// thread pool's lock).
#ifndef LIBKOBSERVICE_SRC_CONNECTIONPOOL_H_
#define LIBKOBSERVICE_SRC_CONNECTIONPOOL_H_

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "kobdb/applicationdatabase.h"

class ConnectionPool {
 public:
  // Makes and connects one connection, or throws ZUVI::UserException.
  using Connector = std::function<std::shared_ptr<ApplicationDatabase>()>;

  explicit ConnectionPool(Connector connector);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection marked leased; the caller holds it in an
  // ApplicationDatabaseRef. Throws what the connector throws.
  std::shared_ptr<ApplicationDatabase> Take();

  // The number of connections in the pool, leased or idle.
  std::size_t Size();

 private:
  Connector connector_;
  std::mutex mutex_;
  std::list<std::shared_ptr<ApplicationDatabase>> connections_;
};

#endif  // LIBKOBSERVICE_SRC_CONNECTIONPOOL_H_
