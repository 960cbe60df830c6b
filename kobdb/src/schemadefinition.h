// The ten revision support tables of an application database in the dialect
// of one ApplicationDatabaseTemplate: the create statement, the indexes and
// the initial rows of each, as statement texts. Building the texts apart from
// running them lets the SQL Server dialect be checked without a server.
#ifndef KOBDB_SRC_SCHEMADEFINITION_H_
#define KOBDB_SRC_SCHEMADEFINITION_H_

#include <string>
#include <vector>

class ApplicationDatabaseTemplate;

namespace kobdb {

struct IndexDefinition {
  std::wstring name;
  std::wstring statement;
};

// One initial row. The statement runs only when "select count(*) from
// <table> where <condition>" finds nothing (an empty condition asks whether
// the table has any row), unless `always` is set.
struct RowDefinition {
  std::wstring condition;
  std::vector<std::wstring> conditionParams;
  std::wstring statement;
  std::vector<std::wstring> params;
  bool always = false;
};

struct TableDefinition {
  std::wstring name;  // undelimited, as the catalogue knows it
  std::wstring create;
  std::vector<IndexDefinition> indexes;
  std::vector<RowDefinition> rows;
};

enum class RevisionTable {
  KV,
  Cat,
  Auth,
  Permission,
  Rev,
  CatMap,
  RevDataDef,
  RevDataMap,
  BranchMap,
  CurrentBranch
};

// The definition of one table; the identity values of kvtable are fresh
// random UUIDs on every call.
TableDefinition DefineTable(const ApplicationDatabaseTemplate& db, RevisionTable table);

// The index of revdatadef on (identifier, revid), which a build added
// after the schema version it writes.
inline constexpr const wchar_t* kDefinitionsByIdentifier = L"revdatadef_identifier_revid_idx";

// An index a build added to a revision support table of the schema version
// it writes, and that a database made by an earlier build of the same
// version lacks: the tables' definitions above hold it, and the opening of
// a database adds it where it is missing (VerifyRevisionSupportObjects).
// Older builds read and write a database that has it as any other.
struct LaterIndex {
  std::wstring table;  // undelimited, as the catalogue knows it
  IndexDefinition index;
};
std::vector<LaterIndex> LaterIndexes(const ApplicationDatabaseTemplate& db);

// The upgrade's statement adding an integer column that references the id
// of target. SQLite and SQL Server take one column per "alter table ... add":
// there the foreign key is a constraint of the column itself.
std::wstring AddReferenceColumnStatement(const ApplicationDatabaseTemplate& db,
                                         const std::wstring& table, const std::wstring& column,
                                         const std::wstring& target);
// The upgrade's statement adding currentbranch.checkmembership; the row that
// is there gets the default on every database.
std::wstring AddCheckMembershipStatement(const ApplicationDatabaseTemplate& db);

// A version-4 random UUID from the system's random source, as 36 lowercase
// hexadecimal characters in groups of 8, 4, 4, 4 and 12.
std::wstring NewUuidText();

}  // namespace kobdb

#endif  // KOBDB_SRC_SCHEMADEFINITION_H_
