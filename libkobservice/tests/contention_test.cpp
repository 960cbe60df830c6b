// Writers that contend for the same rows and tables, in one service process
// and in two on one database: the service runs the transactions that lose a
// conflict again, so that every client is refused only what is really
// refused. Eight clients each creating a category, a branch and a commit;
// category creations (which make tables) beside clients changing branch
// statuses; range replaces and pulls that skip inactive data in one process
// beside writers in another; one new category declared through both
// processes at once (a branch deleted while another process makes branches
// from it is in branchconcurrency_test.cpp). And sustained storms, for a time
// KOB_CONTENTION_SECONDS sets (8 s by default): every kind of write in two
// service processes at once, and sixteen committers on one branch beside
// twelve administrative writers; they print the retries, the longest wait and
// the slowest call and commit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/applicationdatabaseref.h"
#include "appdb/rights.h"
#include "budgetspent.h"
#include "categoryclient.h"
#include "childprogram.h"
#include "history.h"
#include "kobclient.h"
#include "kobdb/setidentifier.h"
#include "kobinterface/errorcodes.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using Contention = ServiceTest;

constexpr int kMaster = 2;

std::string Text(const UserError& error) {
  return std::to_string(error.code) + " " + std::string(error.message.begin(), error.message.end());
}

// A category of one element space and one parameter over it, named after
// `n`.
std::vector<kob::Identifier> Declared(const std::wstring& space, const std::wstring& parameter) {
  return {Set(space), Parameter(parameter, {space})};
}

// Commits a new label of `space` and a value of `parameter` on it at the
// head of `branch`; the outcome the client was told. `results` counts the
// commit results the client has had so far.
CommitOutcome CommitOne(CategoryClient& client, kob::ICategoryVC& category, int branch, int head,
                        const std::wstring& space, const std::wstring& parameter,
                        const std::wstring& label, std::size_t& results) {
  kob::ChangeSet changes;
  changes.final = true;
  kob::ElementValues labels;
  labels.elementSpace = space;
  labels.elementLabels = {label};
  labels.elementNumbers = {-1};
  changes.elements.push_back(labels);
  kob::IdentifierValues values;
  values.id = Declared(space, parameter)[1];
  values.tuples = {-1};
  values.doubleValues = {1.5};
  changes.values.push_back(values);
  const std::wstring id = category.PrepareCommitChangeSet(At(branch, head), At(0, 0), {});
  category.PushNextChanges(id.c_str(), changes);
  category.FinalizeCommit(id.c_str(), client.Callback());
  const std::vector<CommitOutcome> outcomes =
      client.Recorder().AwaitCommitResults(++results, kobtest::kPatience * 6);
  if (outcomes.size() < results) {
    CommitOutcome none;
    none.code = -1;
    none.message = L"no commit result";
    return none;
  }
  return outcomes.back();
}

// One client's calls, round after round: a refusal, or code 0.
using Worker = std::function<UserError(int round)>;

// Runs a worker made by `make` for each of `threads` threads (made on the
// thread) until `done` holds or it is refused; the refusals.
std::vector<std::string> RunUntil(int threads, const std::function<bool()>& done,
                                  const std::function<Worker(int thread)>& make) {
  std::vector<std::future<std::vector<std::string>>> running;
  for (int t = 0; t < threads; ++t)
    running.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::string> refused;
      const Worker work = make(t);
      for (int round = 0; !done() && refused.empty(); ++round) {
        const UserError error = work(round);
        if (error.code != 0) refused.push_back(Text(error));
      }
      return refused;
    }));
  std::vector<std::string> refused;
  for (auto& thread : running)
    for (std::string& text : thread.get()) refused.push_back(std::move(text));
  return refused;
}

TEST_P(Contention, EightClientsEachCreateACategoryABranchAndACommit) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"eightwriters");
  constexpr int kClients = 8;
  std::atomic<int> ready{0};
  std::vector<std::future<std::string>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::async(std::launch::async, [&, c]() -> std::string {
      const std::wstring n = std::to_wstring(c);
      CategoryClient client(service.Port());
      Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      Common::SmartPtr<kob::ICategoryVC> category;
      kob::BranchInfo branch;
      // Element space "Regions" is shared: one client makes its tables.
      const UserError made = UserErrorOf([&] {
        category = db->CreateCategory(
            (L"c" + n).c_str(),
            {Set(L"Regions"), Set(L"Own" + n), Parameter(L"V" + n, {L"Regions"})},
            client.Callback());
        branch = db->CreateBranch((L"b" + n).c_str(), Point(kMaster, kMaster), {}, 0);
      });
      if (made.code != 0) return Text(made);
      std::size_t results = 0;
      const CommitOutcome outcome = CommitOne(client, *category, branch.id, branch.head, L"Regions",
                                              L"V" + n, L"r" + n, results);
      if (outcome.code != 0)
        return std::to_string(outcome.code) +
               std::string(outcome.message.begin(), outcome.message.end());
      return "";
    }));
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(clients[c].get(), "") << "client " << c;

  KobClient reader(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = reader.Open(name);
  // One system revision per creation, also where a creation's tables commit
  // what came before them (MySQL) and one that lost to a conflict ran again.
  std::map<std::wstring, int> created;
  for (const kob::Revision& revision : SystemRevisions(*db)) ++created[revision.info.comment];
  std::map<std::wstring, int> expected;
  for (int c = 0; c < kClients; ++c) expected[L"Creating category c" + std::to_wstring(c)] = 1;
  EXPECT_EQ(created, expected);
  for (int c = 0; c < kClients; ++c) {
    const kob::BranchInfo branch = db->GetBranchByName((L"b" + std::to_wstring(c)).c_str());
    EXPECT_NE(branch.head, branch.id) << "a commit on branch b" << c;
  }
}

