// Text holding a NUL character, on every database present: names, keys and
// labels holding one are refused alike everywhere; other values keep their
// whole length, or are refused on PostgreSQL, which cannot store them.
#include <gtest/gtest.h>

#include <functional>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using NulTextTest = IdentifierTest;

// kNul is three wide characters with the NUL in the middle. Giving the length 3 keeps the "y"
// after the NUL; building from the bare literal would stop at the NUL and leave only "x".
const std::wstring kNul(L"x\0y", 3);

TEST_P(NulTextTest, ValuesKeepTheirLengthOrAreRefusedOnPostgreSQL) {
  // The value is five characters with the NUL at index 2. The explicit length keeps "cd", so the
  // read-back comparison can tell a whole value from one cut at the NUL.
  const std::wstring value(L"ab\0cd", 5);
  // On PostgreSQL the write is refused rather than shortened. The message names bind marker :2,
  // which holds the value. The failing read that follows shows that no row for "k" was written.
  if (client() == dbkit::PostgreSQLClient) {
    EXPECT_FALSE(app_->SetValue(L"k", value));
    EXPECT_EQ(Error(),
              "PostgreSQL cannot store text holding a NUL character (the value of marker :2)");
    std::wstring stored;
    EXPECT_FALSE(app_->GetValue(L"k", stored));
    return;
  }
  // On the other databases the wstring comparison includes the length, so a value cut at the NUL
  // (two characters instead of five) would fail it.
  ASSERT_TRUE(app_->SetValue(L"k", value)) << Error();
  std::wstring stored;
  ASSERT_TRUE(app_->GetValue(L"k", stored)) << Error();
  EXPECT_EQ(stored, value);
}

TEST_P(NulTextTest, NamesKeysAndLabelsHoldingNulAreRefusedEverywhere) {
  // Revision r on branch 2 is what SetCategoryContent, AddLabelsToNS and CreateDBTables below
  // write against.
  const int r = Commit(2);
  auto regions = MakeElementSpace(L"Regions", r);
  ASSERT_FALSE(HasFailure());
  // The row counts of the support tables plus the element space's namespace table. They are taken
  // once before all cases and once after, so equal lists show that no refused call left a row
  // behind.
  const auto rows = [&] {
    std::vector<int> counts;
    for (const std::wstring table : {L"kvtable", L"rev", L"cat", L"auth", L"catmap", L"revdatadef"})
      counts.push_back(Count(table));
    counts.push_back(Count(regions->NamespaceTable()));
    return counts;
  };
  const auto before = rows();

  // Each case holds a trace name, a call that returns an int (bool results become 1 or 0) and the
  // exact last error the call must leave.
  const struct {
    const char* what;
    std::function<int()> call;
    std::string text;
  } cases[] = {
      {"SetValue", [&] { return app_->SetValue(kNul, L"v") ? 1 : 0; },
       "Key must not hold a NUL character"},
      {"GetValue",
       [&] {
         std::wstring value;
         return app_->GetValue(kNul, value) ? 1 : 0;
       },
       "Key must not hold a NUL character"},
      {"NextUniqueInteger", [&] { return app_->NextUniqueInteger(kNul); },
       "Counter name must not hold a NUL character"},
      {"CreateBranch",
       [&] {
         kob::BranchInfo info;
         return app_->CreateBranch(2, kNul, L"tester", L"", info);
       },
       "Branch name must not hold a NUL character"},
      {"GetBranchInfoByName",
       [&] {
         kob::BranchInfo info;
         return app_->GetBranchInfoByName(kNul, info);
       },
       "Branch name must not hold a NUL character"},
      {"CreateCategory",
       [&] {
         kob::CategoryInfo category;
         category.name = kNul;
         return app_->CreateCategory(category);
       },
       "Category name must not hold a NUL character"},
      {"GetCategories",
       [&] {
         std::vector<kob::CategoryInfo> categories;
         return app_->GetCategories(kNul, 0, categories);
       },
       "Category name must not hold a NUL character"},
      {"SetCategoryContent",
       [&] {
         kob::CategoryInfo category;
         category.id = 1;
         category.revision = r;
         // There is a single identifier and only its name holds the NUL; the table name is plain,
         // so the refusal can come only from the name check.
         category.identifiers.resize(1);
         category.identifiers[0].name = kNul;
         category.identifiers[0].tableName = L"data_x_5";
         return app_->SetCategoryContent(category);
       },
       "Identifier name must not hold a NUL character"},
      {"AddAuthorizationProfile",
       [&] {
         kob::AuthorizationProfile profile;
         profile.name = kNul;
         return app_->AddAuthorizationProfile(profile);
       },
       "Profile name must not hold a NUL character"},
      {"GetAuthorizationProfiles",
       [&] {
         std::vector<kob::AuthorizationProfile> profiles;
         return app_->GetAuthorizationProfiles(kNul, 0, false, profiles);
       },
       "Profile name must not hold a NUL character"},
      {"AddLabelsToNS",
       [&] {
         // The NUL label comes after a plain one. The unchanged row counts afterwards show that
         // "fine" was not written either, so the whole list is refused.
         std::vector<std::wstring> labels{L"fine", kNul};
         std::vector<int> numbers{0, -1}, map(2, 0);
         int count = 0;
         // The database is bound only for this call and unbound straight after, the same pattern
         // as the CreateDBTables case uses on its identifier.
         regions->BindDatabase(db());
         const int result = regions->AddLabelsToNS(r, labels, numbers, map, true, count);
         regions->UnbindDatabase();
         return result;
       },
       "Label must not hold a NUL character"},
      {"CreateDBTables",
       [&] {
         MultiDimensionalIdentifier id(kNul, L"", {Index(*regions)},
                                       MultiDimensionalIdentifier::kDouble, IndexDomain(), L"", 1,
                                       false);
         id.BindDatabase(db());
         const int result = id.CreateDBTables(r);
         id.UnbindDatabase();
         return result;
       },
       "Identifier name must not hold a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every call must fail with 0 and leave exactly its own text. SCOPED_TRACE names the case when
    // either check fails.
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(Error(), c.text);
  }
  // This compares against the counts taken before any case ran.
  EXPECT_EQ(rows(), before);

  // A lookup of such a name finds no definition, on every database alike.
  MultiDimensionalIdentifier lookup(kNul, L"", {}, MultiDimensionalIdentifier::kDouble,
                                    IndexDomain(), L"", 1, false);
  // FindDBTable needs a bound database, so bind and unbind bracket the lookup as in the cases
  // above.
  lookup.BindDatabase(db());
  EXPECT_EQ(lookup.FindDBTable(), -5);
  lookup.UnbindDatabase();
}

INSTANTIATE_TEST_SUITE_P(Databases, NulTextTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
