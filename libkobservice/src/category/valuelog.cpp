// The value log of a category connection: every value one tuple of one
// identifier had over a range of a branch, each with the revision that set
// it. Reads only; the caller needs the read right on the range's branch.
// The answer is one message: one that would pass the bound of the calling
// connection's answers is refused (3092), and the rows beyond that bound
// are never read.
#include <cstddef>
#include <string>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "category/categoryvcimpl.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"
#include "support/answerbound.h"
#include "support/binding.h"
#include "zuvi/exception.h"

namespace {

// "3,0,17".
std::wstring TupleText(const std::vector<std::int32_t>& tuple) {
  std::wstring text;
  for (std::size_t k = 0; k < tuple.size(); ++k)
    text += (k == 0 ? L"" : L",") + std::to_wstring(tuple[k]);
  return text;
}

}  // namespace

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
  // The rows stop where the answer would pass its bound: none is read
  // beyond that.
  const AnswerBound bound = AnswerBound::OfCurrentCall();
  const std::size_t frame = bound.Wire().Record(values);
  kobdb::AnswerRoom room(bound.Wire(), bound.Bytes() > frame ? bound.Bytes() - frame : 0);
  ApplicationDatabaseRef lease(database->Lease());
  MultiDimensionalIdentifier& object = *found->second;
  {
    Binding binding(object, lease.Get());
    if (!object.GetValuesLog(tuple, branchRange, values, &room))
      throw ZUVI::UserException(
          kob::error::kValueLogUnreadable,
          (L"Cannot read value log of identifier " + id.name + L": " +
           applicationdb::ClientErrorText(*lease,
                                          L"Cannot read value log of identifier " + id.name))
              .c_str(),
          true);
  }
  if (room.Refused())
    throw ZUVI::UserException(
        kob::error::kValueLogTooLarge,
        (L"The value log of identifier " + id.name + L" for tuple (" + TupleText(tuple) +
         L") on branch " + std::to_wstring(branchRange.branch) + L", revisions " +
         std::to_wstring(branchRange.revLow) + L" to " + std::to_wstring(branchRange.revHigh) +
         L", takes more than an answer may take on this connection, " + bound.Described() +
         L" (its first " + std::to_wstring(values.revision.size()) +
         L" values fit): ask for less, with a tuple that names more of its elements or a "
         L"narrower revision range")
            .c_str(),
        true);
  return values;
}
