// The commit in progress: its id, the check of its numbers before the commit
// thread starts, and the replacement of temporary numbers.
#include "category/commitchangeset.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "category/categoryvcimpl.h"
#include "kobdb/setidentifier.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

// Labels ordered as their element space keys them (SetIdentifier::Fold:
// character by character, lower-cased), without a folded copy of each.
bool FoldedLess(const SetIdentifier::Folding& fold, const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](wchar_t x, wchar_t y) { return fold(x) < fold(y); });
}

bool FoldedEqual(const SetIdentifier::Folding& fold, const std::wstring& a, const std::wstring& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

}  // namespace

void RefuseCommit(const std::wstring& reason) {
  // The refusal travels as a terminated text: a NUL a client put in a label
  // would cut it short.
  std::wstring text = L"Aborting commit: ";
  for (const wchar_t c : reason) {
    if (c == L'\0')
      text += L"\\0";
    else
      text += c;
  }
  throw ZUVI::UserException(kob::error::kChangesRefused, text.c_str(), true);
}

CommitChangeSetSpecification::CommitChangeSetSpecification(const CategoryVCImpl& categoryConnection,
                                                           const kob::BranchRev& base,
                                                           const kob::BranchRev& merge,
                                                           const kob::CommitInfo& commitInfo,
                                                           int changeSetNumber,
                                                           std::shared_ptr<CommitRoom> commitRoom,
                                                           std::function<void(int)> holdClient,
                                                           std::function<bool()> clientSending)
    : id(categoryConnection.CategoryName() + L"-CommitChangeSet-" +
         std::to_wstring(changeSetNumber)),
      number(changeSetNumber),
      commitBase(base),
      mergeSource(merge),
      info(commitInfo),
      room(std::move(commitRoom), std::move(holdClient), std::move(clientSending)) {}

std::vector<int> CommitChangeSetSpecification::ResolveTemporaryNumbers(
    const std::vector<int>& values, const std::vector<const std::wstring*>& spaces) const {
  std::vector<int> resolved = values;
  const std::size_t d = spaces.size();
  if (d == 0) return resolved;
  std::vector<const TemporaryNumbers::Space*> numbers(d, nullptr);
  for (std::size_t k = 0; k < d; ++k)
    if (spaces[k] != nullptr) numbers[k] = temporaryNumbers.Of(*spaces[k]);
  for (std::size_t k = 0; k < resolved.size(); ++k) {
    int& value = resolved[k];
    if (value >= 0 || spaces[k % d] == nullptr) continue;
    const TemporaryNumbers::Entry* entry = TemporaryNumbers::Find(numbers[k % d], value);
    // CheckNumbers let through only numbers whose labels come first.
    if (entry == nullptr || entry->real == 0)
      throw std::logic_error("a temporary number of a value has no element");
    value = entry->real;
  }
  return resolved;
}

