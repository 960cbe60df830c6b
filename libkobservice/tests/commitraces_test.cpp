// A commit that meets a re-declaration of its category or a deletion of its
// branch, on the servers (SQLite runs one writing transaction at a time: no
// writer there can be held open beside a commit).
//
// Held where they meet: the other writer's transaction is kept open by a
// lock the test holds (a re-declaration past its system revision, with the
// table of its new definition made; a deletion past the removal of the
// branch's rows) until the commit has come to it, waiting for it or running
// again, so that which of the two goes first is the test's choice, not the
// machine's. The commit is then written after the other writer: a commit
// through the replaced definition is refused (3035), one on the deleted
// branch finds no branch (3001), logged as a lost race.
//
// Raced in rounds through two service processes, as many as
// KOB_COMMIT_RACE_ROUNDS says (2 by default; the long form prints what the
// commits were answered): no commit answered success wrote after a
// re-declaration through the definition it replaced; every commit that a
// deletion of its branch, or a range replace that removed it, overtook is
// answered 3001, with no ERROR line; and no row is left of a revision that
// a deletion or a replace removed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "categoryclient.h"
#include "categorydata.h"
#include "childprogram.h"
#include "heldwriter.h"
#include "history.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

constexpr int kMaster = 2;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The category: one element space and two parameters over it; PQ, declared
// last, is the one a re-declaration changes (from double to string, or
// back), so that its new table is the last a creation makes.
std::vector<kob::Identifier> Declaration(const std::wstring& pq = L"double") {
  return {Set(L"Regions"), Parameter(L"Size", {L"Regions"}), Parameter(L"PQ", {L"Regions"}, pq)};
}

// A commit on `base` of a new label of Regions with a value of each
// parameter, prepared and pushed; its change-set id.
std::wstring Prepared(kob::ICategoryVC& category, const kob::BranchRev& base,
                      const std::wstring& label, const std::wstring& pq = L"double") {
  const std::vector<kob::Identifier> declared = Declaration(pq);
  kob::ChangeSet changes;
  changes.final = true;
  kob::ElementValues labels;
  labels.elementSpace = L"Regions";
  labels.elementLabels = {label};
  labels.elementNumbers = {-1};
  changes.elements.push_back(labels);
  for (const kob::Identifier& identifier : {declared[1], declared[2]}) {
    kob::IdentifierValues values;
    values.id = identifier;
    values.tuples = {-1};
    if (identifier.datatype == L"string")
      values.stringValues = {L"v"};
    else
      values.doubleValues = {1.5};
    changes.values.push_back(values);
  }
  kob::CommitInfo info;
  info.author = L"racer";
  info.comment = L"commit race";
  const std::wstring id = category.PrepareCommitChangeSet(base, At(0, 0), info);
  category.PushNextChanges(id.c_str(), changes);
  return id;
}

using CommitMeetsWriter = ServiceTest;

// Whether a writer the test held was refused because its budget ran out
// while it was held (a machine so busy that the commit took that long to
// come to it): the case was not decided, and runs again.
bool RanOutWhileHeld(const UserError& writer) {
  return writer.code != 0 &&
         writer.message.find(L"trying it again may succeed") != std::wstring::npos;
}

// Runs `attempt` (a case in a service session of its own) until it decides
// the case, at most five times: false from it means its held writer ran out
// of budget first.
template <class Attempt>
void UntilDecided(Attempt attempt) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    if (attempt() || ::testing::Test::HasFatalFailure()) return;
  }
  ADD_FAILURE() << "the held writer ran out of its budget at every attempt";
}

