// The rows a commit writes and the refusal of one written twice; see
// commitrows.h.
#include "category/commitrows.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "category/commitchangeset.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"

namespace {

// The rows of one source.
std::size_t RowsOf(const kob::ElementValues* elements, const kob::IdentifierValues* values,
                   std::size_t dimension) {
  if (elements != nullptr) return elements->elementLabels.size();
  if (dimension > 0) return values->tuples.size() / dimension;
  // Without indices: the value, if any (the shape allows one, in the vector
  // of the identifier's kind alone).
  return std::max(
      {values->intValues.size(), values->doubleValues.size(), values->stringValues.size()});
}

// One row of a table while rows are compared: its first two keys packed,
// and its place among the table's rows (which is also its commit order).
struct Row {
  std::uint64_t head;
  std::uint32_t index;
};

std::uint64_t Packed(int first, int second) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(first)) << 32) |
         static_cast<std::uint32_t>(second);
}

}  // namespace

CommitRows::CommitRows(const CommitChangeSetSpecification& commit,
                       const CategoryVCImpl& categoryConnection)
    : commit_(commit) {
  const CategoryVCImpl::ElementSpaceMap& spaces = categoryConnection.ElementSpaces();
  const CategoryVCImpl::IdentifierMap& identifiers = categoryConnection.Identifiers();
  const auto spaceNamed = [&](const std::wstring& name) -> Space* {
    const auto found = spaces_.try_emplace(name).first;
    found->second.name = &found->first;
    return &found->second;
  };
  // A table by its name and dimension: two definitions of one dimension
  // never share a name.
  const auto tableOf = [&](const std::wstring& dataTable, std::size_t dimension) -> Table* {
    const auto [found, added] = tables_.try_emplace(dataTable + L'\n' + std::to_wstring(dimension));
    if (added) found->second.dimension = dimension;
    return &found->second;
  };
  std::size_t written = 0;  // rows, in the order the commit thread writes
  for (std::size_t c = 0; c < commit.changeSets.size(); ++c) {
    const kob::ChangeSet& changeSet = commit.changeSets[c];
    for (const kob::ElementValues& elements : changeSet.elements) {
      const auto found = spaces.find(elements.elementSpace);
      if (found == spaces.end() || found->second->isInteger) continue;
      Space* space = spaceNamed(elements.elementSpace);
      const std::size_t firstLabel = space->labels.size();
      for (std::size_t k = 0; k < elements.elementLabels.size(); ++k) {
        if (elements.elementNumbers[k] != 0)
          space->numbered.emplace_back(elements.elementNumbers[k], space->labels.size());
        space->labels.push_back(&elements.elementLabels[k]);
      }
      Table* table = tableOf(found->second->dataTable, 1);
      if (table->spaces.empty()) table->spaces.push_back(space);
      table->sources.push_back({c, &elements, nullptr, written, space, firstLabel});
      written += elements.elementLabels.size();
    }
    for (const kob::IdentifierValues& values : changeSet.values) {
      const auto found = identifiers.find(values.id.name);
      if (found == identifiers.end()) continue;
      const MultiDimensionalIdentifier& identifier = *found->second;
      Table* table = tableOf(identifier.dataTable, identifier.indices.size());
      if (table->spaces.empty())
        for (const IndexDomain& index : identifier.indices)
          table->spaces.push_back(index.isInteger ? nullptr : spaceNamed(index.elementSpace));
      table->sources.push_back({c, nullptr, &values, written, nullptr, 0});
      written += RowsOf(nullptr, &values, table->dimension);
    }
  }
  for (auto& [name, space] : spaces_) std::sort(space.numbered.begin(), space.numbered.end());

  // Positions where elements are named both ways: their real numbers.
  for (const auto& [key, table] : tables_) {
    const std::size_t d = table.dimension;
    for (std::size_t k = 0; k < d; ++k) {
      if (table.spaces[k] == nullptr) continue;
      bool real = false, byLabel = false;
      for (const Source& source : table.sources) {
        if (source.elements != nullptr) {
          byLabel = byLabel || !source.elements->elementLabels.empty();
          continue;
        }
        const std::vector<int>& tuples = source.values->tuples;
        for (std::size_t at = k; at < tuples.size() && !(real && byLabel); at += d)
          (tuples[at] < 0 ? byLabel : real) = true;
      }
      if (!real || !byLabel) continue;
      std::vector<int>& numbers = wanted_[*table.spaces[k]->name];
      for (const Source& source : table.sources)
        if (source.values != nullptr)
          for (std::size_t at = k; at < source.values->tuples.size(); at += d)
            if (source.values->tuples[at] >= 0) numbers.push_back(source.values->tuples[at]);
    }
  }
  for (auto& [name, numbers] : wanted_) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
}

int CommitRows::KeyOf(const Space& space, const std::vector<int>& labelKeys, int value) {
  if (value >= 0) return value;
  const auto found = std::lower_bound(space.numbered.begin(), space.numbered.end(),
                                      std::make_pair(value, std::size_t{0}));
  // CheckNumbers let through only numbers a label of the space was given.
  if (found == space.numbered.end() || found->first != value) return value;
  return labelKeys[found->second];
}

std::wstring CommitRows::RowText(const Table& table, const Source& source, std::size_t row) const {
  if (source.elements != nullptr)
    return L"the membership of the label " + source.elements->elementLabels[row] +
           L" of element space " + source.elements->elementSpace;
  std::wstring text = L"(";
  for (std::size_t k = 0; k < table.dimension; ++k)
    text +=
        (k == 0 ? L"" : L",") + std::to_wstring(source.values->tuples[row * table.dimension + k]);
  return text + L")";
}

