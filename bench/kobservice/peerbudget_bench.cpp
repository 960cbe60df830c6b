// The peer memory budget of the service beside the service's own memory. The
// service runs in a process of its own with its default configuration (its
// 1 GiB peer memory budget, its invocation time-out); every client has a
// core and connection of its own (binary encoding). The cases, each on a
// fresh application database, on SQLite, PostgreSQL (KOB_TEST_PG) and
// MariaDB (KOB_TEST_MYSQL), as DATABASES chooses: sqlite, pg, mysql, both
// (SQLite and PostgreSQL, the default) or all (the three):
//
//   data     One client commits LABELS labels of 128 characters into each of
//            four element spaces, one commit per space, in pushes of 50 000
//            labels (7 MB), then a fifth commit (a push of 300 labels, 41
//            KB, and one of 50 000), while four clients make small GetValue
//            calls in a loop: the service's maps of labels grow to about a
//            gigabyte at 400 000 a space. Then, for a minute more beside the
//            small calls, a client that retries a 64 KiB GetValue at once
//            after each refusal. Throughout, a prober makes GetValue calls of
//            5 KiB, 64 KiB and 2 MiB every 10 s.
//   commits  Four clients each commit LABELS labels of 128 characters at
//            once, each into an element space and on a branch of its own, in
//            pushes of 100 000 labels (14 MB), beside the prober (every 3 s).
//   spikes   Five spikes in a row: twelve raw clients each send two GetValue
//            calls with text keys of 32 to 63 MiB at once on their
//            connection and read both answers; then five more from twelve
//            threads of one client that take turns and pause (see Senders),
//            each thread making its two calls one after the other.
//   one      (with MIB in place of LABELS) One GetValue with a text key of
//            MIB MiB alone, three times: what one such call makes the
//            service hold at its peak, and what stays after it.
//   crowd    (with CLIENTS in place of LABELS) CLIENTS clients each commit
//            485 000 labels of 128 characters at once, each into an
//            application database of its own, in pushes of 97 000 labels
//            (13.6 MB); a push refused with "try again" is sent again a
//            second later, 30 times at most. Beside them a prober in a
//            database of its own (every 3 s), and each client's own small
//            calls on its connection (a GetValue of 1 KiB, GetCategoryInfo
//            and a heartbeat every 250 ms), counted apart while a push it
//            sent again is under way. Prints each commit's outcome, time and
//            refusals, the probes, the own calls, the resident memory at rest
//            with the clients' maps once all are written, and the peak. The
//            service is ended once it passes CAP MiB (default 9216), and the
//            benchmark with it.
//   pause    (with SECONDS in place of LABELS, default 60) Commits like the
//            crowd's, each into an application database of its own: one
//            alone; then two clients push the first of their 5 change sets
//            and pause, connected, for SECONDS, while a third commits (a
//            refused push sent again as the crowd's are); then the two go
//            on. Prints each commit's outcome, time and refusals, when the
//            third was written in the pause and its time against the one
//            alone, the peak, and whether every label of each is there once.
//   getvalues (with CLIENTS in place of LABELS) CLIENTS clients, each
//            connected to an application database of its own, each send one
//            GetValue with a text key of MIB MiB (default 63) at once, and a
//            call refused with "try again later" again at once (30 times at
//            most), three times. Prints each round's answers, refusals (once
//            per kind) and the service's highest resident memory (VmHWM)
//            against its budget and 5 %.
//
// What it prints: every commit's outcome and time, the pushes refused (a
// refused push is sent again, five times at most), every probe's answers
// and times, the small calls' and the retrying client's outcomes, each
// spike's answers, refusals (once per kind) and closes, each spike call's
// outcome, and the service process's peak resident memory (VmHWM) in each
// case, with the load.
//
// Usage: kobservice_peerbudget_bench [data|commits|spikes|all [LABELS [DATABASES]]]
//          (defaults all, 400000, both)
//        kobservice_peerbudget_bench one MIB [DATABASES]
//        kobservice_peerbudget_bench crowd CLIENTS [DATABASES [CAP]]
//        kobservice_peerbudget_bench pause [SECONDS [DATABASES]]
//        kobservice_peerbudget_bench getvalues CLIENTS [DATABASES [MIB]]
//        kobservice_peerbudget_bench --serve <directory>
//          (the service process, see serviceprocess.h)
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchcheck.h"
#include "benchsupport.h"
#include "kobinterface/applicationdb.h"
#include "kobinterface/categoryvc.h"
#include "peakmemory.h"
#include "serviceprocess.h"
#include "support/kobconfig.h"
#include "testing/rawsocket.h"
#include "wirepackets.h"
#include "zuvi/dispatchinfo.h"
#include "zuvi/packetinserter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaster = 2;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// Clients wait long for an answer, so that the service's own answer (an
// error after its wait for room) is what they see.
constexpr int kClientWaitMs = 120000;

int gLabels = 400000;

using kobbench::Since;

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double MiB(long kb) { return double(kb) / 1024.0; }

// The first line of a refusal, cut for the console.
std::string Short(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.size() > 240 ? line.substr(0, 240) + "..." : line;
}

// --- Declarations and change sets ------------------------------------------------

// The element spaces S1 to S4, each the element space of a root set.
std::vector<kob::Identifier> Spaces() {
  std::vector<kob::Identifier> sets;
  for (int s = 1; s <= 4; ++s) {
    kob::Identifier set = kobbench::RootSet(L"S" + std::to_wstring(s));
    set.order = 1;
    sets.push_back(set);
  }
  return sets;
}

kob::BranchRev At(int branch, int rev) {
  kob::BranchRev at;
  at.branch = branch;
  at.rev = rev;
  return at;
}

// --- Clients ---------------------------------------------------------------------

struct Client : kobbench::CallbackClient {
  Client(int port, const std::wstring& name) : CallbackClient(port, name, kClientWaitMs) {}
  ~Client() { category = nullptr; }
  Common::SmartPtr<kob::ICategoryVC> category;
  std::size_t results = 0;
};

