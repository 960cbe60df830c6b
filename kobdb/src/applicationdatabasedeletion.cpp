// ApplicationDatabaseTemplate: deleting an application database. Only what
// the application database consists of is dropped, found through its own
// definitions and the catalogue: a schema may hold other tables ("public",
// or a schema another application shares), and those stay, as does the
// schema while anything is left in it.
//
// The creation being deleted may be in use by other service processes,
// which keep what they read of it (label numbers, definitions) and check
// that it still stands by reading its stamp in kvtable first in their
// transactions (CreationStands). So the deletion waits first for every
// transaction that has read kvtable, and keeps later ones from passing it:
// each either ends before anything is dropped, or reads its stamp once the
// creation is gone (and so never writes through what it kept into the
// tables of a creation made afterwards). On PostgreSQL the deletion is one
// transaction, and its lock on kvtable, taken first, does both: a reader
// waits for the deletion and then finds kvtable gone, and a transaction
// that read kvtable before holds the lock that the deletion waits for (a
// plain read's, to its end). Taken first, it also orders the deletion with
// them: every such transaction reads kvtable before it locks anything
// else, so none waits for the deletion while the deletion waits for it.
// Work that never reads kvtable in its transaction may hold a table the
// deletion drops for as long as its client likes (a pull's query with rows
// unread) and then read kvtable on another connection (the pull's next
// task, or its look at the creation): so, once it holds kvtable, the
// deletion waits for its tables no longer than a call's budget, and fails
// as a conflict when they stay in use ("trying it again may succeed"),
// letting that work go on rather than waiting for it forever.
// On MySQL every drop commits on its own: the deletion takes the category
// lock (no category creation of any process runs beside it, each being
// several transactions too), then its deletion lock, then waits for the
// metadata locks of kvtable's readers, which they hold to the ends of their
// transactions; a reader that comes later finds the deletion lock held in
// the same statement as the stamp (CreationStands answers -1, a conflict)
// and runs again, until it finds the creation gone (or standing, after a
// deletion that failed).
#include <algorithm>
#include <chrono>
#include <cwctype>
#include <optional>
#include <set>

#include "common/logtext.h"
#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "kobdb/conflictbackoff.h"
#include "kobdb/tablenames.h"
#include "sessionlocks.h"
#include "statement.h"