// Category creations make tables that reference the rev table while status
// changes insert into it. Every creation and every change is written.
TEST_P(Contention, CategoryCreationsBesideStatusChangers) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"creations");
  History history(service, name);
  constexpr int kChangers = 3;
  constexpr int kCreations = 30;
  std::vector<int> branches;
  for (int t = 0; t < kChangers; ++t)
    branches.push_back(history.Branch(kMaster, L"s" + std::to_wstring(t)));

  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  auto changers = std::async(std::launch::async, [&] {
    return RunUntil(
        kChangers, [&] { return done.load(); },
        [&](int t) -> Worker {
          struct Changer {
            explicit Changer(int port) : client(port) {}
            KobClient client;
            Common::SmartPtr<kob::IApplicationDB> db;
            ~Changer() { db = nullptr; }
          };
          auto c = std::make_shared<Changer>(service.Port());
          c->db = c->client.Open(name);
          return [&, t, c](int round) {
            const UserError error =
                UserErrorOf([&] { c->db->SetBranchStatus(branches[t], round % 2 == 1); });
            if (error.code == 0) ++changes;
            return error;
          };
        });
  });
  EXPECT_TRUE(kobtest::eventually([&] { return changes.load() >= kChangers; }));

  CategoryClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  std::vector<std::string> refused;
  std::chrono::steady_clock::duration slowest{};
  for (int k = 0; k < kCreations && refused.size() < 3; ++k) {
    const std::wstring n = std::to_wstring(k);
    const auto began = std::chrono::steady_clock::now();
    const UserError error = UserErrorOf([&] {
      Common::SmartPtr<kob::ICategoryVC> category(
          db->CreateCategory((L"c" + n).c_str(), Declared(L"S" + n, L"P" + n), client.Callback()));
    });
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
    if (error.code != 0) refused.push_back("creation " + std::to_string(k) + ": " + Text(error));
  }
  done = true;
  for (const std::string& text : changers.get()) refused.push_back("status change: " + text);
  EXPECT_EQ(refused, std::vector<std::string>());
  // A figure for the reader of the log, not a condition of the test.
  std::cout << "slowest creation: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms, "
            << changes.load() << " status changes\n";
}

