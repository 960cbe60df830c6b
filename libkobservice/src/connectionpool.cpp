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

std::shared_ptr<ApplicationDatabase> ConnectionPool::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    ApplicationDatabase& db = **it;
    const int state = connectionstate::Of(db).load();
    if (state == connectionstate::kLeased) {
      ++it;
      continue;
    }
    if (state == connectionstate::kIdle && db.GetConnection().isAlive()) {
      connectionstate::Of(db).store(connectionstate::kLeased);
      LOG4CXX_TRACE(Logger(), "Using database connection " << static_cast<const void*>(&db));
      return *it;
    }
    if (state == connectionstate::kIdle)
      LOG4CXX_INFO(Logger(), "Removing dead database connection " << static_cast<const void*>(&db));
    else
      LOG4CXX_INFO(Logger(), "Removing discarded database connection " << static_cast<const void*>(&db));
    db.GetConnection().disconnect();
    it = connections_.erase(it);
  }
  std::shared_ptr<ApplicationDatabase> made = connector_();
  connectionstate::Of(*made).store(connectionstate::kLeased);
  connections_.push_back(made);
  return made;
}

std::size_t ConnectionPool::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}
