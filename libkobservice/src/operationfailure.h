// How the remote operations of an application database object log and fail,
// and the existence checks of the changes that would otherwise report
// success for nothing done.
//
// Every operation logs on "KOBService.ApplicationDB". A refusal is a
// ZUVI::UserException whose code and message reach the client; most log
// themselves at WARN when made, a few narrow ones (refusals that callers
// expect in normal use) do not.
#ifndef LIBKOBSERVICE_SRC_OPERATIONFAILURE_H_
#define LIBKOBSERVICE_SRC_OPERATIONFAILURE_H_

#include <string>

#include <log4cxx/logger.h>

#include "kobdb/applicationdatabase.h"

namespace applicationdb {

// The logger "KOBService.ApplicationDB".
const log4cxx::LoggerPtr& Logger();

// Throws ZUVI::UserException(code, message), logging itself (unless a
// DeferredRefusalLog lives on the thread).
[[noreturn]] void Refuse(int code, const std::wstring& message);
// Throws ZUVI::UserException(code, message) without logging.
[[noreturn]] void RefuseQuietly(int code, const char* message);
[[noreturn]] void RefuseQuietly(int code, const std::wstring& message);
// Throws ZUVI::UserException(code) with the connection's last database error
// text (fetched, and so cleared) as the whole message, logging itself.
[[noreturn]] void RefuseWithDatabaseText(int code, ApplicationDatabaseTemplate& db);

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
  friend void Refuse(int code, const std::wstring& message);
  DeferredRefusalLog* outer_;
  bool deferred_ = false;
};

// Refuse with `code` and a text naming the id unless `branch` is a branch,
// or unless authorization profile `id` exists (active or not). A failed
// read refuses with its database text.
void RequireBranch(ApplicationDatabase& db, int branch, int code);
void RequireProfile(ApplicationDatabase& db, int id, int code);

// A flag as the log lines and system revisions write it: "1" or "0".
inline const wchar_t* Flag(bool value) { return value ? L"1" : L"0"; }

}  // namespace applicationdb

#endif  // LIBKOBSERVICE_SRC_OPERATIONFAILURE_H_
