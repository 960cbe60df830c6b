// Categories with their content, authorization profiles and the permission
// bits of a token, on every database present.
#include <gtest/gtest.h>

#include "historydatabase.h"
#include "statement.h"

namespace kobdbtest {
namespace {

// Builds a token for the fixed user "u"; the tests vary only the roles, which are moved in so each
// call site can pass a braced list.
kob::UserAuthenticationToken Token(std::vector<int> roles) {
  kob::UserAuthenticationToken token;
  token.user = L"u";
  token.roles = std::move(roles);
  return token;
}

// One row of an authorization profile: a role mask, the category it applies to and the permission
// bits it grants.
kob::RoleCategoryAuthorization Grant(int role, int category, int permission) {
  kob::RoleCategoryAuthorization grant;
  grant.role = role;
  grant.category = category;
  grant.permission = permission;
  return grant;
}

// Names the data table data_<name>_<revision>, so Table(L"a", 3) yields tableName data_a_3, the
// same pattern the definition rows written by these tests use.
kob::IdentifierTableInfo Table(const std::wstring& name, int revision) {
  kob::IdentifierTableInfo table;
  table.name = name;
  table.tableName = L"data_" + name + L"_" + std::to_wstring(revision);
  table.revision = revision;
  return table;
}

// Fixture whose helpers check each call with EXPECT rather than ASSERT, so a failed call is
// recorded and the test still runs to its end.
class AuthorizationTest : public HistoryTest {
 protected:
  // Returns the id that AddAuthorizationProfile leaves in the local profile; the tests then use it
  // in filters, status changes and count queries.
  int AddProfile(const std::wstring& name, std::vector<kob::RoleCategoryAuthorization> grants) {
    kob::AuthorizationProfile profile;
    profile.name = name;
    profile.authorizations = std::move(grants);
    EXPECT_EQ(app_->AddAuthorizationProfile(profile), 1) << Error();
    return profile.id;
  }
  // Keeps only the names, in the order GetAuthorizationProfiles returns them, so comparing against
  // a vector also checks the ordering.
  std::vector<std::wstring> ProfileNames(const std::wstring& name, int id, bool activeOnly) {
    std::vector<kob::AuthorizationProfile> profiles;
    EXPECT_EQ(app_->GetAuthorizationProfiles(name, id, activeOnly, profiles), 1) << Error();
    std::vector<std::wstring> names;
    for (const auto& p : profiles) names.push_back(p.name);
    return names;
  }
};

// On a fresh database, branch 2 grants all bits (-1) on category 1 whatever the roles, even none,
// zero or -1; category 5 or branch 12345 grants 0.
TEST_P(AuthorizationTest, FreshDatabaseGrantsEverythingOnTheSystemCategory) {
  for (const auto& roles : {std::vector<int>{}, std::vector<int>{7}, std::vector<int>{0, -1}}) {
    EXPECT_EQ(app_->PermissionsGranted(1, 2, Token(roles)), -1);
    EXPECT_EQ(app_->PermissionsGranted(5, 2, Token(roles)), 0);
    EXPECT_EQ(app_->PermissionsGranted(1, 12345, Token(roles)), 0);
  }
  const int m1 = Commit(2);
  EXPECT_EQ(app_->PermissionsGranted(1, m1, Token({})), 0);  // a revision row is no branch
}

// A row applies when all of the token role's bits lie within the row's role, and the bits of every
// applying row are ORed: with rows 6→32 and 1→64, roles {1,2} give 64|32 = 96 because 1 lies in 1
// and 2 lies in 6, while 7 fits neither. A row with role -1 applies even to a token with no roles.
TEST_P(AuthorizationTest, RolesMatchAsBitSubsetsAndRowsAreOred) {
  kob::CategoryInfo other;
  other.name = L"other";
  ASSERT_EQ(app_->CreateCategory(other), 1) << Error();
  const int masks =
      AddProfile(L"masks", {Grant(6, 1, 32), Grant(1, 1, 64), Grant(-1, other.id, 1)});
  const int everyone = AddProfile(L"everyone", {Grant(6, 1, 32), Grant(-1, 1, 0x200)});
  const int left = Branch(2, L"left");
  const int right = Branch(2, L"right");
  ASSERT_EQ(app_->SetBranchAuthorization(left, masks), 1) << Error();
  ASSERT_EQ(app_->SetBranchAuthorization(right, everyone), 1) << Error();

  // Role 0 has no bits, so it lies within both of left's rows and gets 96; roles 8 and 7 each hold
  // a bit outside 6 and 1 and get 0; on right the -1 row gives 0x200 to everyone and role 2 adds
  // 32.
  const struct {
    int branch;
    std::vector<int> roles;
    int granted;
  } cases[] = {
      {left, {4}, 32}, {left, {1, 2}, 96}, {left, {}, 0},
      {left, {0}, 96}, {left, {6}, 32},    {left, {8}, 0},
      {left, {7}, 0},  {right, {}, 0x200}, {right, {2}, 0x200 | 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "branch " << c.branch << " roles " << ::testing::PrintToString(c.roles));
    EXPECT_EQ(app_->PermissionsGranted(1, c.branch, Token(c.roles)), c.granted);
  }
  // The -1 row for the other category applies to an empty token, giving that category's single bit
  // 1 on left.
  EXPECT_EQ(app_->PermissionsGranted(other.id, left, Token({})), 1);

  // Only head rows carry a profile.
  const int l1 = Commit(left);
  // Setting a profile on a commit row is reported as success but writes no authid, as the count
  // below checks.
  ASSERT_EQ(app_->SetBranchAuthorization(l1, masks), 1) << Error();
  EXPECT_EQ(Count(L"rev", L"authid is not null and id = " + std::to_wstring(l1)), 0);
}

// With the permission table dropped the lookup fails, yet it reports only 0, meaning no
// permissions, and leaves the error text empty.
TEST_P(AuthorizationTest, PermissionsGrantedKeepsNoErrorText) {
  Exec(L"drop table " + Q(L"permission"));
  EXPECT_EQ(app_->PermissionsGranted(1, 2, Token({})), 0);
  EXPECT_EQ(Error(), "");
}

TEST_P(AuthorizationTest, ProfilesAreListedByNameAndFilter) {
  // The name holds a quote, double quotes and ":1", so it must be stored and matched as a literal
  // value.
  const std::wstring odd = L"it's \"odd\" :1";
  const int zeta = AddProfile(L"Zeta", {Grant(2, 1, 8), Grant(4, 1, 16)});
  const int alpha = AddProfile(L"alpha", {Grant(-1, 1, 1)});
  AddProfile(odd, {Grant(1, 1, 2)});
  AddProfile(L"empty", {});
  // Adding stores one active auth row for the profile and one permission row per grant.
  EXPECT_EQ(Count(L"auth", L"id = " + std::to_wstring(zeta) + L" and active = 1"), 1);
  EXPECT_EQ(Count(L"permission", L"authid = " + std::to_wstring(zeta)), 2);

  // Code-unit order; a profile without entries is not listed.
  EXPECT_EQ(ProfileNames(L"", 0, false),
            (std::vector<std::wstring>{L"FullAccess", L"Zeta", L"alpha", odd}));
  // Filtering by an exact name returns just that profile with its grants, the second being the
  // role 4 row that was passed second.
  std::vector<kob::AuthorizationProfile> profiles;
  ASSERT_EQ(app_->GetAuthorizationProfiles(L"Zeta", 0, false, profiles), 1) << Error();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].id, zeta);
  ASSERT_EQ(profiles[0].authorizations.size(), 2u);
  EXPECT_EQ(profiles[0].authorizations[1].role, 4);
  EXPECT_EQ(profiles[0].authorizations[1].category, 1);
  EXPECT_EQ(profiles[0].authorizations[1].permission, 16);

