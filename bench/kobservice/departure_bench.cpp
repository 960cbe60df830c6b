// Clients that leave in the middle of a pull: what the service holds before
// they come, at their peak, and how soon after the last one has gone it is
// back where it was. Each client has a core and connection of its own
// (binary encoding), opens a category connection (every other one with a
// callback object, the rest without), prepares a pull of an identifier with
// more rows than one change set holds, reads the first change set and
// vanishes (its core shuts down without a word to the service). The service
// runs in a process of its own; read from outside: its open descriptors, its
// threads, its resident memory, and, on PostgreSQL, the server's sessions of
// the service's user; "before" is after one round of as many clients as come
// at once, and the service's idle database connections closed. SQLite
// always (in the current directory); PostgreSQL when KOB_TEST_PG is set.
//
// Usage: kobservice_departure_bench [clients [at once [database]]]
//          (defaults 500 and 25; database SQLite or PostgreSQL, default
//          both)
//        kobservice_departure_bench --serve <directory>
//          (the service process, see serviceprocess.h)
#include <dirent.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchcheck.h"
#include "benchsupport.h"
#include "category/pullchangeset.h"
#include "kobinterface/categoryvc.h"
#include "kobinterface/notificationcallback.h"
#include "peakmemory.h"
#include "root/kobservice.h"
#include "serviceprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaster = 2;
constexpr int kRows = PullChangeSetSpecification::kPortion + 1;
// Reading a full change set with many clients at once takes longer than the
// library's default wait for a reply (milliseconds).
constexpr int kSlowCalls = 120000;

int gClients = 500;
int gAtOnce = 25;

// The callback object of a client that passes one.
class Callback : public kob::NotificationCallbackSkeleton {
 public:
  std::wstring getVersion() override { return L"departure-bench"; }
  void heartbeat() override {}
  void NewRevisionNotification(const wchar_t*, const wchar_t*, const kob::Revision&) override {}
  void CommitResult(const wchar_t*, const kob::CommitResult& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result.errorCode;
    changed_.notify_all();
  }
  // The code of the commit result (waits at most ten minutes; -1 without
  // one).
  int AwaitResult() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(10), [this] { return result_.has_value(); });
    return result_.value_or(-1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> result_;
};

kob::Identifier Big() {
  kob::SetDomain count;
  count.name = L"k";
  count.elementSpace = L"Count";
  count.isInteger = true;
  kob::Identifier big;
  big.name = L"Big";
  big.indices = {count};
  big.datatype = L"double";
  big.order = 1;
  return big;
}

// What the service holds, read from outside.
struct Holding {
  long descriptors = 0;
  long threads = 0;
  long residentKb = 0;
  long serverSessions = -1;  // PostgreSQL only
};