// A re-declaration that changes PQ is held with its system revision
// written and PQ's new table made, before its content is (an insert into
// catmap waits for the holder), while a connection opened on the old
// declaration commits a value of PQ. Written after the re-declaration, that
// commit would put PQ's value where no reader of the category looks: it is
// refused, and nothing of it is written.
TEST_P(CommitMeetsWriter, ACommitThroughADefinitionReplacedMeanwhileIsRefused) {
  UntilDecided([&] {
    ServiceSession s(GetParam(), L"redeclared");
    Common::SmartPtr<kob::ICategoryVC> made(
        s.db->CreateCategory(L"plan", Declaration(), s.client.Callback()));
    CategoryClient early(s.service.Port());
    Common::SmartPtr<kob::IApplicationDB> earlyDb = early.Open(s.name);
    Common::SmartPtr<kob::ICategoryVC> old(
        earlyDb->ConnectToCategory(L"plan", Declaration(), early.Callback()));
    const int head = s.db->GetBranchById(kMaster).head;
    const std::wstring id = Prepared(*old, At(kMaster, head), L"late");
    kobtest::LogCapture reruns("KOBService.CategoryVC", log4cxx::Level::getDebug());

    Session names(s.service, s.name);
    const std::wstring catmap = names.Table(L"catmap");
    Hold hold(s.service, s.name,
              GetParam() == Backend::PostgreSQL
                  ? L"lock table " + catmap + L" in share mode"
                  : L"select count(*) from " + catmap);  // serializable: every row and the end
    auto redeclared = std::async(std::launch::async, [&] {
      CategoryClient declarer(s.service.Port());
      return UserErrorOf([&] {
        Common::SmartPtr<kob::ICategoryVC>(
            declarer.Open(s.name)->CreateCategory(L"plan", Declaration(L"string"), nullptr));
      });
    });
    if (!hold.Held()) {
      ADD_FAILURE() << "the re-declaration never reached catmap";
      return true;
    }
    if (!old->FinalizeCommit(id.c_str(), early.Callback())) {
      ADD_FAILURE() << "the commit was not finalised";
      return true;
    }
    EXPECT_TRUE(hold.Met([&] {
      return !early.Recorder().AwaitCommitResults(1, std::chrono::milliseconds(0)).empty() ||
             reruns.count(kobtest::startingWith("Commit changeset " + Narrow(id))) > 0;
    }));
    hold.Release();
    const UserError declared = redeclared.get();
    const std::vector<CommitOutcome> outcome = early.Recorder().AwaitCommitResults(1);
    EXPECT_EQ(outcome.size(), 1u);
    if (RanOutWhileHeld(declared)) return false;
    EXPECT_EQ(declared.code, 0) << Narrow(declared.message);

    if (outcome.size() != 1) return true;
    EXPECT_EQ(outcome[0].code, 3035)
        << Narrow(outcome[0].message) << " at revision " << outcome[0].revision;
    EXPECT_EQ(s.db->GetBranchById(kMaster).head, head);
    return true;
  });
}