  // Deactivating Zeta drops it from the active-only listing; FullAccess, already present on a
  // fresh database, stays.
  ASSERT_EQ(app_->SetAuthorizationProfileStatus(zeta, false), 1) << Error();
  EXPECT_EQ(ProfileNames(L"", 0, true), (std::vector<std::wstring>{L"FullAccess", L"alpha", odd}));
  // A filter ignores the active flag.
  EXPECT_EQ(ProfileNames(L"", zeta, true), std::vector<std::wstring>{L"Zeta"});
  EXPECT_EQ(ProfileNames(odd, 0, true), std::vector<std::wstring>{odd});
  EXPECT_EQ(ProfileNames(L"nobody", 0, false), std::vector<std::wstring>{});
  // Changing the status of an unknown profile id still reports success.
  ASSERT_EQ(app_->SetAuthorizationProfileStatus(12345, true), 1) << Error();

  EXPECT_EQ(app_->GetAuthorizationProfiles(L"a", alpha, false, profiles), 0);
  EXPECT_EQ(Error(), "GetAuthorizationProfiles cannot filter on both name and id");

  // A second profile named alpha is refused with an error, and alpha keeps its single permission
  // row, so no grant of the refused profile is left behind.
  kob::AuthorizationProfile duplicate;
  duplicate.name = L"alpha";
  duplicate.authorizations = {Grant(1, 1, 1)};
  EXPECT_EQ(app_->AddAuthorizationProfile(duplicate), 0);
  EXPECT_NE(Error(), "");
  EXPECT_EQ(Count(L"permission", L"authid = " + std::to_wstring(alpha)), 1);
}