TemporaryNumbers CommitChangeSetSpecification::CheckNumbers(
    const CategoryVCImpl& categoryConnection) const {
  // Element lists: every number 0 or a temporary number within the limit.
  std::int64_t sent = 0;
  for (const kob::ChangeSet& changeSet : changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      sent += static_cast<std::int64_t>(elements.elementNumbers.size());
  const std::int64_t limit = std::max<std::int64_t>(kTemporaryNumbersAlways, sent);
  for (const kob::ChangeSet& changeSet : changeSets) {
    for (const kob::ElementValues& elements : changeSet.elements) {
      const std::wstring& space = elements.elementSpace;
      for (const int n : elements.elementNumbers) {
        if (n > 0)
          RefuseCommit(L"element space " + space + L" sent the element number " +
                       std::to_wstring(n) + L", which is not a temporary number");
        const std::int64_t t = -static_cast<std::int64_t>(n);
        if (t > limit)
          RefuseCommit(L"element space " + space + L" sent the temporary number " +
                       std::to_wstring(n) + L", beyond the limit of -" + std::to_wstring(limit));
      }
    }
  }

  // Each label once per element space: a second entry would write a second
  // membership row of its element in one revision. Sorted rather than
  // hashed, so that no choice of labels makes the check slower than a sort;
  // the refusal names the pair whose second entry comes first in the commit.
  struct Entry {
    const std::wstring* space;
    const std::wstring* label;
    std::size_t order;  // in the commit
  };
  std::vector<Entry> entries;
  for (const kob::ChangeSet& changeSet : changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      for (const std::wstring& label : elements.elementLabels)
        entries.push_back({&elements.elementSpace, &label, entries.size()});
  const SetIdentifier::Folding fold;
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (*a.space != *b.space) return *a.space < *b.space;
    if (FoldedLess(fold, *a.label, *b.label)) return true;
    if (FoldedLess(fold, *b.label, *a.label)) return false;
    return a.order < b.order;
  });
  // Within a run of equal labels the entries stand in commit order: the
  // run's second entry is its first repeat.
  const Entry* twiceFirst = nullptr;
  const Entry* twiceAgain = nullptr;
  std::size_t run = 0;  // where the run of the entry k - 1 began
  for (std::size_t k = 1; k < entries.size(); ++k) {
    const Entry& before = entries[k - 1];
    const Entry& entry = entries[k];
    if (*before.space != *entry.space || !FoldedEqual(fold, *before.label, *entry.label)) {
      run = k;
      continue;
    }
    if (k == run + 1 && (twiceAgain == nullptr || entry.order < twiceAgain->order)) {
      twiceFirst = &entries[run];
      twiceAgain = &entry;
    }
  }
  if (twiceAgain != nullptr) {
    const std::wstring& label = *twiceFirst->label;
    const std::wstring& space = *twiceFirst->space;
    RefuseCommit(L"element space " + space + L" was sent the label " + label + L" twice" +
                 (label == *twiceAgain->label ? L"" : L" (the second time as " +
                                                          *twiceAgain->label + L")"));
  }

  // Each temporary number names one element of its element space: given to
  // a second label there (every label being sent once), it would take the
  // number over, and the values meant for the first would land on it. 0
  // names none. Kept per label sent, so a tiny commit with a far number
  // costs no more.
  struct Introduction {
    int number;
    const std::wstring* space;
    const std::wstring* label;
    std::size_t changeSet;
  };
  std::vector<Introduction> introductions;
  for (std::size_t c = 0; c < changeSets.size(); ++c)
    for (const kob::ElementValues& elements : changeSets[c].elements)
      for (std::size_t k = 0; k < elements.elementNumbers.size(); ++k)
        if (elements.elementNumbers[k] != 0)
          introductions.push_back(
              {elements.elementNumbers[k], &elements.elementSpace, &elements.elementLabels[k], c});
  std::stable_sort(introductions.begin(), introductions.end(),
                   [](const Introduction& a, const Introduction& b) {
                     if (a.number != b.number) return a.number < b.number;
                     return *a.space < *b.space;
                   });
  TemporaryNumbers numbers;
  for (std::size_t k = 0; k < introductions.size(); ++k) {
    const Introduction& again = introductions[k];
    if (k > 0) {
      const Introduction& first = introductions[k - 1];
      if (first.number == again.number && *first.space == *again.space)
        RefuseCommit(L"the temporary number " + std::to_wstring(first.number) +
                     L" is given to label " + *first.label + L" and to label " + *again.label +
                     L" of element space " + *first.space);
    }
    numbers.Introduce(*again.space, again.number, again.changeSet);
  }
  numbers.Seal();

  // Values: every temporary number one that the element space of its
  // dimension gave a label no later than the value's change set, the labels
  // of a change set being written before its values.
  const auto requireIntroduced = [&](const std::wstring& identifier, std::size_t changeSet,
                                     const std::wstring& space, int value) {
    const TemporaryNumbers::Entry* entry = TemporaryNumbers::Find(numbers.Of(space), value);
    if (entry != nullptr && entry->changeSet <= changeSet) return;
    std::wstring why;
    if (entry != nullptr) {
      why = L"which element space " + space + L" gives a label only in the later change set " +
            std::to_wstring(changeSets[entry->changeSet].seqNo);
    } else if (const std::wstring* other = numbers.SpaceGiving(value)) {
      why = L"which the commit gives only to a label of element space " + *other;
    } else {
      why = L"which no element list of the commit introduced";
    }
    RefuseCommit(L"identifier " + identifier + L" refers in change set " +
                 std::to_wstring(changeSets[changeSet].seqNo) + L" to the temporary number " +
                 std::to_wstring(value) + L" of element space " + space + L", " + why);
  };
  const CategoryVCImpl::IdentifierMap& identifiers = categoryConnection.Identifiers();
  for (std::size_t c = 0; c < changeSets.size(); ++c) {
    for (const kob::IdentifierValues& values : changeSets[c].values) {
      const std::wstring& name = values.id.name;
      const auto found = identifiers.find(name);
      if (found == identifiers.end()) continue;
      const MultiDimensionalIdentifier& identifier = *found->second;
      const std::size_t d = identifier.indices.size();  // not 0 when there are tuples
      for (std::size_t k = 0; k < values.tuples.size(); ++k) {
        const IndexDomain& index = identifier.indices[k % d];
        if (values.tuples[k] < 0 && !index.isInteger)
          requireIntroduced(name, c, index.elementSpace, values.tuples[k]);
      }
      const IndexDomain& range = identifier.elementRange;
      if (!range.name.empty() && !range.isInteger)
        for (const int value : values.intValues)
          if (value < 0) requireIntroduced(name, c, range.elementSpace, value);
    }
  }
  return numbers;
}

