// The category reads of an application database: every category with its
// current content, or one category by name or id. The database layer reads
// an empty name or the id 0 as "no filter"; asked for one category, they
// name none.
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/operationfailure.h"
#include "common/logtext.h"
#include "kobinterface/errorcodes.h"
#include "appdb/applicationdatabaseref.h"

using applicationdb::Logger;
using applicationdb::RefuseWithDatabaseText;

namespace {

// The one category found, or the empty record (id 0) when there is not
// exactly one.
kob::CategoryInfo Single(std::vector<kob::CategoryInfo>& found) {
  return found.size() == 1 ? std::move(found.front()) : kob::CategoryInfo();
}

}  // namespace

std::vector<kob::CategoryInfo> ApplicationDBImpl::EnumerateCategories() {
  LOG4CXX_INFO(Logger(), L"Retrieving categories from db " << databaseName);
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::CategoryInfo> categories;
  if (!lease->GetCategories(L"", 0, categories))
    RefuseWithDatabaseText(kob::error::kCategoriesUnreadable, *lease,
                           L"Cannot read the categories");
  return categories;
}

kob::CategoryInfo ApplicationDBImpl::GetCategoryByName(const wchar_t* name) {
  LOG4CXX_INFO(Logger(), L"Retrieving category info for category " << Common::logText(name)
                                                                   << L" from db " << databaseName);
  if (*name == L'\0') return kob::CategoryInfo();
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::CategoryInfo> found;
  if (!lease->GetCategories(name, 0, found))
    RefuseWithDatabaseText(kob::error::kCategoryByNameUnreadable, *lease,
                           L"Cannot read category " + std::wstring(name));
  return Single(found);
}

kob::CategoryInfo ApplicationDBImpl::GetCategoryById(const std::int32_t& category) {
  LOG4CXX_INFO(Logger(), L"Retrieving category info for category id " << category << L" from db "
                                                                      << databaseName);
  if (category == 0) return kob::CategoryInfo();
  ApplicationDatabaseRef lease(GetDatabaseConnection());
  std::vector<kob::CategoryInfo> found;
  if (!lease->GetCategories(L"", category, found))
    RefuseWithDatabaseText(kob::error::kCategoryByIdUnreadable, *lease,
                           L"Cannot read category " + std::to_wstring(category));
  return Single(found);
}
