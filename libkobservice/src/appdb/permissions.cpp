// The caller's permission bits on a branch, as the protected operations of
// an application database test them: always for the system category, and
// for the system branch beside the branch concerned.
#include "appdb/applicationdbimpl.h"

using rights::kSystemBranch;
using rights::kSystemCategory;

int ApplicationDBImpl::BranchRights(ApplicationDatabase& db, int branch) {
  const kob::UserAuthenticationToken token = CallerToken();
  return db.PermissionsGranted(kSystemCategory, branch, token) |
         db.PermissionsGranted(kSystemCategory, kSystemBranch, token);
}

int ApplicationDBImpl::SystemRights(ApplicationDatabase& db) {
  return db.PermissionsGranted(kSystemCategory, kSystemBranch, CallerToken());
}
