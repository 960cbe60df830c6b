// MultiDimensionalIdentifier: reading an identifier's data rows back, for a
// pull (per tuple the latest row of a branch range, or a snapshot, read in
// portions) and for the value log (every row of one tuple or of a partial
// tuple over a branch range).
//
// Both results are streamed: rows come from the database as they are read
// into the caller's vectors, so no copy of a whole result is held, and a
// database error part-way through is reported as an error, never as a
// shorter result.
#include <cerrno>
#include <cwchar>

#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/tablenames.h"
#include "statement.h"

namespace {

// The component of a value-log tuple that puts no condition on an integer
// index (0 does so for an index over labels).
constexpr int kIntegerWildcard = -1073741822;

// "(select max(N.id) from ..." up to its closing parenthesis, which the
// caller adds: the row ids written by the revisions of the branch range that
// the branch sees; with latestOnly per tuple the highest of them only.
std::wstring RowSelection(const MultiDimensionalIdentifier& identifier, int branch, int lowRevision,
                          int highRevision, bool latestOnly) {
  const ApplicationDatabase& db = *identifier.database;
  const std::wstring T = db.QualifiedTableName(identifier.dataTable);
  const std::wstring N = db.QuoteTableName(identifier.dataTable);
  std::wstring text = L"(select " + (latestOnly ? L"max(" + N + L".id)" : N + L".id") + L" from " +
                      db.QualifiedTableName(L"revbranchmap") + L" as b join " +
                      db.QualifiedTableName(L"rev") +
                      L" on rev.branchid = b.onbranchid and rev.id between " +
                      db.GreatestExpression(L"b.lo", lowRevision) + L" and " +
                      db.LeastExpression(L"b.hi", highRevision) + L" join " + T + L" on " + N +
                      L".revid = rev.id where b.branchid = " + std::to_wstring(branch);
  if (latestOnly && identifier.dimension > 0) {
    text += L" group by ";
    for (int k = 0; k < identifier.dimension; ++k)
      text += (k == 0 ? L"" : L", ") + N + L"." + db.QuoteName(identifier.indices[k].columnName, 1);
  }
  return text;
}

// The text with which the query of PrepareDataRetrieval begins.
std::wstring RetrievalPrefix(const MultiDimensionalIdentifier& identifier) {
  const ApplicationDatabase& db = *identifier.database;
  return L"select " + db.QuoteName(identifier.valueColumn, 1) + L".* from (select * from " +
         db.QualifiedTableName(identifier.dataTable) + L" where id in ";
}

// Binds the default value as a value of the identifier's kind; false when it
// is no number of a numeric kind (parsed whole, as for the view's literal).
bool BindDefaultValue(const MultiDimensionalIdentifier& identifier, dbkit::Param& param) {
  const std::wstring& text = identifier.defaultValue;
  const int kind = identifier.valueKind;
  if (kind != MultiDimensionalIdentifier::kDouble && kind != MultiDimensionalIdentifier::kInteger) {
    param.setText(text);
    return true;
  }
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  const double number = std::wcstod(begin, &end);
  while (end != nullptr && *end == L' ') ++end;
  if (end == begin || end == nullptr || *end != L'\0' || errno != 0) return false;
  if (kind == MultiDimensionalIdentifier::kDouble) {
    param.setDouble(number);
    return true;
  }
  if (number != static_cast<double>(static_cast<long long>(number)) || number < -2147483648.0 ||
      number > 2147483647.0)
    return false;
  param.setInt(static_cast<int>(number));
  return true;
}

// Appends field `field` of the current row to the value vector of the
// identifier's kind.
void ReadValue(const MultiDimensionalIdentifier& identifier, int field, std::vector<int>& intValues,
               std::vector<double>& doubleValues, std::vector<std::wstring>& stringValues) {
  const dbkit::Field& value = identifier.command->field(field);
  switch (identifier.valueKind) {
    case MultiDimensionalIdentifier::kDouble: doubleValues.push_back(value.asDouble()); break;
    case MultiDimensionalIdentifier::kInteger: intValues.push_back(value.asInt()); break;
    case MultiDimensionalIdentifier::kString:
    case MultiDimensionalIdentifier::kDateTime: stringValues.push_back(value.asText()); break;
    default: break;  // a kind without values
  }
}

}  // namespace

