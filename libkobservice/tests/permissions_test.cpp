// Which right each protected branch and profile operation asks for, and
// where: one table of cases over operation × where the bits are granted
// (the branch concerned, the system branch, neither) × to whom (role -1, or
// a role of the caller's token), on every database present. An allowed
// administrative change adds one system revision; a refused one changes
// nothing.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/applicationdbimpl.h"
#include "history.h"
#include "kobclient.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using Permissions = ServiceTest;

constexpr int kCreate = ApplicationDBImpl::kCreateBranchRight;
constexpr int kDelete = ApplicationDBImpl::kDeleteBranchRight;
constexpr int kRead = ApplicationDBImpl::kReadRight;
constexpr int kWrite = ApplicationDBImpl::kWriteRight;
constexpr int kAuth = ApplicationDBImpl::kAuthRight;

// The role of the authenticated caller.
constexpr int kRole = 16;

// What one case works on, made fresh for it under the target profile.
struct Target {
  int branch = 0;
  std::wstring name;
  int revision = 0;       // a revision of the branch (folds)
  std::wstring snapshot;  // a snapshot branch (folds)
  int profile = 0;        // the target profile
  int k = 0;              // the case's number, for unique names
};

struct Operation {
  const char* name;
  int bits;            // all of them are needed
  bool systemOnly;     // a grant on the branch concerned does not count
  bool recorded;       // an allowed call adds a system revision
  bool needsRevision;  // the target needs a revision and a snapshot branch
  std::function<void(kob::IApplicationDB&, const Target&)> call;
  int code;                                                         // when refused
  std::function<std::wstring(const Target&, int granted)> message;  // when refused
};

kob::CommitInfo Info() {
  kob::CommitInfo info;
  info.author = L"tester";
  info.comment = L"case";
  return info;
}

std::wstring ReadCreate(const Target& t, int) {
  return L"User has no read-create permission on branch " + t.name;
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"CreateBranch", kCreate | kRead, false, false, false,
       [](kob::IApplicationDB& db, const Target& t) {
         db.CreateBranch((L"made" + std::to_wstring(t.k)).c_str(), Point(t.branch, t.branch),
                         Info(), 0);
       },
       2051, ReadCreate},
      {"CreateBranch with the branch point's own profile", kCreate | kRead, false, false, false,
       [](kob::IApplicationDB& db, const Target& t) {
         db.CreateBranch((L"made" + std::to_wstring(t.k)).c_str(), Point(t.branch, t.branch),
                         Info(), t.profile);
       },
       2051, ReadCreate},
      {"CreateBranch with another profile", kCreate | kRead | kAuth, false, false, false,
       [](kob::IApplicationDB& db, const Target& t) {
         db.CreateBranch((L"made" + std::to_wstring(t.k)).c_str(), Point(t.branch, t.branch),
                         Info(), 1);
       },
       2051,
       [](const Target& t, int granted) {
         if ((granted & (kCreate | kRead)) != (kCreate | kRead)) return ReadCreate(t, granted);
         return L"User has no auth permission to assign authorization profile 1 on branch " +
                t.name;
       }},
      {"DeleteBranch", kDelete, false, false, false,
       [](kob::IApplicationDB& db, const Target& t) { db.DeleteBranch(t.name.c_str()); }, 2053,
       [](const Target& t, int) { return L"User has no delete permission on branch " + t.name; }},
      {"ReplaceBranchRangeWithSnapshot", kDelete | kRead | kWrite, false, false, true,
       [](kob::IApplicationDB& db, const Target& t) {
         db.ReplaceBranchRangeWithSnapshot(t.name.c_str(), t.revision, t.snapshot.c_str());
       },
       2053,
       [](const Target& t, int) {
         return L"User has not sufficient permission on branch " + t.name +
                L" to replace branch range";
       }},
      {"SetBranchStatus", kWrite, false, true, false,
       [](kob::IApplicationDB& db, const Target& t) { db.SetBranchStatus(t.branch, false); }, 2062,
       [](const Target& t, int) {
         return L"User has no write permission on branch " + std::to_wstring(t.branch);
       }},
      {"SetGlobalBranch", kWrite, true, true, false,
       [](kob::IApplicationDB& db, const Target& t) { db.SetGlobalBranch(t.branch); }, 2071,
       [](const Target&, int) {
         return std::wstring(L"User has no write permission on system branch");
       }},
      {"CreateAuthorizationProfile", kAuth, true, true, false,
       [](kob::IApplicationDB& db, const Target& t) {
         kob::AuthorizationProfile profile;
         profile.name = L"profile" + std::to_wstring(t.k);
         kob::RoleCategoryAuthorization entry;
         entry.role = -1;
         entry.category = 1;
         entry.permission = 1;
         profile.authorizations.push_back(entry);
         db.CreateAuthorizationProfile(profile);
       },
       2162,
       [](const Target&, int) {
         return std::wstring(L"User has no auth permission on system branch");
       }},
      {"SetAuthorizationProfileStatus", kAuth, true, true, false,
       [](kob::IApplicationDB& db, const Target& t) {
         db.SetAuthorizationProfileStatus(t.profile, true);
       },
       2165,
       [](const Target&, int) {
         return std::wstring(L"User has no auth permission on system branch");
       }},
      {"SetBranchAuthorization", kAuth, false, true, false,
       [](kob::IApplicationDB& db, const Target& t) {
         db.SetBranchAuthorization(t.branch, t.profile);
       },
       2171,
       [](const Target& t, int) {
         return L"User has no auth permission on system branch " + std::to_wstring(t.branch);
       }},
  };
  return operations;
}