// One commit's outcome.
struct Commit {
  std::string what;
  double seconds = 0;
  int refusedPushes = 0;
  std::string lastRefusal;
  std::string failure;  // empty when written
  // In flight from its first push taken (the push's answer) until its
  // result or its failure; none when no push was taken.
  std::optional<Clock::time_point> firstTaken;
  Clock::time_point ended;
};

// When a refused push is sent again: a refusal whose text holds `sign`, at
// most `times` times, `pause` after the refusal.
struct Retry {
  const char* sign = "peer memory budget";
  int times = 5;
  std::chrono::milliseconds pause{0};
};

// Commits `labels` labels of `tag` into `space` on `branch` (at its head),
// in pushes of `perPush`; a push refused for room is sent again as `retry`
// says. `extra` labels first, in a push of their own, when not 0. `again`,
// when given, is set while a push sent again is under way. `afterFirst`, if
// any, runs once the first push is taken (the client pauses there).
Commit CommitLabels(Client& client, int branch, const std::wstring& space, const std::wstring& tag,
                    int labels, int perPush, int extra = 0, const Retry& retry = Retry(),
                    std::atomic<bool>* again = nullptr,
                    const std::function<void()>& afterFirst = {}) {
  Commit commit;
  commit.what =
      Narrow(tag) + " (" + std::to_string(extra + labels) + " labels in " + Narrow(space) + ")";
  const Clock::time_point start = Clock::now();
  try {
    const int head = client.db->GetBranchById(branch).head;
    const std::wstring id =
        client.category->PrepareCommitChangeSet(At(branch, head), kob::BranchRev(), {});
    std::vector<std::pair<int, int>> pushes;
    if (extra != 0) pushes.emplace_back(labels, labels + extra);
    for (int first = 0; first < labels; first += perPush)
      pushes.emplace_back(first, std::min(labels, first + perPush));
    for (std::size_t p = 0; p < pushes.size(); ++p) {
      const kob::ChangeSet set =
          kobbench::LongLabels(space, tag + L" label", pushes[p].first, pushes[p].second, int(p),
                               p + 1 == pushes.size());
      for (int attempt = 0;; ++attempt) {
        try {
          if (again) *again = attempt > 0;
          client.category->PushNextChanges(id.c_str(), set);
          if (again) *again = false;
          break;
        } catch (const std::exception& e) {
          if (again) *again = false;
          if (attempt == retry.times || std::string(e.what()).find(retry.sign) == std::string::npos)
            throw;
          ++commit.refusedPushes;
          commit.lastRefusal = Short(e.what());
          std::this_thread::sleep_for(retry.pause);
        }
      }
      if (p == 0) commit.firstTaken = Clock::now();
      if (p == 0 && afterFirst) afterFirst();
    }
    client.category->FinalizeCommit(id.c_str(), client.callback.get());
    const kob::CommitResult result = client.callback->Await(++client.results);
    if (result.errorCode != 0)
      commit.failure = std::to_string(result.errorCode) + " " + Narrow(result.errorMessage);
  } catch (const std::exception& e) {
    commit.failure = Short(e.what());
  }
  commit.ended = Clock::now();
  commit.seconds = Since(start);
  return commit;
}

// The most commits in flight at the same moment, and how many on average
// from the first push taken to the last commit's end.
struct InFlight {
  int most = 0;
  double mean = 0;
};
InFlight CommitsInFlight(const std::vector<Commit>& commits) {
  std::vector<std::pair<Clock::time_point, int>> changes;  // +1 taken, -1 ended
  for (const Commit& c : commits)
    if (c.firstTaken) {
      changes.emplace_back(*c.firstTaken, 1);
      changes.emplace_back(c.ended, -1);
    }
  // At the same moment an end goes before a beginning.
  std::sort(changes.begin(), changes.end());
  InFlight figures;
  double weighted = 0;
  int now = 0;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    if (k > 0)
      weighted +=
          now * std::chrono::duration<double>(changes[k].first - changes[k - 1].first).count();
    now += changes[k].second;
    figures.most = std::max(figures.most, now);
  }
  if (!changes.empty() && changes.back().first > changes.front().first)
    figures.mean =
        weighted /
        std::chrono::duration<double>(changes.back().first - changes.front().first).count();
  return figures;
}

void Print(const Commit& c) {
  std::printf("  commit %-40s %s in %.1f s, %d pushes refused%s%s\n", c.what.c_str(),
              c.failure.empty() ? "written" : "FAILED", c.seconds, c.refusedPushes,
              c.failure.empty() ? "" : ": ", c.failure.c_str());
  if (!c.lastRefusal.empty()) std::printf("    last refusal: %s\n", c.lastRefusal.c_str());
}

// A GetValue of a key of `size` characters; its time, or its failure.
struct Call {
  double seconds = 0;
  std::string failure;
};
Call GetValue(kob::IApplicationDB& db, const std::wstring& key) {
  Call call;
  const Clock::time_point start = Clock::now();
  try {
    db.GetValue(key.c_str());
  } catch (const std::exception& e) {
    call.failure = Short(e.what());
  }
  call.seconds = Since(start);
  return call;
}

// Every `interval`, GetValue with keys of 5 KiB, 64 KiB and 2 MiB, one
// after the other, from a client of its own; prints each probe.
class Prober {
 public:
  Prober(int port, const std::wstring& name, double interval, Clock::time_point epoch)
      : client(port, name, kClientWaitMs),
        thread([this, interval, epoch] { Run(interval, epoch); }) {}
  ~Prober() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // The probes made, those answered within 2 s each, the slowest answer.
  void Summary() const {
    std::printf(
        "  probes: %d calls, %d answered within 2 s, %d refused or failed; slowest "
        "answer %.2f s\n",
        calls, fast, failed, slowest);
  }

