// Category reads and authorization profiles end to end over loopback TCP, on
// every database present: the single-record reads, creating, switching and
// assigning profiles with the system revision of each change, and the
// changes of nothing that are refused.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "databasetest.h"
#include "history.h"
#include "kobclient.h"
#include "testing/logcapture.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using Categories = DatabaseTest;
using Profiles = DatabaseTest;

// Builds one role/category/permission triple; Describe prints it as "role/category/permission", so
// Entry(4, 1, 0x080) shows as "4/1/128".
kob::RoleCategoryAuthorization Entry(int role, int category, int permission) {
  kob::RoleCategoryAuthorization entry;
  entry.role = role;
  entry.category = category;
  entry.permission = permission;
  return entry;
}

// Takes the entries by value and moves them into authorizations, so a braced list of Entry calls
// can be passed straight in.
kob::AuthorizationProfile Profile(const std::wstring& name,
                                  std::vector<kob::RoleCategoryAuthorization> entries) {
  kob::AuthorizationProfile profile;
  profile.name = name;
  profile.authorizations = std::move(entries);
  return profile;
}

// "name:role/category/permission,..." of a profile.
std::wstring Describe(const kob::AuthorizationProfile& profile) {
  // The id comes first, then the name. The empty profile (id 0, empty name, no entries) therefore
  // prints as "0 :", which the final look-ups expect.
  std::wstring text = std::to_wstring(profile.id) + L" " + profile.name + L":";
  // Every entry, the last one included, ends with a comma, so expected texts such as "1
  // FullAccess:-1/1/-1," keep the trailing comma.
  for (const auto& e : profile.authorizations)
    text += std::to_wstring(e.role) + L"/" + std::to_wstring(e.category) + L"/" +
            std::to_wstring(e.permission) + L",";
  return text;
}

// Keeps the order of the input, so comparing against an expected vector also checks the order the
// enumeration returns.
std::vector<std::wstring> Describe(const std::vector<kob::AuthorizationProfile>& profiles) {
  std::vector<std::wstring> out;
  for (const auto& profile : profiles) out.push_back(Describe(profile));
  return out;
}

// "id name@revision: identifier=table@revision ..." of a category.
std::wstring Describe(const kob::CategoryInfo& category) {
  // Prints the category's revision and each identifier's table and revision. For example, plan at
  // r2 with one identifier gives "<plan> plan@<r2>: cost=t_cost@<r2>".
  std::wstring text = std::to_wstring(category.id) + L" " + category.name + L"@" +
                      std::to_wstring(category.revision) + L":";
  for (const auto& i : category.identifiers)
    text += L" " + i.name + L"=" + i.tableName + L"@" + std::to_wstring(i.revision);
  return text;
}

// One "author: comment" line per revision, in the order given, so the comparison checks both the
// texts and their sequence.
std::vector<std::wstring> Comments(const std::vector<kob::Revision>& revisions) {
  std::vector<std::wstring> comments;
  for (const auto& revision : revisions)
    comments.push_back(revision.info.author + L": " + revision.info.comment);
  return comments;
}

