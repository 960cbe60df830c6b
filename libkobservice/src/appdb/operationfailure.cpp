// The refusals of the application database object's operations.
#include "appdb/operationfailure.h"

#include <vector>

#include "common/logtext.h"
#include "zuvi/exception.h"

namespace applicationdb {

const log4cxx::LoggerPtr& Logger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBService.ApplicationDB");
  return logger;
}

namespace {
// The innermost DeferredRefusalLog of the thread, or null.
thread_local DeferredRefusalLog* deferring = nullptr;
}  // namespace

DeferredRefusalLog::DeferredRefusalLog() : outer_(deferring) { deferring = this; }

DeferredRefusalLog::~DeferredRefusalLog() { deferring = outer_; }

void Refuse(kob::error::Code code, const std::wstring& message) {
  if (deferring != nullptr) deferring->deferred_ = true;
  throw ZUVI::UserException(code, message.c_str(), deferring == nullptr);
}

void RefuseQuietly(kob::error::Code code, const char* message) {
  throw ZUVI::UserException(code, message, false);
}

void RefuseQuietly(kob::error::Code code, const std::wstring& message) {
  throw ZUVI::UserException(code, message.c_str(), false);
}

namespace {

// The layer's own text, or `replacement` once the database's own text is
// logged after `operation`.
std::wstring TakeErrorText(ApplicationDatabaseTemplate& db, const std::wstring& operation,
                           const std::wstring& replacement) {
  const bool fromDatabase = db.errorIsDatabaseText();
  const bool conflict = db.errorIsConflict();
  std::wstring text = db.getErrorMessage();
  // A step that failed without a word is never answered with none.
  if (text.empty()) return replacement;
  if (!fromDatabase) return text;
  // A lost conflict is expected under load: the work runs again, and says
  // once if it gives up (ConflictRetry).
  if (conflict)
    LOG4CXX_DEBUG(Logger(), Common::logText(operation, Common::kLogMessageLimit)
                                << L": " << Common::logText(text, Common::kLogMessageLimit));
  else
    LOG4CXX_WARN(Logger(), Common::logText(operation, Common::kLogMessageLimit)
                               << L": " << Common::logText(text, Common::kLogMessageLimit));
  return replacement;
}

}  // namespace

std::wstring ClientErrorText(ApplicationDatabaseTemplate& db, const std::wstring& operation) {
  return TakeErrorText(db, operation, L"database error");
}

std::wstring DatabaseFailureMessage(ApplicationDatabaseTemplate& db,
                                    const std::wstring& operation) {
  return TakeErrorText(db, operation, operation);
}

void RefuseWithDatabaseText(kob::error::Code code, ApplicationDatabaseTemplate& db,
                            const std::wstring& operation) {
  Refuse(code, DatabaseFailureMessage(db, operation));
}

void RequireBranch(ApplicationDatabase& db, int branch, kob::error::Code code) {
  kob::BranchInfo info;
  if (db.GetBranchInfoById(branch, info)) return;
  RefuseWithDatabaseText(code, db, L"Cannot read branch " + std::to_wstring(branch));
}

void RequireProfile(ApplicationDatabase& db, int id, kob::error::Code code) {
  // Id 0 is no profile (the layer would read it as "every profile").
  std::vector<kob::AuthorizationProfile> found;
  if (id != 0 && !db.GetAuthorizationProfiles(L"", id, false, found))
    RefuseWithDatabaseText(code, db, L"Cannot read authorization profile " + std::to_wstring(id));
  if (found.empty())
    Refuse(code, L"There is no authorization profile with id " + std::to_wstring(id));
}

}  // namespace applicationdb