INSTANTIATE_TEST_SUITE_P(Databases, Contention, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

// --- Two service processes on one database ---------------------------------------

using TwoProcesses = ServiceTest;

// kobservice_commitserver on a test service's directory: a second service
// process on the same databases.
class OtherProcess : public ServiceProcess {
 public:
  explicit OtherProcess(const std::string& directory)
      : ServiceProcess(KOBSERVICE_COMMITSERVER, directory) {}
};

// Range replaces and snapshot pulls that skip inactive data, in this
// process, while clients of the other process commit, make branches and
// change a branch's status: none is refused.
TEST_P(TwoProcesses, ReplacesAndSkippingPullsBesideAnotherProcessesWriters) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"twoprocesses");
  constexpr int kRounds = 20;
  constexpr int kCommitters = 4;
  History history(service, name);
  const int a = history.Branch(kMaster, L"A");
  std::vector<int> folds;  // revisions of A, folded one after the other
  for (int k = 0; k < kRounds; ++k) {
    folds.push_back(history.Commit(a));
    history.Branch(kMaster, L"snap" + std::to_wstring(k));
  }
  std::vector<int> own;  // a branch per committer
  for (int t = 0; t < kCommitters; ++t)
    own.push_back(history.Branch(kMaster, L"w" + std::to_wstring(t)));
  // Branches are made from A's last revision, after every folded range, and
  // A's status changes: both touch the rows a replace reads and writes.
  const int tail = history.Commit(a);

  CategoryClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  Common::SmartPtr<kob::ICategoryVC> category(
      db->CreateCategory(L"plan", Declared(L"Regions", L"Demand"), client.Callback()));
  {
    std::size_t results = 0;
    ASSERT_EQ(CommitOne(client, *category, kMaster, db->GetBranchById(kMaster).head, L"Regions",
                        L"Demand", L"north", results)
                  .code,
              0);
  }
  const int pulled = db->GetBranchById(kMaster).head;

  OtherProcess other(service.Directory());
  ASSERT_GT(other.Port(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  auto writers = std::async(std::launch::async, [&] {
    return RunUntil(
        kCommitters + 2, [&] { return done.load(); },
        [&](int t) -> Worker {
          // What one client of the other process holds; the category
          // connection goes before the client.
          struct Writer {
            explicit Writer(int port) : client(port) {}
            CategoryClient client;
            Common::SmartPtr<kob::IApplicationDB> db;
            Common::SmartPtr<kob::ICategoryVC> category;
            std::size_t results = 0;
            int head = 0;
            ~Writer() {
              category = nullptr;
              db = nullptr;
            }
          };
          auto w = std::make_shared<Writer>(other.Port());
          w->db = w->client.Open(name);
          w->category = w->db->ConnectToCategory(L"plan", Declared(L"Regions", L"Demand"),
                                                 w->client.Callback());
          if (t < kCommitters) w->head = w->db->GetBranchById(own[t]).head;
          return [&, t, w](int round) {
            UserError error;
            const std::wstring n = std::to_wstring(t) + L"_" + std::to_wstring(round);
            if (t < kCommitters) {
              const CommitOutcome outcome = CommitOne(w->client, *w->category, own[t], w->head,
                                                      L"Regions", L"Demand", L"w" + n, w->results);
              error.code = outcome.code;
              error.message = outcome.message;
              if (outcome.code == 0) w->head = outcome.revision;
            } else if (t == kCommitters) {
              error = UserErrorOf(
                  [&] { w->db->CreateBranch((L"made" + n).c_str(), Point(a, tail), {}, 0); });
            } else {
              error = UserErrorOf([&] { w->db->SetBranchStatus(a, round % 2 == 1); });
            }
            if (error.code == 0) ++written;
            return error;
          };
        });
  });
  EXPECT_TRUE(kobtest::eventually([&] { return written.load() >= 4; }));

  std::vector<std::string> refused;
  for (int k = 0; k < kRounds; ++k) {
    const UserError replaced = UserErrorOf([&] {
      db->ReplaceBranchRangeWithSnapshot(L"A", folds[k], (L"snap" + std::to_wstring(k)).c_str());
    });
    if (replaced.code != 0)
      refused.push_back("replace " + std::to_string(k) + ": " + Text(replaced));
    const UserError pull = UserErrorOf([&] {
      const std::wstring id = category->PreparePullSnapshot(At(kMaster, pulled), false, true, {});
      for (bool final = false; !final;) final = category->PullNextChanges(id.c_str()).final;
    });
    if (pull.code != 0) refused.push_back("pull " + std::to_string(k) + ": " + Text(pull));
  }
  done = true;
  for (const std::string& text : writers.get()) refused.push_back("writer: " + text);
  EXPECT_EQ(refused, std::vector<std::string>());
}

// One client of a service process on the database `name`, authenticated
// with `token`, with a category connection it declared.
struct Declarer {
  Declarer(int port, const std::wstring& name, const kob::UserAuthenticationToken& token)
      : client(port), db(client.Open(name)) {
    EXPECT_TRUE(db->Authenticate(token));
  }
  ~Declarer() {
    category = nullptr;
    db = nullptr;
  }
  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;
  std::size_t results = 0;
};

// Commits a new label of `space` and a Demand value on it through the
// declarer's category connection at the head of `branch`: "" when written,
// otherwise the refusal.
std::string CommitThrough(Declarer& d, int branch, const std::wstring& space,
                          const std::wstring& label) {
  CommitOutcome outcome;
  const UserError error = UserErrorOf([&] {
    outcome = CommitOne(d.client, *d.category, branch, d.db->GetBranchById(branch).head, space,
                        L"Demand", label, d.results);
  });
  if (error.code != 0) return Text(error);
  if (outcome.code != 0)
    return std::to_string(outcome.code) + " " +
           std::string(outcome.message.begin(), outcome.message.end());
  return "";
}

// Both declarers declare category `category` at once, `one` with
// `oneDeclares`, `two` with `twoDeclares`; what each was told.
std::pair<UserError, UserError> DeclareAtOnce(Declarer& one, Declarer& two,
                                              const std::wstring& category,
                                              const std::vector<kob::Identifier>& oneDeclares,
                                              const std::vector<kob::Identifier>& twoDeclares) {
  std::atomic<int> ready{0};
  const auto declare = [&](Declarer& d, const std::vector<kob::Identifier>& declared) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    return UserErrorOf([&] {
      d.category = d.db->CreateCategory(category.c_str(), declared, d.client.Callback());
    });
  };
  auto first = std::async(std::launch::async, [&] { return declare(one, oneDeclares); });
  const UserError second = declare(two, twoDeclares);
  return {first.get(), second};
}

// The system revisions about `category`: "author: comment" in order.
std::vector<std::wstring> RevisionsAbout(kob::IApplicationDB& db, const std::wstring& category) {
  std::vector<std::wstring> found;
  for (const kob::Revision& revision : SystemRevisions(db)) {
    const std::wstring& comment = revision.info.comment;
    if (comment.size() > category.size() &&
        comment.compare(comment.size() - category.size() - 1, std::wstring::npos,
                        L" " + category) == 0)
      found.push_back(revision.info.author + L": " + comment);
  }
  return found;
}

std::string Narrow(const std::vector<std::wstring>& texts) {
  std::string text;
  for (const std::wstring& t : texts) text += std::string(t.begin(), t.end()) + "; ";
  return text;
}

constexpr int kDeclarationRounds = 6;

