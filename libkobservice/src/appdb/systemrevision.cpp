// AddSystemRevision: every administrative change (branch status, global
// branch, authorization profiles, a branch's profile, category creation) is
// recorded as a revision of the system category on the system branch.
#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"

using applicationdb::ClientErrorText;
using applicationdb::Refuse;

kob::Revision ApplicationDBImpl::AddSystemRevision(ApplicationDatabaseRef& lease,
                                                   const std::wstring& comment) {
  // Without the system branch's head the revision would follow nothing.
  kob::BranchInfo system;
  if (!lease->GetBranchInfoById(1, system))
    Refuse(kob::error::kSystemRevisionFailed,
           L"Creating new system revision failed: " +
               ClientErrorText(*lease, L"Creating new system revision failed"));
  std::wstring author = CallerToken().user;
  if (author.empty()) author = L"system";
  kob::Revision revision;
  if (!lease->AddRevision(1, 1, system.head, author, comment, revision))
    Refuse(kob::error::kSystemRevisionFailed,
           L"Creating new system revision failed: " +
               ClientErrorText(*lease, L"Creating new system revision failed"));
  return revision;
}
