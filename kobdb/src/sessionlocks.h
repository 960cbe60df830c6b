// The names of the session locks of an application database
// (Dialect::sessionLockClaim), one place for every claimant and every
// statement that asks about one: where DDL commits, a category creation, a
// re-declaration and a deletion of the database are each several
// transactions, and these locks span them.
#ifndef KOBDB_SRC_SESSIONLOCKS_H_
#define KOBDB_SRC_SESSIONLOCKS_H_

#include <string>

namespace kobdb {

// The category lock of the application database in `schema`: held by a
// category creation, and by a deletion of the database.
inline std::wstring CategoryCreationLockName(const std::wstring& schema) {
  return L"categories " + schema;
}

// The declaration lock of category `category` there.
inline std::wstring CategoryDeclarationLockName(const std::wstring& schema, int category) {
  return L"category " + std::to_wstring(category) + L" " + schema;
}

// The deletion lock of the application database in `schema`: held by its
// deletion, asked about by every reader of its creation stamp
// (ApplicationDatabaseTemplate::CreationStands).
inline std::wstring DeletionLockName(const std::wstring& schema) { return L"deletion " + schema; }

}  // namespace kobdb

#endif  // KOBDB_SRC_SESSIONLOCKS_H_
