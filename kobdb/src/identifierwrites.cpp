// MultiDimensionalIdentifier: inserting the values of a commit in batches of
// DBMaxInserts rows, and counting the rows each revision added in revdatamap.
#include <algorithm>

#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/storedvalues.h"
#include "statement.h"

// Checks the arrays, then writes the n rows with multi-row inserts of at most maxInserts rows
// each. The statement is prepared again only when the batch size changes. For example, with n=250
// and maxInserts=100 the batches are 100, 100 and 50, so there are two prepares.
int MultiDimensionalIdentifier::AddData(int revision, std::vector<int>& tuples,
                                        std::vector<int>& intValues,
                                        std::vector<double>& doubleValues,
                                        std::vector<std::wstring>& stringValues, int& count) {
  if (!Bound()) return 0;
  std::size_t n = 0;
  switch (valueKind) {
    case kDouble: n = doubleValues.size(); break;
    case kInteger: n = intValues.size(); break;
    case kString:
    case kDateTime: n = stringValues.size(); break;
    default: break;
  }
  const std::size_t d = static_cast<std::size_t>(dimension);
  // Tuples are flat, d numbers per value: the tuple of value i is tuples[i*d] to tuples[i*d+d-1].
  // With dimension 0, tuples must be empty, whatever n is.
  if (tuples.size() != n * d)
    return StoreError(L"Cardinality of tuple and value arrays do not match");
  const std::wstring unstorable = kobdb::UnstorableValue(*this, tuples, doubleValues, stringValues);
  if (!unstorable.empty()) return StoreError(L"Identifier " + name + L": " + unstorable);
  // count is set before the early return, so an empty commit reports 0 rows and succeeds without
  // touching the database.
  count = static_cast<int>(n);
  if (n == 0) return 1;

  ApplicationDatabase& db = *database;
  // Clamping to at least one row keeps first advancing, so a zero or negative maxInserts cannot
  // leave the loop stuck at first += 0.
  const std::size_t batch = static_cast<std::size_t>(std::max(1, db.maxInserts));
  std::wstring head = L"insert into " + db.QualifiedTableName(dataTable) + L" (revid";
  for (const IndexDomain& index : indices) head += L"," + db.QuoteName(index.columnName, 1);
  head += L"," + db.QuoteName(valueColumn, 1) + L") values ";
  // Each row binds revid, d index columns and its value. Markers are numbered on across rows, so
  // d=2 and m=3 give :1 to :12.
  const std::size_t markers = d + 2;
  try {
    std::size_t prepared = 0;  // rows of the prepared statement
    for (std::size_t first = 0; first < n; first += prepared) {
      const std::size_t m = std::min(batch, n - first);
      if (m != prepared) {
        std::wstring text = head;
        text.reserve(head.size() + m * markers * 9);
        int marker = 1;
        for (std::size_t j = 0; j < m; ++j) {
          text += j == 0 ? L"(" : L",(";
          for (std::size_t p = 0; p < markers; ++p) {
            if (p > 0) text += L',';
            text += L':';
            text += std::to_wstring(marker++);
          }
          text += L')';
        }
        command->flush();  // the executions queued with the text before
        kobdb::Prepare(Statements(), text);
        prepared = m;
      }
      // Numbering restarts at 1 for each batch, matching the text prepared for m rows.
      int marker = 1;
      for (std::size_t i = first; i < first + m; ++i) {
        command->param(marker++).setInt(revision);
        for (std::size_t k = 0; k < d; ++k) command->param(marker++).setInt(tuples[i * d + k]);
        dbkit::Param& value = command->param(marker++);
        switch (valueKind) {
          case kDouble: value.setDouble(kobdb::StoredDouble(doubleValues[i])); break;
          case kInteger: value.setInt(intValues[i]); break;
          default: value.setText(stringValues[i]); break;
        }
      }
      // Executions are queued rather than run at once; they are sent by flush, either before a new
      // prepare or after the loop.
      command->queue();
    }
    command->flush();
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

// Adds card to the count stored for this revision and identifier, or inserts a new row with
// elementSet when none exists. An update leaves the stored elementset unchanged. If several rows
// match, the sum starts from the last one fetched.
int MultiDimensionalIdentifier::AddToRevDataMap(int revision, int card, int elementSet) {
  if (!Bound()) return 0;
  const std::wstring revdatamap = database->QualifiedTableName(L"revdatamap");
  try {
    kobdb::Execute(Statements(),
                   L"select card from " + revdatamap + L" where revid=:1 and identifier=:2",
                   {revision, name});
    bool found = false;
    int stored = 0;
    // Reading to the end drains the result before the same command runs the update or insert.
    while (command->fetchNext()) {
      found = true;
      stored = command->field(1).asInt();
    }
    if (found)
      kobdb::Execute(Statements(),
                     L"update " + revdatamap + L" set card=:1 where revid=:2 and identifier=:3",
                     {stored + card, revision, name});
    else
      kobdb::Execute(Statements(),
                     L"insert into " + revdatamap +
                         L" (revid, identifier, card, elementset) values (:1,:2,:3,:4)",
                     {revision, name, card, elementSet});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}