 private:
  void Run(double interval, Clock::time_point epoch) {
    const std::vector<std::pair<const char*, std::wstring>> keys = {
        {"5 KiB", std::wstring(5 * kKiB, L'p')},
        {"64 KiB", std::wstring(64 * kKiB, L'q')},
        {"2 MiB", std::wstring(2 * kMiB, L'r')}};
    for (Clock::time_point next = Clock::now(); !stop;
         next +=
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval))) {
      while (!stop && Clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (stop) break;
      std::string line;
      char head[64];
      std::snprintf(head, sizeof(head), "  probe at %5.1f s:", Since(epoch));
      line = head;
      for (const auto& [what, key] : keys) {
        const Call call = GetValue(*client.db, key);
        ++calls;
        char part[96];
        if (call.failure.empty()) {
          fast += call.seconds <= 2.0 ? 1 : 0;
          slowest = std::max(slowest, call.seconds);
          std::snprintf(part, sizeof(part), " %s %.2f s;", what, call.seconds);
          line += part;
        } else {
          ++failed;
          std::snprintf(part, sizeof(part), " %s REFUSED at %.2f s;", what, call.seconds);
          line += part;
          refusals.push_back(call.failure);
        }
      }
      std::printf("%s\n", line.c_str());
      for (const std::string& r : refusals) std::printf("    refused: %s\n", r.c_str());
      refusals.clear();
      std::fflush(stdout);
    }
  }

  kobbench::Client client;
  std::atomic<bool> stop{false};
  int calls = 0, fast = 0, failed = 0;
  double slowest = 0;
  std::vector<std::string> refusals;
  std::thread thread;
};

