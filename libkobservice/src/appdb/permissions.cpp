// The caller's permission bits on a branch, as the protected operations of
// an application database test them: always for the system category, and
// for the system branch beside the branch concerned. The caller's roles
// count only in the creation of the database this object serves: in
// another one they grant nothing, and the operation is refused as calls on
// an object whose database is gone are.
#include "appdb/applicationdbimpl.h"

using rights::kSystemBranch;
using rights::kSystemCategory;

int ApplicationDBImpl::BranchRights(ApplicationDatabase& db, int branch) {
  const kob::UserAuthenticationToken token = CallerToken();
  const int granted =
      db.PermissionsGranted(kSystemCategory, branch, token, parts->Creation()) |
      db.PermissionsGranted(kSystemCategory, kSystemBranch, token, parts->Creation());
  if (granted == 0) parts->RequireCreation(db);
  return granted;
}

int ApplicationDBImpl::SystemRights(ApplicationDatabase& db) {
  const int granted =
      db.PermissionsGranted(kSystemCategory, kSystemBranch, CallerToken(), parts->Creation());
  if (granted == 0) parts->RequireCreation(db);
  return granted;
}
