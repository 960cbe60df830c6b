// SetIdentifier: construction, the namespace table, the label map and adding
// labels with their temporary element numbers resolved to real ones; and the
// numbering of an element-valued identifier's default label in its range,
// which is such an adding.
#include "kobdb/setidentifier.h"

#include <algorithm>
#include <cwctype>

#include "kobdb/storedvalues.h"
#include "kobdb/tablenames.h"
#include "statement.h"

namespace {

std::vector<IndexDomain> ElementIndex(const std::wstring& elementSpace,
                                      const std::wstring& alternateName, bool isInteger) {
  IndexDomain index;
  index.name = L"i";
  index.columnName = L"i";
  index.elementSpace = elementSpace;
  index.alternateESName = alternateName;
  index.isInteger = isInteger ? 1 : 0;
  return {index};
}

}  // namespace

SetIdentifier::SetIdentifier(const std::wstring& elementSpace, const std::wstring& alternateName,
                             bool isInteger)
    : MultiDimensionalIdentifier(elementSpace, alternateName,
                                 ElementIndex(elementSpace, alternateName, isInteger), kInteger,
                                 IndexDomain(), L"", 1, true),
      isInteger(isInteger) {
  static const log4cxx::LoggerPtr classLogger = log4cxx::Logger::getLogger("KOBDB.SetIdentifier");
  UseLogger(classLogger);
}

std::wstring SetIdentifier::Fold(const std::wstring& label) {
  std::wstring folded = label;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));
  return folded;
}

const std::wstring& SetIdentifier::NamespaceTable() {
  // Formed only from a known base name, so an early call cannot fix a wrong
  // name for good.
  if (nsTable.empty() && database && !tableBaseName.empty())
    nsTable = database->TruncateName(kobdb::NamespaceTableName(tableBaseName));
  return nsTable;
}

std::wstring SetIdentifier::ActiveSetTable(int activeSetNumber) const {
  if (!database) return std::wstring();
  return database->TemporaryTableName(kobdb::ActiveSetTableName(tableBaseName, activeSetNumber));
}

int SetIdentifier::CreateNSDBTables() {
  if (isInteger || !Bound()) return 1;
  const int found = FindDBTable();
  if (found > 0) return 1;
  if (found == -5) database->getErrorMessage();  // nothing to report: the tables are made now
  // CreateDBTables, which follows, reports the refusal.
  if (kobdb::HoldsNul(name)) return 1;
  SetTableBaseName();
  ApplicationDatabase& db = *database;
  const std::wstring ns = NamespaceTable();
  const std::wstring uniqueName = db.QuoteName(db.TruncateName(ns + L"_name_nc_idx"), 1);
  const std::wstring revidName = db.QuoteName(db.TruncateName(ns + L"_revid_idx"), 1);
  const std::wstring reference =
      L"foreign key (revid) references " + db.QualifiedTableName(L"rev") + L"(id))";
  const std::wstring table = L"create table " + db.QualifiedTableName(ns) + L"(" +
                             db.IdColumnDefinition() + L"revid " + db.IntegerType() +
                             L" not null, name_nc " + db.StringType(128) + L", name " +
                             db.StringType(128) + L", ";
  std::vector<std::wstring> statements;
  if (kobdb::DialectOf(db).indexesInCreateTable) {
    statements.push_back(table + L"unique index " + uniqueName + L" (name_nc), index " + revidName +
                         L" (revid), " + reference);
  } else {
    statements.push_back(table + reference);
    statements.push_back(L"create unique index " + uniqueName + L" on " +
                         db.QualifiedTableName(ns) + L"(name_nc)");
    statements.push_back(L"create index " + revidName + L" on " + db.QualifiedTableName(ns) +
                         L"(revid)");
  }
  for (const std::wstring& text : statements) {
    try {
      kobdb::Execute(Statements(), text);
    } catch (const dbkit::Exception& e) {
      StoreError(e);
    }
  }
  return 1;
}

void SetIdentifier::ExtendMapping() {
  if (isInteger) return;
  if (!Bound()) throw dbkit::Exception(L"No database bound to element space " + name);
  kobdb::Execute(Statements(), L"select id, name_nc from " +
                                   database->QualifiedTableName(NamespaceTable()) +
                                   L" where id > " + std::to_wstring(lastElementNumber));
  int rows = 0;
  while (command->fetchNext()) {
    const int id = command->field(1).asInt();
    lastElementNumber = std::max(lastElementNumber, id);
    labelMap[command->field(2).asText()] = id;
    ++rows;
  }
  mappingStale_ = false;
  if (rows > 0)
    LOG4CXX_TRACE(Logger(), L"Mapping for element space " << name << L" extended with " << rows
                                                          << L" elements");
}