// Each committer's own small calls on its own connection, beside its
// commit: a GetValue of 1 KiB, GetCategoryInfo and a heartbeat of its
// category connection every 250 ms, each timed. A call made while a push
// the committer sent again after a refusal is under way counts apart: its
// client is held back, and that push may wait in the service's queue, ahead
// of the call on the connection.
class OwnCalls {
 public:
  // Calls on `client`'s connection until Stop; `again` is set while its
  // push sent again is under way.
  void Add(Client& client, const std::atomic<bool>& again) {
    threads.emplace_back([this, &client, &again] {
      const std::wstring key(1024, L'o');
      while (!stop) {
        for (int kind = 0; kind < 3 && !stop; ++kind) {
          const bool behind = again.load();
          const Clock::time_point start = Clock::now();
          bool failed = false;
          try {
            if (kind == 0) client.db->GetValue(key.c_str());
            if (kind == 1) client.category->GetCategoryInfo();
            if (kind == 2) client.category->heartbeat();
          } catch (const std::exception& e) {
            failed = true;
            std::lock_guard<std::mutex> guard(lock);
            if (failure.empty()) failure = Short(e.what());
          }
          Record(kind, behind, failed, Since(start));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  void Stop() {
    stop = true;
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
  ~OwnCalls() { Stop(); }
  void Summary() {
    Stop();
    static const char* const kinds[] = {"GetValue 1 KiB", "GetCategoryInfo", "heartbeat"};
    for (int behind = 1; behind >= 0; --behind) {
      const Figures& f = figures[behind];
      std::printf("  own calls %s: %d, %d failed, %d over 1 s; slowest",
                  behind ? "while a push sent again waited" : "otherwise", f.calls, f.failed,
                  f.overSecond);
      for (int kind = 0; kind < 3; ++kind)
        std::printf("%s %s %.2f s", kind == 0 ? "" : ",", kinds[kind], f.slowest[kind]);
      std::printf("\n");
    }
    if (!failure.empty()) std::printf("    failed: %s\n", failure.c_str());
  }

 private:
  struct Figures {
    int calls = 0, failed = 0, overSecond = 0;
    double slowest[3] = {0, 0, 0};
  };
  void Record(int kind, bool behind, bool failed, double seconds) {
    std::lock_guard<std::mutex> guard(lock);
    Figures& f = figures[behind ? 1 : 0];
    ++f.calls;
    if (failed) {
      ++f.failed;
      return;
    }
    if (seconds > 1.0) ++f.overSecond;
    f.slowest[kind] = std::max(f.slowest[kind], seconds);
  }

  std::atomic<bool> stop{false};
  std::mutex lock;
  Figures figures[2];   // lock: [0] otherwise, [1] while a push sent again waited
  std::string failure;  // lock: the first
  std::vector<std::thread> threads;
};

// Four clients making small GetValue calls in a loop.
class SmallCallers {
 public:
  SmallCallers(int port, const std::wstring& name) {
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([this, port, name] {
        kobbench::Client client(port, name, kClientWaitMs);
        while (!stop) {
          const Call call = GetValue(*client.db, L"small");
          ++(call.failure.empty() ? answered : failed);
          double seen = slowest.load();
          while (call.seconds > seen && !slowest.compare_exchange_weak(seen, call.seconds)) {
          }
        }
      });
  }
  ~SmallCallers() { Stop(); }
  void Stop() {
    stop = true;
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
  void Summary() {
    Stop();
    std::printf("  small calls (4 clients in a loop): %ld answered, %ld failed, slowest %.2f s\n",
                answered.load(), failed.load(), slowest.load());
  }

 private:
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0};
  std::atomic<double> slowest{0};
  std::vector<std::thread> threads;
};

// A fresh service process on the database of `keys`; its application
// database is deleted at the end.
struct Stage {
  Stage(const std::string& keys, const std::string& tag) {
    std::string databaseKeys = keys;
    if (databaseKeys.empty()) {
      char pattern[] = "/tmp/kobservice-budget.XXXXXX";
      if (!mkdtemp(pattern)) Die("cannot make a temporary directory");
      sqliteDir = pattern;
      databaseKeys = "<DBConnectString>" + sqliteDir + "</DBConnectString>";
    }
    service = std::make_unique<ServiceProcess>(databaseKeys);
    name = L"budget_" + std::to_wstring(getpid()) + L"_" + std::wstring(tag.begin(), tag.end());
  }
  ~Stage() {
    try {
      kobbench::Client(service->Port(), name, kClientWaitMs).db->DeleteDatabase();
    } catch (const std::exception&) {
    }
    service.reset();
    if (!sqliteDir.empty()) std::filesystem::remove_all(sqliteDir);
  }
  int Port() const { return service->Port(); }
  void ResetPeak() { ::ResetPeak(service->Pid()); }
  long PeakKb() const { return StatusKb("VmHWM:", service->Pid()); }
  long ResidentKb() const { return StatusKb("VmRSS:", service->Pid()); }

  std::string sqliteDir;
  std::unique_ptr<ServiceProcess> service;
  std::wstring name;
};

// --- The cases ----------------------------------------------------------------------

void DataCase(const std::string& keys) {
  Stage stage(keys, "data");
  std::printf(
      " data: %d labels of 128 characters into each of four element spaces, beside "
      "four clients' small calls; load %s\n",
      gLabels, LoadAverage().c_str());
  const Clock::time_point epoch = Clock::now();
  Client committer(stage.Port(), stage.name);
  committer.category = committer.db->CreateCategory(L"Model", Spaces(), committer.callback.get());
  std::printf("  resident at the start %.0f MiB\n", MiB(stage.ResidentKb()));
  stage.ResetPeak();
  SmallCallers small(stage.Port(), stage.name);
  Prober prober(stage.Port(), stage.name, 10.0, epoch);
  for (int s = 1; s <= 4; ++s) {
    const std::wstring space = L"S" + std::to_wstring(s);
    Print(CommitLabels(committer, kMaster, space, space, gLabels, 50000));
  }
  std::printf("  resident with the labels committed %.0f MiB (peak so far %.0f MiB)\n",
              MiB(stage.ResidentKb()), MiB(stage.PeakKb()));
  Print(CommitLabels(committer, kMaster, L"S1", L"fifth", 50000, 50000, 300));
  // A client that retries a 64 KiB call at once after each refusal, for a
  // minute, beside the small calls and the probes.
  {
    kobbench::Client retrier(stage.Port(), stage.name, kClientWaitMs);
    const std::wstring key(64 * kKiB, L'z');
    int answered = 0, refused = 0, streak = 0, longestStreak = 0;
    double slowest = 0;
    std::string refusal;
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
         Clock::now() < until;) {
      const Call call = GetValue(*retrier.db, key);
      if (call.failure.empty()) {
        ++answered;
        streak = 0;
        slowest = std::max(slowest, call.seconds);
      } else {
        ++refused;
        longestStreak = std::max(longestStreak, ++streak);
        refusal = call.failure;
      }
    }
    std::printf(
        "  retrying client, 64 KiB calls for 60 s: %d answered (slowest %.2f s), %d "
        "refused (at most %d in a row)%s%s\n",
        answered, slowest, refused, longestStreak, refusal.empty() ? "" : "; ", refusal.c_str());
  }
  prober.Stop();
  prober.Summary();
  small.Summary();
  std::printf("  resident at the end %.0f MiB, peak %.0f MiB; load %s\n", MiB(stage.ResidentKb()),
              MiB(stage.PeakKb()), LoadAverage().c_str());
  std::fflush(stdout);
}

void CommitsCase(const std::string& keys) {
  Stage stage(keys, "commits");
  std::printf(
      " commits: four clients each commit %d labels of 128 characters at once, in "
      "pushes of 100 000; load %s\n",
      gLabels, LoadAverage().c_str());
  std::vector<int> branches;
  {
    Client maker(stage.Port(), stage.name);
    maker.category = maker.db->CreateCategory(L"Model", Spaces(), maker.callback.get());
    const int head = maker.db->GetBranchById(kMaster).head;
    for (int b = 1; b <= 4; ++b)
      branches.push_back(
          maker.db->CreateBranch((L"B" + std::to_wstring(b)).c_str(), At(kMaster, head), {}, 0).id);
  }
  std::vector<std::unique_ptr<Client>> committers;
  for (int c = 0; c < 4; ++c) {
    committers.push_back(std::make_unique<Client>(stage.Port(), stage.name));
    Client& client = *committers.back();
    client.category = client.db->ConnectToCategory(L"Model", Spaces(), client.callback.get());
  }
  std::printf("  resident at the start %.0f MiB\n", MiB(stage.ResidentKb()));
  stage.ResetPeak();
  const Clock::time_point epoch = Clock::now();
  Prober prober(stage.Port(), stage.name, 3.0, epoch);
  std::vector<Commit> commits(4);
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c)
    threads.emplace_back([&, c] {
      const std::wstring space = L"S" + std::to_wstring(c + 1);
      commits[c] = CommitLabels(*committers[c], branches[c], space, space, gLabels, 100000);
    });
  for (std::thread& t : threads) t.join();
  // Probes after the commits too: the service holds what they made.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  prober.Stop();
  for (const Commit& c : commits) Print(c);
  prober.Summary();
  std::printf("  all written at %.1f s; resident at the end %.0f MiB, peak %.0f MiB; load %s\n",
              Since(epoch), MiB(stage.ResidentKb()), MiB(stage.PeakKb()), LoadAverage().c_str());
  std::fflush(stdout);
}

// The crowd's and the pause's commits: 485 000 labels of 128 characters in
// pushes of 97 000 (13.6 MB).
constexpr int kCrowdLabels = 485000;
constexpr int kCrowdPerPush = 97000;

// A client that commits into an application database of its own, with a
// category "Model" of the element space S1.
std::unique_ptr<Client> OwnDatabaseClient(const Stage& stage, const std::wstring& suffix) {
  auto client = std::make_unique<Client>(stage.Port(), stage.name + L"_" + suffix);
  kob::Identifier set = kobbench::RootSet(L"S1");
  set.order = 1;
  client->category = client->db->CreateCategory(L"Model", {set}, client->callback.get());
  return client;
}

// A label of LongLabels.
std::wstring LongLabel(const std::wstring& tag, int k) {
  std::wstring label = tag + L" label " + std::to_wstring(k) + L" ";
  label.resize(128, L'x');
  return label;
}

// Whether the head of master of `client`'s category has the labels [0,
// count) of `tag` (as CommitLabels sends them), each once, and no other:
// "all N there once", or what differs.
std::string CheckLabels(Client& client, const std::wstring& tag, int count) {
  const int head = client.db->GetBranchById(kMaster).head;
  const std::wstring id = client.category->PreparePullSnapshot(At(kMaster, head), true, false, {});
  const std::wstring prefix = tag + L" label ";
  std::vector<char> seen(std::size_t(count), 0);
  long twice = 0, others = 0;
  for (bool final = false; !final;) {
    const kob::ChangeSet set = client.category->PullNextChanges(id.c_str());
    final = set.final;
    for (const kob::ElementValues& elements : set.elements)
      for (const std::wstring& label : elements.elementLabels) {
        const long k = label.rfind(prefix, 0) == 0
                           ? std::wcstol(label.c_str() + prefix.size(), nullptr, 10)
                           : -1;
        if (k < 0 || k >= count || label != LongLabel(tag, int(k))) {
          ++others;
        } else if (seen[std::size_t(k)]++ != 0) {
          ++twice;
        }
      }
  }
  const long missing = std::count(seen.begin(), seen.end(), 0);
  if (missing == 0 && twice == 0 && others == 0)
    return "all " + std::to_string(count) + " there once";
  return std::to_string(missing) + " missing, " + std::to_string(twice) + " twice, " +
         std::to_string(others) + " others";
}

// One client commits alone; then two push the first of their 5 change sets
// and pause, connected, for `pauseSeconds`, while a third commits as much;
// then the two go on. Each into an application database of its own; a
// refused push is sent again a second later, 30 times at most.
void PauseCase(const std::string& keys, int pauseSeconds) {
  Stage stage(keys, "pause");
  std::printf(
      " pause: commits of %d labels of 128 characters in pushes of %d, each into an "
      "application database of its own: one alone; then two that pause %d s after their first "
      "push, and a third meanwhile; load %s\n",
      kCrowdLabels, kCrowdPerPush, pauseSeconds, LoadAverage().c_str());
  std::vector<std::unique_ptr<Client>> clients;
  const std::vector<std::wstring> tags = {L"A", L"P0", L"P1", L"T"};
  for (const std::wstring& tag : tags) clients.push_back(OwnDatabaseClient(stage, tag));
  std::printf("  resident at the start %.0f MiB\n", MiB(stage.ResidentKb()));
  std::fflush(stdout);
  stage.ResetPeak();
  Retry retry;
  retry.sign = "try again";
  retry.times = 30;
  retry.pause = std::chrono::seconds(1);
  const Commit alone =
      CommitLabels(*clients[0], kMaster, L"S1", tags[0], kCrowdLabels, kCrowdPerPush, 0, retry);
  Print(alone);
  std::fflush(stdout);
  // The two that pause, once their first push is taken, until told.
  std::mutex mutex;
  std::condition_variable told;
  bool resume = false;
  std::atomic<int> paused{0}, ended{0};
  std::vector<Commit> pausing(2);
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&, c] {
      pausing[c] = CommitLabels(*clients[1 + c], kMaster, L"S1", tags[1 + c], kCrowdLabels,
                                kCrowdPerPush, 0, retry, nullptr, [&] {
                                  ++paused;
                                  std::unique_lock<std::mutex> lock(mutex);
                                  told.wait(lock, [&] { return resume; });
                                });
      ++ended;
    });
  while (paused.load() + ended.load() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Clock::time_point pausedAt = Clock::now();
  std::printf("  two paused after their first push; resident %.0f MiB; load %s\n",
              MiB(stage.ResidentKb()), LoadAverage().c_str());
  std::fflush(stdout);
  const Clock::time_point resumeAt = pausedAt + std::chrono::seconds(pauseSeconds);
  Commit third;
  std::atomic<double> thirdDone{0};
  threads.emplace_back([&] {
    third =
        CommitLabels(*clients[3], kMaster, L"S1", tags[3], kCrowdLabels, kCrowdPerPush, 0, retry);
    thirdDone = Since(pausedAt);
  });
  while (thirdDone.load() == 0 && Clock::now() < resumeAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("  %s; resident %.0f MiB; load %s\n",
              thirdDone.load() == 0 ? "the third is not done when the pause ends"
                                    : "the third is done in the pause",
              MiB(stage.ResidentKb()), LoadAverage().c_str());
  std::fflush(stdout);
  if (Clock::now() < resumeAt) std::this_thread::sleep_until(resumeAt);
  {
    std::lock_guard<std::mutex> lock(mutex);
    resume = true;
  }
  told.notify_all();
  for (std::thread& t : threads) t.join();
  Print(third);
  std::printf("  the third %s at %.1f s of the pause (%s), %.2f times the time alone\n",
              third.failure.empty() ? "written" : "FAILED", thirdDone.load(),
              thirdDone.load() < pauseSeconds ? "while the two paused" : "after the pause",
              third.seconds / alone.seconds);
  for (const Commit& c : pausing) Print(c);
  std::printf("  all done at %.1f s of the pause; peak %.0f MiB; load %s\n", Since(pausedAt),
              MiB(stage.PeakKb()), LoadAverage().c_str());
  for (std::size_t c = 0; c < clients.size(); ++c) {
    std::string check;
    try {
      check = CheckLabels(*clients[c], tags[c], kCrowdLabels);
    } catch (const std::exception& e) {
      check = "not read: " + Short(e.what());
    }
    std::printf("  labels of %s: %s\n", Narrow(tags[c]).c_str(), check.c_str());
  }
  std::fflush(stdout);
  for (auto& client : clients) {
    try {
      client->category = nullptr;
      client->db->DeleteDatabase();
    } catch (const std::exception&) {
    }
  }
}

// `clients` clients each commit 485 000 labels at once, each into an
// application database of its own; the service is ended, and the benchmark
// with it, once it passes `capMiB`.
void CrowdCase(const std::string& keys, int clients, long capMiB) {
  Stage stage(keys, "crowd");
  std::printf(
      " crowd: %d clients each commit %d labels of 128 characters at once, each into an "
      "application database of its own, in pushes of %d; load %s\n",
      clients, kCrowdLabels, kCrowdPerPush, LoadAverage().c_str());
  std::vector<std::unique_ptr<Client>> committers;
  for (int c = 0; c < clients; ++c)
    committers.push_back(OwnDatabaseClient(stage, std::to_wstring(c)));
  std::printf("  resident at the start %.0f MiB\n", MiB(stage.ResidentKb()));
  stage.ResetPeak();
  const Clock::time_point epoch = Clock::now();
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  // Every 10 s the resident memory; the cap ends the run.
  std::thread watcher([&] {
    for (int tick = 1; !done; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const double resident = MiB(stage.ResidentKb());
      if (resident > double(capMiB)) {
        std::printf(
            "  passed %ld MiB at %.1f s with %d of %d commits written; peak %.0f MiB; "
            "the service is ended\n",
            capMiB, Since(epoch), written.load(), clients, MiB(stage.PeakKb()));
        std::fflush(stdout);
        ::kill(std::stoi(stage.service->Pid()), SIGKILL);
        if (!stage.sqliteDir.empty()) std::filesystem::remove_all(stage.sqliteDir);
        std::_Exit(1);
      }
      if (tick % 40 == 0) {
        std::printf("  at %5.1f s: resident %.0f MiB, %d written; load %s\n", Since(epoch),
                    resident, written.load(), LoadAverage().c_str());
        std::fflush(stdout);
      }
    }
  });
  Prober prober(stage.Port(), stage.name, 3.0, epoch);
  Retry retry;
  retry.sign = "try again";
  retry.times = 30;
  retry.pause = std::chrono::seconds(1);
  std::vector<Commit> commits(clients);
  std::vector<std::atomic<bool>> again(clients);
  OwnCalls own;
  for (int c = 0; c < clients; ++c) own.Add(*committers[c], again[c]);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      commits[c] = CommitLabels(*committers[c], kMaster, L"S1", L"C" + std::to_wstring(c),
                                kCrowdLabels, kCrowdPerPush, 0, retry, &again[c]);
      if (commits[c].failure.empty()) ++written;
    });
  for (std::thread& t : threads) t.join();
  const double allDone = Since(epoch);
  own.Stop();
  // Probes after the commits too: the service holds what they made.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  prober.Stop();
  done = true;
  watcher.join();
  int refused = 0, mostRefused = 0;
  for (const Commit& c : commits) {
    Print(c);
    refused += c.refusedPushes;
    mostRefused = std::max(mostRefused, c.refusedPushes);
  }
  prober.Summary();
  own.Summary();
  const InFlight inFlight = CommitsInFlight(commits);
  std::printf(
      "  commits in flight (from the first push taken to the result): at most %d at once, "
      "%.1f on average\n",
      inFlight.most, inFlight.mean);
  const double peak = MiB(stage.PeakKb());
  const double rest = MiB(stage.ResidentKb());
  std::printf(
      "  %d of %d written, the last at %.1f s, %d pushes refused (at most %d for one commit); "
      "resident at rest with their maps %.0f MiB, peak %.0f MiB (%.0f MiB above rest); load %s\n",
      written.load(), clients, allDone, refused, mostRefused, rest, peak, peak - rest,
      LoadAverage().c_str());
  std::fflush(stdout);
  for (int c = 0; c < clients; ++c) {
    try {
      committers[c]->category = nullptr;
      committers[c]->db->DeleteDatabase();
    } catch (const std::exception&) {
    }
  }
  committers.clear();
}

// The GetValue call of `objectId` with a key of `size` ASCII characters, as
// a client puts it on the wire.
std::string GetValuePacket(int objectId, std::size_t size) {
  using Tables = kob::ApplicationDBTables;
  return zuviconntest::callPacket("binary", objectId, Tables::GetValue.methodId,
                                  Tables::GetValue.methodName, 3,
                                  [&](ZUVI::IPacketInserter& arguments) {
                                    arguments.pushFieldNames(Tables::GetValue_arguments);
                                    arguments.insertWString(0, std::wstring(size, L'k'));
                                    arguments.popFieldNames();
                                  });
}

// How a spike's senders write their calls.
enum class Senders {
  // Twelve clients, each on a connection of its own, write both of their
  // calls at once, as fast as the service reads them, then read both
  // answers.
  kAtOnce,
  // Twelve threads of one client take turns, as the threads of an
  // interpreter with one lock do: a thread builds each call's packet
  // holding the lock (kBuildMsPerMiB of its key), writes it in pieces of
  // kPieceBytes, each under the lock, pauses kOwnPauseMs halfway through
  // on its own (a collector, a busy machine), and reads its answer before
  // its next call. So every sender pauses for a second and more while its
  // message is under way, and while the rest of one given up is dropped.
  kTakingTurns,
};
constexpr int kBuildMsPerMiB = 15;
constexpr std::size_t kPieceBytes = 256 * kKiB;
constexpr int kOwnPauseMs = 1100;

// One call's outcome in a spike.
struct CallOutcome {
  std::size_t mib = 0;
  // "answered", "refused: <text>", "closed" (after what it was told, if
  // anything), "without an answer"
  std::string what;
  double at = 0;  // seconds from the spike's start
};

// Writes `packet` on `socket` in pieces, each under `turn`, pausing
// kOwnPauseMs halfway; false once the connection failed.
bool SendTakingTurns(kobtest::RawSocket& socket, const std::string& packet, std::mutex& turn) {
  const std::size_t half = packet.size() / 2;
  std::size_t sent = 0;
  bool paused = false;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300000);
  while (sent < packet.size() && Clock::now() < until) {
    if (!paused && sent == half) {
      paused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kOwnPauseMs));
    }
    const std::size_t piece = !paused ? std::min(kPieceBytes, half - sent) : kPieceBytes;
    const std::size_t before = sent;
    {
      std::lock_guard<std::mutex> guard(turn);
      if (!zuviconntest::sendSome(socket, packet, sent, piece)) return false;
    }
    if (sent == before) {
      // The kernel took nothing: its buffer stays full until the service
      // reads.
      pollfd writable{socket.fd(), POLLOUT, 0};
      ::poll(&writable, 1, 50);
    }
  }
  return sent == packet.size();
}

