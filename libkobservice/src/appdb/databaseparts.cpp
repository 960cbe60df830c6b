// The parts of an application database object that its category
// connections share: the connections of its pool, made on demand.
#include "appdb/databaseparts.h"

#include <chrono>
#include <utility>

#include <log4cxx/logger.h>

#include "appdb/connectstringmask.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

using applicationdb::Logger;

DatabaseParts::DatabaseParts(const std::wstring& databaseName, Environment given)
    : name(databaseName),
      environment(std::move(given)),
      pool([this] { return MakeConnection(); }, databaseName,
           static_cast<std::size_t>(environment.config->DBMaxConnections),
           std::chrono::milliseconds(environment.config->DBConnectionWait)) {}

DatabaseParts::~DatabaseParts() = default;

std::shared_ptr<ApplicationDatabase> DatabaseParts::MakeConnection() {
  const KOBConfig& config = *environment.config;
  if (connectString.empty()) {
    connectString = config.GetConnectString(name);
    LOG4CXX_INFO(Logger(), L"KOB service backed by " << config.DBType << L" database @ "
                                                     << MaskConnectString(connectString));
  }
  environment.retrievalPools->Get();
  auto made = std::make_shared<ApplicationDatabase>(
      connectString, name, config.DBUser, config.DBPassword, config.client,
      config.DBStringFieldType, config.QuoteTableNames, config.DBMaxInserts);
  LOG4CXX_INFO(Logger(), "Creating new database connection");
  if (!made->Connect(environment.homeDir))
    throw ZUVI::UserException(
        kob::error::kDatabaseUnavailable,
        (L"Unable to connect to database " + name + L": " +
         applicationdb::ClientErrorText(*made, L"Unable to connect to database " + name))
            .c_str(),
        true);
  LOG4CXX_INFO(Logger(), "Successfully created new database connection "
                             << static_cast<const void*>(made.get()));
  return made;
}

// A lease being taken, counted from before the look at the residency until
// the connection is marked leased, so the database is never closed in
// between.
class DatabaseParts::Leasing {
 public:
  explicit Leasing(DatabaseParts& parts) : parts_(parts) {
    std::lock_guard<std::mutex> lock(parts_.residencyLock);
    ++parts_.leasing;
    open_ = parts_.resident;
  }
  ~Leasing() {
    std::lock_guard<std::mutex> lock(parts_.residencyLock);
    --parts_.leasing;
  }
  Leasing(const Leasing&) = delete;
  Leasing& operator=(const Leasing&) = delete;
  // Whether the database was open when the lease began.
  bool Open() const { return open_; }

 private:
  DatabaseParts& parts_;
  bool open_ = false;
};

std::shared_ptr<ApplicationDatabase> DatabaseParts::Lease() {
  const Leasing leasing(*this);
  if (!leasing.Open() && environment.admit) environment.admit(*this);
  return pool.Take();
}

std::shared_ptr<ApplicationDatabase> DatabaseParts::LeaseIfOpen() {
  const Leasing leasing(*this);
  return leasing.Open() ? pool.TryTake() : nullptr;
}

DatabaseParts::Call::Call(DatabaseParts& parts) : parts_(parts) {
  std::lock_guard<std::mutex> lock(parts_.residencyLock);
  ++parts_.calls;
}

DatabaseParts::Call::~Call() {
  std::lock_guard<std::mutex> lock(parts_.residencyLock);
  --parts_.calls;
}

bool DatabaseParts::Resident() {
  std::lock_guard<std::mutex> lock(residencyLock);
  return resident;
}

bool DatabaseParts::Admit() {
  std::lock_guard<std::mutex> lock(residencyLock);
  if (resident) return false;
  resident = true;
  return true;
}

bool DatabaseParts::InUseLocked() {
  return leasing > 0 || calls > 0 || categoryConnections.load() > 0 || pool.Leased() > 0;
}

bool DatabaseParts::InUse() {
  std::lock_guard<std::mutex> lock(residencyLock);
  return InUseLocked();
}

bool DatabaseParts::CloseIfIdle() {
  {
    std::lock_guard<std::mutex> lock(residencyLock);
    if (!resident || InUseLocked()) return false;
    resident = false;
  }
  // Nobody can lease now without the root's map lock, which the caller
  // holds; a category connection is made only with a lease held.
  pool.CloseAllIdle();
  elementSpaces.Clear();
  return true;
}
