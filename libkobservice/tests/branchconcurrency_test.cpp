// Clients changing one branch at once, on every database present. Their
// transactions conflict, and the service runs the losers again: status and
// profile changes all succeed, each with its system revision, and the
// system revisions form one chain that replays to the branch's final state;
// a branch is deleted once; the global branch always exists; a branch is
// deleted while branches are being made from it, in this service process or
// in another on the same database.
#include <atomic>
#include <barrier>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "budgetspent.h"
#include "childprogram.h"
#include "history.h"
#include "kobclient.h"
#include "kobinterface/errorcodes.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using BranchConcurrency = ServiceTest;

struct Outcome {
  int code = 0;           // 0: succeeded
  std::wstring recorded;  // the system revision's comment a success adds
};

// Runs `call` kCalls times on a client of its own, in a thread of its own;
// with a barrier, each call waits for the other thread's.
template <class Call>
std::future<std::vector<Outcome>> Client(TestService& service, const std::wstring& name, int calls,
                                         std::barrier<>* together, Call call) {
  return std::async(std::launch::async, [&service, name, calls, together, call] {
    KobClient client(service.Port());
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    std::vector<Outcome> outcomes;
    for (int i = 0; i < calls; ++i) {
      if (together) together->arrive_and_wait();
      Outcome outcome;
      outcome.code = UserErrorOf([&] { outcome.recorded = call(*db, i); }).code;
      if (outcome.code != 0) outcome.recorded.clear();
      outcomes.push_back(outcome);
    }
    return outcomes;
  });
}

TEST_P(BranchConcurrency, StatusAndProfileChangesReplayToTheFinalState) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"contested");
  History history(service, name);
  const int branch = history.Branch(2, L"contested");
  const int profile = history.Profile(L"other");
  const std::wstring b = std::to_wstring(branch);
  constexpr int kCalls = 20;

  auto statuses = Client(service, name, kCalls, nullptr, [&](kob::IApplicationDB& db, int i) {
    const bool active = i % 2 == 1;
    db.SetBranchStatus(branch, active);
    return L"Changing branch status on branch " + b + L" to " + (active ? L"1" : L"0");
  });
  auto profiles = Client(service, name, kCalls, nullptr, [&](kob::IApplicationDB& db, int i) {
    const int to = i % 2 == 0 ? profile : 1;
    db.SetBranchAuthorization(branch, to);
    return L"Changing authorization profile on branch " + b + L" to " + std::to_wstring(to);
  });

  std::multiset<std::wstring> succeeded;
  for (auto* calls : {&statuses, &profiles})
    for (const Outcome& o : calls->get()) {
      EXPECT_EQ(o.code, 0);
      if (o.code == 0) succeeded.insert(o.recorded);
    }
  EXPECT_EQ(succeeded.size(), std::size_t{2 * kCalls});

  KobClient reader(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = reader.Open(name);
  const std::vector<kob::Revision> recorded = SystemRevisions(*db);
  std::multiset<std::wstring> comments;
  int parent = 1;
  bool active = true;
  int authId = 0;
  for (const kob::Revision& revision : recorded) {
    comments.insert(revision.info.comment);
    EXPECT_EQ(revision.parentRev.rev, parent) << "one chain";
    parent = revision.branchRev.rev;
    const std::wstring& c = revision.info.comment;
    if (c.rfind(L"Changing branch status", 0) == 0) {
      active = c.back() == L'1';
    } else {
      authId = std::stoi(c.substr(c.rfind(L' ') + 1));
    }
  }
  EXPECT_EQ(comments, succeeded) << "one system revision per success, none for a failure";
  const kob::BranchInfo final = db->GetBranchById(branch);
  EXPECT_EQ(final.active, active);
  if (authId != 0) {
    EXPECT_EQ(final.authId, authId);
  }
}