TEST_P(AuthorizationTest, CategoriesWithTheirLatestContent) {
  std::vector<kob::CategoryInfo> categories;
  ASSERT_EQ(app_->GetCategories(L"", 0, categories), 1) << Error();
  EXPECT_TRUE(categories.empty());  // "system" has no content

  const std::wstring odd = L"Demand's :1 \"plan\"";
  kob::CategoryInfo demand;
  demand.name = odd;
  ASSERT_EQ(app_->CreateCategory(demand), 1) << Error();
  EXPECT_GT(demand.id, 1);
  // Creating the same name again reports success and returns the id already given, not a new
  // category.
  kob::CategoryInfo again;
  again.name = odd;
  ASSERT_EQ(app_->CreateCategory(again), 1) << Error();
  EXPECT_EQ(again.id, demand.id);
  // With an id already set, creation reports success but adds no row for the name, as the count of
  // Ghost shows.
  kob::CategoryInfo preset;
  preset.id = 77;
  preset.name = L"Ghost";
  ASSERT_EQ(app_->CreateCategory(preset), 1) << Error();
  EXPECT_EQ(Count(L"cat", L"category = 'Ghost'"), 0);
  kob::CategoryInfo supply;
  supply.name = L"Supply";
  ASSERT_EQ(app_->CreateCategory(supply), 1) << Error();

  const int r1 = Commit(1), r2 = Commit(1);
  demand.revision = r1;
  demand.identifiers = {Table(L"a", r1), Table(L"b", r1)};
  ASSERT_EQ(app_->SetCategoryContent(demand), 1) << Error();
  demand.revision = r2;
  demand.identifiers = {Table(L"b", r1), Table(L"c", r2)};
  ASSERT_EQ(app_->SetCategoryContent(demand), 1) << Error();
  supply.revision = r1;
  supply.identifiers = {Table(L"s", r1)};
  ASSERT_EQ(app_->SetCategoryContent(supply), 1) << Error();
  // An empty content for Supply at r1 adds no catmap rows: 2 for Demand at r1, 2 at r2 and 1 for
  // Supply make the 5 counted.
  kob::CategoryInfo none = supply;
  none.identifiers.clear();
  ASSERT_EQ(app_->SetCategoryContent(none), 1) << Error();
  EXPECT_EQ(Count(L"catmap"), 5);

  // Only Demand's and Supply have content; they come back in name order, 'D' before 'S', and
  // system, with no content, is not listed.
  ASSERT_EQ(app_->GetCategories(L"", 0, categories), 1) << Error();
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0].name, odd);
  EXPECT_EQ(categories[1].name, L"Supply");
  const kob::CategoryInfo& latest = categories[0];
  EXPECT_EQ(latest.id, demand.id);
  // The latest content is the one at r2, so its tables are b from r1 and c from r2, while a, named
  // only at r1, is absent.
  EXPECT_EQ(latest.revision, r2);
  EXPECT_EQ(latest.author, L"");
  ASSERT_EQ(latest.identifiers.size(), 2u);
  std::vector<std::wstring> names;
  for (const auto& t : latest.identifiers)
    names.push_back(t.name + L"@" + std::to_wstring(t.revision));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::wstring>{L"b@" + std::to_wstring(r1), L"c@" + std::to_wstring(r2)}));

  // Each filter is tried alone; an unknown name or id gives success with an empty list rather than
  // an error.
  const struct {
    std::wstring name;
    int id;
    std::vector<std::wstring> found;
  } filters[] = {
      {L"Supply", 0, {L"Supply"}}, {L"", demand.id, {odd}}, {L"Nothing", 0, {}}, {L"", 12345, {}}};
  for (const auto& f : filters) {
    std::vector<kob::CategoryInfo> found;
    ASSERT_EQ(app_->GetCategories(f.name, f.id, found), 1) << Error();
    std::vector<std::wstring> foundNames;
    for (const auto& c : found) foundNames.push_back(c.name);
    EXPECT_EQ(foundNames, f.found) << Utf8(f.name) << " " << f.id;
  }
  EXPECT_EQ(app_->GetCategories(L"a", 3, categories), 0);
  EXPECT_EQ(Error(), "GetCategories cannot filter on both name and id");
}

