// The commit in progress: its id, the check of its numbers before the commit
// thread starts, and the replacement of temporary numbers.
#include "category/commitchangeset.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>

#include "category/categoryvcimpl.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

// Labels ordered as their element space keys them (SetIdentifier::Fold:
// character by character, lower-cased), without a folded copy of each.
bool FoldedLess(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](wchar_t x, wchar_t y) { return std::towlower(x) < std::towlower(y); });
}

bool FoldedEqual(const std::wstring& a, const std::wstring& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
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
                                                           int changeSetNumber)
    : id(categoryConnection.CategoryName() + L"-CommitChangeSet-" +
         std::to_wstring(changeSetNumber)),
      number(changeSetNumber),
      commitBase(base),
      mergeSource(merge),
      info(commitInfo) {}

std::vector<int> CommitChangeSetSpecification::ResolveTemporaryNumbers(
    const std::vector<int>& values, const std::vector<bool>& integerDimensions) const {
  std::vector<int> resolved = values;
  const std::size_t d = integerDimensions.size();
  if (d == 0) return resolved;
  for (std::size_t k = 0; k < resolved.size(); ++k) {
    int& value = resolved[k];
    if (value < 0 && !integerDimensions[k % d])
      value = temporaryNumbers[static_cast<std::size_t>(-value)];
  }
  return resolved;
}

std::size_t CommitChangeSetSpecification::CheckNumbers(
    const CategoryVCImpl& categoryConnection) const {
  // Element lists: every number 0 or a temporary number within the limit.
  std::int64_t sent = 0;
  for (const kob::ChangeSet& changeSet : changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      sent += static_cast<std::int64_t>(elements.elementNumbers.size());
  const std::int64_t limit = std::max<std::int64_t>(kTemporaryNumbersAlways, sent);
  std::int64_t largest = 0;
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
        largest = std::max(largest, t);
      }
    }
  }
  std::vector<bool> introduced(static_cast<std::size_t>(largest) + 1, false);
  for (const kob::ChangeSet& changeSet : changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      for (const int n : elements.elementNumbers) introduced[static_cast<std::size_t>(-n)] = true;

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
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (*a.space != *b.space) return *a.space < *b.space;
    if (FoldedLess(*a.label, *b.label)) return true;
    if (FoldedLess(*b.label, *a.label)) return false;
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
    if (*before.space != *entry.space || !FoldedEqual(*before.label, *entry.label)) {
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

  // Each temporary number names one element: given to a second label (every
  // label being sent once), it would take the number over, and the values
  // meant for the first would land on it. 0 names none. Kept per label sent,
  // so a tiny commit with a far number costs no more.
  struct Introduction {
    int number;
    const std::wstring* space;
    const std::wstring* label;
  };
  std::vector<Introduction> introductions;
  for (const kob::ChangeSet& changeSet : changeSets)
    for (const kob::ElementValues& elements : changeSet.elements)
      for (std::size_t k = 0; k < elements.elementNumbers.size(); ++k)
        if (elements.elementNumbers[k] != 0)
          introductions.push_back(
              {elements.elementNumbers[k], &elements.elementSpace, &elements.elementLabels[k]});
  std::stable_sort(
      introductions.begin(), introductions.end(),
      [](const Introduction& a, const Introduction& b) { return a.number < b.number; });
  for (std::size_t k = 1; k < introductions.size(); ++k) {
    const Introduction& first = introductions[k - 1];
    const Introduction& again = introductions[k];
    if (first.number != again.number) continue;
    RefuseCommit(L"the temporary number " + std::to_wstring(first.number) + L" is given to label " +
                 *first.label + L" of element space " + *first.space + L" and to label " +
                 *again.label + L" of element space " + *again.space);
  }

  // Values: every temporary number one of the lists made.
  const auto requireIntroduced = [&](const std::wstring& identifier, int value) {
    const std::int64_t t = -static_cast<std::int64_t>(value);
    if (t > largest || !introduced[static_cast<std::size_t>(t)])
      RefuseCommit(L"identifier " + identifier + L" refers to the temporary number " +
                   std::to_wstring(value) + L", which no element list of the commit introduced");
  };
  const CategoryVCImpl::IdentifierMap& identifiers = categoryConnection.Identifiers();
  for (const kob::ChangeSet& changeSet : changeSets) {
    for (const kob::IdentifierValues& values : changeSet.values) {
      const std::wstring& name = values.id.name;
      const auto found = identifiers.find(name);
      if (found == identifiers.end()) continue;
      const MultiDimensionalIdentifier& identifier = *found->second;
      const std::size_t d = identifier.indices.size();  // not 0 when there are tuples
      for (std::size_t k = 0; k < values.tuples.size(); ++k)
        if (values.tuples[k] < 0 && !identifier.indices[k % d].isInteger)
          requireIntroduced(name, values.tuples[k]);
      if (!identifier.elementRange.name.empty() && !identifier.elementRange.isInteger)
        for (const int value : values.intValues)
          if (value < 0) requireIntroduced(name, value);
    }
  }
  return static_cast<std::size_t>(largest) + 1;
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