struct Case {
  const Operation* op;
  int onBranch;  // bits granted on the branch concerned
  int onSystem;  // bits granted on the system branch
  bool toRole;   // granted to the token's role, else to role -1
  bool allowed;
};

// Every operation with its bits on the branch, on the system branch, and
// nowhere, to either grantee; with each of several bits missing; and the two
// grants that only count together.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const Operation& op : Operations()) {
    for (const bool toRole : {false, true}) {
      cases.push_back({&op, op.bits, 0, toRole, !op.systemOnly});
      cases.push_back({&op, 0, op.bits, toRole, true});
      cases.push_back({&op, 0, 0, toRole, false});
    }
    for (int bit = 1; bit <= kAuth; bit <<= 1)
      if ((op.bits & bit) && op.bits != bit)
        cases.push_back({&op, op.bits & ~bit, op.bits & ~bit, true, false});
  }
  // Read on the branch point's branch, create on the system branch.
  cases.push_back({&Operations()[0], kRead, kCreate, true, true});
  cases.push_back({&Operations()[0], kCreate, kRead, false, true});
  cases.push_back({&Operations()[2], kCreate | kRead, kAuth, true, true});
  return cases;
}

TEST_P(Permissions, OneTableOfOperationsGrantsAndGrantees) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"rights");
  History history(service, name);
  const int profile = history.Profile(L"target");
  history.Grant(1, -1, ApplicationDBImpl::kAccessRight);  // everyone may enter, no more

  KobClient everyoneClient(service.Port()), memberClient(service.Port());
  Common::SmartPtr<kob::IApplicationDB> everyone = everyoneClient.Open(name);
  Common::SmartPtr<kob::IApplicationDB> member = memberClient.Open(name);
  ASSERT_TRUE(member->Authenticate(service.Token(name, {kRole}, L"member")));

  int k = 0;
  for (const Case& c : Cases()) {
    ++k;
    const std::string what = std::string(c.op->name) + " branch=" + std::to_string(c.onBranch) +
                             " system=" + std::to_string(c.onSystem) +
                             (c.toRole ? " to the role" : " to everyone");
    const int grantee = c.toRole ? kRole : -1;
    const int other = c.toRole ? -1 : kRole;
    history.Grant(1, grantee, c.onSystem | (grantee == -1 ? ApplicationDBImpl::kAccessRight : 0));
    history.Grant(1, other, other == -1 ? ApplicationDBImpl::kAccessRight : 0);
    history.Grant(profile, grantee, c.onBranch);
    history.Grant(profile, other, 0);

    Target target;
    target.k = k;
    target.profile = profile;
    target.name = L"b" + std::to_wstring(k);
    target.branch = history.Branch(2, target.name, profile);
    if (c.op->needsRevision) {
      target.revision = history.Commit(target.branch);
      target.snapshot = L"s" + std::to_wstring(k);
      history.Commit(history.Branch(2, target.snapshot, profile));
    }
    kob::IApplicationDB& caller = c.toRole ? *member : *everyone;
    const std::size_t revisions = SystemRevisions(caller).size();
    const std::size_t branches = caller.EnumerateBranches(false).size();

    const UserError error = UserErrorOf([&] { c.op->call(caller, target); });
    if (c.allowed) {
      EXPECT_EQ(error.code, 0) << what << ": "
                               << std::string(error.message.begin(), error.message.end());
      EXPECT_EQ(SystemRevisions(caller).size(), revisions + (c.op->recorded ? 1 : 0)) << what;
    } else {
      EXPECT_EQ(error.code, c.op->code) << what;
      EXPECT_EQ(error.message, c.op->message(target, c.onBranch | c.onSystem)) << what;
      EXPECT_EQ(SystemRevisions(caller).size(), revisions) << what;
      EXPECT_EQ(caller.EnumerateBranches(false).size(), branches) << what;
    }
    history.SetGlobal(2);
  }
}

