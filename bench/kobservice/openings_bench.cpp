// Many clients opening one large category at once. The service runs in a
// process of its own with its default configuration; every client has a
// core and connection of its own (binary encoding). A category of two
// element spaces of LABELS labels of 128 characters each is committed once;
// then each case starts a fresh service process on that database (nothing
// of the element spaces cached) and lets clients call ConnectToCategory:
//
//   one      one client alone;
//   eight    eight clients at once;
//   leaving  eight clients at once that give up 3 s into the call (or half
//            the time of one alone, when that is shorter, so that they leave
//            while it runs) and close their connections; then one more
//            client.
//
// What it prints: every opening's outcome and time, the slowest, the service
// process's peak resident memory (VmHWM) during the case and its resident
// memory at rest afterwards (2 s after the last opening), and the load.
// SQLite always; PostgreSQL when KOB_TEST_PG is set.
//
// Usage: kobservice_openings_bench [LABELS [sqlite|pg|both]]
//          (defaults 300000, both)
//        kobservice_openings_bench --serve <directory>
//          (the service process, see serviceprocess.h)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchcheck.h"
#include "benchsupport.h"
#include "kobinterface/applicationdb.h"
#include "kobinterface/categoryvc.h"
#include "peakmemory.h"
#include "serviceprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using kobbench::Since;

constexpr int kMaster = 2;
constexpr int kClients = 8;
constexpr int kPerPush = 50000;
// Clients wait long for an answer, but those that leave.
constexpr int kClientWaitMs = 300000;
constexpr int kLeavingWaitMs = 3000;  // at most

int gLabels = 300000;

double MiB(long kb) { return double(kb) / 1024.0; }

// The category: the element spaces A and B, each of a root set.
std::vector<kob::Identifier> Declarations() {
  return {kobbench::RootSet(L"A"), kobbench::RootSet(L"B")};
}

// The database the cases share: SQLite in a directory of its own, or the
// server of `keys`; its application database is deleted at the end.
class Database {
 public:
  explicit Database(const std::string& keys) : keys_(keys) {
    if (keys_.empty()) {
      char pattern[] = "/tmp/kobservice-openings.XXXXXX";
      if (!mkdtemp(pattern)) Die("cannot make a temporary directory");
      sqliteDir_ = pattern;
      keys_ = "<DBConnectString>" + sqliteDir_ + "</DBConnectString>";
    }
    name_ = L"openings_" + std::to_wstring(getpid());
  }
  ~Database() {
    try {
      ServiceProcess service(keys_);
      kobbench::Client(service.Port(), name_, kClientWaitMs).db->DeleteDatabase();
    } catch (const std::exception&) {
    }
    if (!sqliteDir_.empty()) std::filesystem::remove_all(sqliteDir_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& Keys() const { return keys_; }
  const std::wstring& Name() const { return name_; }

 private:
  std::string keys_;
  std::string sqliteDir_;
  std::wstring name_;
};

// Creates the category and commits its labels, space by space.
void Fill(const Database& database) {
  ServiceProcess service(database.Keys());
  kobbench::CallbackClient client(service.Port(), database.Name(), kClientWaitMs);
  const Clock::time_point start = Clock::now();
  Common::SmartPtr<kob::ICategoryVC> category(
      client.db->CreateCategory(L"Model", Declarations(), client.callback.get()));
  std::size_t results = 0;
  for (const std::wstring space : {L"A", L"B"}) {
    kob::BranchRev at;
    at.branch = kMaster;
    at.rev = client.db->GetBranchById(kMaster).head;
    const std::wstring id = category->PrepareCommitChangeSet(at, kob::BranchRev(), {});
    for (int first = 0, seqNo = 0; first < gLabels; first += kPerPush, ++seqNo) {
      const int last = std::min(gLabels, first + kPerPush);
      category->PushNextChanges(
          id.c_str(), kobbench::LongLabels(space, space, first, last, seqNo, last == gLabels));
    }
    category->FinalizeCommit(id.c_str(), client.callback.get());
    const kob::CommitResult result = client.callback->Await(++results);
    if (result.errorCode != 0) Die("the labels of " + Narrow(space) + " were not written");
  }
  std::printf("  2 x %d labels of 128 characters committed in %.1f s\n", gLabels, Since(start));
}

// One ConnectToCategory's outcome: its time from the start of the case.
struct Opening {
  double seconds = 0;
  std::string failure;  // empty when connected
};

// `clients` clients call ConnectToCategory at once; each gives up after
// `waitMs` and then closes its connection.
std::vector<Opening> Open(int port, const std::wstring& name, int clients, int waitMs) {
  std::vector<Opening> openings(clients);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      try {
        kobbench::Client client(port, name, waitMs);
        Common::SmartPtr<kob::ICategoryVC> category(
            client.db->ConnectToCategory(L"Model", Declarations(), nullptr));
      } catch (const std::exception& e) {
        const std::string text = e.what();
        openings[c].failure = text.substr(0, text.find('\n'));
      }
      openings[c].seconds = Since(start);
    });
  for (std::thread& t : threads) t.join();
  return openings;
}

