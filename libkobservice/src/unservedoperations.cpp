// The commit operations of a category connection, which this build of the
// service does not serve yet: each answers its caller with an error (code
// -2) and changes nothing.
#include <string>

#include "categoryvcimpl.h"
#include "zuvi/exception.h"

namespace {

[[noreturn]] void NotServed(const char* method) {
  throw ZUVI::RuntimeException((std::string(method) + " is not served by this version of the service").c_str(),
                               false);
}

}  // namespace

std::wstring CategoryVCImpl::PrepareCommitChangeSet(const kob::BranchRev&, const kob::BranchRev&,
                                                    const kob::CommitInfo&) {
  RequireOpeningConnection();
  NotServed("PrepareCommitChangeSet");
}
bool CategoryVCImpl::PushNextChanges(const wchar_t*, const kob::ChangeSet&) {
  RequireOpeningConnection();
  NotServed("PushNextChanges");
}
bool CategoryVCImpl::FinalizeCommit(const wchar_t*, kob::INotificationCallback*) {
  RequireOpeningConnection();
  NotServed("FinalizeCommit");
}
