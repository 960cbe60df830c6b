// The stamp of an application database's creation, and whether the
// database is still that creation: see applicationdatabasetemplate.h, and
// applicationdatabasedeletion.cpp for how a deletion waits for the work
// that saw its creation stand.
#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "sessionlocks.h"
#include "statement.h"

int ApplicationDatabaseTemplate::ReadCreationStamp(std::wstring& stamp) {
  stamp.clear();
  try {
    ReadKeyValue(kCreationStampKey, stamp);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::CreationStands(const std::wstring& stamp) {
  const wchar_t* const underWay = DialectTable().deletionUnderWay;
  bool found = false;
  bool deleting = false;
  std::wstring stored;
  try {
    const std::wstring read = L"select value" + (underWay ? L", " + std::wstring(underWay) : L"") +
                              L" from " + QualifiedTableName(L"kvtable") + L" where " +
                              KeyCondition(1);
    if (underWay)
      kobdb::Execute(*this, read, {kCreationStampKey, kobdb::DeletionLockName(schema)});
    else
      kobdb::Execute(*this, read, {kCreationStampKey});
    if (command.fetchNext()) {
      found = true;
      stored = command.field(1).asText();
      deleting = underWay && command.field(2).asInt() != 1;
    }
    kobdb::FinishResult(*this);
  } catch (const dbkit::Exception& e) {
    kobdb::StoreError(*this, e);
    // Inside a transaction nothing more can be asked after a failed
    // statement (PostgreSQL refuses it): the caller asks again once the
    // transaction has ended. Outside one, the catalogue tells a table that
    // is gone from a read that failed for another reason.
    if (!connection.autoCommit()) return -1;
    try {
      if (!TableExists(L"kvtable")) {
        setErrorMessage(L"The application database was deleted");
        return 0;
      }
    } catch (const dbkit::Exception&) {
      // The read's own failure is the one to report.
    }
    return -1;
  }
  if (deleting) {
    NoteConflict();
    setErrorMessage(L"The application database is being deleted");
    return -1;
  }
  if (found ? stored == stamp : stamp.empty()) return 1;
  setErrorMessage(found ? L"The application database was deleted and made again"
                        : L"The application database was deleted");
  return 0;
}
