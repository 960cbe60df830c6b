// Creating the revision support tables and reading the database's catalogue.
// Creation completes whatever is missing, so that a creation broken off
// part-way (MySQL commits every CREATE at once) is finished by the next one.
#include "kobdb/applicationdatabasetemplate.h"
#include "schemadefinition.h"
#include "statement.h"

using kobdb::RevisionTable;

namespace {

kobdb::SqlValueList Texts(const std::vector<std::wstring>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

bool ApplicationDatabaseTemplate::TableExists(const std::wstring& table) {
  if (client == dbkit::SQLiteClient)
    return kobdb::LastInt(*this,
                          L"select count(*) from sqlite_master where type='table' and name=:1",
                          {table}) > 0;
  return kobdb::LastInt(*this,
                        L"select count(*) from information_schema.tables where table_schema=:1 and "
                        L"table_name=:2",
                        {schema, table}) > 0;
}

bool ApplicationDatabaseTemplate::IndexExists(const std::wstring& table,
                                              const std::wstring& index) {
  switch (client) {
    case dbkit::SQLiteClient:
      return kobdb::LastInt(*this,
                            L"select count(*) from sqlite_master where type='index' and "
                            L"tbl_name=:1 and name=:2",
                            {table, index}) > 0;
    case dbkit::PostgreSQLClient:
      return kobdb::LastInt(*this,
                            L"select count(*) from pg_indexes where schemaname=:1 and tablename=:2 "
                            L"and indexname=:3",
                            {schema, table, index}) > 0;
    case dbkit::MySQLClient:
      return kobdb::LastInt(
                 *this,
                 L"select count(*) from information_schema.statistics where table_schema=:1 and "
                 L"table_name=:2 and index_name=:3",
                 {schema, table, index}) > 0;
    case dbkit::SQLServerClient:
      return kobdb::LastInt(
                 *this,
                 L"select count(*) from sys.indexes i join sys.tables t on i.object_id = "
                 L"t.object_id "
                 L"join sys.schemas s on t.schema_id = s.schema_id where s.name=:1 and t.name=:2 "
                 L"and i.name=:3",
                 {schema, table, index}) > 0;
    default: throw dbkit::Exception(L"Unsupported database client code " + std::to_wstring(client));
  }
}

std::vector<std::wstring> ApplicationDatabaseTemplate::ListColumns(const std::wstring& table) {
  if (client == dbkit::SQLiteClient) {
    kobdb::Execute(*this, L"pragma table_info(" + QuoteName(table, 1) + L")");
  } else if (catalog.empty()) {
    // Without a database name in the connect string the catalogue of the
    // connected database is the only one visible.
    kobdb::Execute(*this,
                   L"select ordinal_position, column_name from information_schema.columns where "
                   L"table_schema = :1 and table_name = :2 order by ordinal_position",
                   {schema, table});
  } else {
    kobdb::Execute(
        *this,
        L"select ordinal_position, column_name from information_schema.columns where "
        L"table_catalog = :1 and table_schema = :2 and table_name = :3 order by ordinal_position",
        {catalog, schema, table});
  }
  std::vector<std::wstring> columns;
  while (command.fetchNext()) columns.push_back(command.field(2).asText());
  return columns;
}

int ApplicationDatabaseTemplate::EnsureTable(const kobdb::TableDefinition& table) {
  try {
    if (!TableExists(table.name)) kobdb::Execute(*this, table.create);
    for (const auto& index : table.indexes)
      if (!IndexExists(table.name, index.name)) kobdb::Execute(*this, index.statement);
    const std::wstring qualified = QualifiedTableName(table.name);
    for (const auto& row : table.rows) {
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
  if (EnsureTable(DefineTable(*this, RevisionTable::CurrentBranch)) == 0) return 0;
  // The schema version marks a complete creation, so it is written last.
  try {
    InsertKeyIfMissing(L"kobversion", requiredVersion);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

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
