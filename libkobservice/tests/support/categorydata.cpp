// Test support: see categorydata.h.
#include "categorydata.h"

#include <memory>
#include <stdexcept>

#include "appdb/applicationdbimpl.h"
#include "kobdb/setidentifier.h"
#include "kobdb/tablenames.h"
#include "support/kobconfig.h"
#include "appdb/applicationdatabaseref.h"
#include "appdb/transactionguard.h"

namespace kobservicetest {
namespace {

// Converts each wide character to char by a plain cast, so only text whose characters fit in a
// char comes through unchanged; here it builds the text of thrown errors.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Throws with the database's own last error appended, as in "labels: <message>"; being noreturn,
// it ends each failing branch that calls it.
[[noreturn]] void Failed(const std::string& what, ApplicationDatabase& db) {
  throw std::runtime_error(what + ": " + Narrow(db.getErrorMessage()));
}

// The port of the service, once started.
int StartedPort(TestService& service) {
  // Called from ServiceSession's initializer list, so the service is started before the client is
  // built on its port; a service that does not start aborts the whole session.
  if (!service.Start()) throw std::runtime_error("the test service does not start");
  return service.Port();
}

}  // namespace

// Members are built in declaration order, and this needs that order: the client takes the started
// service's port, and db opens name over that client.
ServiceSession::ServiceSession(Backend backend, const std::wstring& base,
                               const std::string& extraConfig)
    : service(backend, extraConfig),
      client(StartedPort(service)),
      name(service.Name(base)),
      db(client.Open(name)) {}

CategoryData::CategoryData(TestService& service, const std::wstring& database,
                           const std::wstring& category)
    : history_(service, database) {
  id_ = history_.Object().GetCategoryByName(category.c_str()).id;
  if (id_ == 0) throw std::runtime_error("no category " + Narrow(category));
}

// Commits a revision of this category on branch through the history builder and returns its
// number.
int CategoryData::Revision(int branch) { return history_.Commit(branch, id_); }

std::vector<int> CategoryData::Labels(const std::wstring& space, int revision,
                                      const std::vector<std::wstring>& labels) {
  std::shared_ptr<SetIdentifier> object = history_.Object().ElementSpaces().Find(space);
  if (!object) throw std::runtime_error("no element space " + Narrow(space));
  ApplicationDatabaseRef lease(history_.Object().GetDatabaseConnection());
  std::vector<std::wstring> given = labels;
  // For n labels, temporary holds -1 to -n and map has n + 1 slots, of which slot 0 is left out of
  // the result: two labels give temporary {-1, -2}, and map[1] and map[2] are returned.
  std::vector<int> temporary, map(labels.size() + 1, 0);
  for (std::size_t i = 0; i < labels.size(); ++i) temporary.push_back(-static_cast<int>(i) - 1);
  int count = 0;
  // The element space object is bound to the leased connection only around the transaction, and it
  // is unbound again before any error is raised.
  object->BindDatabase(lease.Get());
  bool written = false;
  {
    // One transaction: SQLite would sync every row alone.
    TransactionGuard transaction(lease, ApplicationDatabaseTemplate::Isolation::kRowLocks);
    // The && chain stops at the first failing step, so Commit runs only after all earlier steps
    // succeed; the count that AddLabelsToNS fills is what the revision data map records.
    written = transaction.Begun() &&
              object->AddLabelsToNS(revision, given, temporary, map, true, count) &&
              object->AddToRevDataMap(revision, count, 1) && transaction.Commit();
  }
  object->UnbindDatabase();
  if (!written) Failed("labels", *lease);
  return std::vector<int>(map.begin() + 1, map.end());
}

std::shared_ptr<MultiDimensionalIdentifier> CategoryData::Object(
    const kob::Identifier& declared, const std::shared_ptr<ApplicationDatabase>& db) {
  ElementSpaceSet spaces;
  std::vector<IndexDomain> domains;
  int kind = 0;
  ApplicationDBImpl::BuildSetDomains(declared, spaces, domains, kind);
  for (IndexDomain& domain : domains) {
    // Each index's element space becomes the table base name of the cached element space when one
    // is found; otherwise it keeps its declared name.
    std::shared_ptr<SetIdentifier> space =
        history_.Object().ElementSpaces().Find(domain.elementSpace);
    domain.resolvedElementSpace = space ? space->tableBaseName : domain.elementSpace;
  }
  auto object = std::make_shared<MultiDimensionalIdentifier>(
      declared.name, declared.alternateName, domains, kind, IndexDomain(declared.elementRange),
      declared.defaultValue, declared.order, declared.isRootSet);
  object->BindDatabase(db);
  if (object->FindDBTable() < 1) Failed("identifier " + Narrow(declared.name), *db);
  return object;
}

void CategoryData::Write(const kob::Identifier& declared, int revision, std::vector<int>& tuples,
                         std::vector<int>& ints, std::vector<double>& doubles,
                         std::vector<std::wstring>& strings) {
  ApplicationDatabaseRef lease(history_.Object().GetDatabaseConnection());
  std::shared_ptr<MultiDimensionalIdentifier> object = Object(declared, lease.Get());
  int count = 0;
  // One transaction per call, held until the function returns; the chain stops at the first
  // failing step, and the count that AddData fills is what the revision data map records.
  TransactionGuard transaction(lease, ApplicationDatabaseTemplate::Isolation::kRowLocks);
  if (!transaction.Begun() || !object->AddData(revision, tuples, ints, doubles, strings, count) ||
      !object->AddToRevDataMap(revision, count, 0) || !transaction.Commit())
    Failed("values of " + Narrow(declared.name), *lease);
  object->UnbindDatabase();
}

void CategoryData::Doubles(const kob::Identifier& declared, int revision, std::vector<int> tuples,
                           std::vector<double> values) {
  // Write takes all four vectors by non-const reference, so the kinds not written are passed as
  // empty named locals; Ints and Strings below do the same.
  std::vector<int> ints;
  std::vector<std::wstring> strings;
  Write(declared, revision, tuples, ints, values, strings);
}

void CategoryData::Ints(const kob::Identifier& declared, int revision, std::vector<int> tuples,
                        std::vector<int> values) {
  std::vector<double> doubles;
  std::vector<std::wstring> strings;
  Write(declared, revision, tuples, values, doubles, strings);
}

void CategoryData::Strings(const kob::Identifier& declared, int revision, std::vector<int> tuples,
                           std::vector<std::wstring> values) {
  std::vector<int> ints;
  std::vector<double> doubles;
  Write(declared, revision, tuples, ints, doubles, values);
}

void CategoryData::ManyDoubles(const kob::Identifier& declared, int revision, int count,
                               int first) {
  ApplicationDatabaseRef lease(history_.Object().GetDatabaseConnection());
  std::shared_ptr<MultiDimensionalIdentifier> object = Object(declared, lease.Get());
  ApplicationDatabase& db = *lease;
  // Only index 0 gets a column, so the statement fits one-dimensional identifiers, and at() throws
  // when there is no index.
  const std::wstring target = L"insert into " + db.QualifiedTableName(object->dataTable) +
                              L" (revid," + db.QuoteName(object->indices.at(0).columnName, 1) +
                              L"," + db.QuoteName(object->valueColumn, 1) + L") ";
  // For revision 7, count 3 and first 1, the bounds are 1 and 3, giving rows (7, 1, 0.5), (7, 2,
  // 1.0) and (7, 3, 1.5).
  const std::wstring r = std::to_wstring(revision), lo = std::to_wstring(first),
                     hi = std::to_wstring(first + count - 1);
  std::wstring statement;
  switch (db.GetClient()) {
    case KOBConfig::kPostgreSQL:
      statement = target + L"select " + r + L", g, g * 0.5 from generate_series(" + lo + L"," + hi +
                  L") as g";
      break;
    case KOBConfig::kMySQL:
      // The numbers come from a table named seq_<lo>_to_<hi>, such as seq_1_to_3.
      statement = target + L"select " + r + L", seq, seq * 0.5 from seq_" + lo + L"_to_" + hi;
      break;
    default:
      // Other back ends count from lo to hi with a recursive common table expression.
      statement = L"with recursive g(x) as (select " + lo +
                  L" union all select x + 1 from g where x < " + hi + L") " + target + L"select " +
                  r + L", x, x * 0.5 from g";
  }
  // The identifier is unbound while the raw statement runs on the lease, and it is bound again
  // only to record count rows in the revision data map.
  object->UnbindDatabase();
  try {
    db.SetCommandText(statement);
    db.GetCommand()->execute();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("many values: ") + e.what());
  }
  object->BindDatabase(lease.Get());
  const bool counted = object->AddToRevDataMap(revision, count, 0);
  object->UnbindDatabase();
  if (!counted) Failed("revdatamap", db);
}

