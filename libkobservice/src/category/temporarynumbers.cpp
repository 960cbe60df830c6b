// The temporary numbers of one commit, per element space; see
// temporarynumbers.h.
#include "category/temporarynumbers.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The comparator for std::lower_bound over a sealed space: it is true while the entry's number is
// below the one sought. For example, entries -3, -2, -1 searched for -2 stop at the middle entry.
bool ByNumber(const TemporaryNumbers::Entry& entry, int number) { return entry.number < number; }

}  // namespace

void TemporaryNumbers::Introduce(const std::wstring& space, int number, std::size_t changeSet) {
  // The new entry starts with real 0 and is appended unsorted, so every look-up below needs Seal
  // first.
  spaces_[space].push_back({number, changeSet, 0});
}

void TemporaryNumbers::Seal() {
  for (auto& [name, entries] : spaces_)
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.number < b.number; });
}

const TemporaryNumbers::Space* TemporaryNumbers::Of(const std::wstring& space) const {
  const auto found = spaces_.find(space);
  return found == spaces_.end() ? nullptr : &found->second;
}

// A null space, as Of returns for an unknown one, yields nullptr, so the result of Of can be
// passed in directly.
const TemporaryNumbers::Entry* TemporaryNumbers::Find(const Space* space, int number) {
  if (space == nullptr) return nullptr;
  const auto found = std::lower_bound(space->begin(), space->end(), number, ByNumber);
  return found != space->end() && found->number == number ? &*found : nullptr;
}

const std::wstring* TemporaryNumbers::SpaceGiving(int number) const {
  // std::map walks the spaces by name, which is what makes this the first space by name.
  for (const auto& [name, entries] : spaces_)
    if (Find(&entries, number) != nullptr) return &name;
  return nullptr;
}

void TemporaryNumbers::Record(const std::wstring& space, int number, int real) {
  const auto found = spaces_.find(space);
  if (found != spaces_.end()) {
    Space& entries = found->second;
    const auto entry = std::lower_bound(entries.begin(), entries.end(), number, ByNumber);
    if (entry != entries.end() && entry->number == number) {
      entry->real = real;
      return;
    }
  }
  // Reached both for a space that gives no numbers and for a space without this number.
  throw std::logic_error("a temporary number no element list of the commit introduced");
}

void TemporaryNumbers::Forget() {
  // The entries and their change-set positions stay; only the real numbers go back to 0.
  for (auto& [name, entries] : spaces_)
    for (Entry& entry : entries) entry.real = 0;
}
