// The real element numbers a commit's values name, against the elements of
// the commit base's branch and the commit's own labels.
#include "category/commitelements.h"

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "category/commitchangeset.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "support/binding.h"
#include "zuvi/exception.h"

namespace {

// Where a value names an element: row `row` of `values`, in its tuple or as
// its value; `order` counts the uses in the order of the change sets.
struct Use {
  const kob::IdentifierValues* values = nullptr;
  std::size_t row = 0;
  bool asValue = false;
  std::size_t order = 0;
};

// The real element numbers named in one element space, each with its first
// use.
struct Named {
  std::shared_ptr<SetIdentifier> space;
  std::map<int, Use> numbers;
};

// The tuple of a value as the client sent it. The change sets' shape has
// been checked (commitshape.h): the row's tuple is inside the tuple list.
std::wstring TupleText(const kob::IdentifierValues& values, std::size_t row, std::size_t d) {
  std::wstring text = L"(";
  for (std::size_t k = 0; k < d; ++k)
    text += (k == 0 ? L"" : L",") + std::to_wstring(values.tuples[row * d + k]);
  return text + L")";
}

}  // namespace

void CheckElementsOnBranch(const CommitChangeSetSpecification& commit,
                           CategoryVCImpl& categoryConnection) {
  const CategoryVCImpl::ElementSpaceMap& spaces = categoryConnection.ElementSpaces();
  const CategoryVCImpl::IdentifierMap& identifiers = categoryConnection.Identifiers();
  std::map<std::wstring, Named> named;
  std::size_t order = 0;
  const auto note = [&](const std::wstring& spaceName, int number, const Use& use) {
    const auto found = spaces.find(spaceName);
    if (found == spaces.end() || found->second->isInteger) return;
    Named& entry = named[spaceName];
    entry.space = found->second;
    entry.numbers.emplace(number, use);
  };
  for (const kob::ChangeSet& changeSet : commit.changeSets) {
    for (const kob::IdentifierValues& values : changeSet.values) {
      const auto found = identifiers.find(values.id.name);
      if (found == identifiers.end()) continue;  // the commit thread's 3090
      const MultiDimensionalIdentifier& identifier = *found->second;
      const std::size_t d = identifier.indices.size();
      for (std::size_t k = 0; k < values.tuples.size(); ++k) {
        const IndexDomain& index = identifier.indices[k % d];
        // Negative numbers are temporary ones (CheckNumbers).
        if (!index.isInteger && values.tuples[k] >= 0)
          note(index.elementSpace, values.tuples[k], {&values, k / d, false, order++});
      }
      // 0 is the value of no element (the default of an element range).
      if (!identifier.elementRange.name.empty() && !identifier.elementRange.isInteger)
        for (std::size_t row = 0; row < values.intValues.size(); ++row)
          if (values.intValues[row] > 0)
            note(identifier.elementRange.elementSpace, values.intValues[row],
                 {&values, row, true, order++});
    }
  }
  if (named.empty()) return;

  const kob::BranchRev& base = commit.commitBase;
  ApplicationDatabaseRef lease(categoryConnection.Database().Lease());
  const auto failed = [&](const std::wstring& space) {
    throw ZUVI::UserException(kob::error::kCommitNotBegun,
                              applicationdb::DatabaseFailureMessage(
                                  *lease, L"Cannot read the elements of element space " + space)
                                  .c_str(),
                              true);
  };
  std::wstring refusal;
  std::size_t firstOrder = std::numeric_limits<std::size_t>::max();
  for (auto& [spaceName, entry] : named) {
    std::vector<int> numbers;
    for (const auto& number : entry.numbers) numbers.push_back(number.first);
    Binding bound(*entry.space, lease.Get());
    std::vector<int> onBranch;
    if (!entry.space->ElementsOnBranch(base.branch, base.rev, numbers, onBranch)) failed(spaceName);
    for (const int number : onBranch) entry.numbers.erase(number);
    if (entry.numbers.empty()) continue;

    // Labels the commit gives this element space join the branch with it.
    std::set<std::wstring> added;
    for (const kob::ChangeSet& changeSet : commit.changeSets)
      for (const kob::ElementValues& elements : changeSet.elements)
        if (elements.elementSpace == spaceName)
          for (const std::wstring& label : elements.elementLabels)
            added.insert(SetIdentifier::Fold(label));
    if (!added.empty()) {
      std::vector<int> missing;
      for (const auto& number : entry.numbers) missing.push_back(number.first);
      std::map<int, std::wstring> labels;
      if (!entry.space->FoldedLabelsOf(missing, labels)) failed(spaceName);
      for (const auto& [number, label] : labels)
        if (added.count(label)) entry.numbers.erase(number);
    }

    for (const auto& [number, use] : entry.numbers) {
      if (use.order >= firstOrder) continue;
      firstOrder = use.order;
      const kob::IdentifierValues& values = *use.values;
      const std::size_t d = identifiers.at(values.id.name)->indices.size();
      refusal = L"identifier " + values.id.name + L" names element " + std::to_wstring(number) +
                L" of element space " + spaceName +
                (use.asValue ? L" as the value of tuple " : L" in tuple ") +
                TupleText(values, use.row, d) + L", which branch " + std::to_wstring(base.branch) +
                L" does not have at revision " + std::to_wstring(base.rev);
    }
  }
  if (!refusal.empty()) RefuseCommit(refusal);
}
