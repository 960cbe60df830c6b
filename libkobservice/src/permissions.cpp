// The caller's permission bits on a branch, as the protected operations of
// an application database test them: always for the system category, and
// for the system branch beside the branch concerned.
#include "applicationdbimpl.h"

int ApplicationDBImpl::BranchRights(ApplicationDatabase& db, int branch) {
  const kob::UserAuthenticationToken token = CallerToken();
  return db.PermissionsGranted(1, branch, token) | db.PermissionsGranted(1, 1, token);
}

int ApplicationDBImpl::SystemRights(ApplicationDatabase& db) { return db.PermissionsGranted(1, 1, CallerToken()); }
