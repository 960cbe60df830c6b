// The service's peer memory budget beside the memory the service keeps of
// its own, in a service process of its own (kobservice_commitserver) whose
// PeerMemoryBudget is 80 MiB, on every database present. The labels the
// service keeps in its maps of element spaces and the commits it prepares
// are its own, each within its own bounds: the budget bounds what clients'
// connections make the process hold, so that neither holds back or refuses
// a client's call, however much larger than the budget it grows.
//  - Its own data: four commits of 40 000 labels of 128 characters each
//    (the maps grow to more than the budget) while two clients make
//    small calls all the while; then another client's GetValue calls with
//    keys of 5 KiB, 64 KiB and 2 MiB are answered, a client that sends a
//    64 KiB one again and again is answered every time, and a fifth commit
//    is written.
//  - Large commits at once: four clients each commit 40 000 labels at once,
//    in pushes of 8 000 (1.1 MB, some 11 MB in service while the labels are
//    decoded and copied), each into an element space and on a branch of its
//    own: all are written, and another client's calls of 5 KiB, 64 KiB and
//    2 MiB (some 21 MB in service) are answered meanwhile. What the pushes
//    and a probe make the process hold (some 65 MB) fits the budget at once;
//    the commits the service prepares from them (some 90 MB) do not, and
//    need not: they are written in turn within their own room (a push
//    refused for it is sent again).
//  - Commits in flight within their room, and a commit that pauses: see
//    the last two tests.
// A binary of its own, as what the service process holds is measured.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "childprogram.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using PeerBudget = ServiceTest;

constexpr int kMaster = 2;
constexpr std::size_t kMiB = 1 << 20;
constexpr int kBudgetMiB = 80;
constexpr int kLabels = 40000;
constexpr int kPerPush = 8000;

