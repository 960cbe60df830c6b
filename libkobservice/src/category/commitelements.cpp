// The real element numbers a commit's values name, against the elements of
// the commit base's branch and the commit's own labels.
#include "category/commitelements.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appdb/applicationdatabaseref.h"
#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "category/commitchangeset.h"
#include "kobinterface/errorcodes.h"
#include "support/binding.h"
#include "zuvi/exception.h"

namespace {

// One real element number a value names: in row `row` of `values`, in its
// tuple or as its value; `order` counts the uses in the order of the change
// sets.
struct Use {
  int number = 0;
  std::size_t order = 0;
  const kob::IdentifierValues* values = nullptr;
  std::size_t row = 0;
  bool asValue = false;
};

// The real element numbers named in one element space: every use until
// FirstUses leaves each number's first.
struct Named {
  std::shared_ptr<SetIdentifier> space;
  std::vector<Use> uses;
};

// Each number once, with its first use, in number order.
void FirstUses(std::vector<Use>& uses) {
  std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
    return a.number != b.number ? a.number < b.number : a.order < b.order;
  });
  uses.erase(std::unique(uses.begin(), uses.end(),
                         [](const Use& a, const Use& b) { return a.number == b.number; }),
             uses.end());
}

// Drops the uses (in number order) of the numbers in `numbers`.
void DropUses(std::vector<Use>& uses, std::vector<int> numbers) {
  std::sort(numbers.begin(), numbers.end());
  uses.erase(std::remove_if(uses.begin(), uses.end(),
                            [&](const Use& use) {
                              return std::binary_search(numbers.begin(), numbers.end(), use.number);
                            }),
             uses.end());
}

std::vector<int> NumbersOf(const std::vector<Use>& uses) {
  std::vector<int> numbers;
  numbers.reserve(uses.size());
  for (const Use& use : uses) numbers.push_back(use.number);
  return numbers;
}

// The tuple of a value as the client sent it. The change sets' shape has
// been checked (commitshape.h): the row's tuple is inside the tuple list.
std::wstring TupleText(const kob::IdentifierValues& values, std::size_t row, std::size_t d) {
  std::wstring text = L"(";
  for (std::size_t k = 0; k < d; ++k)
    text += (k == 0 ? L"" : L",") + std::to_wstring(values.tuples[row * d + k]);
  return text + L")";
}

}  // namespace

