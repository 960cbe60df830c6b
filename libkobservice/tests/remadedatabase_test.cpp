// An application database deleted, or deleted and made again, through
// another service process, while this one still holds what it read of the
// earlier creation: its database object, the label numbers of its element
// spaces, its categories and definitions. Two service processes in processes
// of their own share the test's databases: P1 serves clients that never
// delete, P2 the administrator who does.
//
// What must hold: a commit through P1 is written where its labels say in the
// database as it now stands, or refused with an error its client can read,
// never written on other elements; P2's values stay as P2 wrote them; P1's
// next connection commits correctly, and after a deletion alone makes the
// category again with no refusal. The old object's connections are answered
// as after a deletion in their own process. On every database present (the
// two processes share one SQLite file as they share a server's schema).
// On the servers also: two processes making one database at once; commits
// of P1 beside P2's deletions, round after round, each landing in the
// creation it was written into; and a deletion and a commit held where they
// meet, P1 then being the test's own service; and a pull of P1 holding
// rows unread beside P2's deletion.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "categoryclient.h"
#include "categorydata.h"
#include "childprogram.h"
#include "heldwriter.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

constexpr int kMaster = 2;

std::string Text(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The category C: element space A and a double PA over it.
std::vector<kob::Identifier> Declaration() { return {Set(L"A"), Parameter(L"PA", {L"A"})}; }

// Values of PA by label.
using Values = std::map<std::wstring, double>;
// Labels with their values of PA, in the order a commit sends them (which
// is the order they are numbered in).
using Labelled = std::vector<std::pair<std::wstring, double>>;

// One client of a service process connected to C of the database.
struct Client {
  Client(int port, const std::wstring& name) : client(port), db(client.Open(name)) {}
  ~Client() {
    category = nullptr;
    db = nullptr;
  }

  void Connect() { category = db->ConnectToCategory(L"C", Declaration(), client.Callback()); }
  void Create() { category = db->CreateCategory(L"C", Declaration(), client.Callback()); }
  int Head() { return db->GetBranchById(kMaster).head; }

  // Commits the labels, each new to the commit (a temporary number of its
  // own), with their values of PA, on the head of master: the outcome, or
  // the refusal of a call before it (revision -1).
  CommitOutcome Commit(const Labelled& values, const std::wstring& comment = L"") {
    std::wstring id;
    const UserError refused = UserErrorOf([&] {
      id = Prepared(values, comment);
      category->FinalizeCommit(id.c_str(), client.Callback());
    });
    if (refused.code != 0) return {id, refused.code, refused.message, kMaster, -1};
    return Result(id);
  }

  // Such a commit prepared and pushed, not finalised: its change-set id.
  std::wstring Prepared(const Labelled& values, const std::wstring& comment = L"") {
    kob::CommitInfo info;
    info.comment = comment;
    const std::wstring id = category->PrepareCommitChangeSet(At(kMaster, Head()), At(0, 0), info);
    category->PushNextChanges(id.c_str(), NewLabelsWithValues(L"A", Declaration()[1], values));
    return id;
  }

  // Whether the commit finalised last has been answered.
  bool Answered() {
    return client.Recorder().AwaitCommitResults(results_ + 1, std::chrono::milliseconds(0)).size() >
           results_;
  }
  // The outcome of the commit `id` finalised last.
  CommitOutcome Result(const std::wstring& id) {
    const std::vector<CommitOutcome> results = client.Recorder().AwaitCommitResults(++results_);
    return results.size() == results_ ? results.back()
                                      : CommitOutcome{id, -1, L"no CommitResult came", kMaster, 0};
  }

  // PA by label at the head of master (or at `revision` of it), as a
  // snapshot shows it; a value on an element no label of the snapshot names
  // is keyed "#<number>".
  Values Read(int revision = 0) {
    const std::wstring id = category->PreparePullSnapshot(
        At(kMaster, revision != 0 ? revision : Head()), false, false, {});
    std::vector<kob::ChangeSet> sets;
    do {
      sets.push_back(category->PullNextChanges(id.c_str()));
    } while (!sets.back().final);
    std::map<int, std::wstring> labelOf;
    for (const kob::ChangeSet& set : sets)
      for (const kob::ElementValues& e : set.elements)
        for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
          labelOf[e.elementNumbers[k]] = e.elementLabels[k];
    Values read;
    for (const kob::ChangeSet& set : sets)
      for (const kob::IdentifierValues& v : set.values)
        for (std::size_t k = 0; k < v.doubleValues.size(); ++k) {
          const auto label = labelOf.find(v.tuples[k]);
          read[label != labelOf.end() ? label->second : L"#" + std::to_wstring(v.tuples[k])] =
              v.doubleValues[k];
        }
    return read;
  }

  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;

 private:
  std::size_t results_ = 0;
};

// The labels prefix0 .. prefix<count-1>, or the other way round, the value
// of label k being base + k.
Labelled Labels(const std::wstring& prefix, int count, double base, bool descending = false) {
  Labelled values;
  for (int i = 0; i < count; ++i) {
    const int k = descending ? count - 1 - i : i;
    values.emplace_back(prefix + std::to_wstring(k), base + k);
  }
  return values;
}

// Whether `call` was answered as a call of an object that no longer exists.
template <class Call>
bool NoLongerExists(Call call) {
  try {
    call();
  } catch (const ZUVI::RemoteNullPointerException&) {
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "answered otherwise: " << e.what();
  }
  return false;
}

// A token of a user of some creation: whatever its digest, the database
// object of a creation gone answers no more than that it is gone.
kob::UserAuthenticationToken AnyToken() {
  return MakeToken(L"of some creation", L"user", {1}, static_cast<std::int32_t>(Now() + 3600));
}

// The two service processes on the test service's databases.
struct TwoProcesses {
  explicit TwoProcesses(Backend backend)
      : service(backend),
        name(service.Name(L"remade")),
        p1(KOBSERVICE_COMMITSERVER, service.Directory()),
        p2(KOBSERVICE_COMMITSERVER, service.Directory()) {}

  bool Serving() const { return p1.Port() > 0 && p2.Port() > 0; }
  // The first creation: P2 makes C and commits `labels`.
  void MakeFirst(const Labelled& labels);

  TestService service;
  const std::wstring name;
  ServiceProcess p1, p2;
};

void TwoProcesses::MakeFirst(const Labelled& labels) {
  Client admin(p2.Port(), name);
  admin.Create();
  EXPECT_EQ(admin.Commit(labels).code, 0);
}

using RemadeDatabase = ServiceTest;

// Finding 1: P1 read A's labels in the first creation; P2 deletes the
// database, makes it again with the same category and labels so that the
// numbers differ (a3 is now the 17th element, and the 4th is b3). A client
// of P1 commits PA for a3, for c0 (not in the new creation) and for a label
// new to both: written where its labels say, or refused with a text; never
// on b3 or a9. Through a new client, with P1's first client gone or still
// connected; or through the first client's category connection, opened on
// the first creation. Either way P1's next client commits correctly, and
// the first client's objects, if it stayed, are answered as after a
// deletion in P1 itself.
TEST_P(RemadeDatabase, ACommitThroughAnEarlierCreationIsNeverWrittenOnOtherElements) {
  enum class First { kLeaves, kStays, kCommits, kPulls };
  const struct {
    const char* name;
    First first;
  } cases[] = {
      {"P1's first client gone, a new one commits", First::kLeaves},
      {"P1's first client still connected, a new one commits", First::kStays},
      {"P1's first client commits through its category connection", First::kCommits},
      {"P1's first client pulls through its category connection", First::kPulls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoProcesses processes(GetParam());
    ASSERT_TRUE(processes.Serving());
    const std::wstring& name = processes.name;
    Labelled first = Labels(L"a", 10, 100);
    first.emplace_back(L"c0", 150);
    processes.MakeFirst(first);
    auto early = std::make_unique<Client>(processes.p1.Port(), name);
    early->Connect();
    if (c.first == First::kLeaves) early.reset();

    Client admin(processes.p2.Port(), name);
    ASSERT_TRUE(admin.db->DeleteDatabase());
    admin.db = admin.client.Open(name);
    admin.Create();
    ASSERT_EQ(admin.Commit(Labels(L"b", 10, 100)).code, 0);
    ASSERT_EQ(admin.Commit(Labels(L"a", 10, 200, true)).code, 0);
    Values expected = admin.Read();

    const Labelled sent{{L"a3", 3.5}, {L"c0", 9.5}, {L"brandnew", 7.5}};
    if (c.first == First::kPulls) {
      EXPECT_TRUE(NoLongerExists([&] { early->Read(); }));
    } else {
      std::unique_ptr<Client> late;
      if (c.first != First::kCommits) {
        late = std::make_unique<Client>(processes.p1.Port(), name);
        late->Connect();
      }
      // The first client's category connection may be answered at the
      // commit's first call, as objects of a deleted database are.
      CommitOutcome outcome;
      try {
        outcome = (late ? *late : *early).Commit(sent);
      } catch (const ZUVI::RemoteNullPointerException& e) {
        outcome = {L"", -1, L"object no longer exists", kMaster, -1};
      }
      if (outcome.code == 0) {
        for (const auto& [label, value] : sent) expected[label] = value;
      } else {
        EXPECT_FALSE(outcome.message.empty()) << "a refusal its client can read";
      }
      EXPECT_EQ(admin.Read(), expected)
          << "answered " << outcome.code << " " << Text(outcome.message);
    }

    // P1's next client commits where its labels say.
    Client next(processes.p1.Port(), name);
    next.Connect();
    const CommitOutcome written = next.Commit({{L"a4", 4.5}, {L"c0", 9.75}});
    EXPECT_EQ(written.code, 0) << Text(written.message);
    expected[L"a4"] = 4.5;
    expected[L"c0"] = 9.75;
    EXPECT_EQ(admin.Read(), expected);
    EXPECT_EQ(next.Read(), expected);

    if (early) {
      EXPECT_TRUE(NoLongerExists([&] { early->Head(); })) << "the old database object";
      EXPECT_TRUE(NoLongerExists([&] {
        early->Commit({{L"a5", 5.5}});
      })) << "the old category connection";
    }
  }
}

// Finding 2: P2 deletes the database P1 holds. A new client of P1 opens it,
// makes the category again and commits, with no refusal.
TEST_P(RemadeDatabase, AfterADeletionAloneANewClientMakesTheCategoryAgain) {
  TwoProcesses processes(GetParam());
  ASSERT_TRUE(processes.Serving());
  const std::wstring& name = processes.name;
  processes.MakeFirst(Labels(L"a", 3, 100));
  Client early(processes.p1.Port(), name);
  early.Connect();
  {
    Client admin(processes.p2.Port(), name);
    ASSERT_TRUE(admin.db->DeleteDatabase());
  }
  Client late(processes.p1.Port(), name);
  const UserError created = UserErrorOf([&] { late.Create(); });
  ASSERT_EQ(created.code, 0) << Text(created.message);
  const CommitOutcome outcome = late.Commit({{L"a1", 1.5}});
  EXPECT_EQ(outcome.code, 0) << Text(outcome.message);
  EXPECT_EQ(late.Read(), (Values{{L"a1", 1.5}}));
}

// The rights of a client of P1 were read of the first creation, by the
// roles its token carries there. P2 deletes the database and makes it again;
// nothing of P1 has looked since. A protected call of that client, through
// its old database object, acts on nothing of the new creation (which grants
// every role every right): it is answered as after a deletion in P1, and
// P1's next client is served the new creation.
TEST_P(RemadeDatabase, RightsReadOfAnEarlierCreationGrantNothingInTheNewOne) {
  TwoProcesses processes(GetParam());
  ASSERT_TRUE(processes.Serving());
  const std::wstring& name = processes.name;
  processes.MakeFirst(Labels(L"a", 3, 100));
  Client early(processes.p1.Port(), name);
  kob::BranchRev point;
  {
    Client admin(processes.p2.Port(), name);
    ASSERT_TRUE(admin.db->DeleteDatabase());
    admin.db = admin.client.Open(name);
    admin.Create();
    point = At(kMaster, admin.Head());
  }

  kob::CommitInfo info;
  info.comment = L"from the first creation";
  EXPECT_TRUE(NoLongerExists([&] { early.db->CreateBranch(L"stale", point, info, 0); }));
  Client late(processes.p1.Port(), name);
  for (const kob::BranchInfo& branch : late.db->EnumerateBranches(false))
    EXPECT_NE(branch.name, L"stale");
}

// P1's database object read the first creation; P2 deletes the database,
// or deletes it and makes it again. Asked to authenticate, with any token,
// the old object is answered as after a deletion in P1 (it once answered
// that the token was invalid), and the next open serves the database as it
// stands.
TEST_P(RemadeDatabase, AnOldObjectAskedToAuthenticateIsAnsweredAsAfterADeletion) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "deleted and made again" : "deleted");
    TwoProcesses processes(GetParam());
    ASSERT_TRUE(processes.Serving());
    KobClient early(processes.p1.Port());
    const Common::SmartPtr<kob::IApplicationDB> old = early.Open(processes.name);
    {
      KobClient admin(processes.p2.Port());
      ASSERT_TRUE(admin.Open(processes.name)->DeleteDatabase());
      if (again) admin.Open(processes.name);
    }
    EXPECT_TRUE(NoLongerExists([&] { old->Authenticate(AnyToken()); }));
    EXPECT_EQ(UserErrorOf([&] { early.Open(processes.name)->Authenticate(AnyToken()); }).code, 1032)
        << "a token of no creation of the database";
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, RemadeDatabase, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

// --- At once, beside another process -----------------------------------------------
// On the servers: SQLite keeps one service process's databases, and two
// processes that open a new file at the same moment may find it locked as
// one of them switches its journal.
using RemadeBesideOnServers = ServiceTest;

// P1 and P2 open a database neither has made, at the same moment, as they do
// when one makes it again after a deletion while a client of the other
// opens it: both serve it, with no refusal, and one creation of it (a
// setting made through one is read through the other).
TEST_P(RemadeBesideOnServers, TwoProcessesMakingOneDatabaseAtOnceBothServeIt) {
  TwoProcesses processes(GetParam());
  ASSERT_TRUE(processes.Serving());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::wstring name = processes.service.Name(L"atonce" + std::to_wstring(round));
    KobClient one(processes.p1.Port()), two(processes.p2.Port());
    Common::SmartPtr<kob::IApplicationDB> dbs[2];
    UserError refused[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (int p = 0; p < 2; ++p)
      openers.emplace_back([&, p] {
        for (++ready; ready < 2;) {
        }
        refused[p] = UserErrorOf([&] { dbs[p] = (p == 0 ? one : two).Open(name); });
      });
    for (std::thread& opener : openers) opener.join();
    for (const UserError& error : refused) EXPECT_EQ(error.code, 0) << Text(error.message);
    if (!dbs[0] || !dbs[1]) continue;
    EXPECT_TRUE(dbs[0]->SetValue(L"k", L"one"));
    EXPECT_EQ(dbs[1]->GetValue(L"k"), L"one");
  }
}

// --- Deleted and made again, round after round, beside commits ------------------

// How many times P2 deletes the database and makes it again:
// KOB_REMADE_ROUNDS, 20 by default (some 2 to 6 s a database); set, the
// test prints what it saw.
int Rounds() {
  const char* text = std::getenv("KOB_REMADE_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 20;
}
bool Printing() { return std::getenv("KOB_REMADE_ROUNDS") != nullptr; }

using Clock = std::chrono::steady_clock;

// One commit a client of P1 tried: what it sent, and when it began and was
// answered.
struct Attempt {
  std::wstring comment;
  Labelled sent;
  CommitOutcome outcome;
  Clock::time_point began, answered;
};

// One creation as P2 saw it before deleting it: master's revisions, and PA
// at each of them.
struct Creation {
  Clock::time_point made, read, deleted;
  std::vector<kob::Revision> revisions;
  std::map<int, Values> at;
};

// Commits through kCommitters clients of P1, on the head of master, each of
// three to five labels of a pool of 30 with values of its own, until told
// to stop: a client whose database object or category connection went (or
// could not be had) opens them again. Held, they begin no commit, and
// Hold returns once every commit begun has been answered.
class Committers {
 public:
  static constexpr int kCommitters = 3;

  Committers(int port, const std::wstring& name) {
    for (int t = 0; t < kCommitters; ++t)
      threads_.emplace_back([this, t, port, name] { Run(t, port, name); });
  }
  ~Committers() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.wait(lock, [this] { return committing_ == 0; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int Written() const { return written_; }
  std::vector<Attempt> Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }

 private:
  // Waits while held; false once stopped, else counts a commit begun.
  bool Begin() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || !held_; });
    if (stop_) return false;
    ++committing_;
    return true;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --committing_;
    }
    changed_.notify_all();
  }

  void Run(int t, int port, const std::wstring& name) {
    std::unique_ptr<Client> client;
    for (int n = 0; Begin(); ++n) {
      struct Ended {
        Committers& committers;
        ~Ended() { committers.End(); }
      } ended{*this};
      Attempt attempt;
      attempt.comment = L"c" + std::to_wstring(t) + L"_" + std::to_wstring(n);
      for (int k = 0, count = 3 + n % 3; k < count; ++k)
        attempt.sent.emplace_back(L"L" + std::to_wstring((n * 7 + k * 11 + t * 5) % 30),
                                  t * 1000000 + n * 10 + k);
      try {
        if (!client) {
          client = std::make_unique<Client>(port, name);
          client->Connect();
        }
        attempt.began = Clock::now();
        attempt.outcome = client->Commit(attempt.sent, attempt.comment);
        attempt.answered = Clock::now();
      } catch (const std::exception&) {
        // The category is not there yet, or the objects went: open again,
        // once P2 has made it.
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (attempt.outcome.code == 0) ++written_;
      if (attempt.outcome.revision == -1) client.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      attempts_.push_back(std::move(attempt));
    }
  }

  std::atomic<int> written_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;              // mutex_
  bool held_ = false;              // mutex_
  int committing_ = 0;             // mutex_: commits begun and not yet answered
  std::vector<Attempt> attempts_;  // mutex_
  std::vector<std::thread> threads_;
};