TEST_P(BranchConcurrency, ABranchIsDeletedOnceAndTheGlobalBranchSurvives) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"races");
  History history(service, name);
  constexpr int kRounds = 6;
  std::vector<int> kids;
  for (int k = 0; k < kRounds; ++k) {
    const int parent = history.Branch(2, L"parent" + std::to_wstring(k));
    kids.push_back(history.Branch(history.Commit(parent), L"kid" + std::to_wstring(k)));
  }
  const auto parentName = [](int k) { return L"parent" + std::to_wstring(k); };

  // Two deletions of one branch: one succeeds, the other finds it gone.
  {
    std::barrier<> together(2);
    auto first = Client(service, name, kRounds, &together, [&](kob::IApplicationDB& db, int k) {
      db.DeleteBranch(parentName(k).c_str());
      return std::wstring();
    });
    auto second = Client(service, name, kRounds, &together, [&](kob::IApplicationDB& db, int k) {
      db.DeleteBranch(parentName(k).c_str());
      return std::wstring();
    });
    const std::vector<Outcome> a = first.get(), b = second.get();
    for (int k = 0; k < kRounds; ++k) {
      EXPECT_TRUE((a[k].code == 0) != (b[k].code == 0))
          << k << ": " << a[k].code << " " << b[k].code;
      for (const int code : {a[k].code, b[k].code})
        EXPECT_TRUE(code == 0 || code == 2054 || code == 2020) << code;
    }
  }

  // Making a branch global while its parent is deleted: never both.
  for (int k = 0; k < kRounds; ++k) {
    const int parent = history.Branch(2, parentName(k));
    kids[k] = history.Branch(history.Commit(parent), L"kid" + std::to_wstring(k));
  }
  std::barrier<> together(2);
  auto global = Client(service, name, kRounds, &together, [&](kob::IApplicationDB& db, int k) {
    db.SetGlobalBranch(kids[k]);
    return std::wstring();
  });
  auto deletion = Client(service, name, kRounds, &together, [&](kob::IApplicationDB& db, int k) {
    db.DeleteBranch(parentName(k).c_str());
    return std::wstring();
  });
  const std::vector<Outcome> g = global.get(), d = deletion.get();
  KobClient reader(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = reader.Open(name);
  for (int k = 0; k < kRounds; ++k) {
    EXPECT_FALSE(g[k].code == 0 && d[k].code == 0) << k;
    EXPECT_TRUE(g[k].code == 0 || g[k].code == 2080 || g[k].code == 2172) << g[k].code;
    EXPECT_TRUE(d[k].code == 0 || d[k].code == 2052 || d[k].code == 2054) << d[k].code;
  }
  const kob::BranchInfo current = db->GetGlobalBranch();  // throws when it is gone
  EXPECT_NE(current.id, 0);
}

// Branches made from a branch, continuously, by four clients of the
// service on `makersPort` while a fifth, of `service`, deletes it: the
// deletion goes through (the branches made meanwhile are deleted with it),
// and the makers are refused only once it has begun, for the branch being
// gone.
void DeleteWhileBranchesAreMade(TestService& service, const std::wstring& name, int makersPort) {
  History history(service, name);
  const int parent = history.Branch(2, L"parent");
  const int head = history.Commit(parent);
  constexpr int kMakers = 4;

  std::atomic<bool> deleting{false};
  std::atomic<bool> deleted{false};
  std::atomic<int> made{0};
  std::vector<std::future<std::vector<UserError>>> makers;
  for (int t = 0; t < kMakers; ++t)
    makers.push_back(std::async(std::launch::async, [&, t] {
      KobClient client(makersPort);
      Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
      std::vector<UserError> early;  // refusals before the deletion began
      for (int n = 0; !deleted; ++n) {
        const std::wstring branch = L"k" + std::to_wstring(t) + L"_" + std::to_wstring(n);
        const UserError error =
            UserErrorOf([&] { db->CreateBranch(branch.c_str(), Point(parent, head), {}, 0); });
        if (error.code == 0) {
          ++made;
        } else if (!deleting) {
          early.push_back(error);
        }
      }
      return early;
    }));
  EXPECT_TRUE(kobtest::eventually([&] { return made >= 2 * kMakers; }));
  deleting = true;
  KobClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  // Where every attempt of the deletion took a third of its budget (a
  // loaded machine), the budget may end before its turn to go alone comes:
  // the client tries again, as the refusal says.
  UserError deletion;
  for (int tries = 0; tries < 10; ++tries) {
    deletion = UserErrorOf([&] { db->DeleteBranch(L"parent"); });
    const std::string text(deletion.message.begin(), deletion.message.end());
    if (deletion.code != kob::error::kRemoveBranchFailed || !SpentBeforeGoingAlone(text)) break;
    std::cout << "tried again on a machine slower than the budget: " << text << "\n";
  }
  deleted = true;
  for (auto& maker : makers)
    for (const UserError& e : maker.get())
      ADD_FAILURE() << "refused before the deletion: " << e.code << " "
                    << std::string(e.message.begin(), e.message.end());
  EXPECT_EQ(deletion.code, 0) << std::string(deletion.message.begin(), deletion.message.end());
  // Every branch made from it went with it.
  std::vector<int> left;
  for (const kob::BranchInfo& branch : db->EnumerateBranches(false))
    if (branch.id > 2) left.push_back(branch.id);
  EXPECT_EQ(left, std::vector<int>());
}

TEST_P(BranchConcurrency, ABranchIsDeletedWhileBranchesAreMadeFromIt) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  DeleteWhileBranchesAreMade(service, service.Name(L"busy"), service.Port());
}

// The makers are clients of another service process on the same database
// (kobservice_commitserver on the test service's directory), beyond the
// reach of this process's own order of creations and removals.
using BranchConcurrencyTwoProcesses = ServiceTest;

TEST_P(BranchConcurrencyTwoProcesses, ABranchIsDeletedWhileAnotherProcessMakesBranchesFromIt) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"busytwo");
  ServiceProcess other(KOBSERVICE_COMMITSERVER, service.Directory());
  ASSERT_GT(other.Port(), 0);
  DeleteWhileBranchesAreMade(service, name, other.Port());
}

INSTANTIATE_TEST_SUITE_P(Servers, BranchConcurrencyTwoProcesses,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

INSTANTIATE_TEST_SUITE_P(Databases, BranchConcurrency, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