void CommitRows::RefuseRepeats(const FoldedLabels& labels) const {
  // The key of each label: the number of the element the database has for
  // it among those asked about, else one of its own (negative, so never a
  // real number).
  std::map<const Space*, std::vector<int>> labelKeys;
  for (const auto& [name, space] : spaces_) {
    std::vector<int>& keys = labelKeys[&space];
    keys.resize(space.labels.size());
    for (std::size_t j = 0; j < keys.size(); ++j) keys[j] = -static_cast<int>(j) - 1;
    const auto read = labels.find(name);
    if (read == labels.end() || read->second.empty()) continue;
    // The labels read, by label; each label is folded into one buffer.
    std::vector<std::pair<const std::wstring*, int>> numbers;
    numbers.reserve(read->second.size());
    for (const auto& [number, folded] : read->second) numbers.emplace_back(&folded, number);
    const auto byLabel = [](const std::pair<const std::wstring*, int>& a,
                            const std::pair<const std::wstring*, int>& b) {
      return *a.first < *b.first;
    };
    std::sort(numbers.begin(), numbers.end(), byLabel);
    const SetIdentifier::Folding fold;
    std::wstring folded;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const std::wstring& label = *space.labels[j];
      folded.resize(label.size());
      std::transform(label.begin(), label.end(), folded.begin(), fold);
      const auto found =
          std::lower_bound(numbers.begin(), numbers.end(), std::make_pair(&folded, 0), byLabel);
      if (found != numbers.end() && *found->first == folded) keys[j] = found->second;
    }
  }

  // The repeat found so far whose second row the commit thread would write
  // first.
  const Table* repeatTable = nullptr;
  const Source* sources[2] = {nullptr, nullptr};
  std::size_t rowsOf[2] = {0, 0};
  std::size_t repeatOrder = 0;
  for (const auto& [name, table] : tables_) {
    // The labels of an element space are distinct (CheckNumbers): a table
    // that element lists alone write holds no repeat.
    if (std::none_of(table.sources.begin(), table.sources.end(),
                     [](const Source& source) { return source.values != nullptr; }))
      continue;
    const std::size_t d = table.dimension;
    const std::size_t more = d > 2 ? d - 2 : 0;  // keys past the packed two
    std::vector<Row> rows;
    std::vector<int> rest;
    std::vector<std::uint32_t> starts;  // the first row of each source
    int keys[2] = {0, 0};
    for (const Source& source : table.sources) {
      starts.push_back(static_cast<std::uint32_t>(rows.size()));
      const std::size_t n = RowsOf(source.elements, source.values, d);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t k = 0; k < d; ++k) {
          int key;
          if (source.elements != nullptr) {
            key = labelKeys.at(source.space)[source.firstLabel + r];
          } else {
            const int value = source.values->tuples[r * d + k];
            const Space* space = table.spaces[k];
            key = space == nullptr ? value : KeyOf(*space, labelKeys.at(space), value);
          }
          if (k < 2)
            keys[k] = key;
          else
            rest.push_back(key);
        }
        rows.push_back({Packed(keys[0], keys[1]), static_cast<std::uint32_t>(rows.size())});
      }
    }
    const auto restOf = [&](const Row& row) { return rest.begin() + row.index * more; };
    const auto sameTuple = [&](const Row& a, const Row& b) {
      return a.head == b.head && std::equal(restOf(a), restOf(a) + more, restOf(b));
    };
    std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      if (a.head != b.head) return a.head < b.head;
      const auto at = std::mismatch(restOf(a), restOf(a) + more, restOf(b));
      if (at.first != restOf(a) + more) return *at.first < *at.second;
      return a.index < b.index;
    });
    // Within a run of one tuple the rows stand in commit order: the run's
    // second row is its first repeat.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (!sameTuple(rows[i - 1], rows[i]) || (i >= 2 && sameTuple(rows[i - 2], rows[i - 1])))
        continue;
      std::size_t found[2];
      const Source* from[2];
      for (int which = 0; which < 2; ++which) {
        const std::uint32_t index = rows[i - 1 + which].index;
        const auto start = std::upper_bound(starts.begin(), starts.end(), index) - 1;
        from[which] = &table.sources[static_cast<std::size_t>(start - starts.begin())];
        found[which] = index - *start;
      }
      const std::size_t order = from[1]->firstRow + found[1];
      if (repeatTable != nullptr && order >= repeatOrder) continue;
      repeatTable = &table;
      repeatOrder = order;
      for (int which = 0; which < 2; ++which) {
        sources[which] = from[which];
        rowsOf[which] = found[which];
      }
    }
  }
  if (repeatTable == nullptr) return;

  // Named after the identifier of a value among the two (a label's row
  // being its element space's membership).
  const Source& named = sources[0]->values != nullptr ? *sources[0] : *sources[1];
  const std::wstring subject = named.values != nullptr
                                   ? L"identifier " + named.values->id.name
                                   : L"element space " + named.elements->elementSpace;
  std::wstring message = subject + L" was sent one tuple twice: ";
  for (int which = 0; which < 2; ++which) {
    const Source& source = *sources[which];
    message += (which == 0 ? L"" : L" and ") + RowText(*repeatTable, source, rowsOf[which]);
    if (source.values != nullptr && source.values->id.name != named.values->id.name)
      message += L" of identifier " + source.values->id.name;
    message += L" in change set " + std::to_wstring(commit_.changeSets[source.changeSet].seqNo);
  }
  RefuseCommit(message);
}
