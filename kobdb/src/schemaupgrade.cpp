// Verifying the schema version of an application database and upgrading an
// older schema in place. Upgrade steps run outside any transaction; each does
// only what is still missing, so an upgrade broken off part-way is completed
// by the next one and never adds a row twice.
#include <chrono>
#include <map>
#include <utility>

#include "kobdb/applicationdatabasetemplate.h"
#include "kobdb/historymodel.h"
#include "schemadefinition.h"
#include "statement.h"

namespace {

const wchar_t* const kVersion2016 = L"KOB-2016-07-15";
const wchar_t* const kVersion2017 = L"KOB-2017-01-15";
const wchar_t* const kVersion2019 = L"KOB-2019-06-01";

}  // namespace

int ApplicationDatabaseTemplate::VerifyRevisionSupportObjects() {
  std::wstring stored;
  bool found = false;
  try {
    kobdb::Execute(
        *this,
        L"select value from " + QualifiedTableName(L"kvtable") + L" where " + KeyCondition(1),
        {L"kobversion"});
    while (command.fetchNext()) {
      stored = command.field(1).asText();
      found = true;
    }
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
  LOG4CXX_INFO(Logger(), L"Verifying KOB version up-to-date, server needs '"
                             << requiredVersion << L"', found '" << stored << L"'");
  // The version row is written last when the tables are created: without it
  // the creation did not finish and has to be completed.
  if (!found) return setErrorMessage(L"Schema version not found in application database");
  if (stored.empty() || requiredVersion < stored) return 1;
  if (stored < requiredVersion) {
    if (UpgradeDatabase(stored) == 0) return 1;
    try {
      kobdb::Execute(
          *this,
          L"update " + QualifiedTableName(L"kvtable") + L" set value=:1 where " + KeyCondition(2),
          {requiredVersion, L"kobversion"});
    } catch (const dbkit::Exception& e) {
      return kobdb::StoreError(*this, e);
    }
  }
  MakeRevisionIdsLasting();
  AddLaterIndexes();
  DropRevisionReferences(true);
  return 1;
}

void ApplicationDatabaseTemplate::AddLaterIndexes() {
  for (const kobdb::LaterIndex& later : kobdb::LaterIndexes(*this)) {
    // Making the index waits for the transactions that use the table (on
    // MySQL for those that write rev too, which the table references) and
    // holds back those that come after: a moment at most, so that the
    // service's pulls and commits hardly notice. A database that stays busy
    // longer keeps working without it, more slowly, until an opening finds
    // it quiet enough.
    try {
      if (IndexExists(later.table, later.index.name)) continue;
      LOG4CXX_INFO(Logger(), L"Adding index " << later.index.name << L" to table " << later.table
                                              << L" of " << connectString);
      ExecuteSchemaChange(later.index.statement,
                          std::chrono::steady_clock::now() + std::chrono::seconds(1));
    } catch (const dbkit::Exception& e) {
      LOG4CXX_WARN(Logger(), L"Cannot add index " << later.index.name << L" to table "
                                                  << later.table << L" of " << connectString
                                                  << L" (the next opening tries again): "
                                                  << e.fullText());
    }
  }
}

void ApplicationDatabaseTemplate::ExecuteSchemaChange(
    const std::wstring& statement, std::chrono::steady_clock::time_point deadline) {
  struct KeptBound {
    Deadline& bound;
    const Deadline kept;
    ~KeptBound() { bound = kept; }
  } keptBound{lockWaitDeadline_, lockWaitDeadline_};
  lockWaitDeadline_ = deadline;
  if (!BeginTransaction(Isolation::kRowLocks)) throw dbkit::Exception(getErrorMessage());
  try {
    kobdb::Execute(*this, statement);
  } catch (const dbkit::Exception&) {
    RollbackTransaction();
    throw;
  }
  if (!CommitTransaction()) throw dbkit::Exception(getErrorMessage());
}

void ApplicationDatabaseTemplate::MakeRevisionIdsLasting() {
  if (!DialectTable().rebuildsRevForLastingIds) return;
  const std::wstring lasting =
      L"select count(*) from sqlite_master where type = 'table' and name = 'rev' and sql like "
      L"'%autoincrement%'";
  try {
    if (kobdb::LastInt(*this, lasting) > 0) return;
    LOG4CXX_INFO(Logger(),
                 L"Making the branch and revision ids of " << connectString << L" lasting");
    // The old table goes while other tables still refer to it by name: no
    // foreign-key checks (switched outside the transaction, where SQLite
    // takes the switch), and a rename that leaves those references and the
    // views as they are.
    kobdb::ScopedSetting foreignKeys(*this, L"pragma foreign_keys = off",
                                     L"pragma foreign_keys = on");
    kobdb::ScopedSetting references(*this, L"pragma legacy_alter_table = on",
                                    L"pragma legacy_alter_table = off");
    if (!BeginTransaction()) throw dbkit::Exception(getErrorMessage());
    try {
      // Another process may have done it since.
      if (kobdb::LastInt(*this, lasting) == 0) {
        const kobdb::TableDefinition rev = kobdb::DefineTable(*this, kobdb::RevisionTable::Rev);
        const std::wstring head = L"create table " + QualifiedTableName(L"rev") + L"(";
        const std::wstring made = QualifiedTableName(L"rev_lasting");
        if (rev.create.rfind(head, 0) != 0)
          throw dbkit::Exception(L"Unexpected definition of the rev table: " + rev.create);
        const std::wstring columns =
            L"id,branchid,branchname,parentbranch,parentrev,author,comment,ctime,catid,authid,"
            L"active";
        kobdb::Execute(*this, L"create table " + made + L"(" + rev.create.substr(head.size()));
        kobdb::Execute(*this, L"insert into " + made + L" (" + columns + L") select " + columns +
                                  L" from " + QualifiedTableName(L"rev") + L" order by id");
        kobdb::Execute(*this, L"drop table " + QualifiedTableName(L"rev"));
        kobdb::Execute(*this, L"alter table " + made + L" rename to " + QuoteTableName(L"rev"));
        for (const kobdb::IndexDefinition& index : rev.indexes)
          kobdb::Execute(*this, index.statement);
        kobdb::Execute(*this, L"pragma foreign_key_check");
        if (command.fetchNext())
          throw dbkit::Exception(L"A foreign key does not hold after rebuilding the rev table");
      }
    } catch (const dbkit::Exception&) {
      RollbackTransaction();
      throw;
    }
    if (!CommitTransaction()) throw dbkit::Exception(getErrorMessage());
    references.Restore();
    foreignKeys.Restore();
  } catch (const dbkit::Exception& e) {
    // The database works on as before, its ids as they were; the next
    // opening tries again.
    LOG4CXX_WARN(Logger(), L"Cannot make the branch and revision ids of "
                               << connectString << L" lasting: " << e.fullText());
  }
}

int ApplicationDatabaseTemplate::UpgradeDatabase(std::wstring& storedVersion) {
  LOG4CXX_INFO(Logger(), L"Upgrading KOB schema to KOB version '" << requiredVersion << L"'");
  int result = 1;
  result &= UpgradeKVTable(storedVersion);
  if (storedVersion < kVersion2016) {
    // Tables this version lacks; a failure shows in the steps that need them.
    CreateCatTable();
    CreateCatMapTable();
    CreateAuthTable();
    CreatePermissionTable();
  }
  result &= UpgradeRevTable(storedVersion);
  result &= UpgradeRevDataDefTable(storedVersion);
  result &= UpgradeBranchMapTable(storedVersion);
  result &= UpgradeCurrentBranchTable(storedVersion);
  return result;
}

void ApplicationDatabaseTemplate::AddColumnIfMissing(const std::wstring& table,
                                                     const std::wstring& column,
                                                     const std::wstring& statement) {
  for (const auto& existing : ListColumns(table))
    if (existing == column) return;
  kobdb::Execute(*this, statement);
}

int ApplicationDatabaseTemplate::UpgradeKVTable(std::wstring& storedVersion) {
  if (!(storedVersion < kVersion2016)) return 1;
  try {
    InsertKeyIfMissing(L"authentication", kobdb::NewUuidText());
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::UpgradeRevTable(std::wstring& storedVersion) {
  const std::wstring rev = QualifiedTableName(L"rev");
  auto addReference = [&](const wchar_t* column, const wchar_t* target) {
    AddColumnIfMissing(L"rev", column,
                       kobdb::AddReferenceColumnStatement(*this, L"rev", column, target));
  };
  try {
    if (storedVersion < kVersion2016) {
      addReference(L"authid", L"auth");
      AddColumnIfMissing(L"rev", L"active",
                         L"alter table " + rev + L" add active " + IntegerType());
      // Only rows the upgrade has not reached yet: a repeated upgrade keeps
      // what the service wrote in between.
      kobdb::Execute(*this,
                     L"update " + rev + L" set authid = 1 where id = branchid and authid is null");
      kobdb::Execute(*this,
                     L"update " + rev + L" set active = 1 where id = branchid and active is null");
      kobdb::Execute(*this,
                     L"update " + rev + L" set branchname = 'system', active = 1 where id = 1");
      const std::wstring master = std::to_wstring(kobdb::kMasterBranch);
      kobdb::Execute(
          *this, L"update " + rev + L" set parentbranch = 1, parentrev = 1 where id = " + master);
      kobdb::Execute(*this, L"update " + rev + L" set parentbranch = " + master +
                                L", parentrev = " + master + L" where id = 1");
    }
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
  try {
    if (storedVersion < kVersion2017) {
      addReference(L"catid", L"cat");
      for (const wchar_t* column : {L"authid", L"catid", L"parentrev", L"parentbranch"}) {
        const std::wstring index = L"rev_" + std::wstring(column) + L"_idx";
        if (!IndexExists(L"rev", index))
          kobdb::Execute(*this, L"create index " + index + L" on " + rev + L"(" + column + L")");
      }
      kobdb::Execute(*this, L"update " + rev + L" set catid = 1 where catid is null");
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::UpgradeRevDataDefTable(std::wstring& storedVersion) {
  if (!(storedVersion < kVersion2019)) return 1;
  const std::wstring table = QualifiedTableName(L"revdatadef");
  try {
    AddColumnIfMissing(
        L"revdatadef", L"columnname",
        L"alter table " + table + L" add columnname " + StringType(256) + L" not null default ''");
    // The value-column row of every identifier, latest revision last, so the
    // latest definition wins.
    kobdb::Execute(*this, L"select identifier, revid, name from " + table +
                              L" where idx <= 0 order by revid, id");
    std::map<std::wstring, std::pair<int, std::wstring>> latest;
    while (command.fetchNext())
      latest[command.field(1).asText()] = {command.field(2).asInt(), command.field(3).asText()};
    for (const auto& [identifier, definition] : latest)
      SetColumnNames(identifier, definition.first, definition.second);
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

bool ApplicationDatabaseTemplate::SetColumnNames(const std::wstring& identifier, int revid,
                                                 const std::wstring& dataTable) {
  const std::vector<std::wstring> columns = ListColumns(dataTable);
  if (columns.empty()) {
    LOG4CXX_WARN(Logger(), L"Skipping column names of identifier "
                               << identifier << L": its data table " << dataTable
                               << L" has no columns");
    return false;
  }
  const std::wstring table = QualifiedTableName(L"revdatadef");
  const int k = static_cast<int>(columns.size());
  if (k >= 4) {
    // Columns 0 and 1 are the id and the revision, the last one the value;
    // the ones between are the index positions 1 to k-3.
    kobdb::Prepare(*this,
                   L"update " + table +
                       L" set columnname = :1 where revid = :2 and identifier = :3 and idx = :4");
    for (int j = 2; j <= k - 2; ++j)
      kobdb::ExecuteAgain(*this, {columns[j], revid, identifier, j - 1});
  }
  kobdb::Execute(*this,
                 L"update " + table +
                     L" set columnname = :1 where revid = :2 and identifier = :3 and idx <= 0",
                 {columns[k - 1], revid, identifier});
  return true;
}

int ApplicationDatabaseTemplate::UpgradeBranchMapTable(std::wstring& storedVersion) {
  if (!(storedVersion < kVersion2016)) return 1;
  const std::wstring table = QualifiedTableName(L"revbranchmap");
  try {
    if (kobdb::LastInt(
            *this, L"select count(*) from " + table + L" where branchid=1 and onbranchid=1") == 0)
      kobdb::Execute(*this, L"insert into " + table +
                                L" (branchid,onbranchid,lo,hi) values (1,1,1," +
                                std::to_wstring(kobdb::kOpenSegmentEnd) + L")");
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

int ApplicationDatabaseTemplate::UpgradeCurrentBranchTable(std::wstring& storedVersion) {
  if (!(storedVersion < kVersion2016)) return 1;
  try {
    AddColumnIfMissing(L"currentbranch", L"checkmembership",
                       kobdb::AddCheckMembershipStatement(*this));
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}
