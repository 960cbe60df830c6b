// The application database object: construction with its revision support
// tables, the connection pool's new connections, and the caller's token.
#include "appdb/applicationdbimpl.h"

#include <utility>

#include <log4cxx/logger.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/operationfailure.h"
#include "appdb/transactionguard.h"
#include "common/logtext.h"
#include "kobdb/conflictbackoff.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/connection.h"
#include "zuvi/exception.h"
#include "zuvi/remoteinvocationcontext.h"

namespace {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.ApplicationDB");
  return logger;
}

}  // namespace

ApplicationDBImpl::ApplicationDBImpl(const wchar_t* name, Environment environment)
    : parts(std::make_shared<DatabaseParts>(name, std::move(environment))),
      pool(parts->pool),
      tokens(parts->tokens),
      elementSpaces(parts->elementSpaces),
      commitLocks(parts->commits),
      databaseName(name) {
  ConnectToApplicationDatabase();
}

ApplicationDBImpl::~ApplicationDBImpl() { Close(); }

bool ApplicationDBImpl::ConnectToApplicationDatabase() {
  LOG4CXX_INFO(Logger(), L"Verifying revision support in database " << databaseName);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // Another service process may make the database at the same time (both
  // use it first, or it makes it again after a deletion): a creation that
  // meets the other one's tables, or lost to its transaction, verifies and
  // creates again, as work that lost to a conflict does, until the other
  // creation is complete.
  for (ConflictBackoff backoff;;) {
    if (lease->VerifyRevisionSupportObjects()) {
      revisionReferencesLeft = lease->RevisionReferencesLeft() > 0;
      ReadCreation(*lease);
      return true;
    }
    // Fetched whatever the log level, so the creation's error text stands alone.
    const std::wstring verifyError = lease->getErrorMessage();
    LOG4CXX_INFO(Logger(), L"Error verifying revision support in database "
                               << databaseName << L": "
                               << Common::logText(verifyError, Common::kLogMessageLimit));
    LOG4CXX_INFO(Logger(), L"Creating revision support tables in database " << databaseName);
    const long conflicts = lease->ConflictCount();
    {
      TransactionGuard guard(lease);
      if (lease->CreateRevisionSupportObjects() && guard.Commit()) {
        ReadCreation(*lease);
        return true;
      }
    }
    if (!(lease->ConflictCount() != conflicts || MadeBeside(*lease)) || !backoff.PauseForAnother())
      throw ZUVI::UserException(
          kob::error::kRevisionTablesNotCreated,
          (L"Error creating revision support tables in database " + databaseName + L": " +
           applicationdb::ClientErrorText(
               *lease, L"Error creating revision support tables in database " + databaseName))
              .c_str(),
          true);
    LOG4CXX_DEBUG(Logger(),
                  L"Creating revision support tables in database "
                      << databaseName << L" again beside another creation: "
                      << Common::logText(lease->getErrorMessage(), Common::kLogMessageLimit));
  }
}

bool ApplicationDBImpl::MadeBeside(ApplicationDatabase& db) {
  try {
    return db.TableExists(L"kvtable");
  } catch (const dbkit::Exception&) {
    return false;  // the creation's own failure is the one to report
  }
}

void ApplicationDBImpl::ReadCreation(ApplicationDatabase& db) {
  // Read after the tables stand: a creation made meanwhile by another
  // process is the one served, and one that replaces it later is told by
  // its own stamp.
  std::wstring stamp;
  if (!db.ReadCreationStamp(stamp))
    throw ZUVI::UserException(
        kob::error::kDatabaseUnavailable,
        (L"Unable to connect to database " + databaseName + L": " +
         applicationdb::ClientErrorText(db, L"Unable to connect to database " + databaseName))
            .c_str(),
        true);
  parts->SetCreation(std::move(stamp));
}

ZUVI::IConnection* ApplicationDBImpl::CallingConnection() {
  ZUVI::IRemoteInvocationContext* context = ZUVI::IRemoteInvocationContext::current();
  return context ? context->getConnection() : nullptr;
}

kob::UserAuthenticationToken ApplicationDBImpl::CallerToken() {
  ZUVI::IConnection* connection = CallingConnection();
  if (!connection) return kob::UserAuthenticationToken();
  return tokens.Read(tokens.Find(connection));
}

ConnectionTokens::Entry ApplicationDBImpl::CallerTokenEntry() {
  ZUVI::IConnection* connection = CallingConnection();
  if (!connection) return std::make_shared<kob::UserAuthenticationToken>();
  return tokens.Find(connection);
}

void ApplicationDBImpl::AddUser(ZUVI::IConnection* connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lock(usersLock);
  users.emplace(connection, Common::SmartPtr<ZUVI::IConnection>(connection));
}

bool ApplicationDBImpl::HeldByOpenClient() {
  std::lock_guard<std::mutex> lock(usersLock);
  for (const auto& user : users)
    if (user.second->isOpen()) return true;
  return false;
}

void ApplicationDBImpl::invoke(const int& methodId, ZUVI::IPacketExtractor& arguments,
                               ZUVI::IPacketInserter& result) {
  const DatabaseParts::Call call(*parts);
  kob::ApplicationDBSkeleton::invoke(methodId, arguments, result);
}

void ApplicationDBImpl::notify(const int& methodId, ZUVI::IPacketExtractor& arguments) {
  const DatabaseParts::Call call(*parts);
  kob::ApplicationDBSkeleton::notify(methodId, arguments);
}

bool ApplicationDBImpl::Sweep(std::chrono::milliseconds idleConnectionTime) {
  const std::size_t ended = parts->EndClosedClients();
  tokens.EraseClosed();
  std::vector<Common::SmartPtr<ZUVI::IConnection>> left;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(usersLock);
    for (auto it = users.begin(); it != users.end();) {
      if (it->second->isOpen()) {
        ++it;
      } else {
        left.push_back(std::move(it->second));
        it = users.erase(it);
      }
    }
  }
  if (revisionReferencesLeft) DropRevisionReferences();
  return pool.CloseIdle(idleConnectionTime) + ended > 0;
}

void ApplicationDBImpl::DropRevisionReferences() {
  // Put off while the database is closed or every connection is in use.
  std::shared_ptr<ApplicationDatabase> free;
  try {
    free = parts->LeaseIfOpen();
  } catch (const ZUVI::UserException&) {
    // No new connection could be made: the next sweep tries again.
    return;
  }
  if (!free) return;
  ApplicationDatabaseRef lease(std::move(free));
  if (lease->DropRevisionReferences(false) == 0) revisionReferencesLeft = false;
}

std::wstring ApplicationDBImpl::SanitizeName(std::wstring name) {
  for (wchar_t& c : name)
    if (c == L':') c = L'_';
  return name;
}