void SpikesCase(const std::string& keys, Senders senders) {
  Stage stage(keys, senders == Senders::kAtOnce ? "spikes" : "turns");
  std::printf(senders == Senders::kAtOnce
                  ? " spikes: five spikes of 24 GetValue calls with text keys of 32 to 63 MiB, two "
                    "from each of 12 clients at once; load %s\n"
                  : " spikes: five spikes of 24 GetValue calls with text keys of 32 to 63 MiB, two "
                    "from each of 12 threads of one client that take turns (each packet built for "
                    "15 ms a MiB holding the turn, written in pieces of 256 KiB, a pause of 1.1 s "
                    "halfway); load %s\n",
              LoadAverage().c_str());
  kobbench::Client opener(stage.Port(), stage.name);
  const int objectId = opener.db->getId();
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(stage.Port());
  const std::vector<std::size_t> sizes = {32, 40, 48, 56, 63};
  std::vector<std::string> packets;
  for (std::size_t mib : sizes) packets.push_back(GetValuePacket(objectId, mib * kMiB - 4 * kKiB));
  double worst = 0;
  int answeredAll = 0, refusedAll = 0, closedAll = 0, silentAll = 0;
  for (int spike = 1; spike <= 5; ++spike) {
    std::printf("  resident before spike %d %.0f MiB\n", spike, MiB(stage.ResidentKb()));
    stage.ResetPeak();
    std::vector<CallOutcome> outcomes(24);
    std::mutex turn;  // kTakingTurns: the client's one lock
    const Clock::time_point start = Clock::now();
    // Reads the answer to call `k` on `socket`.
    auto awaitAnswer = [&](kobtest::RawSocket& socket, std::size_t k) {
      const std::optional<ZUVI::DispatchInfoHack> answer =
          zuviconntest::awaitLargeAnswer(socket, "binary", ~std::size_t(0), 300000);
      outcomes[k].at = Since(start);
      if (!answer) {
        const bool gone = socket.closedByPeer() || !socket.isOpen() || socket.awaitClose(1000);
        outcomes[k].what = gone ? "closed" : "without an answer";
      } else if (answer->type == ZUVI::DispatchType::Result) {
        outcomes[k].what = "answered";
      } else {
        outcomes[k].what =
            "refused: " + std::string(answer->error.errorMsg.begin(), answer->error.errorMsg.end());
      }
      return answer.has_value();
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c)
      clients.emplace_back([&, c] {
        const std::size_t calls[] = {std::size_t(2 * c), std::size_t(2 * c + 1)};
        for (std::size_t k : calls) outcomes[k].mib = sizes[k % sizes.size()];
        kobtest::RawSocket socket = zuviconntest::handshaken(uri, "binary");
        if (senders == Senders::kAtOnce) {
          std::size_t sent = 0;
          for (std::size_t k : calls) {
            const std::string& call = packets[k % packets.size()];
            if (!socket.isOpen() || socket.sendFor(call, 300000) != call.size()) break;
            ++sent;
          }
          bool open = sent == 2;
          for (std::size_t k : calls) {
            if (open) {
              open = awaitAnswer(socket, k);
            } else {
              outcomes[k].what = "closed";
              outcomes[k].at = Since(start);
            }
          }
          return;
        }
        for (std::size_t k : calls) {
          // A connection closed on the last call is opened again.
          if (!socket.isOpen() || socket.closedByPeer()) {
            socket = zuviconntest::handshaken(uri, "binary");
          }
          {
            std::lock_guard<std::mutex> guard(turn);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(kBuildMsPerMiB * outcomes[k].mib));
          }
          if (!socket.isOpen() || !SendTakingTurns(socket, packets[k % packets.size()], turn)) {
            // Closed while it was written: with what the service answered
            // before, if anything.
            std::string told;
            if (socket.isOpen() && awaitAnswer(socket, k)) told = " after " + outcomes[k].what;
            outcomes[k].what = "closed" + told;
            outcomes[k].at = Since(start);
            socket.close();
            continue;
          }
          if (!awaitAnswer(socket, k)) socket.close();
        }
      });
    for (std::thread& t : clients) t.join();
    const double peak = MiB(stage.PeakKb());
    worst = std::max(worst, peak);
    int answered = 0, refused = 0, closed = 0, silent = 0;
    double last = 0;
    std::map<std::string, std::string> refusals;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const CallOutcome& o = outcomes[k];
      last = std::max(last, o.at);
      if (o.what == "answered") {
        ++answered;
      } else if (o.what.rfind("refused: ", 0) == 0) {
        ++refused;
        const std::string text = o.what.substr(9);
        refusals[text.substr(0, text.find(" of "))] = text;
      } else if (o.what.rfind("closed", 0) == 0) {
        ++closed;
      } else {
        ++silent;
      }
    }
    answeredAll += answered;
    refusedAll += refused;
    closedAll += closed;
    silentAll += silent;
    std::printf(
        "  spike %d: %d answered, %d refused, %d closed, %d without an answer; the last "
        "answer at %.1f s; peak %.0f MiB; load %s\n",
        spike, answered, refused, closed, silent, last, peak, LoadAverage().c_str());
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const CallOutcome& o = outcomes[k];
      std::printf("    call %2zu (%zu MiB) at %5.1f s: %s\n", k + 1, o.mib, o.at,
                  Short(o.what).c_str());
    }
    for (const auto& r : refusals) std::printf("    refused: %s\n", Short(r.second).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf(
      "  spikes: %d answered, %d refused, %d closed, %d without an answer; highest peak "
      "%.0f MiB\n",
      answeredAll, refusedAll, closedAll, silentAll, worst);
  std::fflush(stdout);
}

