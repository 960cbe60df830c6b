// Names, keys and labels on every database present: four-byte characters in
// every name and label column come back unchanged, and names that differ
// only by an accent, letter case or a trailing blank are different names.
#include <gtest/gtest.h>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using TextColumnTest = IdentifierTest;

// A character outside the Basic Multilingual Plane: four bytes in UTF-8 and a surrogate pair in
// UTF-16.
const std::wstring kSmile = L"\U0001F600";

TEST_P(TextColumnTest, FourByteCharactersInEveryNameAndLabelColumn) {
  // Appends "-" and kSmile to the word, so every stored text is distinct and ends in the four-byte
  // character.
  const auto n = [](const wchar_t* what) { return std::wstring(what) + L"-" + kSmile; };
  // kvtable
  ASSERT_TRUE(app_->SetValue(n(L"key"), n(L"value"))) << Error();
  std::wstring value;
  ASSERT_TRUE(app_->GetValue(n(L"key"), value)) << Error();
  EXPECT_EQ(value, n(L"value"));
  // rev
  kob::BranchInfo branch;
  // The branch starts from revision 2. Author and comment carry the character as well.
  ASSERT_EQ(app_->CreateBranch(2, n(L"branch"), n(L"author"), n(L"comment"), branch), 1) << Error();
  kob::BranchInfo found;
  ASSERT_EQ(app_->GetBranchInfoByName(n(L"branch"), found), 1) << Error();
  EXPECT_EQ(found.name, n(L"branch"));
  EXPECT_EQ(found.info.author, n(L"author"));
  EXPECT_EQ(found.info.comment, n(L"comment"));
  // cat and catmap
  kob::CategoryInfo category;
  category.name = n(L"category");
  ASSERT_EQ(app_->CreateCategory(category), 1) << Error();
  // The category's revision is a new commit on branch 1.
  category.revision = Commit(1);
  category.identifiers.resize(1);
  category.identifiers[0].name = n(L"identifier");
  category.identifiers[0].tableName = n(L"table");
  category.identifiers[0].revision = category.revision;
  ASSERT_EQ(app_->SetCategoryContent(category), 1) << Error();
  std::vector<kob::CategoryInfo> categories;
  ASSERT_EQ(app_->GetCategories(n(L"category"), 0, categories), 1) << Error();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].name, n(L"category"));
  ASSERT_EQ(categories[0].identifiers.size(), 1u);
  EXPECT_EQ(categories[0].identifiers[0].name, n(L"identifier"));
  EXPECT_EQ(categories[0].identifiers[0].tableName, n(L"table"));
  // auth
  kob::AuthorizationProfile profile;
  profile.name = n(L"profile");
  profile.authorizations.resize(1);
  profile.authorizations[0].role = -1;
  profile.authorizations[0].category = 1;
  profile.authorizations[0].permission = 1;
  ASSERT_EQ(app_->AddAuthorizationProfile(profile), 1) << Error();
  std::vector<kob::AuthorizationProfile> profiles;
  ASSERT_EQ(app_->GetAuthorizationProfiles(n(L"profile"), 0, false, profiles), 1) << Error();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].name, n(L"profile"));
  // revdatadef (table names cannot hold them on MySQL, so the row is written
  // directly) and revdatamap
  const int r = Commit(2);
  // revid is spliced into the text, while the four texts are bound to :1…:4 as parameters.
  Exec(L"insert into " + Q(L"revdatadef") +
           L" (revid,identifier,idx,name,elementSpace,columnname) values (" + std::to_wstring(r) +
           L",:1,1,:2,:3,:4)",
       {n(L"identifier"), n(L"name"), n(L"space"), n(L"column")});
  EXPECT_EQ(Query(L"select identifier, name, elementSpace, columnname from " + Q(L"revdatadef") +
                  L" where revid = " + std::to_wstring(r)),
            (std::vector<Row>{{n(L"identifier"), n(L"name"), n(L"space"), n(L"column")}}));
  // A double identifier with no indices, used only to write its revdatamap row at r with count
  // argument 3.
  MultiDimensionalIdentifier id(n(L"identifier"), L"", {}, MultiDimensionalIdentifier::kDouble,
                                IndexDomain(), L"", 1, false);
  id.BindDatabase(db());
  ASSERT_EQ(id.AddToRevDataMap(r, 3, 0), 1) << Error();
  id.UnbindDatabase();
  std::vector<IdentifierCardinality> changes;
  // Reading branch 2 from r to r must give back that one row, with the identifier name intact.
  ASSERT_EQ(app_->GetBranchRevDataMap(2, r, r, 0, changes), 1) << Error();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].identifier, n(L"identifier"));
  // ns_ (name_nc and name)
  auto cities = MakeElementSpace(L"Cities", r);
  // Three labels, differing by the character, by an accent, and with neither. Only the first is
  // read back: name_nc is lower-cased ("K" to "k") but keeps the accent and kSmile, while name is
  // stored as given.
  const auto numbers = AddLabels(*cities, r, {n(L"K\u00F6ln"), L"K\u00F6ln", L"Koln"});
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(Query(L"select name_nc, name from " + Q(cities->NamespaceTable()) + L" where id = " +
                  std::to_wstring(numbers[0])),
            (std::vector<Row>{{n(L"k\u00F6ln"), n(L"K\u00F6ln")}}));
}

TEST_P(TextColumnTest, NamesDifferingByAnAccentCaseOrTrailingBlankAreDifferent) {
  const int r = Commit(2);
  auto cities = MakeElementSpace(L"Cities", r);
  // Labels fold letter case (one element), but never accents or blanks.
  const auto numbers = AddLabels(*cities, r, {L"K\u00F6ln", L"Koln", L"Koln "});
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_NE(numbers[0], numbers[1]);
  EXPECT_NE(numbers[1], numbers[2]);
  EXPECT_NE(numbers[0], numbers[2]);
  // "KOLN", added at a later revision, folds to the same element as "Koln", so the element number
  // of "Koln" comes back.
  EXPECT_EQ(AddLabels(*cities, Commit(2), {L"KOLN"}), std::vector<int>{numbers[1]});
  // Still three rows: the upper-case label added none.
  EXPECT_EQ(Count(cities->NamespaceTable()), 3);

  // Each of the four names makes its own branch, category and key. Any collision would show as a
  // failed call or a short count.
  for (const wchar_t* name : {L"K\u00F6ln", L"Koln", L"Koln ", L"KOLN"}) {
    SCOPED_TRACE(Utf8(name));
    kob::BranchInfo info;
    EXPECT_EQ(app_->CreateBranch(2, name, L"tester", L"", info), 1) << Error();
    kob::CategoryInfo category;
    category.name = name;
    EXPECT_EQ(app_->CreateCategory(category), 1) << Error();
    EXPECT_TRUE(app_->SetValue(name, name)) << Error();
  }
  // Six branch names: the four made here and two already named before the loop.
  EXPECT_EQ(Count(L"rev", L"branchname is not null"), 6);
  // Five categories: the four made here and one that was already there.
  EXPECT_EQ(Count(L"cat"), 5);
  std::wstring value;
  // The trailing blank survives the read as well as the write.
  ASSERT_TRUE(app_->GetValue(L"Koln ", value));
  EXPECT_EQ(value, L"Koln ");
}

// Runs both tests on every backend; server backends without their variable are skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Databases, TextColumnTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
