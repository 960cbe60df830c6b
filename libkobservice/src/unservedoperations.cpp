// The branch, category and authorization-profile operations of an
// application database, which this build of the service does not serve yet:
// each answers its caller with an error (code -2) and changes nothing.
#include <string>

#include "applicationdbimpl.h"
#include "zuvi/exception.h"

namespace {

[[noreturn]] void NotServed(const char* method) {
  throw ZUVI::RuntimeException((std::string(method) + " is not served by this version of the service").c_str(),
                               false);
}

}  // namespace

std::vector<kob::BranchInfo> ApplicationDBImpl::EnumerateBranches(const bool&) { NotServed("EnumerateBranches"); }
kob::BranchInfo ApplicationDBImpl::GetBranchByName(const wchar_t*) { NotServed("GetBranchByName"); }
kob::BranchInfo ApplicationDBImpl::GetBranchById(const std::int32_t&) { NotServed("GetBranchById"); }
kob::BranchInfo ApplicationDBImpl::CreateBranch(const wchar_t*, const kob::BranchRev&, const kob::CommitInfo&,
                                                const std::int32_t&) {
  NotServed("CreateBranch");
}
bool ApplicationDBImpl::DeleteBranch(const wchar_t*) { NotServed("DeleteBranch"); }
bool ApplicationDBImpl::ReplaceBranchRangeWithSnapshot(const wchar_t*, const std::int32_t&, const wchar_t*) {
  NotServed("ReplaceBranchRangeWithSnapshot");
}
bool ApplicationDBImpl::SetBranchStatus(const std::int32_t&, const bool&) { NotServed("SetBranchStatus"); }
kob::BranchInfo ApplicationDBImpl::GetGlobalBranch() { NotServed("GetGlobalBranch"); }
bool ApplicationDBImpl::SetGlobalBranch(const std::int32_t&) { NotServed("SetGlobalBranch"); }
std::vector<kob::Revision> ApplicationDBImpl::GetRevisions(const std::int32_t&, const std::int32_t&,
                                                           const std::int32_t&) {
  NotServed("GetRevisions");
}
std::vector<kob::CategoryInfo> ApplicationDBImpl::EnumerateCategories() { NotServed("EnumerateCategories"); }
kob::CategoryInfo ApplicationDBImpl::GetCategoryByName(const wchar_t*) { NotServed("GetCategoryByName"); }
kob::CategoryInfo ApplicationDBImpl::GetCategoryById(const std::int32_t&) { NotServed("GetCategoryById"); }
kob::ICategoryVC* ApplicationDBImpl::CreateCategory(const wchar_t*, const std::vector<kob::Identifier>&,
                                                    kob::INotificationCallback*) {
  NotServed("CreateCategory");
}
kob::ICategoryVC* ApplicationDBImpl::ConnectToCategory(const wchar_t*, const std::vector<kob::Identifier>&,
                                                       kob::INotificationCallback*) {
  NotServed("ConnectToCategory");
}
std::vector<kob::AuthorizationProfile> ApplicationDBImpl::EnumerateAuthorizationProfiles(const bool&) {
  NotServed("EnumerateAuthorizationProfiles");
}
std::int32_t ApplicationDBImpl::CreateAuthorizationProfile(const kob::AuthorizationProfile&) {
  NotServed("CreateAuthorizationProfile");
}
kob::AuthorizationProfile ApplicationDBImpl::GetAuthorizationProfileByName(const wchar_t*) {
  NotServed("GetAuthorizationProfileByName");
}
kob::AuthorizationProfile ApplicationDBImpl::GetAuthorizationProfileById(const std::int32_t&) {
  NotServed("GetAuthorizationProfileById");
}
bool ApplicationDBImpl::SetAuthorizationProfileStatus(const std::int32_t&, const bool&) {
  NotServed("SetAuthorizationProfileStatus");
}
bool ApplicationDBImpl::SetBranchAuthorization(const std::int32_t&, const std::int32_t&) {
  NotServed("SetBranchAuthorization");
}
