// Test support: what the ten revision support tables look like in each
// database's catalogue once created or upgraded to the current version, and
// checks that read it back.
#ifndef KOBDB_TESTS_SUPPORT_EXPECTEDSCHEMA_H_
#define KOBDB_TESTS_SUPPORT_EXPECTEDSCHEMA_H_

#include <string>
#include <vector>

#include "testdatabase.h"

namespace kobdbtest {

class SchemaTest : public BackendTest {
 protected:
  // Columns (names lower-cased, types as the catalogue states them) of every
  // table; inColumnOrder false compares them sorted by name, as upgrades
  // append columns at the end.
  void ExpectColumns(bool inColumnOrder, const std::wstring& commentType = L"");
  // Every named index and constraint, and every foreign key.
  void ExpectIndexesAndKeys();
  // The rows a new database starts with (kvtable aside).
  void ExpectInitialRows();
  // The identity values: two different UUID texts.
  void ExpectIdentity();
  std::wstring Table(const std::wstring& name) { return db_->QualifiedTableName(name); }
};

}  // namespace kobdbtest

#endif  // KOBDB_TESTS_SUPPORT_EXPECTEDSCHEMA_H_
