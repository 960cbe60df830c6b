// SetIdentifier: construction, the namespace table, the label map and adding
// labels with their temporary element numbers resolved to real ones; and the
// numbering of an element-valued identifier's default label in its range,
// which is such an adding.
#include "kobdb/setidentifier.h"

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <string_view>

#include "identifiertext.h"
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
  for (wchar_t& c : folded) c = Folding::Lower(c);
  return folded;
}

SetIdentifier::Folding::Folding() {
  for (int c = 0; c < 128; ++c) ascii_[c] = Lower(static_cast<wchar_t>(c));
}

wchar_t SetIdentifier::Folding::Lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); }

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
  const std::wstring table = L"create table " + db.QualifiedTableName(ns) + L"(" +
                             db.IdColumnDefinition() + L"revid " + db.IntegerType() +
                             L" not null, name_nc " + db.StringType(128) + L", name " +
                             db.StringType(128);
  std::vector<std::wstring> statements;
  if (kobdb::DialectOf(db).indexesInCreateTable) {
    statements.push_back(table + L", unique index " + uniqueName + L" (name_nc), index " +
                         revidName + L" (revid)" + kobdb::MadeTableEnd(db));
  } else {
    statements.push_back(table + kobdb::MadeTableEnd(db));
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

namespace {

// Labels per lookup statement: each is a bound marker, well below the
// markers every database takes in one statement.
constexpr std::size_t kLabelsPerLookup = 500;

}  // namespace

void SetIdentifier::ReadLabelsOfRevision(int revision) {
  if (revision != readRevision_) {
    readRevision_ = revision;
    readUpTo_ = 0;
  }
  // A transaction's inserts take ever higher numbers: the rows read by an
  // earlier call for the same revision are not read again.
  kobdb::Execute(Statements(),
                 L"select id, name_nc from " + database->QualifiedTableName(NamespaceTable()) +
                     L" where revid = :1 and id > :2",
                 {revision, readUpTo_});
  while (command->fetchNext()) {
    const int id = command->field(1).asInt();
    labelMap[command->field(2).asText()] = id;
    readUpTo_ = std::max(readUpTo_, id);
  }
}

void SetIdentifier::LookUpLabels(const std::vector<const std::wstring*>& folded) {
  const std::wstring head = L"select id, name_nc from " +
                            database->QualifiedTableName(NamespaceTable()) + L" where name_nc in (";
  std::size_t prepared = 0;  // markers of the prepared statement
  for (std::size_t first = 0; first < folded.size(); first += prepared) {
    const std::size_t m = std::min(kLabelsPerLookup, folded.size() - first);
    if (m != prepared) {
      std::wstring text = head;
      for (std::size_t j = 1; j <= m; ++j) text += (j == 1 ? L":" : L",:") + std::to_wstring(j);
      kobdb::Prepare(Statements(), text + L")");
      prepared = m;
    }
    for (std::size_t j = 0; j < m; ++j)
      command->param(static_cast<int>(j) + 1).setText(*folded[first + j]);
    command->execute();
    while (command->fetchNext()) labelMap[command->field(2).asText()] = command->field(1).asInt();
  }
}

void SetIdentifier::InsertLabels(int revision, const std::vector<const std::wstring*>& folded,
                                 const std::vector<const std::wstring*>& labels) {
  const std::size_t batch = static_cast<std::size_t>(std::max(1, database->maxInserts));
  const std::wstring head = L"insert into " + database->QualifiedTableName(NamespaceTable()) +
                            L"(revid, name_nc, name) values ";
  try {
    std::size_t prepared = 0;  // rows of the prepared statement
    for (std::size_t first = 0; first < folded.size(); first += prepared) {
      const std::size_t m = std::min(batch, folded.size() - first);
      if (m != prepared) {
        std::wstring text = head;
        for (std::size_t j = 0; j < m; ++j) {
          text += j == 0 ? L"(" : L",(";
          for (std::size_t p = 1; p <= 3; ++p)
            text += (p == 1 ? L":" : L",:") + std::to_wstring(3 * j + p);
          text += L")";
        }
        command->flush();  // the executions queued with the text before
        kobdb::Prepare(Statements(), text);
        prepared = m;
      }
      int marker = 1;
      for (std::size_t i = first; i < first + m; ++i) {
        command->param(marker++).setInt(revision);
        command->param(marker++).setText(*folded[i]);
        command->param(marker++).setText(*labels[i]);
      }
      command->queue();
    }
    command->flush();
  } catch (const dbkit::Exception& e) {
    // The lookup before found none of these labels: another transaction
    // numbered one since. The work, run again in a new transaction, finds
    // its number.
    if (e.kind() == dbkit::ErrorKind::UniqueViolation) database->NoteConflict();
    throw;
  }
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
    const std::size_t n = labels.size();
    // The one copy of the labels made here: a commit's change set may hold
    // hundreds of megabytes of them, so the lists below point into it.
    std::vector<std::wstring> folded(n);
    for (std::size_t i = 0; i < n; ++i) folded[i] = Fold(labels[i]);
    // The labels the map does not know, each once (the first text given).
    std::vector<const std::wstring*> missing, missingLabels;
    {
      std::set<std::wstring_view> seen;
      for (std::size_t i = 0; i < n; ++i)
        if (labelMap.count(folded[i]) == 0 && seen.insert(folded[i]).second) {
          missing.push_back(&folded[i]);
          missingLabels.push_back(&labels[i]);
        }
    }
    if (!missing.empty()) {
      // Another process, or this one before a rollback, may have numbered
      // them: the database says.
      LookUpLabels(missing);
      std::vector<const std::wstring*> added, addedLabels;
      for (std::size_t k = 0; k < missing.size(); ++k)
        if (labelMap.count(*missing[k]) == 0) {
          added.push_back(missing[k]);
          addedLabels.push_back(missingLabels[k]);
        }
      missing = {};
      missingLabels = {};
      if (!added.empty()) {
        InsertLabels(revision, added, addedLabels);
        ReadLabelsOfRevision(revision);
        for (const std::wstring* label : added) {
          const auto found = labelMap.find(*label);
          if (found == labelMap.end()) continue;  // refused below
          lastElementNumber = std::max(lastElementNumber, found->second);
          // Until the service says otherwise, numbers handed out here may
          // leave with a rolled-back transaction.
          if (lowestUnconfirmed_ == 0 || found->second < lowestUnconfirmed_)
            lowestUnconfirmed_ = found->second;
        }
        LOG4CXX_TRACE(Logger(), L"Element space " << name << L" numbered " << added.size()
                                                  << L" new labels");
      }
    }
    std::vector<int> elements(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto found = labelMap.find(folded[i]);
      if (found == labelMap.end())
        return StoreError(L"Element space " + name + L": the label " + labels[i] +
                          L" has no element number after it was added");
      elements[i] = found->second;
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
  // Every number handed out since the last discard goes; a label missing
  // from the map is looked up in the database before it is numbered.
  if (lowestUnconfirmed_ != 0) {
    for (auto entry = labelMap.begin(); entry != labelMap.end();) {
      if (entry->second >= lowestUnconfirmed_)
        entry = labelMap.erase(entry);
      else
        ++entry;
    }
    lastElementNumber = std::min(lastElementNumber, lowestUnconfirmed_ - 1);
    lowestUnconfirmed_ = 0;
  }
  readRevision_ = readUpTo_ = 0;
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