bool CategoryData::ActiveSetExists(const std::wstring& space, int n) {
  std::shared_ptr<SetIdentifier> object = history_.Object().ElementSpaces().Find(space);
  if (!object) throw std::runtime_error("no element space " + Narrow(space));
  // Every idle connection of the pool, each leased once: the table is a
  // temporary table of the connection that made it.
  std::vector<std::unique_ptr<ApplicationDatabaseRef>> leases;
  // Counts down from PoolSize only to lease that many connections at once; all of them stay held
  // until the function returns.
  for (std::size_t i = history_.Object().PoolSize(); i > 0; --i)
    leases.push_back(
        std::make_unique<ApplicationDatabaseRef>(history_.Object().GetDatabaseConnection()));
  const std::wstring table = kobdb::ActiveSetTableName(object->tableBaseName, n);
  for (const auto& lease : leases) {
    try {
      ApplicationDatabase& db = **lease;
      db.SetCommandText(L"select count(*) from " + db.QualifiedTemporaryTableName(table));
      db.GetCommand()->execute();
      // The result is drained before returning, because reaching this point shows that the
      // temporary table was readable on this connection.
      while (db.GetCommand()->fetchNext()) {
      }
      return true;
    } catch (const dbkit::Exception&) {
      // Not on this connection.
    }
  }
  return false;
}

int PullNumber(const std::wstring& id) {
  const std::wstring::size_type dash = id.rfind(L'-');
  // Parses what follows the last dash, so "cat-PullChangeSet-12" gives 12. Without a dash, npos +
  // 1 wraps to 0, the whole id is parsed, and std::stoi throws unless it begins with a number.
  return std::stoi(id.substr(dash + 1));
}

}  // namespace kobservicetest
