// Leasing a connection from the pool, waiting at its bound, and closing
// connections gone idle.
#include "appdb/connectionpool.h"

#include <atomic>
#include <condition_variable>
#include <utility>

#include <log4cxx/logger.h>

#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "zuvi/exception.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  // A function-local static, made on its first use and shared by every pool.
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.ApplicationDB");
  return logger;
}

// The takers of every pool that wait for a connection, and what wakes them.
// A taker counts itself in `waiting` and looks at its pool once more under
// `returnLock` before it sleeps; a lease that comes back stores its state
// first and then looks at `waiting`, so one of the two sees the other.
std::mutex returnLock;
std::condition_variable returned;
// Counts the takers of every pool that are asleep or about to sleep on `returned`; each pool's
// waiting_ instead counts its own takers from their first miss to their end.
std::atomic<int> waiting{0};

// Callers run this after letting go of the pool's lock, and clearing the list drops its
// references.
void Disconnect(std::list<std::shared_ptr<ApplicationDatabase>>& dropped) {
  for (const std::shared_ptr<ApplicationDatabase>& db : dropped) db->GetConnection().disconnect();
  dropped.clear();
}

}  // namespace

ConnectionPool::ConnectionPool(Connector connector, const std::wstring& name,
                               std::size_t maxConnections, std::chrono::milliseconds wait)
    : connector_(std::move(connector)),
      name_(name),
      max_(maxConnections < 1 ? 1 : maxConnections),
      wait_(wait) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::Returned() {
  // The load skips the lock when no taker sleeps: a taker raises `waiting` under returnLock and
  // then checks Available, and a returning lease stores its state before this load, so either the
  // taker sees the free connection or this call sees it counted and notifies under the lock.
  if (waiting.load() == 0) return;
  std::lock_guard<std::mutex> lock(returnLock);
  returned.notify_all();
}

std::shared_ptr<ApplicationDatabase> ConnectionPool::ClaimOrMake(
    std::list<std::shared_ptr<ApplicationDatabase>>& dropped, bool& made) {
  made = false;
  // Walks in the order the connections were made: leased ones are skipped, the first idle one is
  // claimed, and any other state is dropped.
  for (auto it = connections_.begin(); it != connections_.end();) {
    ApplicationDatabase& db = *it->db;
    const int state = connectionstate::Of(db).load();
    if (state == connectionstate::kLeased) {
      ++it;
      continue;
    }
    if (state == connectionstate::kIdle) {
      // Marked leased under the pool's lock, so no other claim can take it; raising `leases` tells
      // CloseIdle that it was used since it last looked.
      connectionstate::Of(db).store(connectionstate::kLeased);
      ++it->leases;
      return it->db;
    }
    LOG4CXX_INFO(Logger(),
                 "Removing discarded database connection " << static_cast<const void*>(&db));
    dropped.push_back(std::move(it->db));
    it = connections_.erase(it);
  }
  // A new connection is made only below the bound, with the lock held, so concurrent takers wait
  // for this connect rather than open their own.
  if (connections_.size() >= max_) return nullptr;
  std::shared_ptr<ApplicationDatabase> connected = connector_();
  connectionstate::Of(*connected).store(connectionstate::kLeased);
  Pooled& pooled = connections_.emplace_back();
  pooled.db = connected;
  pooled.leases = 1;
  made = true;
  return connected;
}

bool ConnectionPool::Available() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_.size() < max_) return true;
  for (const Pooled& pooled : connections_)
    if (connectionstate::Of(*pooled.db).load() != connectionstate::kLeased) return true;
  return false;
}

std::shared_ptr<ApplicationDatabase> ConnectionPool::Claim() {
  for (;;) {
    std::shared_ptr<ApplicationDatabase> claimed;
    std::list<std::shared_ptr<ApplicationDatabase>> dropped;
    bool made = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      claimed = ClaimOrMake(dropped, made);
    }
    if (!dropped.empty()) {
      Disconnect(dropped);
      // A dropped connection leaves room under the bound, so sleeping takers are woken to claim
      // again.
      Returned();  // room for a taker of this pool
    }
    if (!claimed || made) return claimed;  // connected just now: no alive test needed
    // Claimed, so no other lease touches it while its alive test makes a
    // round trip to the server without the pool's lock.
    if (claimed->GetConnection().isAlive()) {
      LOG4CXX_TRACE(Logger(),
                    "Using database connection " << static_cast<const void*>(claimed.get()));
      return claimed;
    }
    LOG4CXX_INFO(Logger(),
                 "Removing dead database connection " << static_cast<const void*>(claimed.get()));
    // The dead connection is disconnected and removed by identity, then the loop claims again,
    // which may make a fresh one in its place.
    claimed->GetConnection().disconnect();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.remove_if([&claimed](const Pooled& pooled) { return pooled.db == claimed; });
    }
    Returned();
  }
}

