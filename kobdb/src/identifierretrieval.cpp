// MultiDimensionalIdentifier: reading an identifier's data rows back, for a
// pull (per tuple the latest row of a branch range, or a snapshot, read in
// portions) and for the value log (every row of one tuple or of a partial
// tuple over a branch range).
//
// Both results are streamed: rows come from the database as they are read
// into the caller's vectors, so no copy of a whole result is held, and a
// database error part-way through is reported as an error, never as a
// shorter result. Given a room on the wire (kobdb/answerroom.h), each row is
// measured once read and kept only when it fits.
#include <cerrno>
#include <cstddef>
#include <cwchar>
#include <utility>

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

// The value of one row, read once: measured, then appended.
struct RowValue {
  int integer = 0;
  double number = 0;
  std::wstring text;
};

// Field `field` of the current row as a value of the identifier's kind.
void ReadValue(const MultiDimensionalIdentifier& identifier, int field, RowValue& value) {
  const dbkit::Field& read = identifier.command->field(field);
  switch (identifier.valueKind) {
    case MultiDimensionalIdentifier::kDouble: value.number = read.asDouble(); break;
    case MultiDimensionalIdentifier::kInteger: value.integer = read.asInt(); break;
    case MultiDimensionalIdentifier::kString:
    case MultiDimensionalIdentifier::kDateTime: value.text = read.asText(); break;
    default: break;  // a kind without values
  }
}

std::size_t ValueBytes(const MultiDimensionalIdentifier& identifier, const kob::WireBytes& wire,
                       const RowValue& value) {
  switch (identifier.valueKind) {
    case MultiDimensionalIdentifier::kDouble: return wire.Double(value.number);
    case MultiDimensionalIdentifier::kInteger: return wire.Int(value.integer);
    case MultiDimensionalIdentifier::kString:
    case MultiDimensionalIdentifier::kDateTime: return wire.Text(value.text);
    default: return 0;
  }
}

// Appends the value to the vector of the identifier's kind.
void AppendValue(const MultiDimensionalIdentifier& identifier, RowValue& value,
                 std::vector<int>& intValues, std::vector<double>& doubleValues,
                 std::vector<std::wstring>& stringValues) {
  switch (identifier.valueKind) {
    case MultiDimensionalIdentifier::kDouble: doubleValues.push_back(value.number); break;
    case MultiDimensionalIdentifier::kInteger: intValues.push_back(value.integer); break;
    case MultiDimensionalIdentifier::kString:
    case MultiDimensionalIdentifier::kDateTime: stringValues.push_back(std::move(value.text)); break;
    default: break;
  }
}

// One row of the identifier's data: its tuple, value and revision, read from
// fields `first` (the tuple's) on, the revision from `revisionField`.
struct Row {
  std::vector<int> tuple;
  RowValue value;
  int revision = 0;

  void Read(const MultiDimensionalIdentifier& identifier, int first, int valueField,
            int revisionField) {
    tuple.resize(static_cast<std::size_t>(identifier.dimension));
    for (int k = 0; k < identifier.dimension; ++k)
      tuple[k] = identifier.command->field(first + k).asInt();
    ReadValue(identifier, valueField, value);
    revision = identifier.command->field(revisionField).asInt();
  }
  std::size_t Bytes(const MultiDimensionalIdentifier& identifier,
                    const kob::WireBytes& wire) const {
    std::size_t bytes = ValueBytes(identifier, wire, value) + wire.Int(revision);
    for (const int number : tuple) bytes += wire.Int(number);
    return bytes;
  }
  void Append(const MultiDimensionalIdentifier& identifier, std::vector<int>& tuples,
              std::vector<int>& intValues, std::vector<double>& doubleValues,
              std::vector<std::wstring>& stringValues, std::vector<int>& revisions) {
    tuples.insert(tuples.end(), tuple.begin(), tuple.end());
    AppendValue(identifier, value, intValues, doubleValues, stringValues);
    revisions.push_back(revision);
  }
};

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
                                          std::vector<int>& revisions, kobdb::AnswerRoom* room,
                                          kobdb::HeldRow* held) {
  if (!Bound()) return -1;
  // Another statement on the database ends the query: its rows are not ours.
  if (command->commandText().rfind(RetrievalPrefix(*this), 0) != 0) {
    StoreError(L"The retrieval query of identifier " + name + L" was ended by another statement");
    return -1;
  }
  int rows = 0;
  Row row;
  try {
    // id, revid, the index columns, the value.
    while (rows < kFetchPortion) {
      const bool paid = held != nullptr && held->held;
      if (!paid && !command->fetchNext()) break;
      row.Read(*this, 3, dimension + 3, 2);
      if (room != nullptr && !paid) {
        const std::size_t bytes = row.Bytes(*this, room->Wire());
        if (!room->Take(bytes)) {
          *held = kobdb::HeldRow{true, bytes};
          return rows;
        }
      }
      if (held != nullptr) held->held = false;
      row.Append(*this, tuples, intValues, doubleValues, stringValues, revisions);
      ++rows;
    }
    return rows;
  } catch (const dbkit::Exception& e) {
    StoreError(e);
    return -1;
  }
}

int MultiDimensionalIdentifier::GetValuesLog(const std::vector<int>& tuple, kob::BranchRange range,
                                             kob::IdentifierValues& values,
                                             kobdb::AnswerRoom* room) {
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
    // The index columns, revid, the value.
    Row row;
    while (command->fetchNext()) {
      row.Read(*this, 1, dimension + 2, dimension + 1);
      // Rows past the room are not read: the answer would not fit.
      if (room != nullptr && !room->Take(row.Bytes(*this, room->Wire()))) break;
      row.Append(*this, values.tuples, values.intValues, values.doubleValues, values.stringValues,
                 values.revision);
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}