namespace {

// The revision support tables, each before the tables it refers to.
const wchar_t* const kFixedTables[] = {
    L"currentbranch", L"revbranchmap", L"revdatamap", L"revdatadef", L"catmap",
    L"rev",           L"permission",   L"auth",       L"cat",        L"kvtable"};

bool IsView(const std::wstring& type) {
  std::wstring lower;
  for (wchar_t c : type) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"view";
}

bool AllDigits(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

}  // namespace

std::map<std::wstring, bool> ApplicationDatabaseTemplate::CatalogueObjects() {
  kobdb::Execute(*this, DialectTable().objects(schema));
  std::map<std::wstring, bool> objects;
  while (command.fetchNext())
    objects[command.field(1).asText()] = IsView(command.field(2).asText());
  return objects;
}

std::vector<std::pair<std::wstring, bool>> ApplicationDatabaseTemplate::OwnObjects(
    const std::set<std::pair<std::wstring, int>>& passedOver) {
  const std::map<std::wstring, bool> catalogue = CatalogueObjects();
  std::vector<std::pair<std::wstring, bool>> own;
  std::set<std::wstring> taken;
  auto add = [&](const std::wstring& name, bool view) {
    const std::wstring found = CatalogueName(name);
    const auto it = catalogue.find(found);
    if (it != catalogue.end() && it->second == view && taken.insert(found).second)
      own.emplace_back(found, view);
  };

  const auto revdatadef = catalogue.find(CatalogueName(L"revdatadef"));
  if (revdatadef != catalogue.end() && !revdatadef->second) {
    // Every identifier and element space defined, the data table of each
    // definition (the value rows name it) and the element spaces the index
    // rows run over (the root sets among them).
    std::set<std::wstring> bases, dataTables, spaces;
    kobdb::Execute(*this, L"select identifier, idx, name, elementSpace, revid from " +
                              QualifiedTableName(L"revdatadef"));
    while (command.fetchNext()) {
      if (passedOver.count({command.field(1).asText(), command.field(5).asInt()}) != 0) continue;
      bases.insert(kobdb::SanitizeName(command.field(1).asText()));
      if (command.field(2).asInt() <= 0)
        dataTables.insert(command.field(3).asText());
      else if (!command.field(4).asText().empty())
        spaces.insert(command.field(4).asText());
    }
    // The views of identifiers join those of their element spaces: they go
    // first.
    for (const bool ofSpaces : {false, true})
      for (const auto& base : bases)
        if ((spaces.count(base) != 0) == ofSpaces) add(TruncateName(L"current_" + base), true);
    for (const auto& table : dataTables) add(table, false);
    for (const auto& space : spaces) {
      add(TruncateName(kobdb::NamespaceTableName(space)), false);
      // Active-set tables a pull left behind; a truncated name cannot be
      // told from another's and stays.
      const std::wstring prefix = CatalogueName(L"tmp_" + space + L"_");
      for (const auto& [name, view] : catalogue)
        if (!view && name.rfind(prefix, 0) == 0 && AllDigits(name.substr(prefix.size())))
          add(name, false);
    }
  }
  for (const wchar_t* table : kFixedTables) add(table, false);
  return own;
}

int ApplicationDatabaseTemplate::DeleteApplicationDatabase() {
  const std::wstring problem = SchemaNameProblem();
  if (!problem.empty()) return setErrorMessage(problem.c_str());
  if (!ClaimDeletionLocks()) return 0;
  std::optional<dbkit::Exception> failed;
  bool awaited = false;
  try {
    AwaitCreationReaders();
    awaited = true;
    for (const auto& [name, view] : OwnObjects())
      kobdb::Execute(*this, (view ? L"drop view " : L"drop table ") + QualifiedCatalogueName(name));
    if (!DialectTable().hasSchema)
      DeleteSQLiteObjects();
    else if (kobdb::LastInt(*this, SchemaObjectCountStatement(), {schema}) == 0)
      kobdb::Execute(*this, L"drop schema " + QuoteName(schema, 1));
  } catch (const dbkit::Exception& e) {
    failed = e;
  }
  // What the deletion did stands whether or not the locks are let go: the
  // caller drops the connection, and its session's locks with it.
  ReleaseDeletionLocks();
  if (!failed) return 1;
  if (!awaited || !IsConflict(*failed)) return kobdb::StoreError(*this, *failed);
  // Work on its tables outlasted the deletion's wait (see AwaitCreationReaders):
  // the caller's client is told so, the database's words go to the log.
  NoteFailure(*failed);
  LOG4CXX_INFO(Logger(), L"The deletion of the application database in schema "
                             << Common::logText(schema) << L" gave up waiting for its tables: "
                             << Common::logText(failed->fullText(), Common::kLogMessageLimit));
  return setErrorMessage(
      (L"Its tables were in use for longer than the deletion waits for them (" +
       std::to_wstring(
           std::chrono::duration_cast<std::chrono::seconds>(ConflictBackoff::kCallBudget).count()) +
       L" s: a pull holding rows unread, or a writer); trying it again may succeed")
          .c_str());
}

int ApplicationDatabaseTemplate::ClaimDeletionLocks() {
  if (DialectTable().sessionLockClaim == nullptr) return 1;
  // As long as a category creation waits for another one.
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(ConflictBackoff::kCallBudget);
  if (!ClaimSessionLock(kobdb::CategoryCreationLockName(schema), wait,
                        L"A category creation held the category lock"))
    return 0;
  if (ClaimSessionLock(kobdb::DeletionLockName(schema), wait,
                       L"Another deletion of the application database held its lock"))
    return 1;
  const std::wstring busy = getErrorMessage();
  ReleaseSessionLock(kobdb::CategoryCreationLockName(schema), L"The category lock was not held");
  return setErrorMessage(busy.c_str());
}

int ApplicationDatabaseTemplate::ReleaseDeletionLocks() {
  if (DialectTable().sessionLockClaim == nullptr) return 1;
  int released = 1;
  for (const std::wstring& name :
       {kobdb::DeletionLockName(schema), kobdb::CategoryCreationLockName(schema)})
    if (!ReleaseSessionLock(name, L"The lock was not held")) {
      LOG4CXX_WARN(Logger(), L"Cannot let go of the session lock '"
                                 << name << L"' after deleting the application database: "
                                 << Common::logText(getErrorMessage(), Common::kLogMessageLimit));
      released = 0;
    }
  return released;
}

void ApplicationDatabaseTemplate::AwaitCreationReaders() {
  const kobdb::Dialect& dialect = DialectTable();
  if (dialect.deletionClaim == nullptr) return;
  // A lock held to the transaction's end needs one: a deletion run outside
  // a transaction is many, and guards no reader.
  if (dialect.deletionClaimEnd == nullptr && connection.autoCommit()) return;
  const std::wstring claim =
      L"lock table " + QualifiedTableName(L"kvtable") + dialect.deletionClaim;
  if (const wchar_t* savepoint = dialect.deletionClaimSavepoint) {
    // First, before the transaction's snapshot: no look at the catalogue
    // comes before it.
    kobdb::Execute(*this, L"savepoint " + std::wstring(savepoint));
    try {
      kobdb::Execute(*this, claim);
    } catch (const dbkit::Exception&) {
      kobdb::Execute(*this, L"rollback to savepoint " + std::wstring(savepoint));
      // A database deleted in part before has no kvtable left to wait for;
      // any other failure is the deletion's.
      if (TableExists(L"kvtable")) throw;
    }
    // Held from here to the end, the lock holds back every reader of the
    // stamp, while the deletion waits for the tables it drops, which work
    // that never reads the stamp may hold: a pull with rows unread, whose
    // next look at the creation, or next task, would then wait for the
    // deletion waiting for it. So those waits are bounded, and a deletion
    // that reaches the bound fails as a conflict, letting the readers go on.
    const auto bound = std::chrono::steady_clock::now() + ConflictBackoff::kCallBudget;
    BoundLockWaits(lockWaitDeadline_ ? std::min(*lockWaitDeadline_, bound) : bound);
    return;
  }
  // A database deleted in part before has no kvtable left to wait for.
  if (!TableExists(L"kvtable")) return;
  kobdb::Execute(*this, claim);
  if (dialect.deletionClaimEnd != nullptr) kobdb::Execute(*this, dialect.deletionClaimEnd);
}

void ApplicationDatabaseTemplate::DeleteSQLiteObjects() {
  // The file holds one application database: whatever else is left in it
  // goes too. Views go first, as they name the tables.
  kobdb::Execute(*this, DialectTable().leftoverObjects);
  std::vector<std::wstring> drops;
  while (command.fetchNext())
    drops.push_back(L"drop " + command.field(1).asText() + L" " +
                    QuoteName(command.field(2).asText(), 1));
  for (const auto& drop : drops) kobdb::Execute(*this, drop);
}