// A category's current definitions, read against a model: of each identifier
// its latest content names, that identifier's latest definition (wherever
// it was written); of each table the content names whose definition is
// stored under another identifier (an alternate name), that definition while
// it is its identifier's latest. Earlier contents, other categories'
// identifiers and the index rows of a definition count for nothing.
TEST_P(AuthorizationTest, CurrentDefinitionsAreTheLatestOfWhatTheLatestContentNames) {
  kob::CategoryInfo plan, other;
  plan.name = L"Plan";
  other.name = L"Other";
  ASSERT_EQ(app_->CreateCategory(plan), 1) << Error();
  ASSERT_EQ(app_->CreateCategory(other), 1) << Error();
  const int r0 = Commit(1), r1 = Commit(1), r2 = Commit(1), r3 = Commit(1);
  // Writes, for one identifier at one revision, a value row at idx valueIdx naming its data table
  // data_<identifier>_<revision>, plus an index row at idx 1 named i, which must leave no trace in
  // the result.
  const auto define = [&](const std::wstring& identifier, int revision, int valueIdx) {
    const std::wstring insert = L"insert into " + Q(L"revdatadef") +
                                L" (revid,identifier,idx,name,elementSpace,columnname) values "
                                L"(:1,:2,:3,:4,'',:5)";
    const std::wstring r = std::to_wstring(revision);
    Exec(insert, {r, identifier, std::to_wstring(valueIdx),
                  L"data_" + identifier + L"_" + r, identifier});
    Exec(insert, {r, identifier, L"1", L"i", L"i"});
  };
  // Sets a category's content at a revision from (content name, table) pairs: the name replaces
  // the table's own, so {L"Alias", Table(L"W", r1)} is named Alias while pointing at data_W_r1.
  const auto content = [&](kob::CategoryInfo& category, int revision,
                           std::vector<std::pair<std::wstring, kob::IdentifierTableInfo>> rows) {
    category.revision = revision;
    category.identifiers.clear();
    for (auto& [name, table] : rows) {
      table.name = name;
      category.identifiers.push_back(table);
    }
    ASSERT_EQ(app_->SetCategoryContent(category), 1) << Error();
  };
  define(L"Gone", r0, 0);
  define(L"X", r1, 0);
  define(L"X", r3, -2);  // defined anew by the other category
  define(L"Y", r1, -2);
  define(L"W", r1, 0);   // stored under the alternate name of "Alias"
  define(L"V", r1, 0);
  define(L"V", r3, 0);   // "Former"'s table is no longer V's latest
  define(L"Z", r2, 0);   // the other category's alone
  content(plan, r0, {{L"Gone", Table(L"Gone", r0)}});
  content(plan, r2,
          {{L"X", Table(L"X", r1)},
           {L"Y", Table(L"Y", r1)},
           {L"Alias", Table(L"W", r1)},
           {L"Former", Table(L"V", r1)}});
  content(other, r3, {{L"X", Table(L"X", r3)}, {L"Z", Table(L"Z", r2)}});

  std::vector<ApplicationDatabase::StoredDefinition> found;
  // Against the model: Gone is only in plan's earlier content, Former points at V's r1 table while
  // V's latest is r3, and Z is only other's, so W, X and Y remain, X at r3 although the other
  // category wrote that definition.
  ASSERT_EQ(app_->CurrentDefinitions(plan.id, found), 1) << Error();
  std::vector<std::wstring> current;
  for (const auto& d : found)
    current.push_back(d.identifier + L" " + d.dataTable + L" " + std::to_wstring(d.revision));
  std::sort(current.begin(), current.end());
  const std::wstring at1 = std::to_wstring(r1), at3 = std::to_wstring(r3);
  EXPECT_EQ(current, (std::vector<std::wstring>{L"W data_W_" + at1 + L" " + at1,
                                                L"X data_X_" + at3 + L" " + at3,
                                                L"Y data_Y_" + at1 + L" " + at1}));
  // An unknown category yields success with no definitions.
  ASSERT_EQ(app_->CurrentDefinitions(12345, found), 1) << Error();
  EXPECT_TRUE(found.empty());
}

// Utf16Less compares UTF-16 code units, not code points, so U+1F600, the surrogates D83D DE00,
// sorts below U+FF21 although its code point is higher.
TEST(NameOrder, FollowsUtf16CodeUnits) {
  const kobdb::Utf16Less less;
  // A character beyond the basic plane is a surrogate pair in UTF-16, which
  // sorts below U+E000..U+FFFF.
  EXPECT_TRUE(less(L"\U0001F600", L"\uFF21"));
  EXPECT_FALSE(less(L"\uFF21", L"\U0001F600"));
  EXPECT_TRUE(less(L"\U0001F600", L"\U0001F601"));
  // Uppercase comes before lowercase, a prefix before its extensions, and equal strings are not
  // less than each other.
  EXPECT_TRUE(less(L"Z", L"a"));
  EXPECT_TRUE(less(L"ab", L"abc"));
  EXPECT_FALSE(less(L"abc", L"abc"));
}

// Runs every AuthorizationTest once per backend from AllBackends, each instance named by
// BackendParamName.
INSTANTIATE_TEST_SUITE_P(Databases, AuthorizationTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
