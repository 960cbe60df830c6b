// SetIdentifier: reading labels and membership for a pull, looking up the
// elements a commit names, and the active-set tables that hold an element
// space's members at one revision for snapshots that leave inactive data
// out. They are temporary tables, private to the connection that makes them.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dialect.h"
#include "identifiertext.h"
#include "kobdb/setidentifier.h"
#include "kobdb/tablenames.h"
#include "statement.h"

int SetIdentifier::PrepareLabelRetrieval(int branch, int lowRevision, int highRevision,
                                         bool snapshot, bool skipInactive, int activeSetNumber) {
  if (!Bound()) return 0;
  ApplicationDatabase& db = *database;
  const std::wstring ns = db.QualifiedTableName(NamespaceTable());
  // Rows come as FetchLabels asks for them: memory stays flat however many
  // labels the element space has, and an error part-way is an error.
  constexpr dbkit::ResultMode streamed = dbkit::ResultMode::Streamed;
  try {
    if (snapshot && skipInactive) {
      kobdb::Execute(Statements(),
                     L"select n.id, n.name, a.revid, 1 from " + ns + L" as n join " +
                         db.QualifiedTemporaryTableName(
                             kobdb::ActiveSetTableName(tableBaseName, activeSetNumber)) +
                         L" as a on n.id = a.i",
                     {}, streamed);
    } else {
      const std::wstring T = db.QualifiedTableName(dataTable);
      const std::wstring revdatamap = db.QualifiedTableName(L"revdatamap");
      kobdb::Execute(Statements(),
                     L"select n.id, n.name, d.revid, d." + db.QuoteName(valueColumn, 1) +
                         L" from " + T + L" as d, " + ns +
                         L" as n where d.i = n.id and d.id in(select max(dd.id) from " +
                         db.QualifiedTableName(L"revbranchmap") + L" as b join " +
                         db.QualifiedTableName(L"rev") +
                         L" on rev.branchid = b.onbranchid and rev.id between " +
                         db.GreatestExpression(L"b.lo", lowRevision) + L" and " +
                         db.LeastExpression(L"b.hi", highRevision) + L" join " + T +
                         L" as dd on dd.revid = rev.id join " + revdatamap +
                         L" on rev.id = revdatamap.revid and revdatamap.identifier = :1 and "
                         L"revdatamap.elementset = 1"
                         L" where b.branchid = " +
                         std::to_wstring(branch) + L" group by dd.i)",
                     {name}, streamed);
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

int SetIdentifier::FetchLabels(std::vector<int>& numbers, std::vector<std::wstring>& labels,
                               std::vector<int>& tuples, std::vector<int>& values,
                               std::vector<int>& revisions, kobdb::AnswerRoom* room,
                               kobdb::HeldRow* held) {
  if (!Bound()) return -1;
  int rows = 0;
  try {
    while (rows < kFetchPortion) {
      // A held row is the current one still, its bytes taken.
      const bool paid = held != nullptr && held->held;
      if (!paid && !command->fetchNext()) break;
      const int element = command->field(1).asInt();
      const int membership = command->field(4).asInt();
      const int revision = command->field(3).asInt();
      std::wstring label;
      if (membership == 1) label = command->field(2).asText();
      if (room != nullptr && !paid) {
        const kob::WireBytes& wire = room->Wire();
        std::size_t bytes = wire.Int(element) + wire.Int(membership) + wire.Int(revision);
        if (membership == 1) bytes += wire.Int(element) + wire.Text(label);
        if (!room->Take(bytes)) {
          *held = kobdb::HeldRow{true, bytes};
          return rows;
        }
      }
      if (held != nullptr) held->held = false;
      if (membership == 1) {
        numbers.push_back(element);
        labels.push_back(std::move(label));
      }
      tuples.push_back(element);
      values.push_back(membership);
      revisions.push_back(revision);
      ++rows;
    }
    return rows;
  } catch (const dbkit::Exception& e) {
    StoreError(e);
    return -1;
  }
}

namespace {

// The numbers a lookup below asks about, and the condition on a column that
// asks about them in one statement. Up to kListed numbers are listed in the
// text (numbers carry nothing else), and the database finds them by its
// indexes. More would make a list that every database plans and matches
// slowly (PostgreSQL weighs each member while planning; MySQL's packet
// bounds the text) and that none finds by an index (no index starts with
// the column): the condition is the range from the least to the greatest
// number, and the rows read are matched against the set here. Either way
// one statement, and the database reads each row once.
class NumberSet {
 public:
  static constexpr std::size_t kListed = 500;

  explicit NumberSet(std::vector<int> numbers) : sorted_(std::move(numbers)) {
    std::sort(sorted_.begin(), sorted_.end());
    sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
    matched_.assign(sorted_.size(), false);
  }

  bool Empty() const { return sorted_.empty(); }

  std::wstring Condition() const {
    if (sorted_.size() > kListed)
      return L" between " + std::to_wstring(sorted_.front()) + L" and " +
             std::to_wstring(sorted_.back());
    std::wstring list = L" in (";
    for (std::size_t k = 0; k < sorted_.size(); ++k)
      list += (k == 0 ? L"" : L",") + std::to_wstring(sorted_[k]);
    return list + L")";
  }

  // Whether the number is one of the set, not matched before.
  bool MatchOnce(int number) {
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), number);
    if (at == sorted_.end() || *at != number) return false;
    const auto index = static_cast<std::size_t>(at - sorted_.begin());
    if (matched_[index]) return false;
    matched_[index] = true;
    return true;
  }

 private:
  std::vector<int> sorted_;
  std::vector<bool> matched_;
};

}  // namespace

int SetIdentifier::ElementsOnBranch(ApplicationDatabase& db, int branch, int revision,
                                    const std::vector<int>& numbers,
                                    std::vector<int>& found) const {
  NumberSet asked(numbers);
  if (asked.Empty()) return 1;
  const std::wstring T = db.QualifiedTableName(dataTable);
  const std::wstring N = db.QuoteTableName(dataTable);
  const kobdb::StatementTarget on(*db.GetCommand(), Logger(), &db);
  try {
    // The membership rows the branch sees, of every element asked about;
    // read as they come, memory staying with the numbers asked.
    kobdb::Execute(on,
                   L"select " + N + L".i from " + db.QualifiedTableName(L"revbranchmap") +
                       L" as b join " + db.QualifiedTableName(L"rev") +
                       L" on rev.branchid = b.onbranchid and rev.id >= b.lo and rev.id <= " +
                       db.LeastExpression(L"b.hi", revision) + L" join " + T + L" on " + N +
                       L".revid = rev.id where b.branchid = " + std::to_wstring(branch) + L" and " +
                       N + L".i" + asked.Condition(),
                   {}, dbkit::ResultMode::Streamed);
    while (on.command.fetchNext()) {
      const int element = on.command.field(1).asInt();
      if (asked.MatchOnce(element)) found.push_back(element);
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(db, e);
  }
}

int SetIdentifier::FoldedLabelsOf(ApplicationDatabase& db, const std::vector<int>& numbers,
                                  std::map<int, std::wstring>& labels) const {
  NumberSet asked(numbers);
  if (asked.Empty()) return 1;
  const kobdb::StatementTarget on(*db.GetCommand(), Logger(), &db);
  // Formed here rather than through NamespaceTable, which keeps the name in
  // the object.
  const std::wstring ns = db.TruncateName(kobdb::NamespaceTableName(tableBaseName));
  try {
    kobdb::Execute(
        on,
        L"select id, name_nc from " + db.QualifiedTableName(ns) + L" where id" + asked.Condition(),
        {}, dbkit::ResultMode::Streamed);
    while (on.command.fetchNext()) {
      const int element = on.command.field(1).asInt();
      if (asked.MatchOnce(element)) labels[element] = on.command.field(2).asText();
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(db, e);
  }
}

int SetIdentifier::CreateActiveBranchSetTable(int branch, int revision, int activeSetNumber) {
  if (!Bound()) return 0;
  ApplicationDatabase& db = *database;
  const std::wstring table = kobdb::ActiveSetTableName(tableBaseName, activeSetNumber);
  const std::wstring X = db.QualifiedTemporaryTableName(table);
  const int client = db.GetClient();
  try {
    kobdb::Execute(Statements(), db.DropTemporaryTableStatement(table, true));
  } catch (const dbkit::Exception&) {
    // A table that cannot be dropped makes the creation below fail.
  }
  const std::wstring T = db.QualifiedTableName(dataTable);
  const std::wstring N = db.QuoteTableName(dataTable);
  const kobdb::Dialect* dialect = kobdb::FindDialect(client);
  if (dialect == nullptr)
    return StoreError(L"Unsupported database client code " + std::to_wstring(client));
  std::wstring text = dialect->activeSetBefore + X + dialect->activeSetAfter;
  text += L"from (select * from " + T + L" where id in (select max(" + N + L".id) from " +
          db.QualifiedTableName(L"revbranchmap") + L" as b join " + db.QualifiedTableName(L"rev") +
          L" on rev.branchid = b.onbranchid and rev.id >= b.lo and rev.id <= " +
          db.LeastExpression(L"b.hi", revision) + L" join " + T + L" on " + N +
          L".revid = rev.id where b.branchid = " + std::to_wstring(branch) + L" group by " + N +
          L".i)) as d_cur where " + db.QuoteName(valueColumn, 1) + L" = 1 order by d_cur.id";
  try {
    kobdb::Execute(Statements(), text);
    kobdb::Execute(Statements(), db.TemporaryIndexStatement(table, L"i"));
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

int SetIdentifier::DropActiveBranchSetTable(int activeSetNumber) {
  if (!Bound()) return 0;
  try {
    kobdb::Execute(Statements(),
                   database->DropTemporaryTableStatement(
                       kobdb::ActiveSetTableName(tableBaseName, activeSetNumber), false));
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}
