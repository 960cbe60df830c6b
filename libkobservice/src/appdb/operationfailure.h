// How the remote operations of an application database object log and fail,
// and the existence checks of the changes that would otherwise report
// success for nothing done.
//
// Every operation logs on "KOBService.ApplicationDB". A refusal is a
// ZUVI::UserException whose code (one of the table kob::error::Code) and
// message reach the client; most log themselves at WARN when made, a few
// narrow ones (refusals that callers expect in normal use) do not.
#ifndef LIBKOBSERVICE_SRC_APPDB_OPERATIONFAILURE_H_
#define LIBKOBSERVICE_SRC_APPDB_OPERATIONFAILURE_H_

#include <string>

#include <log4cxx/logger.h>

#include "kobdb/applicationdatabase.h"
#include "kobinterface/errorcodes.h"

namespace applicationdb {

// The logger "KOBService.ApplicationDB".
const log4cxx::LoggerPtr& Logger();

// Throws ZUVI::UserException(code, message), logging itself (unless a
// DeferredRefusalLog lives on the thread).
[[noreturn]] void Refuse(kob::error::Code code, const std::wstring& message);
// Throws ZUVI::UserException(code, message) without logging.
[[noreturn]] void RefuseQuietly(kob::error::Code code, const char* message);
[[noreturn]] void RefuseQuietly(kob::error::Code code, const std::wstring& message);
// A failed database step and what the client reads of it. The connection's
// last error (fetched, and so cleared) stands as it is when the database
// layer worded it (a refusal, a mismatch it found). The database's own text
// (which names constraints, relations, server processes and the values of a
// row) never reaches the client: it goes to the log at WARN (at DEBUG when
// it says the step lost to a concurrent transaction: the work runs again),
// after `operation` ("Cannot read the branches"), and the client reads the
// operation's own words instead.
//
// A step that failed without any text reads as if the database had worded
// it.
//
// The text for a message that goes on after its own words ("Cannot add new
// revision: " + ClientErrorText(...)): the layer's text, or "database
// error".
std::wstring ClientErrorText(ApplicationDatabaseTemplate& db, const std::wstring& operation);
// The whole message of a refusal: the layer's text, or `operation`.
std::wstring DatabaseFailureMessage(ApplicationDatabaseTemplate& db, const std::wstring& operation);
// Throws ZUVI::UserException(code, DatabaseFailureMessage(db, operation)),
// logging itself.
[[noreturn]] void RefuseWithDatabaseText(
    kob::error::Code code, ApplicationDatabaseTemplate& db,
    const std::wstring& operation = L"The database refused the operation");

// While one lives on a thread, the refusals of Refuse and
// RefuseWithDatabaseText made there do not log themselves, and it notes
// that one was made: the work that may run again decides what to log.
class DeferredRefusalLog {
 public:
  DeferredRefusalLog();
  ~DeferredRefusalLog();
  DeferredRefusalLog(const DeferredRefusalLog&) = delete;
  DeferredRefusalLog& operator=(const DeferredRefusalLog&) = delete;

  // Whether a refusal was made without its log line.
  bool Deferred() const { return deferred_; }

 private:
  friend void Refuse(kob::error::Code code, const std::wstring& message);
  DeferredRefusalLog* outer_;
  bool deferred_ = false;
};

// Refuse with `code` and a text naming the id unless `branch` is a branch,
// or unless authorization profile `id` exists (active or not). A failed
// read refuses with its database text.
void RequireBranch(ApplicationDatabase& db, int branch, kob::error::Code code);
void RequireProfile(ApplicationDatabase& db, int id, kob::error::Code code);

// A flag as the log lines and system revisions write it: "1" or "0".
inline const wchar_t* Flag(bool value) { return value ? L"1" : L"0"; }

}  // namespace applicationdb

#endif  // LIBKOBSERVICE_SRC_APPDB_OPERATIONFAILURE_H_