// A client of each process declares one new category at once, with the same
// declaration, round after round: one of them creates it, the other's
// declaration is an update of it (with its own system revision) that
// leaves the identifiers as they were, so the first commit through either
// category connection is written.
TEST_P(TwoProcesses, OneNewCategoryDeclaredAlikeAtOnceIsCreatedOnceAndUpdatedOnce) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"declaredalike");
  History history(service, name);
  const int ownBranch[2] = {history.Branch(kMaster, L"one"), history.Branch(kMaster, L"two")};
  OtherProcess other(service.Directory());
  ASSERT_GT(other.Port(), 0);
  Declarer one(service.Port(), name, service.Token(name, {1}, L"one"));
  Declarer two(other.Port(), name, service.Token(name, {1}, L"two"));

  for (int round = 0; round < kDeclarationRounds; ++round) {
    const std::wstring category = L"k" + std::to_wstring(round);
    const std::wstring space = L"S" + std::to_wstring(round);
    const std::string what = "round " + std::to_string(round);
    const auto [oneTold, twoTold] =
        DeclareAtOnce(one, two, category, Declared(space, L"Demand"), Declared(space, L"Demand"));
    ASSERT_EQ(Text(oneTold) + " / " + Text(twoTold), "0  / 0 ") << what;

    const std::vector<std::wstring> revisions = RevisionsAbout(*one.db, category);
    ASSERT_EQ(revisions.size(), 2u) << what << ": " << Narrow(revisions);
    const std::wstring creator = revisions[0].substr(0, 3);
    const std::wstring updater = creator == L"one" ? L"two" : L"one";
    EXPECT_EQ(revisions,
              (std::vector<std::wstring>{creator + L": Creating category " + category,
                                         updater + L": Updating existing category " + category}))
        << what << ": " << Narrow(revisions);
    EXPECT_EQ(CommitThrough(one, ownBranch[0], space, L"r1"), "") << what << ", client one";
    EXPECT_EQ(CommitThrough(two, ownBranch[1], space, L"r2"), "") << what << ", client two";
  }
}

// As above with differing declarations, where the client of the other
// process may create categories but not replace them: when it comes second
// its declaration is an update, which it may not make, and the category
// stays as the first client made it; when it comes first the other client
// updates what it made.
TEST_P(TwoProcesses, ASecondDifferingDeclarationAtOnceNeedsTheRightToUpdate) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"declaredapart");
  {
    KobClient opener(service.Port());
    opener.Open(name);
  }
  // Role -1 may enter, create and read categories, role 4 everything.
  service.RestrictEveryone(
      name, rights::kAccessRight | rights::kCreateCategoryRight | rights::kReadCategoryRight);
  OtherProcess other(service.Directory());
  ASSERT_GT(other.Port(), 0);
  Declarer owner(service.Port(), name, service.Token(name, {4}, L"owner"));
  Declarer creator(other.Port(), name, service.Token(name, {1}, L"creator"));

  int refused = 0;
  for (int round = 0; round < kDeclarationRounds; ++round) {
    const std::wstring category = L"k" + std::to_wstring(round);
    const std::wstring space = L"S" + std::to_wstring(round);
    const std::string what = "round " + std::to_string(round);
    const auto [ownerTold, creatorTold] = DeclareAtOnce(
        owner, creator, category, Declared(space, L"Demand"), Declared(space, L"Supply"));
    EXPECT_EQ(ownerTold.code, 0) << what << ": " << Text(ownerTold);

    const std::vector<std::wstring> revisions = RevisionsAbout(*owner.db, category);
    if (creatorTold.code != 0) {
      ++refused;
      EXPECT_EQ(Text(creatorTold),
                "2102 User has no create-delete permission required to update category " +
                    std::string(category.begin(), category.end()))
          << what;
      EXPECT_EQ(revisions, std::vector<std::wstring>{L"owner: Creating category " + category})
          << what << ": " << Narrow(revisions);
      EXPECT_EQ(CommitThrough(owner, kMaster, space, L"r"), "") << what;
    } else {
      EXPECT_EQ(revisions,
                (std::vector<std::wstring>{L"creator: Creating category " + category,
                                           L"owner: Updating existing category " + category}))
          << what << ": " << Narrow(revisions);
    }
  }
  // A figure for the reader of the log: how often the creator came second.
  std::cout << refused << " of " << kDeclarationRounds << " second declarations refused\n";
}

