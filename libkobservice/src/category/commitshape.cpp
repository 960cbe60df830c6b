// Refusing a commit whose arrays disagree in length; see commitshape.h.
#include "category/commitshape.h"

#include <cstddef>
#include <string>

#include "category/commitchangeset.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"

namespace {

// The three value vectors of kob::IdentifierValues by their wire names.
struct ValueVector {
  // The wire name of the vector, used only in the refusal text.
  const wchar_t* name;
  std::size_t size;
  bool written;  // the vector the identifier's value kind writes
};

}  // namespace

void RefuseMalformedChanges(const std::vector<kob::ChangeSet>& changeSets,
                            const CategoryVCImpl::IdentifierMap& identifiers,
                            const CategoryVCImpl::ElementSpaceMap& spaces) {
  for (const kob::ChangeSet& changeSet : changeSets) {
    for (const kob::ElementValues& elements : changeSet.elements) {
      // Labels and element numbers are paired by position: the commit thread reads
      // elementNumbers[k] for label k. Equal lengths keep that read inside the array.
      if (elements.elementLabels.size() != elements.elementNumbers.size())
        RefuseCommit(L"element space " + elements.elementSpace + L" sent " +
                     std::to_wstring(elements.elementLabels.size()) + L" labels and " +
                     std::to_wstring(elements.elementNumbers.size()) + L" element numbers");
      const auto space = spaces.find(elements.elementSpace);
      // An element space the connection does not know passes this check. An integer range passes
      // if it sends numbers without labels.
      if (space != spaces.end() && space->second->isInteger && !elements.elementLabels.empty())
        RefuseCommit(L"element space " + elements.elementSpace +
                     L" is an integer range: its elements have no labels");
    }
    for (const kob::IdentifierValues& values : changeSet.values) {
      const std::wstring& name = values.id.name;
      const auto found = identifiers.find(name);
      // Unknown identifiers are skipped here and left to the commit thread.
      if (found == identifiers.end()) continue;
      const MultiDimensionalIdentifier& identifier = *found->second;
      const int kind = identifier.valueKind;
      // A value kind marks exactly one vector as written: kDouble marks doubleValues, kInteger
      // marks intValues, and kString or kDateTime mark stringValues. Any other kind marks none, so
      // every non-empty vector is refused for it.
      const ValueVector vectors[] = {
          {L"doubleValues", values.doubleValues.size(),
           kind == MultiDimensionalIdentifier::kDouble},
          {L"intValues", values.intValues.size(), kind == MultiDimensionalIdentifier::kInteger},
          {L"stringValues", values.stringValues.size(),
           kind == MultiDimensionalIdentifier::kString ||
               kind == MultiDimensionalIdentifier::kDateTime}};
      // Ends as the size of the written vector, or 0 when the kind writes none.
      std::size_t n = 0;
      for (const ValueVector& vector : vectors) {
        if (vector.written)
          n = vector.size;
        else if (vector.size != 0)
          RefuseCommit(L"identifier " + name + L" sent " + std::to_wstring(vector.size) +
                       L" values in " + vector.name + L", which its value kind does not use");
      }
      // The flat count of tuple numbers, d of them per tuple.
      const std::size_t numbers = values.tuples.size();
      const std::size_t d = identifier.indices.size();
      // An identifier without indices takes no tuples and at most one value: 0 or 1 values both
      // pass.
      if (d == 0) {
        if (numbers != 0)
          RefuseCommit(L"identifier " + name + L" has no indices but sent " +
                       std::to_wstring(numbers) + L" tuple values");
        if (n > 1)
          RefuseCommit(L"identifier " + name + L" has no indices but sent " + std::to_wstring(n) +
                       L" values");
        continue;
      }
      // With d = 2, six tuple numbers make three whole tuples, while five are refused here.
      if (numbers % d != 0)
        RefuseCommit(L"identifier " + name + L" sent " + std::to_wstring(numbers) +
                     L" tuple values, which is not a multiple of its dimension " +
                     std::to_wstring(d));
      // With d = 2 and six tuple numbers, the written vector must hold exactly 3 values: 2 or 4
      // are refused.
      if (numbers / d != n)
        RefuseCommit(L"identifier " + name + L" sent " + std::to_wstring(numbers / d) +
                     L" tuples and " + std::to_wstring(n) + L" values");
    }
  }
}
