// Refusing a commit whose labels or values not every database stores; see
// storablechanges.h.
#include "category/storablechanges.h"

#include <string>

#include "kobdb/storedvalues.h"
#include "kobinterface/errorcodes.h"
#include "zuvi/exception.h"

namespace {

[[noreturn]] void Refuse(const std::wstring& text) {
  throw ZUVI::UserException(kob::error::kChangesRefused, (L"Aborting commit: " + text).c_str(),
                            true);
}

}  // namespace

void RefuseUnstorableChanges(const std::vector<kob::ChangeSet>& changeSets,
                             const CategoryVCImpl::IdentifierMap& identifiers) {
  for (const kob::ChangeSet& changeSet : changeSets) {
    for (const kob::ElementValues& elements : changeSet.elements)
      for (const std::wstring& label : elements.elementLabels) {
        const std::wstring problem = kobdb::LabelProblem(label);
        if (!problem.empty()) Refuse(L"element space " + elements.elementSpace + L": " + problem);
      }
    for (const kob::IdentifierValues& values : changeSet.values) {
      const auto found = identifiers.find(values.id.name);
      if (found == identifiers.end()) continue;
      const std::wstring problem = kobdb::UnstorableValue(*found->second, values.tuples,
                                                          values.doubleValues, values.stringValues);
      if (!problem.empty()) Refuse(L"identifier " + values.id.name + L": " + problem);
    }
  }
}