long Descriptors(const std::string& pid) {
  long count = 0;
  if (DIR* fds = opendir(("/proc/" + pid + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
  }
  return count;
}

// The server sessions of the service's user, this one left out.
long Sessions(PGconn* pg) {
  if (!pg) return -1;
  PGresult* result = PQexec(pg,
                            "select count(*) from pg_stat_activity where usename = current_user "
                            "and pid <> pg_backend_pid()");
  const long count =
      PQresultStatus(result) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(result, 0, 0)) : -1;
  PQclear(result);
  return count;
}

Holding Read(const std::string& pid, PGconn* pg) {
  Holding now;
  now.descriptors = Descriptors(pid);
  now.threads = StatusKb("Threads:", pid);
  now.residentKb = StatusKb("VmRSS:", pid);
  now.serverSessions = Sessions(pg);
  return now;
}

void Print(const char* when, const Holding& h) {
  std::printf("  %-34s %8ld %8ld %12ld %10ld\n", when, h.descriptors, h.threads, h.residentKb,
              h.serverSessions);
}

// The category "large" with kRows values of Big, written by one commit.
int Fill(int port, const std::wstring& name) {
  kobbench::Client client(port, name, kSlowCalls);
  Common::SmartPtr<Callback> callback(new Callback);
  client.core->activate(callback.get(), nullptr, 0);
  Common::SmartPtr<kob::ICategoryVC> category(
      client.db->CreateCategory(L"large", {Big()}, nullptr));
  kob::BranchRev base;
  base.branch = kMaster;
  base.rev = client.db->GetBranchById(kMaster).head;
  const std::wstring id = category->PrepareCommitChangeSet(base, kob::BranchRev(), {});
  for (int seqNo = 0, first = 1; first <= kRows; ++seqNo) {
    kob::ChangeSet set;
    set.seqNo = seqNo;
    set.values.emplace_back();
    set.values[0].id = Big();
    for (int k = first; k <= kRows && k < first + 200000; ++k) {
      set.values[0].tuples.push_back(k);
      set.values[0].doubleValues.push_back(k * 0.5);
    }
    first += static_cast<int>(set.values[0].tuples.size());
    set.final = first > kRows;
    category->PushNextChanges(id.c_str(), set);
  }
  category->FinalizeCommit(id.c_str(), callback.get());
  if (callback->AwaitResult() != 0) Die("the commit of the data failed");
  const int revision = client.db->GetBranchById(kMaster).head;
  callback->deactivate();
  return revision;
}

// One client: comes, reads the first change set of a pull, vanishes.
void Visit(int port, const std::wstring& name, int revision, bool withCallback) {
  kobbench::Client client(port, name, kSlowCalls);
  Common::SmartPtr<Callback> callback;
  if (withCallback) {
    callback = new Callback;
    client.core->activate(callback.get(), nullptr, 0);
  }
  Common::SmartPtr<kob::ICategoryVC> category(
      client.db->ConnectToCategory(L"large", {Big()}, callback.get()));
  kob::BranchRange range;
  range.branch = kMaster;
  range.revLow = revision;
  range.revHigh = revision;
  const std::wstring pull = category->PreparePullChangeSet(range, false);
  const kob::ChangeSet first = category->PullNextChanges(pull.c_str());
  if (first.final) Die("the first change set was the last");
  category = nullptr;
  // ~Client shuts the core down: the connection closes, nothing else is said.
}

// Samples until `back` holds or `limit` has passed; the seconds it took, or
// -1.
double SecondsUntil(const std::function<bool()>& back, std::chrono::seconds limit) {
  const Clock::time_point start = Clock::now();
  while (!back()) {
    if (Clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Run(const char* label, const std::string& keys, PGconn* pg) {
  std::printf("\n%s: %d clients, %d at once, each reading %d of %d rows\n", label, gClients,
              gAtOnce, PullChangeSetSpecification::kPortion, kRows);
  ServiceProcess service(keys + "<Threads>4</Threads><DBMaxInserts>1000</DBMaxInserts>");
  const std::wstring name = L"departures";
  const int revision = Fill(service.Port(), name);
  // One round of clients first, so that what grows once and stays (the
  // network module's reactor loops, the retrieval threads, the allocator's
  // arenas) is there before; then settled: their leavings gone, idle
  // database connections closed.
  std::vector<std::thread> warming;
  for (int t = 0; t < gAtOnce; ++t)
    warming.emplace_back([&, t] { Visit(service.Port(), name, revision, t % 2 == 0); });
  for (std::thread& visitor : warming) visitor.join();
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::printf("  %-34s %8s %8s %12s %10s\n", "", "fds", "threads", "RSS kB", "sessions");
  const Holding before = Read(service.Pid(), pg);
  Print("before the clients", before);

  Holding peak = before;
  std::atomic<int> next{0}, failed{0};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running.load()) {
      const Holding now = Read(service.Pid(), pg);
      peak.descriptors = std::max(peak.descriptors, now.descriptors);
      peak.threads = std::max(peak.threads, now.threads);
      peak.residentKb = std::max(peak.residentKb, now.residentKb);
      peak.serverSessions = std::max(peak.serverSessions, now.serverSessions);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> visitors;
  for (int t = 0; t < gAtOnce; ++t)
    visitors.emplace_back([&] {
      for (int i; (i = next++) < gClients;) {
        try {
          Visit(service.Port(), name, revision, i % 2 == 0);
        } catch (const std::exception& e) {
          if (failed++ == 0) std::fprintf(stderr, "  a client failed: %s\n", e.what());
        }
      }
    });
  for (std::thread& visitor : visitors) visitor.join();
  const double visiting = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  sampler.join();
  Print("peak while they came and went", peak);
  Print("when the last one had gone", Read(service.Pid(), pg));
  std::printf("  %d clients in %.1f s, %d failed\n", gClients, visiting, failed.load());

  const auto limit = std::chrono::seconds(60);
  const double sessions =
      pg ? SecondsUntil([&] { return Sessions(pg) <= before.serverSessions; }, limit) : 0;
  const double descriptors =
      SecondsUntil([&] { return Descriptors(service.Pid()) <= before.descriptors; }, limit);
  const double threads =
      SecondsUntil([&] { return StatusKb("Threads:", service.Pid()) <= before.threads; }, limit);
  const Holding after = Read(service.Pid(), pg);
  Print("after that", after);
  if (pg) std::printf("  server sessions back to before after %.1f s\n", sessions);
  std::printf(
      "  descriptors back to before after %.1f s, threads after %.1f s (-1: not in %lld s)\n",
      descriptors, threads, static_cast<long long>(limit.count()));
  std::printf("  resident memory %+ld kB against before\n", after.residentKb - before.residentKb);
  // Past the time an unused database connection stays open.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const Holding settled = Read(service.Pid(), pg);
  Print("7 s later", settled);
  std::printf("  resident memory %+ld kB against before\n", settled.residentKb - before.residentKb);
  kobbench::Client(service.Port(), name).db->DeleteDatabase();
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeFromDirectory(argv[2]);
  if (argc > 1) gClients = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gAtOnce = std::max(1, std::atoi(argv[2]));
  const std::string only = argc > 3 ? argv[3] : "";
  try {
    if (only.empty() || only == "SQLite") Run("SQLite", "", nullptr);
    if (!only.empty() && only != "PostgreSQL") return 0;
    if (const auto keys = kobbench::PostgreSQLKeys()) {
      const char* conninfo = std::getenv("KOB_TEST_PG");
      PGconn* pg = PQconnectdb(conninfo);
      if (PQstatus(pg) != CONNECTION_OK) Die("cannot reach PostgreSQL");
      Run("PostgreSQL", *keys, pg);
      PQfinish(pg);
    } else {
      std::printf("\nPostgreSQL: KOB_TEST_PG is not set\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
