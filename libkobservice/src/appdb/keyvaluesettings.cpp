// GetValue, SetValue, NextUniqueInteger and DeleteDatabase: the settings and
// counters of an application database, and its deletion.
#include <cstdint>
#include <string>
#include <string_view>

#include <log4cxx/logger.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/applicationdbimpl.h"
#include "appdb/conflictretry.h"
#include "appdb/operationfailure.h"
#include "appdb/transactionguard.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

using applicationdb::ClientErrorText;
using applicationdb::Logger;
using applicationdb::Refuse;

// Keys whose values are the database's secrets: they are never read
// remotely.
bool IsSecretKey(std::wstring_view key) {
  return key == L"identification" || key == L"authentication";
}

// Keys that only the database layer writes: the schema version, the
// secrets, and the counters (so that a counter never repeats a number).
bool IsReservedKey(std::wstring_view key) {
  return key == L"kobversion" || IsSecretKey(key) || key.compare(0, 11, L"integerKey-") == 0;
}

}  // namespace

// A key and a value are passed on as the call received them, never copied:
// a client may send megabytes, and the peer memory budget counts the call's
// arguments and one copy of them.
std::wstring ApplicationDBImpl::GetValue(const wchar_t* keyText) {
  const std::wstring_view key(keyText);
  LOG4CXX_INFO(Logger(),
               L"Retrieving key '" << Common::logText(key) << L"' from database " << databaseName);
  if (IsSecretKey(key))
    Refuse(kob::error::kSecretKey, L"Key " + std::wstring(key) + L" cannot be read remotely");
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::wstring value;
  if (!lease->GetValue(key, value)) {
    value.clear();
    lease->getErrorMessage();  // "not found" is no error here
  }
  return value;
}

bool ApplicationDBImpl::SetValue(const wchar_t* keyText, const wchar_t* valueText) {
  const std::wstring_view key(keyText);
  LOG4CXX_INFO(Logger(),
               L"Setting key '" << Common::logText(key) << L"' in database " << databaseName);
  if (IsReservedKey(key))
    Refuse(kob::error::kSetValueFailed, L"Unable to set key to database " + databaseName +
                                            L": the key " + std::wstring(key) + L" is reserved");
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // The key's row, locked, guards all it decides: it waits for a concurrent
  // setter of the key rather than losing to it, and takes no turn.
  return RetryConflicts(
      lease, L"Setting key " + Common::logText(key),
      [&] {
        TransactionGuard guard(lease, ApplicationDatabaseTemplate::Isolation::kRowLocks);
        if (!lease->SetValue(key, valueText) || !guard.Commit())
          Refuse(kob::error::kSetValueFailed,
                 L"Unable to set key to database " + databaseName + L": " +
                     ClientErrorText(*lease, L"Unable to set key to database " + databaseName));
        return true;
      },
      false);
}

std::int32_t ApplicationDBImpl::NextUniqueInteger(const wchar_t* keyText) {
  const std::wstring key(keyText);
  LOG4CXX_INFO(Logger(), L"Obtaining next unique integer for key '"
                             << Common::logText(key) << L"' from database " << databaseName);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  // Called with no transaction open: the database layer draws in a
  // transaction of its own and draws again when another drawer's
  // transaction got in the way, so a failure here is a real one.
  const int value = lease->NextUniqueInteger(key);
  if (value == 0) {
    // Its draws kept losing to other drawers until their time was spent.
    const bool conflict = lease->errorIsConflict();
    Refuse(kob::error::kNextIntegerFailed,
           L"Unable to obtain next unique integer " + databaseName + L": " +
               ClientErrorText(*lease, L"Unable to obtain next unique integer " + databaseName) +
               (conflict ? L" (it lost to concurrent drawers at each attempt; trying it again may "
                           L"succeed)"
                         : L""));
  }
  return value;
}

bool ApplicationDBImpl::DeleteDatabase() {
  LOG4CXX_INFO(Logger(), L"Deleting application database " << databaseName);
  {
    ApplicationDatabaseRef lease(GetDatabaseConnection());
    if (!(SystemRights(*lease) & kDeleteRight))
      Refuse(kob::error::kDeleteDatabaseNotPermitted,
             L"User has no permission to delete database " + databaseName);
    // Its session may hold the deletion's locks still, and its schema is
    // gone: the connection is not pooled again.
    lease.Discard();
    TransactionGuard guard(lease);
    if (!lease->DeleteApplicationDatabase() || !guard.Commit())
      Refuse(kob::error::kDeleteDatabaseFailed,
             L"Error deleting application database " + databaseName + L": " +
                 ClientErrorText(*lease, L"Error deleting application database " + databaseName));
  }
  if (parts->environment.forget) parts->environment.forget(*parts);
  return true;
}
