// Creating the revision support tables and reading the database's catalogue.
// Creation completes whatever is missing, so that a creation broken off
// part-way (MySQL commits every CREATE at once) is finished by the next one.
#include "kobdb/applicationdatabasetemplate.h"
#include "schemadefinition.h"
#include "statement.h"

using kobdb::RevisionTable;

namespace {

// Turns each text into an SQL value so that it can be bound to the :n parameters of a statement.
kobdb::SqlValueList Texts(const std::vector<std::wstring>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

bool ApplicationDatabaseTemplate::TableExists(const std::wstring& table) {
  return kobdb::LastInt(*this, DialectTable().tableCount(schema, table)) > 0;
}

bool ApplicationDatabaseTemplate::IndexExists(const std::wstring& table,
                                              const std::wstring& index) {
  return kobdb::LastInt(*this, DialectTable().indexCount(schema, table, index)) > 0;
}

std::vector<std::wstring> ApplicationDatabaseTemplate::ListColumns(const std::wstring& table) {
  // The dialect's catalogue query is handed the catalog, the schema, the bare table name and the
  // quoted name, and uses the ones it needs; its second field is the column name.
  kobdb::Execute(*this, DialectTable().columns(catalog, schema, table, QuoteName(table, 1)));
  std::vector<std::wstring> columns;
  while (command.fetchNext()) columns.push_back(command.field(2).asText());
  return columns;
}

// Every step checks before it writes, so running this again over a table that is partly made only
// adds what is missing; it returns 1, or StoreError's result after the first failing statement,
// and then skips the remaining steps.
int ApplicationDatabaseTemplate::EnsureTable(const kobdb::TableDefinition& table) {
  try {
    if (!TableExists(table.name)) kobdb::Execute(*this, table.create);
    for (const auto& index : table.indexes)
      if (!IndexExists(table.name, index.name)) kobdb::Execute(*this, index.statement);
    const std::wstring qualified = QualifiedTableName(table.name);
    for (const auto& row : table.rows) {
      // A row not marked always is inserted only when the probe counts nothing; with an empty
      // condition any row already in the table is enough to skip it.
      if (!row.always) {
        std::wstring probe = L"select count(*) from " + qualified;
        if (!row.condition.empty()) probe += L" where " + row.condition;
        if (kobdb::LastInt(*this, probe, Texts(row.conditionParams)) > 0) continue;
      }
      kobdb::Execute(*this, row.statement, Texts(row.params));
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

void ApplicationDatabaseTemplate::InsertKeyIfMissing(const std::wstring& key,
                                                     const std::wstring& value) {
  const std::wstring table = QualifiedTableName(L"kvtable");
  // An existing key keeps its value; it is never overwritten.
  if (kobdb::LastInt(*this, L"select count(*) from " + table + L" where " + KeyCondition(1),
                     {key}) > 0)
    return;
  kobdb::Execute(*this, L"insert into " + table + L" values (:1, :2)", {key, value});
}

int ApplicationDatabaseTemplate::CreateKVTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::KV));
}
int ApplicationDatabaseTemplate::CreateCatTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::Cat));
}
int ApplicationDatabaseTemplate::CreateAuthTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::Auth));
}
int ApplicationDatabaseTemplate::CreatePermissionTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::Permission));
}
int ApplicationDatabaseTemplate::CreateRevTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::Rev));
}
int ApplicationDatabaseTemplate::CreateCatMapTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::CatMap));
}
int ApplicationDatabaseTemplate::CreateRevDataDefTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::RevDataDef));
}
int ApplicationDatabaseTemplate::CreateRevDataMapTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::RevDataMap));
}
int ApplicationDatabaseTemplate::CreateBranchMapTable() {
  return EnsureTable(DefineTable(*this, RevisionTable::BranchMap));
}

int ApplicationDatabaseTemplate::CreateCurrentBranchTable() {
  // A failed table stops here, so the version is never written over an incomplete set of tables.
  if (EnsureTable(DefineTable(*this, RevisionTable::CurrentBranch)) == 0) return 0;
  // The schema version marks a complete creation, so it is written last.
  try {
    InsertKeyIfMissing(L"kobversion", requiredVersion);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

// The order follows the foreign keys: auth and cat before permission and rev, and rev before
// catmap, revdatadef and revdatamap. The &= does not short-circuit, so every step is still tried
// after one fails, and any step that returns 0 makes the result 0.
int ApplicationDatabaseTemplate::CreateRevisionSupportObjects() {
  int result = 1;
  result &= CreateKVTable();
  result &= CreateCatTable();
  result &= CreateAuthTable();
  result &= CreatePermissionTable();
  result &= CreateRevTable();
  result &= CreateCatMapTable();
  result &= CreateRevDataDefTable();
  result &= CreateRevDataMapTable();
  result &= CreateBranchMapTable();
  result &= CreateCurrentBranchTable();
  return result;
}
