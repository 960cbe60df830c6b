// The category creation and connection of an application database, which
// this build of the service does not serve yet: each answers its caller with
// an error (code -2) and changes nothing.
#include <string>

#include "applicationdbimpl.h"
#include "zuvi/exception.h"

namespace {

[[noreturn]] void NotServed(const char* method) {
  throw ZUVI::RuntimeException((std::string(method) + " is not served by this version of the service").c_str(),
                               false);
}

}  // namespace

kob::ICategoryVC* ApplicationDBImpl::CreateCategory(const wchar_t*, const std::vector<kob::Identifier>&,
                                                    kob::INotificationCallback*) {
  NotServed("CreateCategory");
}
kob::ICategoryVC* ApplicationDBImpl::ConnectToCategory(const wchar_t*, const std::vector<kob::Identifier>&,
                                                       kob::INotificationCallback*) {
  NotServed("ConnectToCategory");
}