TEST_P(Categories, ReadsFindOneCategoryOrTheEmptyRecord) {
  ASSERT_NO_FATAL_FAILURE(Open(L"categories"));
  // A fresh database: "system" has no content and is not listed.
  EXPECT_TRUE(db->EnumerateCategories().empty());
  // Checks that "system" is not found by name or by id 1 while it has no content, even though the
  // database already exists.
  EXPECT_EQ(db->GetCategoryByName(L"system").id, 0);
  EXPECT_EQ(db->GetCategoryById(1).id, 0);

  // Plan is written at r1 with cost and size, then again at r2 with cost only. The expected text
  // shows the category at r2 holding only cost.
  const int r1 = history->Commit(2), r2 = history->Commit(2);
  const int plan = history->Category(L"plan", r1, {L"cost", L"size"});
  history->Category(L"plan", r2, {L"cost"});
  const int alpha = history->Category(L"\u00e4lpha", r1, {L"x"});
  const std::wstring planText = std::to_wstring(plan) + L" plan@" + std::to_wstring(r2) +
                                L": cost=t_cost@" + std::to_wstring(r2);
  const std::wstring alphaText = std::to_wstring(alpha) + L" \u00e4lpha@" + std::to_wstring(r1) +
                                 L": x=t_x@" + std::to_wstring(r1);

  const std::vector<kob::CategoryInfo> all = db->EnumerateCategories();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Describe(all[0]), planText) << "in name order";
  EXPECT_EQ(Describe(all[1]), alphaText);

  // Each row pairs a read with its expected text; an empty text means every field of the result
  // must be zero or empty.
  const struct {
    const char* what;
    std::function<kob::CategoryInfo()> read;
    std::wstring found;  // empty: the empty record
  } reads[] = {
      {"by name", [&] { return db->GetCategoryByName(L"plan"); }, planText},
      {"by id", [&] { return db->GetCategoryById(plan); }, planText},
      {"by a name with an umlaut", [&] { return db->GetCategoryByName(L"\u00e4lpha"); }, alphaText},
      {"a name nobody has", [&] { return db->GetCategoryByName(L"nowhere"); }, L""},
      {"an id nobody has", [&] { return db->GetCategoryById(12345); }, L""},
      {"id -1", [&] { return db->GetCategoryById(-1); }, L""},
      // The layer reads these as "no filter"; they name no category.
      {"the empty name", [&] { return db->GetCategoryByName(L""); }, L""},
      {"id 0", [&] { return db->GetCategoryById(0); }, L""},
  };
  for (const auto& r : reads) {
    const kob::CategoryInfo category = r.read();
    // The empty record is checked field by field, not only by id, so a partly filled result also
    // fails.
    if (r.found.empty()) {
      EXPECT_EQ(category.id, 0) << r.what;
      EXPECT_TRUE(category.name.empty() && category.identifiers.empty() && category.revision == 0)
          << r.what;
    } else {
      EXPECT_EQ(Describe(category), r.found) << r.what;
    }
  }
  // With one category left, the empty name still finds none.
  history->Exec(L"delete from " + history->Table(L"catmap") + L" where catid = " +
                std::to_wstring(alpha));
  // After alpha's catmap rows are deleted, only plan is listed. The empty name and id 0 must still
  // find nothing; read as "no filter", they would return plan, the one category left.
  EXPECT_EQ(db->EnumerateCategories().size(), 1u);
  EXPECT_EQ(db->GetCategoryByName(L"").id, 0);
  EXPECT_EQ(db->GetCategoryById(0).id, 0);
}

TEST_P(Profiles, CreatedSwitchedAndAssignedEachWithItsSystemRevision) {
  ASSERT_NO_FATAL_FAILURE(Open(L"profiles"));
  // The revision committed on feature is a revision id, not a branch id; it is used later to check
  // that SetBranchAuthorization refuses it with 2170.
  const int feature = history->Branch(2, L"feature");
  const int revision = history->Commit(feature);
  // A fresh database holds only profile 1, FullAccess, with the single entry -1/1/-1.
  EXPECT_EQ(Describe(db->EnumerateAuthorizationProfiles(false)),
            (std::vector<std::wstring>{L"1 FullAccess:-1/1/-1,"}));
  // Authenticating as ann makes ann the author of each system revision checked below.
  ASSERT_TRUE(db->Authenticate(service->Token(name, {1}, L"ann")));

  // 0x080 and 0x180 are printed in decimal by Describe, as 128 and 384.
  const int readers =
      db->CreateAuthorizationProfile(Profile(L"readers", {Entry(4, 1, 0x080), Entry(8, 1, 0x180)}));
  // Ids above 1 are expected because 1 is already taken by FullAccess.
  EXPECT_GT(readers, 1);
  const std::wstring readersText = std::to_wstring(readers) + L" readers:4/1/128,8/1/384,";
  EXPECT_EQ(Describe(db->GetAuthorizationProfileByName(L"readers")), readersText);
  EXPECT_EQ(Describe(db->GetAuthorizationProfileById(readers)), readersText);

  // After deactivation, EnumerateAuthorizationProfiles(true) lists only active profiles
  // (FullAccess), while false lists both.
  EXPECT_TRUE(db->SetAuthorizationProfileStatus(readers, false));
  EXPECT_EQ(Describe(db->EnumerateAuthorizationProfiles(true)),
            (std::vector<std::wstring>{L"1 FullAccess:-1/1/-1,"}));
  EXPECT_EQ(db->EnumerateAuthorizationProfiles(false).size(), 2u);
  // The look-ups find inactive profiles too.
  EXPECT_EQ(Describe(db->GetAuthorizationProfileById(readers)), readersText);
  EXPECT_EQ(Describe(db->GetAuthorizationProfileByName(L"readers")), readersText);

  EXPECT_TRUE(db->SetBranchAuthorization(feature, readers));
  EXPECT_EQ(db->GetBranchById(feature).authId, readers);

  const std::wstring r = std::to_wstring(readers), f = std::to_wstring(feature);
  // One system revision per change, in the order the changes were made; the status false appears
  // as "to 0" in the comment.
  const std::vector<std::wstring> recorded = {
      L"ann: Creating authorization profile readers",
      L"ann: Changing authorization profile status on profile " + r + L" to 0",
      L"ann: Changing authorization profile on branch " + f + L" to " + r,
  };
  EXPECT_EQ(Comments(SystemRevisions(*db)), recorded);

  // Refusals, with every right: none adds a system revision.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    std::wstring message;  // empty: the database's text
  } refused[] = {
      {"no name", [&] { db->CreateAuthorizationProfile(Profile(L"", {Entry(-1, 1, 1)})); }, 2162,
       L"Authorization profile has no name or contains no authorizations"},
      {"no authorizations", [&] { db->CreateAuthorizationProfile(Profile(L"bare", {})); }, 2162,
       L"Authorization profile has no name or contains no authorizations"},
      {"name taken",
       [&] { db->CreateAuthorizationProfile(Profile(L"readers", {Entry(-1, 1, 1)})); }, 2161, L""},
      {"status of no profile", [&] { db->SetAuthorizationProfileStatus(999, true); }, 2166,
       L"There is no authorization profile with id 999"},
      {"status of profile 0", [&] { db->SetAuthorizationProfileStatus(0, true); }, 2166,
       L"There is no authorization profile with id 0"},
      {"no branch", [&] { db->SetBranchAuthorization(12345, 1); }, 2170,
       L"There is no branch with id 12345"},
      {"a revision is no branch", [&] { db->SetBranchAuthorization(revision, 1); }, 2170,
       L"There is no branch with id " + std::to_wstring(revision)},
      {"no profile", [&] { db->SetBranchAuthorization(feature, 999); }, 2170,
       L"There is no authorization profile with id 999"},
      {"profile 0", [&] { db->SetBranchAuthorization(feature, 0); }, 2170,
       L"There is no authorization profile with id 0"},
  };
  // UserErrorOf runs the call and returns the error it raised, so each refusal is checked without
  // ending the test.
  for (const auto& c : refused) {
    const UserError error = UserErrorOf(c.call);
    EXPECT_EQ(error.code, c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.what;
    }
  }
  // The revisions, the branch's assignment and the profile count are the same as before the
  // refusals, so none of them changed anything.
  EXPECT_EQ(Comments(SystemRevisions(*db)), recorded);
  EXPECT_EQ(db->GetBranchById(feature).authId, readers);
  EXPECT_EQ(db->EnumerateAuthorizationProfiles(false).size(), 2u);

  // Look-ups that find nothing return the empty profile; the empty name and
  // id 0 name no profile (the layer would read them as "every profile").
  history->Exec(L"delete from " + history->Table(L"permission") + L" where authid = " + r);
  // Once readers' permission rows are deleted, the profile is no longer listed, and looking it up
  // by its own id returns the empty profile.
  ASSERT_EQ(db->EnumerateAuthorizationProfiles(false).size(), 1u);
  for (const auto& empty :
       {db->GetAuthorizationProfileByName(L"nowhere"), db->GetAuthorizationProfileByName(L""),
        db->GetAuthorizationProfileById(999), db->GetAuthorizationProfileById(0),
        db->GetAuthorizationProfileById(-1), db->GetAuthorizationProfileById(readers)})
    EXPECT_EQ(Describe(empty), L"0 :");
}