int MultiDimensionalIdentifier::PrepareDataRetrieval(int branch, int lowRevision, int highRevision,
                                                     bool snapshot, bool skipInactive,
                                                     int activeSetNumber) {
  if (!Bound()) return 0;
  const ApplicationDatabase& db = *database;
  const std::wstring A = db.QuoteName(valueColumn, 1);
  std::wstring text = RetrievalPrefix(*this) +
                      RowSelection(*this, branch, lowRevision, highRevision, true) + L")) as " + A;
  bool defaultBound = false;
  if (snapshot && skipInactive) {
    // Only tuples whose elements, and values whose element, are members at
    // the revision of the active-set tables.
    for (const IndexDomain& index : indices) {
      if (index.isInteger) continue;
      const std::wstring C = db.QuoteName(index.columnName, 1);
      text += L" join " +
              db.QualifiedTemporaryTableName(
                  kobdb::ActiveSetTableName(index.resolvedElementSpace, activeSetNumber)) +
              L" as " + C + L" on " + A + L"." + C + L" = " + C + L".i";
    }
    if (!elementRange.resolvedElementSpace.empty() && !elementRange.isInteger)
      text += L" join " +
              db.QualifiedTemporaryTableName(
                  kobdb::ActiveSetTableName(elementRange.resolvedElementSpace, activeSetNumber)) +
              L" as elRange on " + A + L"." + A + L" = elRange.i";
    // Rows holding the default value stand for removed values.
    if (dimension > 0 && (!defaultValue.empty() || valueKind == kString)) {
      text += L" where " + (valueKind == kString ? db.TextDiffers(A + L"." + A, L":1")
                                                 : A + L"." + A + L" <> :1");
      defaultBound = true;
    }
  }
  try {
    kobdb::SetText(Statements(), text);
    if (defaultBound && !BindDefaultValue(*this, command->param(1)))
      return StoreError(L"Default value " + defaultValue + L" of identifier " + name + L" is not " +
                        (valueKind == kInteger ? L"an integer" : L"a number"));
    command->execute(dbkit::ResultMode::Streamed);
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

int MultiDimensionalIdentifier::FetchData(std::vector<int>& tuples, std::vector<int>& intValues,
                                          std::vector<double>& doubleValues,
                                          std::vector<std::wstring>& stringValues,
                                          std::vector<int>& revisions) {
  if (!Bound()) return -1;
  // Another statement on the database ends the query: its rows are not ours.
  if (command->commandText().rfind(RetrievalPrefix(*this), 0) != 0) {
    StoreError(L"The retrieval query of identifier " + name + L" was ended by another statement");
    return -1;
  }
  int rows = 0;
  try {
    // id, revid, the index columns, the value.
    while (rows < kFetchPortion && command->fetchNext()) {
      for (int k = 0; k < dimension; ++k) tuples.push_back(command->field(3 + k).asInt());
      ReadValue(*this, dimension + 3, intValues, doubleValues, stringValues);
      revisions.push_back(command->field(2).asInt());
      ++rows;
    }
    return rows;
  } catch (const dbkit::Exception& e) {
    StoreError(e);
    return -1;
  }
}

int MultiDimensionalIdentifier::GetValuesLog(const std::vector<int>& tuple, kob::BranchRange range,
                                             kob::IdentifierValues& values) {
  if (!Bound()) return 0;
  // A short tuple would leave indices without a component; extra numbers
  // name no index and are not looked at.
  if (static_cast<int>(tuple.size()) < dimension) {
    return StoreError(L"Tuple of " + std::to_wstring(tuple.size()) +
                      L" element numbers given for identifier " + name + L" of dimension " +
                      std::to_wstring(dimension));
  }
  const ApplicationDatabase& db = *database;
  const std::wstring N = db.QuoteTableName(dataTable);
  std::wstring columns;
  for (const IndexDomain& index : indices) columns += db.QuoteName(index.columnName, 1) + L",";
  std::wstring text = L"select " + columns + L"revid," + db.QuoteName(valueColumn, 1) + L" from " +
                      db.QualifiedTableName(dataTable) + L" where id in " +
                      RowSelection(*this, range.branch, range.revLow, range.revHigh, false) + L")";
  for (int k = 0; k < dimension; ++k) {
    const int wildcard = indices[k].isInteger ? kIntegerWildcard : 0;
    if (tuple[k] == wildcard) continue;
    text += L" and " + N + L"." + db.QuoteName(indices[k].columnName, 1) + L"=" +
            std::to_wstring(tuple[k]);
  }
  text += L" order by " + columns + L"revid";
  try {
    kobdb::Execute(Statements(), text, {}, dbkit::ResultMode::Streamed);
    while (command->fetchNext()) {
      for (int k = 1; k <= dimension; ++k) values.tuples.push_back(command->field(k).asInt());
      values.revision.push_back(command->field(dimension + 1).asInt());
      ReadValue(*this, dimension + 2, values.intValues, values.doubleValues, values.stringValues);
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}