namespace {

std::int64_t BytesOf(const std::wstring& text) {
  return static_cast<std::int64_t>(sizeof(std::wstring) + text.size() * sizeof(wchar_t));
}

template <typename T>
std::int64_t BytesOf(const std::vector<T>& values) {
  return static_cast<std::int64_t>(values.size() * sizeof(T));
}

std::int64_t BytesOf(const std::vector<std::wstring>& texts) {
  std::int64_t bytes = 0;
  for (const std::wstring& text : texts) bytes += BytesOf(text);
  return bytes;
}

}  // namespace

CommitChangeSetSpecification::Size CommitChangeSetSpecification::Measure(
    const kob::ChangeSet& changeSet) {
  Size size;
  size.bytes = static_cast<std::int64_t>(sizeof(kob::ChangeSet));
  for (const kob::ElementValues& elements : changeSet.elements) {
    size.changes += static_cast<std::int64_t>(elements.elementLabels.size());
    size.bytes += static_cast<std::int64_t>(sizeof(kob::ElementValues)) +
                  BytesOf(elements.elementSpace) + BytesOf(elements.elementNumbers) +
                  BytesOf(elements.elementLabels);
  }
  for (const kob::IdentifierValues& values : changeSet.values) {
    const std::size_t dimensions = values.id.indices.empty() ? 1 : values.id.indices.size();
    const std::size_t valueCount =
        values.intValues.size() + values.doubleValues.size() + values.stringValues.size();
    size.changes +=
        static_cast<std::int64_t>(std::max(valueCount, values.tuples.size() / dimensions));
    size.bytes += static_cast<std::int64_t>(sizeof(kob::IdentifierValues)) +
                  BytesOf(values.id.name) + BytesOf(values.id.alternateName) +
                  static_cast<std::int64_t>(values.id.indices.size() * sizeof(kob::SetDomain)) +
                  BytesOf(values.tuples) + BytesOf(values.intValues) +
                  BytesOf(values.doubleValues) + BytesOf(values.stringValues) +
                  BytesOf(values.revision);
  }
  return size;
}

std::int64_t CommitChangeSetSpecification::Held(const Size& size) {
  // Saturated: the room of the largest commit is reckoned from the
  // configured MaxCommitBytes, which may be as large as the type allows.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (size.bytes > kMost / 3 * 2) return kMost;
  return size.bytes + size.bytes / 2;
}