// Prints the openings and returns the slowest time.
double Print(const char* what, const std::vector<Opening>& openings) {
  double slowest = 0;
  for (const Opening& o : openings) {
    std::printf("    %s: %s at %.1f s%s%s\n", what, o.failure.empty() ? "connected" : "failed",
                o.seconds, o.failure.empty() ? "" : ": ", o.failure.c_str());
    slowest = std::max(slowest, o.seconds);
  }
  return slowest;
}

// A fresh service process on the database: its peak from now on, and its
// resident memory at rest.
struct Service {
  explicit Service(const Database& database) : process(database.Keys()) {
    // Opened once, so that the database's own opening is not in the figures.
    kobbench::Client(process.Port(), database.Name(), kClientWaitMs);
    ResetPeak(process.Pid());
  }
  long PeakKb() const { return StatusKb("VmHWM:", process.Pid()); }
  long RestingKb() const {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return StatusKb("VmRSS:", process.Pid());
  }
  ServiceProcess process;
};

void Run(const std::string& keys) {
  Database database(keys);
  Fill(database);

  double alone = 0;
  long alonePeak = 0;
  {
    Service service(database);
    std::printf("  one client alone\n");
    kobbench::PrintLoad("before it");
    alone = Print("alone", Open(service.process.Port(), database.Name(), 1, kClientWaitMs));
    alonePeak = service.PeakKb();
    std::printf("    peak %.0f MiB, at rest %.0f MiB\n", MiB(alonePeak), MiB(service.RestingKb()));
  }
  {
    Service service(database);
    std::printf("  %d clients at once\n", kClients);
    kobbench::PrintLoad("before them");
    const double slowest =
        Print("client", Open(service.process.Port(), database.Name(), kClients, kClientWaitMs));
    const long peak = service.PeakKb();
    std::printf(
        "    slowest %.1f s (%.2f times one alone), peak %.0f MiB (%.2f times one alone), at "
        "rest %.0f MiB\n",
        slowest, slowest / alone, MiB(peak), double(peak) / double(alonePeak),
        MiB(service.RestingKb()));
  }
  {
    Service service(database);
    const int leaveMs = std::min(kLeavingWaitMs, int(alone * 500));
    std::printf("  %d clients at once that leave after %.1f s, then one more\n", kClients,
                leaveMs / 1000.0);
    kobbench::PrintLoad("before them");
    Print("leaving", Open(service.process.Port(), database.Name(), kClients, leaveMs));
    const double next =
        Print("next", Open(service.process.Port(), database.Name(), 1, kClientWaitMs));
    const long peak = service.PeakKb();
    std::printf(
        "    next %.1f s (%.2f times one alone), peak %.0f MiB (%.2f times one alone), at rest "
        "%.0f MiB\n",
        next, next / alone, MiB(peak), double(peak) / double(alonePeak), MiB(service.RestingKb()));
    kobbench::PrintLoad("after them");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeFromDirectory(argv[2]);
  if (argc > 1) gLabels = std::atoi(argv[1]);
  const std::string databases = argc > 2 ? argv[2] : "both";
  if (gLabels < 1 || (databases != "both" && databases != "sqlite" && databases != "pg")) {
    std::fprintf(stderr, "usage: kobservice_openings_bench [LABELS [sqlite|pg|both]]\n");
    return 2;
  }
  if (databases != "pg") {
    std::printf("SQLite\n");
    Run("");
  }
  if (databases != "sqlite") {
    if (const auto pg = kobbench::PostgreSQLKeys()) {
      std::printf("PostgreSQL\n");
      Run(*pg);
    } else {
      std::printf("PostgreSQL: KOB_TEST_PG is not set\n");
    }
  }
  return 0;
}