// Two processes on one SQLite file are not a configuration the service
// serves.
INSTANTIATE_TEST_SUITE_P(Servers, TwoProcesses,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// --- A long commit beside other writers ----------------------------------------------

using LongCommit = ServiceTest;

// How many statements of other connections that name `like` wait: on
// PostgreSQL for a lock; on MariaDB, whose list does not always show a
// waiting statement as one, any under way.
int Waiting(ApplicationDBImpl& database, Backend backend, const std::wstring& like) {
  ApplicationDatabaseRef watch(database.GetDatabaseConnection());
  watch->SetCommandText(backend == Backend::PostgreSQL
                            ? L"select count(*) from pg_stat_activity where wait_event_type = "
                              L"'Lock' and pid <> pg_backend_pid() and query like '" +
                                  like + L"'"
                            : L"select count(*) from information_schema.processlist where id <> "
                              L"connection_id() and info like '" +
                                  like + L"'");
  watch->GetCommand()->execute();
  int n = 0;
  while (watch->GetCommand()->fetchNext()) n = watch->GetCommand()->field(1).asInt();
  return n;
}

// The element number of `label` in the snapshot of master at `head`.
int ElementOf(kob::ICategoryVC& category, int head, const std::wstring& label) {
  const std::wstring id = category.PreparePullSnapshot(At(kMaster, head), true, false, {});
  int number = 0;
  for (bool final = false; !final;) {
    const kob::ChangeSet changes = category.PullNextChanges(id.c_str());
    final = changes.final;
    for (const kob::ElementValues& elements : changes.elements)
      for (std::size_t i = 0; i < elements.elementLabels.size(); ++i)
        if (elements.elementLabels[i] == label) number = elements.elementNumbers[i];
  }
  return number;
}

// A commit whose transaction stays open for long (here: held up at a label
// that another connection is numbering) holds back no other writer: one
// that goes alone begins, and settings, branches made from master's head, a
// commit in another category and a commit in its own category on another
// branch are answered while it waits; let go, it is written at its first
// attempt. Its branch is the newest, as a range lock on the tail of the
// branches would hold back every new branch.
TEST_P(LongCommit, HoldsBackNoOtherWriter) {
  using Turn = ApplicationDatabaseTemplate::Turn;
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"longcommit");
  kobtest::LogCapture log("KOBService", log4cxx::Level::getDebug());
  CategoryClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  Common::SmartPtr<kob::ICategoryVC> c(
      db->CreateCategory(L"C", Declared(L"CS", L"CV"), client.Callback()));
  Common::SmartPtr<kob::ICategoryVC> d(
      db->CreateCategory(L"D", Declared(L"DS", L"DV"), client.Callback()));
  d = nullptr;
  std::size_t results = 0;
  ASSERT_EQ(CommitOne(client, *c, kMaster, db->GetBranchById(kMaster).head, L"CS", L"CV", L"base",
                      results)
                .code,
            0);
  const int master = db->GetBranchById(kMaster).head;
  const int base = ElementOf(*c, master, L"base");
  ASSERT_GT(base, 0);
  const int z = db->CreateBranch(L"Z", Point(kMaster, master), {}, 0).id;
  const int w = db->CreateBranch(L"W", Point(kMaster, master), {}, 0).id;
  const int x = db->CreateBranch(L"X", Point(kMaster, master), {}, 0).id;

  // Another connection numbers "long 7" and keeps its transaction open.
  History history(service, name);
  ApplicationDBImpl& object = history.Object();
  ApplicationDatabaseRef holder(object.GetDatabaseConnection());
  SetIdentifier theirs(L"CS", L"", false);
  theirs.BindDatabase(holder.Get());
  ASSERT_GT(theirs.FindDBTable(), 0);
  ASSERT_EQ(holder->BeginTransaction(), 1);
  {
    std::vector<std::wstring> labels{L"long 7"};
    std::vector<int> numbers{0}, map{0};
    int count = 0;
    ASSERT_EQ(theirs.AddLabelsToNS(master, labels, numbers, map, false, count), 1);
  }
  // The holder lets go when told, and at the latest when the test ends
  // (also by a failure), before the service waits for the commit thread.
  bool heldBack = true;
  const auto letGo = [&] {
    if (!heldBack) return;
    heldBack = false;
    holder->RollbackTransaction();
    theirs.UnbindDatabase();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } atEnd{letGo};

  // The long commit: labels "long 0" to "long 19", a value on each.
  CategoryClient committer(service.Port());
  Common::SmartPtr<kob::IApplicationDB> committerDb = committer.Open(name);
  Common::SmartPtr<kob::ICategoryVC> long_(
      committerDb->ConnectToCategory(L"C", Declared(L"CS", L"CV"), committer.Callback()));
  kob::ChangeSet changes;
  changes.final = true;
  kob::ElementValues labels;
  labels.elementSpace = L"CS";
  kob::IdentifierValues values;
  values.id = Declared(L"CS", L"CV")[1];
  for (int k = 0; k < 20; ++k) {
    labels.elementLabels.push_back(L"long " + std::to_wstring(k));
    labels.elementNumbers.push_back(-(k + 1));
    values.tuples.push_back(-(k + 1));
    values.doubleValues.push_back(k);
  }
  changes.elements.push_back(labels);
  changes.values.push_back(values);
  const std::wstring longId = long_->PrepareCommitChangeSet(At(x, x), At(0, 0), {});
  long_->PushNextChanges(longId.c_str(), changes);
  long_->FinalizeCommit(longId.c_str(), committer.Callback());
  EXPECT_TRUE(
      kobtest::eventually([&] { return Waiting(object, GetParam(), L"%" + name + L"%ns_%") > 0; }));

  // Writers of every other kind are answered while it waits (a client that
  // waits long, but not forever, for an answer held back).
  CategoryClient writer(service.Port(), "binary", kobtest::kPatienceMs * 2);
  Common::SmartPtr<kob::IApplicationDB> wdb = writer.Open(name);
  Common::SmartPtr<kob::ICategoryVC> wc(
      wdb->ConnectToCategory(L"C", Declared(L"CS", L"CV"), writer.Callback()));
  Common::SmartPtr<kob::ICategoryVC> wd(
      wdb->ConnectToCategory(L"D", Declared(L"DS", L"DV"), writer.Callback()));
  std::size_t written = 0;
  std::vector<std::string> refused;
  const auto note = [&](const std::string& what, const UserError& error) {
    if (error.code != 0) refused.push_back(what + ": " + Text(error));
  };
  note("setting", UserErrorOf([&] { wdb->SetValue(L"k", L"v"); }));
  note("branch", UserErrorOf([&] { wdb->CreateBranch(L"m", Point(kMaster, master), {}, 0); }));
  const CommitOutcome other = CommitOne(writer, *wd, w, w, L"DS", L"DV", L"w", written);
  if (other.code != 0) refused.push_back("commit in D: " + std::to_string(other.code));
  {
    kob::ChangeSet one;
    one.final = true;
    kob::IdentifierValues value;
    value.id = Declared(L"CS", L"CV")[1];
    value.tuples = {base};
    value.doubleValues = {2.5};
    one.values.push_back(value);
    const UserError error = UserErrorOf([&] {
      const std::wstring id = wc->PrepareCommitChangeSet(At(z, z), At(0, 0), {});
      wc->PushNextChanges(id.c_str(), one);
      wc->FinalizeCommit(id.c_str(), writer.Callback());
    });
    note("commit in C", error);
    if (error.code == 0) {
      const std::vector<CommitOutcome> outcomes =
          writer.Recorder().AwaitCommitResults(++written, kobtest::kPatience);
      if (outcomes.size() < written || outcomes.back().code != 0)
        refused.push_back("commit in C: no result, or refused");
    }
  }

  // A writer that goes alone begins while the commit waits.
  std::atomic<bool> aloneBegun{false};
  ApplicationDatabaseRef alone(object.GetDatabaseConnection());
  alone->SetTurn(Turn::kAlone);
  std::thread going([&] {
    aloneBegun = alone->BeginTransaction() == 1;
    alone->RollbackTransaction();
  });
  EXPECT_TRUE(kobtest::eventually([&] { return aloneBegun.load(); }))
      << "a writer alone waits for the commit";
  if (!aloneBegun) letGo();
  going.join();

  EXPECT_EQ(refused, std::vector<std::string>());
  EXPECT_TRUE(heldBack) << "the commit was let go before the writers were answered";
  EXPECT_TRUE(committer.Recorder().AwaitCommitResults(1, std::chrono::milliseconds(0)).empty())
      << "the long commit ended before the holder let go";

  letGo();
  const std::vector<CommitOutcome> outcome =
      committer.Recorder().AwaitCommitResults(1, kobtest::kPatience * 6);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].code, 0) << std::string(outcome[0].message.begin(),
                                               outcome[0].message.end());
  EXPECT_EQ(log.count(kobtest::startingWith(
                "Commit changeset " + std::string(longId.begin(), longId.end()) + " conflicted")),
            0)
      << "the long commit was written again";
}