// Checks the info lines the ApplicationDB logger writes for each call, on SQLite only.
TEST(ProfileLog, InfoLinesAsWritten) {
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  const std::wstring name = service.Name(L"lines");
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
  db->EnumerateCategories();
  db->GetCategoryByName(L"c");
  db->GetCategoryById(3);
  db->EnumerateAuthorizationProfiles(true);
  db->GetAuthorizationProfileByName(L"p");
  db->GetAuthorizationProfileById(7);
  // The refused create still logs its line. Its empty name leaves two spaces in "Adding
  // authorization profile  in database lines".
  UserErrorOf([&] { db->CreateAuthorizationProfile(Profile(L"", {})); });
  const int added = db->CreateAuthorizationProfile(Profile(L"p", {Entry(-1, 1, 1)}));
  db->SetAuthorizationProfileStatus(added, true);
  db->SetBranchAuthorization(2, added);
  // Lines beginning with "Using " are dropped, so only the lines of the calls above are compared.
  const std::vector<std::string> lines = log.messages(kobtest::notStartingWith("Using "));
  const std::string a = std::to_string(added);
  // The expected texts match the service's output exactly, including "id7" with no space before
  // the number and the double space left by the empty name.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Retrieving categories from db lines",
          "Retrieving category info for category c from db lines",
          "Retrieving category info for category id 3 from db lines",
          "Enumerating authorization profiles in database lines",
          "Retrieving authorization profile p in database lines",
          "Retrieving authorization profile id7 in database lines",
          "Adding authorization profile  in database lines",
          "Adding authorization profile p in database lines",
          "Setting active status authorization profile id" + a + " in database lines to 1",
          "Setting branch authorization for branchid 2 to profileid " + a + " in database lines",
      }));
}

// Each test of the suite runs once per database in AllBackends, with the test name taken from
// BackendParamName.
INSTANTIATE_TEST_SUITE_P(Databases, Categories, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, Profiles, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