// A removal needs the delete right on every branch it removes: a derived
// branch under another profile, a branch made inside a folded range, the
// snapshot branch. The first one lacking it is named.
TEST_P(Permissions, RemovalsNeedTheDeleteRightOnEveryBranchTheyRemove) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"removal");
  History history(service, name);
  const int open = history.Profile(L"open");
  const int closed = history.Profile(L"closed");
  history.Grant(1, -1, ApplicationDBImpl::kAccessRight);
  history.Grant(open, -1, kDelete | kRead | kWrite);
  KobClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);

  const int a = history.Branch(2, L"a", open);
  const int a1 = history.Commit(a);
  history.Branch(a1, L"derived-open", open);
  history.Branch(history.Commit(a), L"derived-closed", closed);
  const int r = history.Commit(a);
  const int snapOpen = history.Branch(2, L"snap-open", open);
  history.Commit(snapOpen);
  history.Commit(history.Branch(2, L"snap-closed", closed));
  const std::size_t branches = db->EnumerateBranches(false).size();

  const struct {
    const char* what;
    std::function<void()> call;
    std::wstring message;
  } cases[] = {
      {"derived branch", [&] { db->DeleteBranch(L"a"); },
       L"User has no delete permission on branch derived-closed"},
      {"branch inside the range",
       [&] { db->ReplaceBranchRangeWithSnapshot(L"a", r, L"snap-open"); },
       L"User has no delete permission on branch derived-closed"},
      {"snapshot branch", [&] { db->ReplaceBranchRangeWithSnapshot(L"a", a1, L"snap-closed"); },
       L"User has no delete permission on branch snap-closed"},
  };
  for (const auto& c : cases) {
    const UserError error = UserErrorOf(c.call);
    EXPECT_EQ(error.code, 2053) << c.what;
    EXPECT_EQ(error.message, c.message) << c.what;
  }
  EXPECT_EQ(db->EnumerateBranches(false).size(), branches);

  // With the right on the closed profile too, both go through.
  history.Grant(closed, -1, kDelete);
  EXPECT_TRUE(db->ReplaceBranchRangeWithSnapshot(L"a", r, L"snap-open"));
  EXPECT_TRUE(db->DeleteBranch(L"a"));
  EXPECT_EQ(db->EnumerateBranches(false).size(), branches - 4)
      << "all but snap-closed and the two protected";
}

INSTANTIATE_TEST_SUITE_P(Databases, Permissions, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