INSTANTIATE_TEST_SUITE_P(Servers, LongCommit,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// --- Sustained storms -------------------------------------------------------------

// How long a storm lasts: KOB_CONTENTION_SECONDS, 8 s by default.
std::chrono::seconds StormLength() {
  const char* text = std::getenv("KOB_CONTENTION_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 8);
}

// What the writers of a storm met: refusals other than a lost race (3002),
// the lost races, the counter numbers drawn, the slowest call and commit.
struct StormRecord {
  std::mutex mutex;
  std::vector<std::string> refused;
  std::vector<int> drawn;
  int lostRaces = 0;
  int writes = 0;
  std::map<std::string, int> writesOfKind;
  std::chrono::steady_clock::duration slowestCall{};
  std::chrono::steady_clock::duration slowestCommit{};

  void Note(const std::string& kind, const std::string& who, int code,
            const std::wstring& message, std::chrono::steady_clock::duration took, bool commit) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slowest = commit ? slowestCommit : slowestCall;
    slowest = std::max(slowest, took);
    if (code == 0) {
      ++writes;
      ++writesOfKind[kind];
    } else if (commit && code == kob::error::kCommitBaseNotHead) {
      ++lostRaces;
    } else {
      refused.push_back(who + ": " + std::to_string(code) + " " +
                        std::string(message.begin(), message.end()));
    }
  }
};

long Milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One client of a storm on one service process: a kind of write, over and
// over, until the storm ends.
enum class Write { kCounter, kSetting, kStatus, kBranches, kOwnCommit, kSharedCommit, kReplace };

const char* WriteName(Write w) {
  switch (w) {
    case Write::kCounter: return "counter";
    case Write::kSetting: return "setting";
    case Write::kStatus: return "status";
    case Write::kBranches: return "branches";
    case Write::kOwnCommit: return "commit";
    case Write::kSharedCommit: return "shared commit";
    case Write::kReplace: return "replace";
  }
  return "";
}

// The branches and the category a storm writes, made before it starts.
struct StormStage {
  std::wstring name;       // the application database
  int shared = 0;          // the branch every shared committer commits on
  int status = 0;          // the branch whose status changes
};

void RunWriter(int port, const StormStage& stage, Write kind, const std::wstring& tag,
               std::chrono::steady_clock::time_point end, StormRecord& record) {
  const std::string who =
      std::string(WriteName(kind)) + " " + std::string(tag.begin(), tag.end());
  CategoryClient client(port);
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(stage.name);
  Common::SmartPtr<kob::ICategoryVC> category;
  std::size_t results = 0;
  int branch = stage.shared;
  int head = 0;
  std::wstring replaced;  // the branch whose ranges a replacer folds
  if (kind == Write::kOwnCommit || kind == Write::kSharedCommit || kind == Write::kReplace) {
    category = db->ConnectToCategory(L"plan", Declared(L"Regions", L"Demand"), client.Callback());
    if (kind != Write::kSharedCommit) {
      replaced = L"own" + tag;
      branch = db->CreateBranch(replaced.c_str(), Point(kMaster, kMaster), {}, 0).id;
    }
    head = db->GetBranchById(branch).head;
  }
  const auto timed = [&](bool commit, const std::function<UserError()>& call) {
    const auto began = std::chrono::steady_clock::now();
    const UserError error = call();
    record.Note(WriteName(kind), who, error.code, error.message,
                std::chrono::steady_clock::now() - began, commit);
    return error.code == 0;
  };
  const auto commit = [&](int round) {
    return timed(true, [&] {
      const CommitOutcome outcome =
          CommitOne(client, *category, branch, head, L"Regions", L"Demand",
                    L"l" + tag + L"_" + std::to_wstring(round), results);
      if (outcome.code == 0) head = outcome.revision;
      if (outcome.code == kob::error::kCommitBaseNotHead)
        head = db->GetBranchById(branch).head;  // the race was lost: from the new head
      return UserError{outcome.code, outcome.message};
    });
  };
  for (int round = 0; std::chrono::steady_clock::now() < end && round < 100000; ++round) {
    const std::wstring n = tag + L"_" + std::to_wstring(round);
    switch (kind) {
      case Write::kCounter: {
        int drawn = 0;
        if (timed(false, [&] {
              return UserErrorOf([&] { drawn = db->NextUniqueInteger(L"storm"); });
            })) {
          std::lock_guard<std::mutex> lock(record.mutex);
          record.drawn.push_back(drawn);
        }
        break;
      }
      case Write::kSetting:
        timed(false, [&] {
          return UserErrorOf([&] { db->SetValue((L"k" + tag).c_str(), n.c_str()); });
        });
        break;
      case Write::kStatus:
        timed(false, [&] {
          return UserErrorOf([&] { db->SetBranchStatus(stage.status, round % 2 == 1); });
        });
        break;
      case Write::kBranches:
        if (timed(false, [&] {
              return UserErrorOf(
                  [&] { db->CreateBranch((L"m" + n).c_str(), Point(kMaster, kMaster), {}, 0); });
            }))
          timed(false, [&] { return UserErrorOf([&] { db->DeleteBranch((L"m" + n).c_str()); }); });
        break;
      case Write::kOwnCommit:
      case Write::kSharedCommit:
        commit(round);
        break;
      case Write::kReplace: {
        // A snapshot branch, a revision on the replaced branch, and the
        // range up to it folded into the snapshot.
        const std::wstring snapshot = L"snap" + n;
        if (!timed(false, [&] {
              return UserErrorOf(
                  [&] { db->CreateBranch(snapshot.c_str(), Point(kMaster, kMaster), {}, 0); });
            }))
          break;
        if (!commit(round)) break;
        const int folded = head;
        timed(false, [&] {
          return UserErrorOf([&] {
            db->ReplaceBranchRangeWithSnapshot(replaced.c_str(), folded, snapshot.c_str());
          });
        });
        head = db->GetBranchById(branch).head;
        break;
      }
    }
  }
  category = nullptr;
  db = nullptr;
}

// Makes the category and the branches of a storm.
StormStage Stage(TestService& service, const std::wstring& base) {
  StormStage stage;
  stage.name = service.Name(base);
  History history(service, stage.name);
  stage.shared = history.Branch(kMaster, L"shared");
  stage.status = history.Branch(kMaster, L"flip");
  CategoryClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(stage.name);
  Common::SmartPtr<kob::ICategoryVC> category(
      db->CreateCategory(L"plan", Declared(L"Regions", L"Demand"), client.Callback()));
  return stage;
}

// Runs the writers (a port and a kind each) until the storm ends, and
// checks what every storm must show: nothing refused but lost races, every
// counter number drawn once, writes done, and no line of this service
// process at WARN or ERROR (a lost conflict is run again, and a lost race is
// an answer). Prints the figures.
void Storm(const StormStage& stage, const std::vector<std::pair<int, Write>>& writers) {
  kobtest::LogCapture log("KOBService", log4cxx::Level::getDebug());
  StormRecord record;
  const auto end = std::chrono::steady_clock::now() + StormLength();
  std::vector<std::future<void>> running;
  for (std::size_t w = 0; w < writers.size(); ++w)
    running.push_back(std::async(std::launch::async, [&, w] {
      try {
        RunWriter(writers[w].first, stage, writers[w].second, std::to_wstring(w), end, record);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.refused.push_back("writer " + std::to_string(w) + " ended: " + e.what());
      }
    }));
  for (auto& writer : running) writer.get();

  // A writer's work has a budget of 3 s: its waits for the locks of other
  // writers end with it, and after kLossesBeforeTurn lost attempts it goes
  // alone, which wins on a healthy machine. Where the machine is so slow
  // that this budget does not cover the work, a refusal once it was spent
  // (its text says it may succeed when tried again, and one WARN line says
  // it gave up) is the budget at work, not a fault, and is shown rather
  // than failed: where a commit, which status changes, deletions and
  // replaces may wait for, took longer than the budget; or where the work
  // lost at every attempt and the budget ended before its turn to go alone
  // came (at least two attempts, none alone: each took a third of the
  // budget or more, where a healthy one takes milliseconds). A refusal
  // after going alone, or after one wait for the whole budget, fails the
  // storm on a machine whose commits all took less than the budget.
  const bool slowerThanTheBudget = record.slowestCommit > std::chrono::seconds(3);
  const auto budgetSpent = [&](const std::string& text, const std::string& mark) {
    if (text.find(mark) == std::string::npos) return false;
    return slowerThanTheBudget || SpentBeforeGoingAlone(text);
  };
  std::vector<std::string> refused;
  for (const std::string& text : record.refused) {
    if (budgetSpent(text, "trying it again may succeed"))
      std::cout << "refused on a machine slower than the budget: " << text << "\n";
    else
      refused.push_back(text);
  }
  EXPECT_EQ(refused, std::vector<std::string>());
  std::vector<int> drawn = record.drawn;
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end()) << "a number drawn twice";
  EXPECT_GT(record.writes, static_cast<int>(writers.size()));
  const std::vector<kobtest::LogLine> lines = log.lines();
  std::vector<std::string> loud;
  int retries = 0;
  int alone = 0;
  long longest = 0;
  const std::regex succeeded(R"(succeeded at attempt \d+, (\d+) ms after the first)");
  for (const kobtest::LogLine& line : lines) {
    // A client that ended while a notification to it was under way is no
    // concern here.
    if ((line.level == "WARN" || line.level == "ERROR") && loud.size() < 10 &&
        line.message.rfind("Sending notification to subscriber", 0) != 0 &&
        !(line.level == "WARN" && budgetSpent(line.message, "giving up")))
      loud.push_back(line.level + " " + line.logger + ": " + line.message.substr(0, 300));
    if (line.message.find("running it again") != std::string::npos) {
      ++retries;
      if (line.message.find("again alone") != std::string::npos) ++alone;
    }
    std::smatch m;
    if (std::regex_search(line.message, m, succeeded)) longest = std::max(longest, std::stol(m[1]));
  }
  EXPECT_EQ(loud, std::vector<std::string>());
  // Figures for the reader of the log, not conditions of the test.
  std::cout << "storm of " << StormLength().count() << " s, " << writers.size() << " writers: "
            << record.writes << " writes, " << record.lostRaces << " lost races, " << retries
            << " attempts run again (" << alone << " alone) in this process, longest retried "
            << longest << " ms, slowest call " << Milliseconds(record.slowestCall)
            << " ms, slowest commit " << Milliseconds(record.slowestCommit) << " ms;";
  for (const auto& [kind, count] : record.writesOfKind) std::cout << " " << kind << " " << count;
  std::cout << "\n";
}

