// The value log of a category connection: every value one tuple of one
// identifier had over a range of a branch, each with the revision that set
// it. Reads only; the caller needs the read right on the range's branch.
#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "support/binding.h"
#include "zuvi/exception.h"

kob::IdentifierValues CategoryVCImpl::GetValueLog(const kob::Identifier& id,
                                                  const std::vector<std::int32_t>& tuple,
                                                  const kob::BranchRange& branchRange) {
  RequireOpeningConnection();
  LOG4CXX_INFO(Logger(), L"Getting values log for identifier " << Common::logText(id.name));
  kob::IdentifierValues values;
  const auto found = identifiers.find(id.name);
  if (found == identifiers.end())
    throw ZUVI::UserException(
        kob::error::kUnknownIdentifier,
        (L"Cannot find identifier " + id.name + L" in category " + categoryName).c_str(), true);
  RequireBranchRight(branchRange.branch, kReadRight, kob::error::kReadNotPermitted,
                     L"User has no read permission on branch ");
  ApplicationDatabaseRef lease(database->Lease());
  MultiDimensionalIdentifier& object = *found->second;
  Binding bound(object, lease.Get());
  if (!object.GetValuesLog(tuple, branchRange, values))
    throw ZUVI::UserException(
        kob::error::kValueLogUnreadable,
        (L"Cannot read value log of identifier " + id.name + L": " +
         applicationdb::ClientErrorText(*lease, L"Cannot read value log of identifier " + id.name))
            .c_str(),
        true);
  return values;
}
