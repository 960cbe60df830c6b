// Refusing a commit whose labels or values not every database stores; see
// storablechanges.h.
#include "category/storablechanges.h"

#include <string>

#include "category/commitchangeset.h"
#include "kobdb/storedvalues.h"

void RefuseUnstorableChanges(const std::vector<kob::ChangeSet>& changeSets,
                             const CategoryVCImpl::IdentifierMap& identifiers) {
  // Change sets are checked in commit order, and within each one every element label comes before
  // any identifier value, so "first" in the header means first in that order.
  for (const kob::ChangeSet& changeSet : changeSets) {
    for (const kob::ElementValues& elements : changeSet.elements)
      for (const std::wstring& label : elements.elementLabels) {
        // An empty text means the label is storable; any other text is the reason, and it follows
        // the element space's name in the refusal.
        const std::wstring problem = kobdb::LabelProblem(label);
        if (!problem.empty())
          RefuseCommit(L"element space " + elements.elementSpace + L": " + problem);
      }
    for (const kob::IdentifierValues& values : changeSet.values) {
      const auto found = identifiers.find(values.id.name);
      // An identifier the connection does not know has no kind to read its values by, so it is
      // skipped here.
      if (found == identifiers.end()) continue;
      const std::wstring problem = kobdb::UnstorableValue(*found->second, values.tuples,
                                                          values.doubleValues, values.stringValues);
      if (!problem.empty()) RefuseCommit(L"identifier " + values.id.name + L": " + problem);
    }
  }
}
