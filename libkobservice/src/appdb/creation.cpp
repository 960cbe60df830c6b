// Whether the creation of the application database that the parts were read
// of still stands, and what a process does when another one deleted it:
// see databaseparts.h.
#include <memory>

#include <log4cxx/logger.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/databaseparts.h"
#include "appdb/operationfailure.h"
#include "common/logfailures.h"
#include "common/logtext.h"
#include "support/exceptiontext.h"
#include "zuvi/exception.h"

using applicationdb::Logger;

bool DatabaseParts::CreationGone(ApplicationDatabase& db) {
  const int stands = db.CreationStands(creation);
  const std::wstring text = db.getErrorMessage();
  if (stands < 0)
    LOG4CXX_DEBUG(Logger(), L"Cannot tell whether application database "
                                << name << L" still stands: "
                                << Common::logText(text, Common::kLogMessageLimit));
  return stands == 0;
}

bool DatabaseParts::CreationGone() {
  std::shared_ptr<ApplicationDatabase> leased;
  try {
    leased = LeaseIfOpen();
  } catch (const ZUVI::UserException&) {
    // No connection could be made: the work that follows meets the same
    // refusal.
    return false;
  }
  if (!leased) return false;
  ApplicationDatabaseRef lease(std::move(leased));
  return CreationGone(*lease);
}

void DatabaseParts::RefuseGone() {
  ForgetGone();
  throw ZUVI::RemoteNullPointerException(L"object no longer exists", false);
}

void DatabaseParts::RequireCreation(ApplicationDatabase& db) {
  if (CreationGone(db)) RefuseGone();
}

void DatabaseParts::ForgetGone() {
  LOG4CXX_INFO(Logger(), L"Application database "
                             << name
                             << L" is no longer the one this object opened (it was deleted, or "
                                L"deleted and made again): letting go of what the process kept "
                                L"of it");
  if (!environment.forget) return;
  Common::logFailures([&] { environment.forget(*this); },
                      [&](const char*) {
                        LOG4CXX_WARN(Logger(), L"Letting go of application database "
                                                   << name << L": " << CurrentExceptionText());
                      });
}