using Storms = ServiceTest;

// Every kind of write at once, from clients of two service processes.
TEST_P(Storms, EveryKindOfWriteInTwoProcesses) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const StormStage stage = Stage(service, L"everywrite");
  OtherProcess other(service.Directory());
  ASSERT_GT(other.Port(), 0);
  const std::vector<Write> kinds = {Write::kCounter,   Write::kSetting,      Write::kStatus,
                                    Write::kBranches,  Write::kOwnCommit,    Write::kSharedCommit,
                                    Write::kReplace};
  std::vector<std::pair<int, Write>> writers;
  for (const int port : {service.Port(), other.Port()})
    for (const Write kind : kinds) writers.emplace_back(port, kind);
  Storm(stage, writers);
  EXPECT_EQ(service.RowsOfRemovedRevisions(stage.name), std::vector<std::string>());
}

// Sixteen clients committing on one branch beside twelve changing a
// branch's status, making and deleting branches and changing settings, half
// of each on either of two service processes.
TEST_P(Storms, SixteenCommittersOnOneBranchBesideTwelveAdministrators) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const StormStage stage = Stage(service, L"onebranch");
  OtherProcess other(service.Directory());
  ASSERT_GT(other.Port(), 0);
  std::vector<std::pair<int, Write>> writers;
  for (const int port : {service.Port(), other.Port()}) {
    for (int c = 0; c < 8; ++c) writers.emplace_back(port, Write::kSharedCommit);
    for (const Write kind : {Write::kStatus, Write::kBranches, Write::kSetting})
      for (int a = 0; a < 2; ++a) writers.emplace_back(port, kind);
  }
  Storm(stage, writers);
}

INSTANTIATE_TEST_SUITE_P(Servers, Storms, ::testing::Values(Backend::PostgreSQL, Backend::MySQL),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