std::string Text(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A figure of process `pid` in bytes: "VmRSS:" (its resident memory) or
// "VmHWM:" (its peak since ResetPeak).
std::int64_t Status(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  return 0;
}
std::size_t Resident(pid_t pid) { return std::size_t(Status(pid, "VmRSS:")); }
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The element spaces S1 to S4.
std::vector<kob::Identifier> Spaces() { return {Set(L"S1"), Set(L"S2"), Set(L"S3"), Set(L"S4")}; }

// Texts over a whole number, which no element space keeps.
const kob::Identifier& Notes() {
  static const kob::Identifier notes = Indexed(L"Notes", {Domain(L"k", L"Count", true)}, L"string");
  return notes;
}

// Labels [first, last) of `tag` in `space`, 128 characters each, numbered
// -(k + 1).
kob::ChangeSet Labels(const std::wstring& space, const std::wstring& tag, int first, int last,
                      int seqNo, bool final) {
  kob::ChangeSet set;
  set.seqNo = seqNo;
  set.final = final;
  kob::ElementValues elements;
  elements.elementSpace = space;
  for (int k = first; k < last; ++k) {
    std::wstring label = tag + L" " + std::to_wstring(k) + L" ";
    label.resize(128, L'x');
    elements.elementLabels.push_back(label);
    elements.elementNumbers.push_back(-(k + 1));
  }
  set.elements.push_back(std::move(elements));
  return set;
}

// Texts of `tag` at [first, last), 128 characters each.
kob::ChangeSet Texts(const std::wstring& tag, int first, int last, int seqNo, bool final) {
  kob::ChangeSet set;
  set.seqNo = seqNo;
  set.final = final;
  kob::IdentifierValues values;
  values.id = Notes();
  for (int k = first; k < last; ++k) {
    std::wstring text = tag + L" " + std::to_wstring(k) + L" ";
    text.resize(128, L'x');
    values.tuples.push_back(k);
    values.stringValues.push_back(text);
  }
  set.values.push_back(std::move(values));
  return set;
}

// The service in a process of its own with its small budget, on a database
// of the backend.
struct Stage {
  // `more`: the service process's further arguments (its invocation
  // time-out).
  explicit Stage(Backend backend, const std::vector<std::string>& more = {})
      : service(backend, "<PeerMemoryBudget>" + std::to_string(kBudgetMiB) +
                             "</PeerMemoryBudget><DBMaxInserts>100</DBMaxInserts>"),
        name(service.Name(L"peerbudget")),
        server(KOBSERVICE_COMMITSERVER, service.Directory(), more) {}
  TestService service;
  std::wstring name;
  ServiceProcess server;
};

// A client with a category connection to "Model".
struct Committer {
  // With `texts`, its category has Notes too, and its commits are of texts
  // rather than labels.
  Committer(Stage& stage, bool create, bool texts = false)
      : client(stage.server.Port()), db(client.Open(stage.name)), texts(texts) {
    std::vector<kob::Identifier> identifiers = Spaces();
    if (texts) identifiers.push_back(Notes());
    category = create ? db->CreateCategory(L"Model", identifiers, client.Callback())
                      : db->ConnectToCategory(L"Model", identifiers, client.Callback());
  }
  // Commits labels [0, labels) of `tag`, and `extra` more in a push of
  // their own first, into `space` on `branch`: 0 when written, else the
  // refusal. A push refused for room among the commits in flight is sent
  // again, as its refusal says, `retries` times at most; each such refusal
  // is counted in `refusedPushes`. `afterFirst`, if any, runs once the
  // first push is taken: while the client pauses.
  std::string Commit(int branch, const std::wstring& space, const std::wstring& tag, int labels,
                     int extra = 0, int retries = 0, const std::function<void()>& afterFirst = {}) {
    try {
      const std::wstring id = category->PrepareCommitChangeSet(
          At(branch, db->GetBranchById(branch).head), At(0, 0), {});
      std::vector<std::pair<int, int>> pushes;
      if (extra != 0) pushes.emplace_back(labels, labels + extra);
      for (int first = 0; first < labels; first += kPerPush)
        pushes.emplace_back(first, std::min(labels, first + kPerPush));
      for (std::size_t p = 0; p < pushes.size(); ++p) {
        const bool final = p + 1 == pushes.size();
        const kob::ChangeSet set =
            texts ? Texts(tag, pushes[p].first, pushes[p].second, int(p), final)
                  : Labels(space, tag, pushes[p].first, pushes[p].second, int(p), final);
        for (int attempt = 0;; ++attempt) {
          try {
            category->PushNextChanges(id.c_str(), set);
            break;
          } catch (const std::exception& e) {
            if (attempt == retries || std::string(e.what()).find("try again") == std::string::npos)
              throw;
            ++refusedPushes;
          }
        }
        if (p == 0 && afterFirst) afterFirst();
      }
      category->FinalizeCommit(id.c_str(), client.Callback());
      const std::vector<CommitOutcome> results =
          client.Recorder().AwaitCommitResults(++commits, std::chrono::seconds(120));
      if (results.size() < commits) return "no CommitResult came";
      const CommitOutcome& outcome = results[commits - 1];
      return outcome.code == 0 ? "" : std::to_string(outcome.code) + " " + Text(outcome.message);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;
  const bool texts;
  std::size_t commits = 0;
  int refusedPushes = 0;
};

// GetValue with a key of `size` characters: empty when answered, else the
// failure.
std::string GetValue(kob::IApplicationDB& db, std::size_t size) {
  try {
    db.GetValue(std::wstring(size, L'k').c_str());
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Calls of 5 KiB, 64 KiB and 2 MiB: the failures.
std::vector<std::string> Probe(kob::IApplicationDB& db) {
  std::vector<std::string> failures;
  for (const std::size_t size : {5 * 1024, 64 * 1024, 2 * 1024 * 1024}) {
    const std::string failure = GetValue(db, size);
    if (!failure.empty()) failures.push_back(std::to_string(size) + ": " + failure);
  }
  return failures;
}

// Clients making small calls in a loop from their own threads.
class SmallCalls {
 public:
  SmallCalls(Stage& stage, int clients) {
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([this, &stage] {
        KobClient client(stage.server.Port());
        Common::SmartPtr<kob::IApplicationDB> db = client.Open(stage.name);
        while (!stopping) {
          const std::string failure = GetValue(*db, 8);
          ++calls;
          if (!failure.empty()) {
            std::lock_guard<std::mutex> guard(lock);
            failures.push_back(failure);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  }
  ~SmallCalls() { Stop(); }
  void Stop() {
    stopping = true;
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
  std::atomic<int> calls{0};
  std::vector<std::string> failures;  // read once stopped

 private:
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::vector<std::thread> threads;
};

TEST_P(PeerBudget, TheServicesOwnDataHoldsBackNoCall) {
  Stage stage(GetParam());
  ASSERT_GT(stage.server.Port(), 0);
  Committer committer(stage, true);
  SmallCalls small(stage, 2);
  ASSERT_TRUE(kobtest::eventually([&] { return small.calls.load() > 10; }));
  for (int s = 1; s <= 4; ++s) {
    const std::wstring space = L"S" + std::to_wstring(s);
    EXPECT_EQ(committer.Commit(kMaster, space, space, kLabels), "") << Text(space);
  }
  // The service's maps of labels alone hold more than the budget.
  EXPECT_GT(Resident(stage.server.Pid()), std::size_t(kBudgetMiB) * kMiB);
  KobClient other(stage.server.Port());
  Common::SmartPtr<kob::IApplicationDB> db = other.Open(stage.name);
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(Probe(*db), std::vector<std::string>()) << "round " << round;
  for (int k = 0; k < 20; ++k) EXPECT_EQ(GetValue(*db, 64 * 1024), "") << "call " << k;
  EXPECT_EQ(committer.Commit(kMaster, L"S1", L"fifth", kPerPush, 300), "");
  // The budget is the configured one: a call that needs more in service is
  // refused, naming it.
  const std::string refused = GetValue(*db, 12 * kMiB);
  EXPECT_NE(refused.find("more than the peer memory budget of " +
                         std::to_string(kBudgetMiB * kMiB) + " bytes"),
            std::string::npos)
      << refused;
  small.Stop();
  EXPECT_EQ(small.failures, std::vector<std::string>());
}

TEST_P(PeerBudget, LargeCommitsAtOnceHoldBackNoCall) {
  Stage stage(GetParam());
  ASSERT_GT(stage.server.Port(), 0);
  std::vector<int> branches;
  {
    Committer maker(stage, true);
    const int head = maker.db->GetBranchById(kMaster).head;
    for (int b = 1; b <= 4; ++b)
      branches.push_back(
          maker.db->CreateBranch((L"B" + std::to_wstring(b)).c_str(), At(kMaster, head), {}, 0).id);
  }
  std::vector<std::unique_ptr<Committer>> committers;
  for (int c = 0; c < 4; ++c) committers.push_back(std::make_unique<Committer>(stage, false));
  KobClient other(stage.server.Port());
  Common::SmartPtr<kob::IApplicationDB> db = other.Open(stage.name);
  std::atomic<int> done{0};
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c)
    threads.emplace_back([&, c] {
      const std::wstring space = L"S" + std::to_wstring(c + 1);
      // In turn within the commits' room: a push refused for it is sent
      // again.
      outcomes[c] = committers[c]->Commit(branches[c], space, space, kLabels, 0, 1000);
      ++done;
    });
  // Probes while the commits are prepared and written, and once after.
  std::vector<std::string> failures;
  int rounds = 0;
  for (bool last = false; !last; ++rounds) {
    last = done.load() == 4;
    for (const std::string& failure : Probe(*db))
      failures.push_back("round " + std::to_string(rounds) + ", " + failure);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(4));
  EXPECT_EQ(failures, std::vector<std::string>());
}

// The commits in flight keep to the room the service gives them, as much as
// its budget (80 MiB here), in turn. One commit of 40 000 texts of 128
// characters holds some 44 MB (22 MB of change sets, and what its commit
// thread builds from them), and is sure of room for eight pushes like its
// first (54 MB), so that the commits go one at a time; texts, as no element
// space keeps them, so that what the process holds at its peak is what it
// holds for the commits in flight.
//  - The ordinary client beside the bound: a commit of twice that, alone, is
//    written without a push refused.
//  - Eight clients commit 40 000 texts each at once, each on a branch of its
//    own, sending a push refused for room again as its refusal says: all
//    are written, and the process holds for them at its peak no more than
//    the room, the oldest commit, which may pass it, and the pushes in
//    service, which the budget bounds. Eight commits let in at once held
//    220 to 270 MB, more than that.
TEST_P(PeerBudget, CommitsInFlightAreWrittenInTurnWithinTheirRoom) {
  constexpr int kClients = 8;
  Stage stage(GetParam(), {"5000"});  // a push waits 3 s for room
  ASSERT_GT(stage.server.Port(), 0);
  std::vector<int> branches;
  {
    Committer lone(stage, true, true);
    EXPECT_EQ(lone.Commit(kMaster, L"", L"lone", 2 * kLabels), "");
    EXPECT_EQ(lone.refusedPushes, 0);
    const int head = lone.db->GetBranchById(kMaster).head;
    for (int b = 1; b <= kClients; ++b)
      branches.push_back(
          lone.db->CreateBranch((L"B" + std::to_wstring(b)).c_str(), At(kMaster, head), {}, 0).id);
  }
  std::vector<std::unique_ptr<Committer>> committers;
  for (int c = 0; c < kClients; ++c)
    committers.push_back(std::make_unique<Committer>(stage, false, true));
  const pid_t pid = stage.server.Pid();
  const std::int64_t before = Status(pid, "VmRSS:");
  ResetPeak(pid);
  std::vector<std::string> outcomes(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      outcomes[c] =
          committers[c]->Commit(branches[c], L"", L"C" + std::to_wstring(c), kLabels, 0, 1000);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kClients));
  const std::int64_t held = Status(pid, "VmHWM:") - before;
  constexpr std::int64_t kRoom = kBudgetMiB * std::int64_t(kMiB);
  constexpr std::int64_t kOneCommit = 48 * std::int64_t(kMiB);
  constexpr std::int64_t kPushes = kBudgetMiB * std::int64_t(kMiB);
  EXPECT_LT(held, kRoom + kOneCommit + kPushes) << "bytes held at the peak beyond the start";
}

// The texts of Notes on the head of `branch`, by their tuple.
std::map<int, std::wstring> NotesOn(kob::ICategoryVC& category, kob::IApplicationDB& db,
                                    int branch) {
  const std::wstring id =
      category.PreparePullSnapshot(At(branch, db.GetBranchById(branch).head), false, false, {});
  std::map<int, std::wstring> texts;
  int twice = 0;
  for (bool final = false; !final;) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    final = set.final;
    for (const kob::IdentifierValues& values : set.values) {
      if (values.id.name != Notes().name) continue;
      for (std::size_t k = 0; k < values.tuples.size(); ++k)
        twice += texts.emplace(values.tuples[k], values.stringValues[k]).second ? 0 : 1;
    }
  }
  EXPECT_EQ(twice, 0) << "texts pulled twice";
  return texts;
}

// What Texts(tag, 0, count, ...) sent, by their tuple.
std::map<int, std::wstring> SentTexts(const std::wstring& tag, int count) {
  std::map<int, std::wstring> texts;
  for (int first = 0; first < count; first += kPerPush) {
    const kob::ChangeSet set = Texts(tag, first, std::min(count, first + kPerPush), 0, false);
    for (std::size_t k = 0; k < set.values[0].tuples.size(); ++k)
      texts[set.values[0].tuples[k]] = set.values[0].stringValues[k];
  }
  return texts;
}

// A client that pauses, connected, after the first of the five change sets
// of its commit keeps no room it does not use: once the pause is longer
// than the room's lapse, another client's commit of the same size, which
// would not fit beside what the first was sure of (eight change sets like
// its first, 53 MB of the 80 MiB), gets its room and is written while the
// first pauses. The first then goes on and finishes, and each commit's
// texts are there, once.
TEST_P(PeerBudget, ACommitThatPausesKeepsNoRoomItDoesNotUse) {
  // A push waits 3 s for room; room a commit does not use lapses in 1.25 s.
  Stage stage(GetParam(), {"5000"});
  ASSERT_GT(stage.server.Port(), 0);
  Committer pausing(stage, true, true), other(stage, false, true);
  const int head = pausing.db->GetBranchById(kMaster).head;
  const int first = pausing.db->CreateBranch(L"B1", At(kMaster, head), {}, 0).id;
  const int second = pausing.db->CreateBranch(L"B2", At(kMaster, head), {}, 0).id;
  // A few refusals at most, each after the room's wait and the hold: the
  // room never came while the pausing commit kept it.
  std::string otherOutcome = "not begun";
  EXPECT_EQ(pausing.Commit(first, L"", L"P", kLabels, 0, 3,
                           [&] { otherOutcome = other.Commit(second, L"", L"O", kLabels, 0, 3); }),
            "");
  EXPECT_EQ(otherOutcome, "") << "the commit beside the pausing one";
  for (Committer* committer : {&pausing, &other}) {
    const bool isPausing = committer == &pausing;
    const std::map<int, std::wstring> texts =
        NotesOn(*committer->category, *committer->db, isPausing ? first : second);
    EXPECT_EQ(texts.size(), std::size_t(kLabels)) << (isPausing ? "pausing" : "other");
    EXPECT_TRUE(texts == SentTexts(isPausing ? L"P" : L"O", kLabels))
        << (isPausing ? "pausing" : "other");
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, PeerBudget, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