// One GetValue with a key of `mib` MiB alone, three times.
void OneCase(const std::string& keys, std::size_t mib) {
  Stage stage(keys, "one");
  kobbench::Client opener(stage.Port(), stage.name);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(stage.Port());
  const std::string packet = GetValuePacket(opener.db->getId(), mib * kMiB - 4 * kKiB);
  for (int round = 0; round < 3; ++round) {
    const long before = stage.ResidentKb();
    stage.ResetPeak();
    kobtest::RawSocket socket = zuviconntest::handshaken(uri, "binary");
    socket.sendFor(packet, 300000);
    const auto answer = zuviconntest::awaitLargeAnswer(socket, "binary", ~std::size_t(0), 300000);
    const long after = stage.ResidentKb();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf(
        "  one GetValue with a key of %zu MiB: %s; resident before %.0f MiB, peak %.0f "
        "MiB, %.0f MiB after it and %.0f MiB 3 s later\n",
        mib, answer && answer->type == ZUVI::DispatchType::Result ? "answered" : "refused",
        MiB(before), MiB(stage.PeakKb()), MiB(after), MiB(stage.ResidentKb()));
  }
}

// CLIENTS clients, each connected to an application database of its own,
// send one GetValue with a key of `mib` MiB each at once, and send a call
// refused with "try again later" again at once, kAgain times at most; so
// kRounds times. Each round's outcomes and the service's highest resident
// memory (VmHWM) against its peer memory budget and a twentieth, which the
// calls must keep it within (the rest of the service is some 20 MiB).
void GetValuesCase(const std::string& keys, int clients, std::size_t mib) {
  constexpr int kRounds = 3;
  constexpr int kAgain = 30;
  Stage stage(keys, "getvalues");
  const double boundMB = double(KOBConfig().PeerMemoryBudget) * double(kMiB) * 1.05 / 1e6;
  std::printf(
      " getvalues: %d clients, each on an application database of its own, send one "
      "GetValue with a key of %zu MiB each at once (a refused one again, %d times at "
      "most), %d times; load %s\n",
      clients, mib, kAgain, kRounds, LoadAverage().c_str());
  std::vector<std::unique_ptr<kobbench::Client>> callers;
  for (int c = 0; c < clients; ++c)
    callers.push_back(std::make_unique<kobbench::Client>(
        stage.Port(), stage.name + L"_" + std::to_wstring(c), kClientWaitMs));
  const std::wstring key(mib * kMiB - 4 * kKiB, L'k');
  for (int round = 1; round <= kRounds; ++round) {
    const long before = stage.ResidentKb();
    stage.ResetPeak();
    std::atomic<int> answered{0}, again{0}, refused{0}, failed{0};
    std::atomic<double> last{0};
    std::map<std::string, std::string> refusals;  // one of each kind
    std::mutex refusalLock;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (int attempt = 0;; ++attempt) {
          try {
            callers[c]->db->GetValue(key.c_str());
            ++answered;
            break;
          } catch (const std::exception& e) {
            const std::string text = Short(e.what());
            const bool refusal = text.find("try again later") != std::string::npos;
            {
              std::lock_guard<std::mutex> guard(refusalLock);
              refusals[text.substr(0, text.find(" of "))] = text;
            }
            if (refusal && attempt < kAgain) {
              ++again;
              continue;
            }
            ++(refusal ? refused : failed);
            break;
          }
        }
        last = std::max(last.load(), Since(start));
      });
    for (std::thread& t : threads) t.join();
    const double highestMB = double(stage.PeakKb()) * 1024.0 / 1e6;
    std::printf(
        "  round %d: %d answered (%d refusals sent again), %d refused at the last, %d "
        "failed otherwise; the last at %.1f s; resident before %.0f MiB; highest (VmHWM) "
        "%.0f MB against the budget and 5 %%, %.0f MB: %s; load %s\n",
        round, answered.load(), again.load(), refused.load(), failed.load(), last.load(),
        MiB(before), highestMB, boundMB, highestMB <= boundMB ? "within" : "BEYOND",
        LoadAverage().c_str());
    for (const auto& r : refusals) std::printf("    %s\n", r.second.c_str());
    std::fflush(stdout);
    // Each round from the service's rest: what the allocator and the blocks
    // kept for reuse hold goes back within a second.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  for (const auto& caller : callers) {
    try {
      caller->db->DeleteDatabase();
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeFromDirectory(argv[2]);
  const std::string which = argc > 1 ? argv[1] : "all";
  if (which == "pause") gLabels = 60;  // the pause's seconds
  if (argc > 2) gLabels = std::atoi(argv[2]);
  const std::string databases = argc > 3 ? argv[3] : "both";
  // The fourth: crowd's CAP, getvalues' MIB.
  const long capMiB = argc > 4 ? std::atol(argv[4]) : 9216;
  const long mib = argc > 4 ? std::atol(argv[4]) : 63;
  if (gLabels < 1 || capMiB < 1 || mib < 1 ||
      (which != "all" && which != "one" && which != "data" && which != "commits" &&
       which != "spikes" && which != "crowd" && which != "pause" && which != "getvalues") ||
      (databases != "sqlite" && databases != "pg" && databases != "mysql" && databases != "both" &&
       databases != "all")) {
    std::fprintf(stderr,
                 "usage: kobservice_peerbudget_bench [data|commits|spikes|all [LABELS "
                 "[DATABASES]]]\n       kobservice_peerbudget_bench one MIB [DATABASES]\n"
                 "       kobservice_peerbudget_bench crowd CLIENTS [DATABASES [CAP]]\n"
                 "       kobservice_peerbudget_bench pause [SECONDS [DATABASES]]\n"
                 "       kobservice_peerbudget_bench getvalues CLIENTS [DATABASES [MIB]]\n"
                 "DATABASES: sqlite, pg, mysql, both (SQLite and PostgreSQL) or all\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> stages;
  const auto server = [&](const char* label, const char* variable,
                          const std::optional<std::string>& keys) {
    if (keys)
      stages.emplace_back(label, *keys);
    else
      std::printf("%s: %s is not set\n", label, variable);
  };
  const bool all = databases == "all", both = databases == "both";
  if (all || both || databases == "sqlite") stages.emplace_back("SQLite", "");
  if (all || both || databases == "pg")
    server("PostgreSQL", "KOB_TEST_PG", kobbench::PostgreSQLKeys());
  if (all || databases == "mysql") server("MariaDB", "KOB_TEST_MYSQL", kobbench::MariaDBKeys());
  for (const auto& [label, keys] : stages) {
    std::printf("%s\n", label.c_str());
    if (which == "all" || which == "data") DataCase(keys);
    if (which == "all" || which == "commits") CommitsCase(keys);
    if (which == "all" || which == "spikes") {
      SpikesCase(keys, Senders::kAtOnce);
      SpikesCase(keys, Senders::kTakingTurns);
    }
    if (which == "one") OneCase(keys, std::size_t(gLabels));
    if (which == "crowd") CrowdCase(keys, gLabels, capMiB);
    if (which == "pause") PauseCase(keys, gLabels);
    if (which == "getvalues") GetValuesCase(keys, gLabels, std::size_t(mib));
  }
  return 0;
}