std::shared_ptr<ApplicationDatabase> ConnectionPool::TryTake() {
  // Yields to this pool's waiting takers, so a caller that already holds a connection does not
  // take one that a waiter is due.
  if (waiting_.load() > 0) return nullptr;
  return Claim();
}

std::shared_ptr<ApplicationDatabase> ConnectionPool::Take() {
  // Computed once, so wake-ups and repeated claims never extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  bool announced = false;
  // Counted from its first miss to its end, so TryTake leaves it the
  // connections that come back meanwhile.
  struct Waiter {
    std::atomic<int>* count = nullptr;
    ~Waiter() {
      if (count) count->fetch_sub(1);
    }
  } waiter;
  for (;;) {
    if (std::shared_ptr<ApplicationDatabase> claimed = Claim()) return claimed;
    // Counted only on the first miss; the Waiter's destructor takes the count back on every exit,
    // returned or thrown.
    if (!waiter.count) {
      waiter.count = &waiting_;
      waiting_.fetch_add(1);
    }
    // Full: wait until a lease comes back or the wait is over.
    if (wait_.count() == 0)
      throw ZUVI::UserException(kob::error::kDatabaseUnavailable,
                                (L"Unable to connect to database " + name_ + L": all " +
                                 std::to_wstring(max_) + L" connections of its pool are in use")
                                    .c_str(),
                                true);
    if (!announced) {
      LOG4CXX_INFO(Logger(), L"All " << max_ << L" connections of database " << name_
                                     << L" are in use: waiting up to " << wait_.count()
                                     << L" ms for one");
      announced = true;
    }
    // After wait_until returns at the deadline, the loop claims once more and only then refuses
    // here.
    if (std::chrono::steady_clock::now() >= deadline)
      throw ZUVI::UserException(
          kob::error::kDatabaseUnavailable,
          (L"Unable to connect to database " + name_ + L": all " + std::to_wstring(max_) +
           L" connections of its pool stayed in use for " + std::to_wstring(wait_.count()) + L" ms")
              .c_str(),
          true);
    // Checking Available under returnLock after counting in `waiting` closes the gap: a return
    // before this point is seen by Available, and a later one notifies; a spurious wake-up only
    // loops to another Claim.
    std::unique_lock<std::mutex> wake(returnLock);
    waiting.fetch_add(1);
    if (!Available()) returned.wait_until(wake, deadline);
    waiting.fetch_sub(1);
  }
}

std::size_t ConnectionPool::CloseIdle(std::chrono::steady_clock::duration unused) {
  const auto now = std::chrono::steady_clock::now();
  std::list<std::shared_ptr<ApplicationDatabase>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      const int state = connectionstate::Of(*it->db).load();
      if (state == connectionstate::kDiscarded) {
        LOG4CXX_INFO(Logger(), "Removing discarded database connection "
                                   << static_cast<const void*>(it->db.get()));
        closing.push_back(std::move(it->db));
        it = connections_.erase(it);
        continue;
      }
      if (state != connectionstate::kIdle) {
        ++it;
        continue;
      }
      // leasesSeen starts at ~0, so a first sighting always records; a connection leased 3 times
      // gets leasesSeen 3 and seenIdle now, and a later call closes it once `unused` has passed
      // with leases still 3, while a lease in between (4) restarts the clock.
      if (it->leasesSeen != it->leases) {  // idle since at most now
        it->leasesSeen = it->leases;
        it->seenIdle = now;
        ++it;
        continue;
      }
      if (now - it->seenIdle < unused) {
        ++it;
        continue;
      }
      LOG4CXX_INFO(Logger(),
                   "Closing idle database connection " << static_cast<const void*>(it->db.get()));
      closing.push_back(std::move(it->db));
      it = connections_.erase(it);
    }
  }
  // Counted before Disconnect clears the list.
  const std::size_t closed = closing.size();
  Disconnect(closing);
  return closed;
}

std::size_t ConnectionPool::CloseAllIdle() {
  std::list<std::shared_ptr<ApplicationDatabase>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (connectionstate::Of(*it->db).load() == connectionstate::kLeased) {
        ++it;
        continue;
      }
      closing.push_back(std::move(it->db));
      it = connections_.erase(it);
    }
  }
  const std::size_t closed = closing.size();
  Disconnect(closing);
  // Only when something closed, since that frees room under the bound for waiting takers.
  if (closed > 0) Returned();
  return closed;
}

std::size_t ConnectionPool::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

std::size_t ConnectionPool::Leased() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t leased = 0;
  for (const Pooled& pooled : connections_)
    leased += connectionstate::Of(*pooled.db).load() == connectionstate::kLeased;
  return leased;
}
