// Leasing a connection from the pool.
#include "connectionpool.h"

#include <utility>

#include <log4cxx/logger.h>

#include "applicationdatabaseref.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.ApplicationDB");
  return logger;
}

}  // namespace

ConnectionPool::ConnectionPool(Connector connector) : connector_(std::move(connector)) {}

ConnectionPool::~ConnectionPool() = default;

// Walks the list under the lock and claims the first idle connection by marking it leased.
// Connections in any state other than leased or idle are disconnected and erased along the way.
// When nothing could be claimed, a new connection is made, marked leased, appended and returned
// without an alive test. A claimed connection is tested outside the lock. A dead one is
// disconnected and removed, and the whole walk starts again.
std::shared_ptr<ApplicationDatabase> ConnectionPool::Take() {
  for (;;) {
    std::shared_ptr<ApplicationDatabase> claimed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        ApplicationDatabase& db = **it;
        // Every state that is neither leased nor idle falls through to the removal below.
        const int state = connectionstate::Of(db).load();
        if (state == connectionstate::kLeased) {
          ++it;
          continue;
        }
        if (state == connectionstate::kIdle) {
          connectionstate::Of(db).store(connectionstate::kLeased);
          claimed = *it;
          break;
        }
        LOG4CXX_INFO(Logger(),
                     "Removing discarded database connection " << static_cast<const void*>(&db));
        db.GetConnection().disconnect();
        // erase returns the following element, so the walk goes on without skipping one.
        it = connections_.erase(it);
      }
      if (!claimed) {
        // The connector runs under the pool's lock. If it throws, the lock_guard releases the lock
        // and nothing is appended.
        std::shared_ptr<ApplicationDatabase> made = connector_();
        // The leased mark stays after the lock is released, so later walks skip this connection
        // until its lease ends.
        connectionstate::Of(*made).store(connectionstate::kLeased);
        connections_.push_back(made);
        return made;
      }
    }
    // Claimed, so no other lease touches it while its alive test makes a
    // round trip to the server without the pool's lock.
    if (claimed->GetConnection().isAlive()) {
      LOG4CXX_TRACE(Logger(),
                    "Using database connection " << static_cast<const void*>(claimed.get()));
      return claimed;
    }
    LOG4CXX_INFO(Logger(),
                 "Removing dead database connection " << static_cast<const void*>(claimed.get()));
    claimed->GetConnection().disconnect();
    std::lock_guard<std::mutex> lock(mutex_);
    // Removal matches by pointer. The outer loop then walks the list again from its front.
    connections_.remove(claimed);
  }
}

std::size_t ConnectionPool::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}