// A deletion of a branch is held with the branch's rows removed, before
// its segments are (a delete from revbranchmap waits for the holder), while
// a commit on the branch is finalised. The commit finds no branch: 3001,
// logged at INFO as the race it lost, never as a database error.
TEST_P(CommitMeetsWriter, ACommitOnABranchDeletedMeanwhileFindsNoBranch) {
  UntilDecided([&] {
    ServiceSession s(GetParam(), L"deleted");
    Common::SmartPtr<kob::ICategoryVC> category(
        s.db->CreateCategory(L"plan", Declaration(), s.client.Callback()));
    const int branch =
        s.db->CreateBranch(L"doomed", At(kMaster, s.db->GetBranchById(kMaster).head), {}, 0).id;
    const std::wstring id = Prepared(*category, At(branch, branch), L"late");
    kobtest::LogCapture log("KOBService.CategoryVC", log4cxx::Level::getInfo());

    Session names(s.service, s.name);
    const std::wstring segments = L"select branchid from " + names.Table(L"revbranchmap") +
                                  L" where branchid = " + std::to_wstring(branch);
    Hold hold(s.service, s.name,
              GetParam() == Backend::PostgreSQL ? segments + L" for share" : segments);
    auto deletion = std::async(std::launch::async, [&] {
      KobClient deleter(s.service.Port());
      return UserErrorOf([&] { deleter.Open(s.name)->DeleteBranch(L"doomed"); });
    });
    if (!hold.Held()) {
      ADD_FAILURE() << "the deletion never reached the branch's segments";
      return true;
    }
    if (!category->FinalizeCommit(id.c_str(), s.client.Callback())) {
      ADD_FAILURE() << "the commit was not finalised";
      return true;
    }
    EXPECT_TRUE(hold.Met([&] {
      return !s.client.Recorder().AwaitCommitResults(1, std::chrono::milliseconds(0)).empty();
    }));
    hold.Release();
    const UserError deleted = deletion.get();
    const std::vector<CommitOutcome> outcome = s.client.Recorder().AwaitCommitResults(1);
    EXPECT_EQ(outcome.size(), 1u);
    EXPECT_EQ(log.messages(kobtest::atLevel("ERROR")), std::vector<std::string>());
    if (RanOutWhileHeld(deleted)) return false;
    EXPECT_EQ(deleted.code, 0) << Narrow(deleted.message);

    if (outcome.size() != 1) return true;
    EXPECT_EQ(outcome[0].code, 3001) << Narrow(outcome[0].message);
    EXPECT_EQ(outcome[0].message, L"There is no branch with id " + std::to_wstring(branch));
    EXPECT_EQ(
        log.count(kobtest::atLevel("INFO").startingWith("Commit refused: There is no branch")), 1);
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(Servers, CommitMeetsWriter,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// --- Raced in rounds -----------------------------------------------------------

// How many rounds a race runs: KOB_COMMIT_RACE_ROUNDS, 2 by default; set,
// the race prints what the commits were answered.
int Rounds() {
  const char* text = std::getenv("KOB_COMMIT_RACE_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 2;
}
bool Printing() { return std::getenv("KOB_COMMIT_RACE_ROUNDS") != nullptr; }

// One client committing on its own connection to the category, of one
// service process or the other; the category connection goes before the
// client.
struct Committer {
  Committer(int port, const std::wstring& name, const std::wstring& pq)
      : client(port), db(client.Open(name)), pq(pq) {
    category = db->ConnectToCategory(L"plan", Declaration(pq), client.Callback());
  }
  ~Committer() {
    category = nullptr;
    db = nullptr;
  }

  // Commits a new label with its values at the head of `branch`: the
  // commit's outcome, or the refusal of the calls before it (a revision of
  // -1 marks one).
  CommitOutcome Commit(int branch, const std::wstring& label) {
    CommitOutcome outcome;
    std::wstring id;
    const UserError refused = UserErrorOf([&] {
      id = Prepared(*category, At(branch, db->GetBranchById(branch).head), label, pq);
      category->FinalizeCommit(id.c_str(), client.Callback());
    });
    if (refused.code != 0) return {id, refused.code, refused.message, branch, -1};
    const std::vector<CommitOutcome> results = client.Recorder().AwaitCommitResults(++results_);
    return results.size() == results_ ? results.back()
                                      : CommitOutcome{id, -1, L"no CommitResult came", branch, 0};
  }

  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;
  const std::wstring pq;

 private:
  std::size_t results_ = 0;
};

// Runs `commit(t, n)` for n = 0, 1, ... on `count` threads until it answers
// false; the threads' ends.
template <class Commit>
std::vector<std::future<void>> Committing(int count, Commit commit) {
  std::vector<std::future<void>> threads;
  for (int t = 0; t < count; ++t)
    threads.push_back(std::async(std::launch::async, [t, commit] {
      for (int n = 0; commit(t, n); ++n) {
      }
    }));
  return threads;
}

using CommitRaces = ServiceTest;
constexpr int kCommitters = 4;  // half on each process

// Each round, clients of two service processes commit values of PQ, each
// on a branch of its own, through connections opened on the category's
// declaration, while PQ is declared again with the other type, through one
// process or the other. A commit answered success was written before the
// re-declaration (its revision before the re-declaration's system
// revision); every one after is refused (3035), at its finalisation or
// before.
TEST_P(CommitRaces, ReDeclarationsBesideCommitsInTwoProcesses) {
  ServiceSession s(GetParam(), L"redeclaring");
  ServiceProcess other(KOBSERVICE_COMMITSERVER, s.service.Directory());
  ASSERT_GT(other.Port(), 0);
  const int ports[] = {s.service.Port(), other.Port()};
  Common::SmartPtr<kob::ICategoryVC>(s.db->CreateCategory(L"plan", Declaration(), nullptr));
  std::vector<int> own;
  for (int t = 0; t < kCommitters; ++t)
    own.push_back(s.db->CreateBranch((L"own" + std::to_wstring(t)).c_str(),
                                     At(kMaster, s.db->GetBranchById(kMaster).head), {}, 0)
                      .id);
  int before = 0, refused = 0, refusedEarly = 0;
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::wstring was = round % 2 == 0 ? L"double" : L"string";
    const std::wstring now = round % 2 == 0 ? L"string" : L"double";
    std::vector<std::unique_ptr<Committer>> committers;
    for (int t = 0; t < kCommitters; ++t)
      committers.push_back(std::make_unique<Committer>(ports[t % 2], s.name, was));
    std::mutex mutex;
    std::vector<CommitOutcome> outcomes;
    std::atomic<int> written{0};
    auto threads = Committing(kCommitters, [&](int t, int n) {
      const CommitOutcome outcome =
          committers[t]->Commit(own[t], L"r" + std::to_wstring(round) + L"_" + std::to_wstring(t) +
                                            L"_" + std::to_wstring(n));
      if (outcome.code == 0) ++written;
      std::lock_guard<std::mutex> lock(mutex);
      outcomes.push_back(outcome);
      return outcome.code == 0;
    });
    EXPECT_TRUE(kobtest::eventually([&] { return written >= kCommitters; }));
    CategoryClient declarer(ports[round % 2]);
    const UserError declared = UserErrorOf([&] {
      Common::SmartPtr<kob::ICategoryVC>(
          declarer.Open(s.name)->CreateCategory(L"plan", Declaration(now), nullptr));
    });
    ASSERT_EQ(declared.code, 0) << Narrow(declared.message);
    for (auto& thread : threads) thread.get();

    int redeclaration = 0;
    for (const kob::Revision& revision : SystemRevisions(*s.db))
      if (revision.info.comment == L"Updating existing category plan")
        redeclaration = revision.branchRev.rev;
    for (const CommitOutcome& outcome : outcomes) {
      if (outcome.code == 0) {
        ++before;
        EXPECT_LT(outcome.revision, redeclaration)
            << "a commit through the replaced definition at revision " << outcome.revision;
      } else {
        EXPECT_EQ(outcome.code, 3035) << Narrow(outcome.message);
        ++(outcome.revision < 0 ? refusedEarly : refused);
      }
    }
  }
  if (Printing())
    std::cout << "[ figures  ] " << Rounds() << " rounds of " << kCommitters
              << " committers beside a re-declaration: " << before << " commits written before it, "
              << refused << " refused at finalisation (3035), " << refusedEarly << " refused before"
              << std::endl;
}

// What the commits raced against a removal of their branch (a deletion, a
// range replace that folds it away) were answered, over every round: each
// commit is written, loses the race for the head (3002), finds the branch
// gone (3001 naming it) or was refused before it was finalised.
struct RemovalTally {
  int written = 0, behind = 0, gone = 0, refusedEarly = 0;

  // Counts the outcome of a commit; `removed` is the branch taken away.
  void Count(const CommitOutcome& outcome, int removed) {
    if (outcome.revision < 0) {
      ++refusedEarly;  // the branch was gone before the commit was finalised
      EXPECT_EQ(outcome.branch, removed) << outcome.code << " " << Narrow(outcome.message);
    } else if (outcome.code == 0) {
      ++written;
    } else if (outcome.code == 3002) {
      ++behind;
    } else {
      ++gone;
      EXPECT_EQ(outcome.code, 3001) << Narrow(outcome.message);
      EXPECT_EQ(outcome.message, L"There is no branch with id " + std::to_wstring(removed));
    }
  }

  // The long form's line of figures for commits `beside` the removal.
  void Print(const char* beside) const {
    if (Printing())
      std::cout << "[ figures  ] " << Rounds() << " rounds of " << kCommitters << " committers "
                << beside << ": " << written << " written, " << behind
                << " behind the head (3002), " << gone << " overtaken (3001), " << refusedEarly
                << " refused before finalisation" << std::endl;
  }
};

// Each round, clients of two service processes commit on one branch made
// for the round, each at the head it last read, while the branch is
// deleted through one process or the other. Every commit the deletion
// overtook finds no branch (3001); others lose the race for the head
// (3002) or are written before the deletion and removed with the branch;
// none is answered as a database error, and this process logs no ERROR.
TEST_P(CommitRaces, DeletionsBesideCommitsOnTheirBranchesInTwoProcesses) {
  ServiceSession s(GetParam(), L"deleting");
  ServiceProcess other(KOBSERVICE_COMMITSERVER, s.service.Directory());
  ASSERT_GT(other.Port(), 0);
  const int ports[] = {s.service.Port(), other.Port()};
  Common::SmartPtr<kob::ICategoryVC>(s.db->CreateCategory(L"plan", Declaration(), nullptr));
  std::vector<std::unique_ptr<Committer>> committers;
  for (int t = 0; t < kCommitters; ++t)
    committers.push_back(std::make_unique<Committer>(ports[t % 2], s.name, L"double"));
  kobtest::LogCapture errors("KOBService.CategoryVC", log4cxx::Level::getError());
  RemovalTally tally;
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::wstring name = L"doomed" + std::to_wstring(round);
    const int branch =
        s.db->CreateBranch(name.c_str(), At(kMaster, s.db->GetBranchById(kMaster).head), {}, 0).id;
    std::mutex mutex;
    std::vector<CommitOutcome> outcomes;
    std::atomic<int> succeeded{0};
    auto threads = Committing(kCommitters, [&](int t, int n) {
      const CommitOutcome outcome =
          committers[t]->Commit(branch, L"d" + std::to_wstring(round) + L"_" + std::to_wstring(t) +
                                            L"_" + std::to_wstring(n));
      if (outcome.code == 0) ++succeeded;
      std::lock_guard<std::mutex> lock(mutex);
      outcomes.push_back(outcome);
      return outcome.code == 0 || outcome.code == 3002;
    });
    EXPECT_TRUE(kobtest::eventually([&] { return succeeded >= kCommitters; }));
    KobClient deleter(ports[round % 2]);
    const UserError deleted =
        UserErrorOf([&] { deleter.Open(s.name)->DeleteBranch(name.c_str()); });
    ASSERT_EQ(deleted.code, 0) << Narrow(deleted.message);
    for (auto& thread : threads) thread.get();

    for (const CommitOutcome& outcome : outcomes) tally.Count(outcome, branch);
  }
  EXPECT_EQ(errors.messages(), std::vector<std::string>());
  EXPECT_EQ(s.service.RowsOfRemovedRevisions(s.name), std::vector<std::string>());
  tally.Print("on a branch being deleted");
}

// Each round, clients of two service processes commit, half on a branch
// and half on a snapshot branch, while the branch's range up to a head it
// had is replaced by the snapshot through one process or the other: the
// range's revisions and the snapshot branch go, their rows folded into the
// range's last revision. A commit on the snapshot branch that the replace
// overtook finds no branch (3001); others lose the race for the head (3002)
// or are written, before the replace or, on the branch, after it. None is
// answered as a database error, this process logs no ERROR, and no row is
// left of a revision the replaces removed.
TEST_P(CommitRaces, RangeReplacesBesideCommitsOnBothBranchesInTwoProcesses) {
  ServiceSession s(GetParam(), L"replacing");
  ServiceProcess other(KOBSERVICE_COMMITSERVER, s.service.Directory());
  ASSERT_GT(other.Port(), 0);
  const int ports[] = {s.service.Port(), other.Port()};
  Common::SmartPtr<kob::ICategoryVC>(s.db->CreateCategory(L"plan", Declaration(), nullptr));
  const int folded =
      s.db->CreateBranch(L"folded", At(kMaster, s.db->GetBranchById(kMaster).head), {}, 0).id;
  std::vector<std::unique_ptr<Committer>> committers;
  for (int t = 0; t < kCommitters; ++t)
    committers.push_back(std::make_unique<Committer>(ports[t % 2], s.name, L"double"));
  kobtest::LogCapture errors("KOBService.CategoryVC", log4cxx::Level::getError());
  RemovalTally tally;
  for (int round = 0; round < Rounds(); ++round) {
    SCOPED_TRACE(round);
    const std::wstring name = L"snapshot" + std::to_wstring(round);
    const int snapshot = s.db->CreateBranch(name.c_str(), At(kMaster, 2), {}, 0).id;
    const auto branchOf = [&](int t) { return t < kCommitters / 2 ? folded : snapshot; };
    std::mutex mutex;
    std::vector<CommitOutcome> outcomes;
    std::atomic<int> succeeded{0};
    std::atomic<bool> replaced{false};
    auto threads = Committing(kCommitters, [&](int t, int n) {
      const CommitOutcome outcome =
          committers[t]->Commit(branchOf(t), L"f" + std::to_wstring(round) + L"_" +
                                                 std::to_wstring(t) + L"_" + std::to_wstring(n));
      if (outcome.code == 0) ++succeeded;
      std::lock_guard<std::mutex> lock(mutex);
      outcomes.push_back(outcome);
      return (outcome.code == 0 || outcome.code == 3002) && !replaced;
    });
    EXPECT_TRUE(kobtest::eventually([&] { return succeeded >= kCommitters; }));
    const int until = s.db->GetBranchById(folded).head;
    KobClient replacer(ports[round % 2]);
    const UserError replace = UserErrorOf([&] {
      replacer.Open(s.name)->ReplaceBranchRangeWithSnapshot(L"folded", until, name.c_str());
    });
    replaced = true;
    for (auto& thread : threads) thread.get();
    ASSERT_EQ(replace.code, 0) << Narrow(replace.message);

    for (const CommitOutcome& outcome : outcomes) tally.Count(outcome, snapshot);
  }
  EXPECT_EQ(errors.messages(), std::vector<std::string>());
  EXPECT_EQ(s.service.RowsOfRemovedRevisions(s.name), std::vector<std::string>());
  tally.Print("beside a range replace of the snapshot");
}

INSTANTIATE_TEST_SUITE_P(Servers, CommitRaces,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

}  // namespace
}  // namespace kobservicetest