FoldedLabels CheckElementsOnBranch(const CommitChangeSetSpecification& commit,
                                   CategoryVCImpl& categoryConnection,
                                   const std::map<std::wstring, std::vector<int>>& wanted) {
  const CategoryVCImpl::ElementSpaceMap& spaces = categoryConnection.ElementSpaces();
  const CategoryVCImpl::IdentifierMap& identifiers = categoryConnection.Identifiers();
  std::map<std::wstring, Named> named;
  // Where the numbers of a dimension go: nowhere for an integer one.
  const auto namedIn = [&](const std::wstring& spaceName) -> Named* {
    const auto found = spaces.find(spaceName);
    if (found == spaces.end() || found->second->isInteger) return nullptr;
    Named& entry = named[spaceName];
    entry.space = found->second;
    return &entry;
  };
  std::size_t order = 0;
  for (const kob::ChangeSet& changeSet : commit.changeSets) {
    for (const kob::IdentifierValues& values : changeSet.values) {
      const auto found = identifiers.find(values.id.name);
      if (found == identifiers.end()) continue;  // the commit thread's 3090
      const MultiDimensionalIdentifier& identifier = *found->second;
      const std::size_t d = identifier.indices.size();
      std::vector<Named*> dimensions;
      for (const IndexDomain& index : identifier.indices)
        dimensions.push_back(index.isInteger ? nullptr : namedIn(index.elementSpace));
      // Negative numbers are temporary ones (CheckNumbers).
      for (std::size_t k = 0; k < values.tuples.size(); ++k)
        if (Named* entry = dimensions[k % d]; entry != nullptr && values.tuples[k] >= 0)
          entry->uses.push_back({values.tuples[k], order++, &values, k / d, false});
      // 0 is the value of no element (the default of an element range).
      if (!identifier.elementRange.name.empty() && !identifier.elementRange.isInteger)
        if (Named* entry = namedIn(identifier.elementRange.elementSpace))
          for (std::size_t row = 0; row < values.intValues.size(); ++row)
            if (values.intValues[row] > 0)
              entry->uses.push_back({values.intValues[row], order++, &values, row, true});
    }
  }
  std::erase_if(named, [](const auto& entry) { return entry.second.uses.empty(); });
  FoldedLabels read;
  if (named.empty()) return read;

  const kob::BranchRev& base = commit.commitBase;
  ApplicationDatabaseRef lease(categoryConnection.Database().Lease());
  const auto failed = [&](const std::wstring& space) {
    throw ZUVI::UserException(kob::error::kCommitNotBegun,
                              applicationdb::DatabaseFailureMessage(
                                  *lease, L"Cannot read the elements of element space " + space)
                                  .c_str(),
                              true);
  };
  // The first use, in commit order, of a number still not placed.
  const Use* refused = nullptr;
  const std::wstring* refusedSpace = nullptr;
  const auto refuseFirstOf = [&](const std::wstring& spaceName, const std::vector<Use>& uses) {
    for (const Use& use : uses)
      if (refused == nullptr || use.order < refused->order) {
        refused = &use;
        refusedSpace = &spaceName;
      }
  };
  for (auto& [spaceName, entry] : named) {
    std::vector<Use>& uses = entry.uses;
    FirstUses(uses);
    Binding bound(*entry.space, lease.Get());
    std::vector<int> onBranch;
    if (!entry.space->ElementsOnBranch(base.branch, base.rev, NumbersOf(uses), onBranch))
      failed(spaceName);
    DropUses(uses, std::move(onBranch));
    const auto wantedHere = wanted.find(spaceName);
    if (uses.empty() && wantedHere == wanted.end()) continue;

    // Labels the commit gives this element space join the branch with it;
    // their numbers are asked in one statement with the labels wanted.
    std::set<std::wstring> added;
    if (!uses.empty())
      for (const kob::ChangeSet& changeSet : commit.changeSets)
        for (const kob::ElementValues& elements : changeSet.elements)
          if (elements.elementSpace == spaceName)
            for (const std::wstring& label : elements.elementLabels)
              added.insert(SetIdentifier::Fold(label));
    std::vector<int> asked;
    if (!added.empty()) asked = NumbersOf(uses);
    if (wantedHere != wanted.end())
      asked.insert(asked.end(), wantedHere->second.begin(), wantedHere->second.end());
    if (asked.empty()) {
      refuseFirstOf(spaceName, uses);
      continue;
    }
    std::map<int, std::wstring>& labels = read[spaceName];
    if (!entry.space->FoldedLabelsOf(asked, labels)) failed(spaceName);
    std::vector<int> labelled;
    for (const Use& use : uses) {
      const auto label = labels.find(use.number);
      if (label != labels.end() && added.count(label->second)) labelled.push_back(use.number);
    }
    DropUses(uses, std::move(labelled));
    refuseFirstOf(spaceName, uses);
  }
  if (refused == nullptr) return read;
  const kob::IdentifierValues& values = *refused->values;
  const std::size_t d = identifiers.at(values.id.name)->indices.size();
  RefuseCommit(L"identifier " + values.id.name + L" names element " +
               std::to_wstring(refused->number) + L" of element space " + *refusedSpace +
               (refused->asValue ? L" as the value of tuple " : L" in tuple ") +
               TupleText(values, refused->row, d) + L", which branch " +
               std::to_wstring(base.branch) + L" does not have at revision " +
               std::to_wstring(base.rev));
}