// Element numbers from a commit are temporary numbers, zero or negative, each
// with an entry in the caller's map; anything else would write outside it.
int SetIdentifier::CheckElementNumbers(const std::vector<std::wstring>& labels,
                                       const std::vector<int>& numbers,
                                       const std::vector<int>& temporaryNumbers) {
  if (labels.size() != numbers.size())
    return StoreError(L"Element space " + name + L" received " + std::to_wstring(labels.size()) +
                      L" labels but " + std::to_wstring(numbers.size()) + L" element numbers");
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const long long entry = -static_cast<long long>(numbers[i]);
    if (entry < 0)
      return StoreError(L"Element number " + std::to_wstring(numbers[i]) + L" of label " +
                        labels[i] + L" in element space " + name +
                        L" is not a temporary number (zero or negative)");
    if (entry >= static_cast<long long>(temporaryNumbers.size()))
      return StoreError(L"Temporary element number " + std::to_wstring(numbers[i]) + L" of label " +
                        labels[i] + L" in element space " + name + L" lies beyond the " +
                        std::to_wstring(temporaryNumbers.size()) +
                        L" entries of the temporary number map");
  }
  return 1;
}

int SetIdentifier::AddLabelsToNS(int revision, std::vector<std::wstring>& labels,
                                 std::vector<int>& numbers, std::vector<int>& temporaryNumbers,
                                 bool addMembership, int& count) {
  if (!Bound()) return 0;
  if (!CheckElementNumbers(labels, numbers, temporaryNumbers)) return 0;
  for (const auto& label : labels) {
    if (!kobdb::RefuseNul(*database, label, L"Label")) return 0;
    const std::wstring problem = kobdb::LabelProblem(label);
    if (!problem.empty()) return StoreError(L"Element space " + name + L": " + problem);
  }
  try {
    // After a rollback the map may name numbers the database took back.
    if (mappingStale_) ExtendMapping();
    const std::size_t n = labels.size();
    std::vector<std::wstring> folded(n);
    std::vector<int> elements(n);
    for (std::size_t i = 0; i < n; ++i) {
      folded[i] = Fold(labels[i]);
      elements[i] = labelMap.try_emplace(folded[i], 0).first->second;
    }
    bool inserted = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (elements[i] != 0) continue;
      if (!inserted) {
        kobdb::Prepare(Statements(), L"insert into " +
                                         database->QualifiedTableName(NamespaceTable()) +
                                         L"(revid, name_nc, name) values (:1,:2,:3)");
        inserted = true;
      }
      kobdb::ExecuteAgain(Statements(), {revision, folded[i], labels[i]});
    }
    if (inserted) {
      ExtendMapping();
      for (std::size_t i = 0; i < n; ++i) {
        if (elements[i] != 0) continue;
        elements[i] = labelMap[folded[i]];
        // Until the service says otherwise, numbers handed out here may leave
        // with a rolled-back transaction.
        if (lowestUnconfirmed_ == 0 || elements[i] < lowestUnconfirmed_)
          lowestUnconfirmed_ = elements[i];
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      temporaryNumbers[static_cast<std::size_t>(-numbers[i])] = elements[i];
    if (!addMembership) return 1;
    std::vector<int> members(n, 1);
    std::vector<double> noDoubles;
    std::vector<std::wstring> noStrings;
    return AddData(revision, elements, members, noDoubles, noStrings, count);
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

void SetIdentifier::DiscardUncommittedLabels() {
  const bool took = Take();
  // Entries not numbered yet, and every number handed out since the last
  // discard, go; ExtendMapping reads back from there what the database kept.
  for (auto entry = labelMap.begin(); entry != labelMap.end();) {
    if (entry->second == 0 || (lowestUnconfirmed_ != 0 && entry->second >= lowestUnconfirmed_))
      entry = labelMap.erase(entry);
    else
      ++entry;
  }
  if (lowestUnconfirmed_ != 0) {
    lastElementNumber = std::min(lastElementNumber, lowestUnconfirmed_ - 1);
    mappingStale_ = true;
    lowestUnconfirmed_ = 0;
  }
  if (took) Release();
}

// Defined here, beside the label numbering it runs, so that the base class
// needs nothing of this one.
int MultiDimensionalIdentifier::ResolveDefaultValue(int revision, SetIdentifier* range) {
  if (range == nullptr) return 1;
  if (defaultValue.empty()) {
    defaultValue = L"0";
    return 1;
  }
  std::vector<std::wstring> labels{defaultValue};
  std::vector<int> numbers{0};
  std::vector<int> map{0};
  int count = 0;
  const int result = range->AddLabelsToNS(revision, labels, numbers, map, false, count);
  if (result == 0) return 0;
  defaultValue = std::to_wstring(map[0]);
  return result;
}