// P1 commits through several clients while P2 deletes the database and
// makes it again, round after round. Every commit answered success is in
// the creation it was written into, at the labels it named: P2 reads each
// creation whole (P1's clients begin no commit meanwhile, and those under
// way have been answered), then deletes it while they commit; PA at every
// revision of master equals the replay of the commits answered with those
// revisions. One answered success that no creation read holds must have
// been written into one after it was read, before its deletion; none
// answered otherwise is written.
TEST_P(RemadeBesideOnServers, CommitsBesideDeletionsLandInTheCreationTheyWereWrittenInto) {
  TwoProcesses processes(GetParam());
  ASSERT_TRUE(processes.Serving());
  const std::wstring& name = processes.name;
  std::vector<Creation> creations;
  {
    Committers committers(processes.p1.Port(), name);
    for (int round = 0; round < Rounds(); ++round) {
      SCOPED_TRACE(round);
      Creation creation;
      creation.made = Clock::now();
      Client admin(processes.p2.Port(), name);
      admin.Create();
      const int before = committers.Written();
      EXPECT_TRUE(kobtest::eventually([&] { return committers.Written() >= before + 6; }))
          << "P1's clients wrote nothing";
      // Read whole, then deleted while P1's clients commit.
      committers.Hold();
      creation.read = Clock::now();
      const int head = admin.Head();
      creation.revisions = admin.db->GetRevisions(kMaster, kMaster, head);
      for (const kob::Revision& revision : creation.revisions)
        creation.at[revision.branchRev.rev] = admin.Read(revision.branchRev.rev);
      committers.Release();
      ASSERT_TRUE(admin.db->DeleteDatabase());
      creation.deleted = Clock::now();
      creations.push_back(std::move(creation));
    }
    committers.Stop();
    std::map<std::wstring, Attempt> byComment;
    std::map<int, int> answers;  // code -> commits
    int read = 0;
    for (Attempt& attempt : committers.Attempts()) {
      ++answers[attempt.outcome.code];
      byComment[attempt.comment] = std::move(attempt);
    }

    std::set<std::wstring> seen;
    for (std::size_t k = 0; k < creations.size(); ++k) {
      SCOPED_TRACE("creation " + std::to_string(k));
      const Creation& creation = creations[k];
      Values replayed;
      for (const kob::Revision& revision : creation.revisions) {
        const int rev = revision.branchRev.rev;
        const auto found = byComment.find(revision.info.comment);
        if (found != byComment.end()) {
          const Attempt& attempt = found->second;
          EXPECT_EQ(attempt.outcome.code, 0)
              << Text(attempt.comment) << " written, answered " << Text(attempt.outcome.message);
          EXPECT_EQ(attempt.outcome.revision, rev) << Text(attempt.comment);
          EXPECT_TRUE(attempt.began < creation.read && attempt.answered > creation.made)
              << Text(attempt.comment) << " written outside the creation's life";
          EXPECT_TRUE(seen.insert(attempt.comment).second) << Text(attempt.comment) << " twice";
          for (const auto& [label, value] : attempt.sent) replayed[label] = value;
          ++read;
        } else {
          EXPECT_EQ(rev, kMaster) << "revision " << rev << " " << Text(revision.info.comment);
        }
        EXPECT_EQ(creation.at.at(rev), replayed) << "at revision " << rev;
      }
    }
    // Answered success, and in no creation read: written into one after it
    // was read (and before it was deleted).
    int unread = 0;
    for (const auto& [comment, attempt] : byComment) {
      if (attempt.outcome.code != 0 || seen.count(comment)) continue;
      ++unread;
      bool afterARead = false;
      for (const Creation& creation : creations)
        afterARead |= attempt.answered > creation.read && attempt.began < creation.deleted;
      EXPECT_TRUE(afterARead) << Text(comment) << " answered success, in no creation";
    }
    if (Printing()) {
      std::cout << Rounds() << " creations: " << answers[0] << " commits written (" << read
                << " read in their creation, " << unread << " after it was read); refused:";
      for (const auto& [code, count] : answers)
        if (code != 0) std::cout << " " << count << " with " << code;
      std::cout << std::endl;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RemadeBesideOnServers,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// --- Where a deletion and a commit meet --------------------------------------------

// A deletion through P2 and a commit of P1, here the test's own service
// (whose log the test reads), on the servers: the one is held where it
// meets the other by a lock the test holds, so that which goes first is the
// test's choice, not the machine's.
using DeletionMeetsCommit = ServiceTest;

// P1's commit on C, prepared and pushed, and P2 beside the test's service.
struct Meeting {
  explicit Meeting(Backend backend, const std::wstring& base)
      : s(backend, base),
        p2(KOBSERVICE_COMMITSERVER, s.service.Directory()),
        p1(s.service.Port(), s.name),
        names(s.service, s.name) {
    p1.Create();
    EXPECT_EQ(p1.Commit(Labels(L"a", 10, 100)).code, 0);
    id = p1.Prepared({{L"a3", 3.5}, {L"brandnew", 7.5}});
    // Connections enough in P1's pool, idle, that the commit takes one
    // there rather than connecting anew (which, on MySQL, waits for a
    // deletion under way as it names the schema).
    Session warm[] = {
        {s.service, s.name}, {s.service, s.name}, {s.service, s.name}, {s.service, s.name}};
  }

  // The deletion through P2, begun: its refusal, if any.
  std::future<UserError> Delete() {
    return std::async(std::launch::async, [this] {
      KobClient deleter(p2.Port());
      return UserErrorOf([&] { deleter.Open(s.name)->DeleteDatabase(); });
    });
  }
  void Finalize() { EXPECT_TRUE(p1.category->FinalizeCommit(id.c_str(), p1.client.Callback())); }

  ServiceSession s;
  ServiceProcess p2;
  Client p1;
  Session names;
  std::wstring id;
};

// The deletion is held where it has begun when P1's commit is finalised:
// on PostgreSQL at its lock on kvtable, which it takes before anything else
// (it waits no longer than a while for the tables it drops after it); on
// MySQL, where it drops table after table, at cat, one of the last. The
// commit waits for it (PostgreSQL; on MySQL a new connection's statement
// waits for the schema), or runs again while it is under way (MySQL), and
// then finds its creation gone: refused 3001 as a race it lost, never an
// error, and nothing of it written where P2 makes the database again. P1's
// next client commits there.
TEST_P(DeletionMeetsCommit, ACommitAfterADeletionBegunFindsItsCreationGone) {
  Meeting m(GetParam(), L"deletedfirst");
  ASSERT_GT(m.p2.Port(), 0);
  kobtest::LogCapture log("KOBService.CategoryVC", log4cxx::Level::getDebug());
  Hold hold(m.s.service, m.s.name,
            GetParam() == Backend::PostgreSQL
                ? L"lock table " + m.names.Table(L"kvtable") + L" in access share mode"
                : L"select count(*) from " + m.names.Table(L"cat"),
            L"drop table%" + m.s.name + L"%cat");
  auto deletion = m.Delete();
  ASSERT_TRUE(hold.Held()) << "the deletion never came to the test's lock";
  m.Finalize();
  EXPECT_TRUE(hold.Met([&] {
    return m.p1.Answered() ||
           log.count(kobtest::startingWith("Commit changeset " + Text(m.id))) > 0 ||
           (GetParam() == Backend::MySQL &&
            !hold.Observer().MetadataWaiters(L"create schema%" + m.s.name + L"%").empty());
  })) << "the commit never came to the deletion";
  hold.Release();
  const UserError deleted = deletion.get();
  EXPECT_EQ(deleted.code, 0) << Text(deleted.message);

  Client admin(m.p2.Port(), m.s.name);
  admin.Create();
  ASSERT_EQ(admin.Commit(Labels(L"b", 10, 100)).code, 0);
  const CommitOutcome outcome = m.p1.Result(m.id);
  EXPECT_EQ(outcome.code, 3001) << Text(outcome.message);
  EXPECT_NE(outcome.message.find(L"was deleted"), std::wstring::npos) << Text(outcome.message);
  EXPECT_EQ(log.messages(kobtest::atLevel("ERROR")), std::vector<std::string>());
  Values expected;
  for (const auto& [label, value] : Labels(L"b", 10, 100)) expected[label] = value;
  EXPECT_EQ(admin.Read(), expected);

  Client next(m.s.service.Port(), m.s.name);
  next.Connect();
  EXPECT_EQ(next.Commit({{L"a3", 3.5}}).code, 0);
  expected[L"a3"] = 3.5;
  EXPECT_EQ(admin.Read(), expected);
}

// P1's commit is held once it has seen its creation stand, at its claim of
// rev (PostgreSQL) or its read of its branch's row (MySQL), when the
// deletion through P2 begins. The deletion waits for the commit, which is
// written, in the creation the deletion then takes away; P1's next client
// makes the database again as a first use does, and commits.
TEST_P(DeletionMeetsCommit, ADeletionWaitsForACommitThatSawItsCreationStand) {
  Meeting m(GetParam(), L"committedfirst");
  ASSERT_GT(m.p2.Port(), 0);
  kobtest::LogCapture log("KOBService.CategoryVC", log4cxx::Level::getInfo());
  const std::wstring rev = m.names.Table(L"rev");
  Hold hold(m.s.service, m.s.name,
            GetParam() == Backend::PostgreSQL ? L"lock table " + rev + L" in share mode"
                                              : L"select id from " + rev + L" where id = " +
                                                    std::to_wstring(kMaster) + L" for update");
  m.Finalize();
  ASSERT_TRUE(hold.Held()) << "the commit never reached rev";
  auto deletion = m.Delete();
  EXPECT_TRUE(hold.Met([&] {
    return GetParam() == Backend::MySQL &&
           !hold.Observer().MetadataWaiters(L"lock table%" + m.s.name + L"%kvtable").empty();
  })) << "the deletion never came to the commit";
  EXPECT_FALSE(m.p1.Answered());
  hold.Release();
  const CommitOutcome outcome = m.p1.Result(m.id);
  EXPECT_EQ(outcome.code, 0) << Text(outcome.message);
  const UserError deleted = deletion.get();
  EXPECT_EQ(deleted.code, 0) << Text(deleted.message);
  EXPECT_EQ(log.messages(kobtest::atLevel("ERROR")), std::vector<std::string>());

  Client next(m.s.service.Port(), m.s.name);
  next.Create();
  EXPECT_EQ(next.Commit({{L"a3", 3.5}}).code, 0);
  EXPECT_EQ(next.Read(), (Values{{L"a3", 3.5}}));
}

INSTANTIATE_TEST_SUITE_P(Servers, DeletionMeetsCommit,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

// --- Where a deletion and a pull meet ----------------------------------------------

using DeletionMeetsPull = ServiceTest;

// The sessions of the database `name` whose deletion waits for a lock, as
// `observer` sees them.
std::vector<long> DeletionsWaiting(Session& observer, Backend backend, const std::wstring& name) {
  if (backend == Backend::MySQL) return observer.MetadataWaiters(L"drop %" + name + L"%");
  return observer.Column(
      L"select pid from pg_stat_activity where wait_event_type = 'Lock' and query like 'drop %" +
      name + L"%'");
}

// Whether `pending` is answered (a value, or a refusal) within the test's
// patience; if not, the deletions of `name` waiting for a lock are ended,
// so that whatever waits behind them ends too.
template <class T>
bool AnsweredOrUnblocked(std::future<T>& pending, Session& observer, Backend backend,
                         const std::wstring& name) {
  const bool answered = kobtest::eventually(
      [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(30));
  if (answered) return true;
  for (long session : DeletionsWaiting(observer, backend, name)) {
    try {
      observer.Column(backend == Backend::PostgreSQL
                          ? L"select pg_cancel_backend(" + std::to_wstring(session) + L")::int"
                          : L"kill query " + std::to_wstring(session));
    } catch (const std::exception&) {
      // Nothing to read back.
    }
  }
  return false;
}

// A pull of P1, here the test's service, holds rows unread on a connection,
// and so the table its query reads: a deletion through P2 waits for it. The
// pull's client goes on, and every call is answered, with rows or with a
// refusal its client can read: the pull never waits for the deletion
// while the deletion waits for the rows it holds, neither at the look at
// the creation at the end of a change set whose connections all hold rows
// (one slot), nor at a task begun on another slot beside them (two: Second
// ends while First holds rows, and Third begins). Once they did, on
// PostgreSQL for the deletion's lock on kvtable, on MySQL (the look, on a
// new connection) for the schema, and neither ever ended, nor anything that
// read the database after them. Once the pull has let its rows go, the
// database can be deleted: by that deletion, or, where that one gave up
// waiting for the rows, by a later one.
TEST_P(DeletionMeetsPull, APullHoldingRowsUnreadIsAnsweredBesideADeletion) {
  const kob::SetDomain count = Domain(L"k", L"Count", true);
  const struct {
    const char* what;
    int threads;
    std::vector<std::pair<std::wstring, int>> rows;  // identifiers, by rows
  } cases[] = {
      {"one slot", 1, {{L"First", 600000}}},
      {"two slots", 2, {{L"First", 600000}, {L"Second", 60000}, {L"Third", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShortTimings saved;
    // Change sets of some thousand rows, so that a query has megabytes
    // left to send after each.
    Timings().binaryMaxPacketSize = 256 << 10;
    ServiceSession s(GetParam(), L"pulledfirst",
                     "<Threads>" + std::to_string(c.threads) + "</Threads>");
    ServiceProcess p2(KOBSERVICE_COMMITSERVER, s.service.Directory());
    ASSERT_GT(p2.Port(), 0);
    std::vector<kob::Identifier> identifiers;
    for (const auto& [name, rows] : c.rows)
      identifiers.push_back(Indexed(name, {count}, L"double"));
    Common::SmartPtr<kob::ICategoryVC> made(s.db->CreateCategory(L"big", identifiers, nullptr));
    CategoryData data(s.service, s.name, L"big");
    const int r1 = data.Revision();
    // Far more than the sockets between the server and the service hold.
    for (std::size_t i = 0; i < identifiers.size(); ++i)
      data.ManyDoubles(identifiers[i], r1, c.rows[i].second);

    auto reader = std::make_unique<CategoryClient>(s.service.Port(), "binary", 60000);
    Common::SmartPtr<kob::ICategoryVC> category(
        reader->Open(s.name)->ConnectToCategory(L"big", identifiers, nullptr));
    const std::wstring id = category->PreparePullChangeSet(Range(kMaster, r1, r1), false);
    ASSERT_FALSE(category->PullNextChanges(id.c_str()).final);

    Session observer(s.service, s.name);
    const auto Delete = [&] {
      return std::async(std::launch::async, [&] {
        KobClient deleter(p2.Port(), "binary", 60000);
        return UserErrorOf([&] { deleter.Open(s.name)->DeleteDatabase(); });
      });
    };
    std::future<UserError> deletion = Delete();
    ASSERT_TRUE(kobtest::eventually([&] {
      return !DeletionsWaiting(observer, GetParam(), s.name).empty();
    })) << "the deletion never came to the pull's rows";

    // The pull goes on until the last identifier has sent rows (past the
    // look, or the task begun beside the rows), or it is refused.
    const std::wstring& last = c.rows.back().first;
    for (bool past = false, refused = false; !past && !refused;) {
      std::future<UserError> next = std::async(std::launch::async, [&] {
        return UserErrorOf([&] {
          try {
            const kob::ChangeSet set = category->PullNextChanges(id.c_str());
            past = set.final;
            for (const kob::IdentifierValues& values : set.values)
              past |= values.id.name == last && !values.doubleValues.empty();
          } catch (const ZUVI::RemoteNullPointerException&) {
            // The creation found gone: as after a deletion in P1.
            refused = true;
          }
        });
      });
      ASSERT_TRUE(AnsweredOrUnblocked(next, observer, GetParam(), s.name))
          << "the pull waited for the deletion";
      const UserError pulled = next.get();
      if (pulled.code != 0) {
        EXPECT_FALSE(pulled.message.empty()) << "a refusal its client can read";
        refused = true;
      }
    }

    // The pull lets its rows go with its category connection.
    category = nullptr;
    reader.reset();
    ASSERT_TRUE(AnsweredOrUnblocked(deletion, observer, GetParam(), s.name))
        << "the deletion waited for rows let go";
    // The service lets the rows go once it has read the rest of them off
    // the connection (hundreds of thousands here, slow under a sanitizer on
    // a busy machine), and each deletion waits for them only so long: a
    // deletion refused for tables in use is tried again until one is not.
    UserError deleted = deletion.get();
    const auto inUse = [](const UserError& e) {
      return e.code != 0 && e.message.find(L"in use") != std::wstring::npos;
    };
    if (inUse(deleted))
      deleted = kobtest::awaitValue([&] { return Delete().get(); },
                                    [&](const UserError& e) { return !inUse(e); },
                                    std::chrono::seconds(60));
    EXPECT_EQ(deleted.code, 0) << Text(deleted.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DeletionMeetsPull,
                         ::testing::Values(Backend::PostgreSQL, Backend::MySQL), BackendParamName);

}  // namespace
}  // namespace kobservicetest
