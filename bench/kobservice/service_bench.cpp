// The service's settings and counters over loopback TCP in the binary
// encoding: GetValue, SetValue and NextUniqueInteger, one client and sixteen
// (each with a core and connection of its own), beside the same operation
// made directly through the database layer (one connection per thread; a
// setting written in a transaction and a counter drawn with none open, as
// the service does) and an empty call
// (heartbeat). On SQLite, and on PostgreSQL when KOB_TEST_PG names a server.
// Each client works on keys of its own. Logging at WARN; failed calls are
// counted and shown beside the figures.
//
// For one client it prints the ratio of the service's rate to
// 1 / (t_empty + t_direct): how close a call comes to the cost of a round
// trip plus the database work. The three measurements of an operation take
// turns, ten each.
//
//   kobservice_bench [seconds per run, default 2]
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/smartptr.h"
#include "common/userlocale.h"
#include "dbkit_test/servers.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/kob.h"
#include "kobservice.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/exception.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls made over a time, summed over the turns of one measurement.
struct Rate {
  double calls = 0;
  double seconds = 0;
  long failures = 0;
  double perSecond() const { return seconds > 0 ? calls / seconds : 0; }
};

// Runs `threads` workers, each repeating the call its maker gives it, for
// `seconds`, and adds what they did to `rate`.
void Measure(int threads, double seconds, const std::function<std::function<void()>(int)>& make, Rate& rate) {
  std::vector<std::function<void()>> calls;
  for (int t = 0; t < threads; ++t) calls.push_back(make(t));
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      long mine = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          calls[t]();
          ++mine;
        } catch (const std::exception&) {
          ++bad;
        }
      }
      done += mine;
      failed += bad;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  rate.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  rate.calls += static_cast<double>(done.load());
  rate.failures += failed.load();
}

// The turns a measurement is cut into: the empty call, the service and the
// database layer take turns, so that a change of the machine's load falls
// on all three alike.
constexpr int kTurns = 10;

// One client: its own core, the database object of `name`.
struct Client {
  Client(int port, const std::wstring& name) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setDispatcherThreads(1);
    config->setJSONAllowed(false);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    Common::SmartPtr<ZUVI::IObjectRegister> registry(core->getRemoteObjectRegister(uri.c_str(), nullptr));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("KOBService"));
    root = kob::KOBStub::create(remote.get());
    db = root->ConnectToApplicationDatabase(name.c_str());
  }
  ~Client() {
    db = nullptr;
    root = nullptr;
    core->shutdown(false);
  }
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<kob::IKOB> root;
  Common::SmartPtr<kob::IApplicationDB> db;
};

// A direct connection of the database layer, as the service makes it.
std::unique_ptr<ApplicationDatabase> Direct(const KOBConfig& config, const std::wstring& name) {
  auto db = std::make_unique<ApplicationDatabase>(config.GetConnectString(name), name, config.DBUser,
                                                  config.DBPassword, config.client, config.DBStringFieldType,
                                                  config.QuoteTableNames, config.DBMaxInserts);
  if (!db->Connect(L"")) throw std::runtime_error("cannot connect");
  return db;
}

std::wstring Key(int thread) { return L"bench-" + std::to_wstring(thread); }

// `databaseKeys`: the database's keys for "KOBConfig.xml"; empty for SQLite
// in a temporary directory.
void Run(const char* label, std::string databaseKeys, double seconds) {
  char pattern[] = "/tmp/kobservice-bench.XXXXXX";
  const std::string dir = std::string(mkdtemp(pattern)) + "/";
  if (databaseKeys.empty()) databaseKeys = "<DBConnectString>" + std::string(pattern) + "</DBConnectString>";
  std::ofstream(dir + "KOBConfig.xml") << "<KOBConfig>" << databaseKeys << "<ListenPort>0</ListenPort></KOBConfig>";
  const std::wstring wide(dir.begin(), dir.end());
  KOBService service(wide.c_str(), wide.c_str(), false);
  if (!service.initInstance(nullptr)) throw std::runtime_error("the service did not start");
  const int port = service.ListenPort();
  const std::wstring name = L"bench_" + std::to_wstring(getpid());
  const KOBConfig& config = service.Config();

  struct Operation {
    const char* name;
    std::function<void(kob::IApplicationDB&, int)> remote;
    std::function<void(ApplicationDatabase&, int)> direct;
  };
  const Operation operations[] = {
      {"GetValue", [](kob::IApplicationDB& db, int t) { db.GetValue(Key(t).c_str()); },
       [](ApplicationDatabase& db, int t) {
         std::wstring value;
         db.GetValue(Key(t), value);
       }},
      {"SetValue", [](kob::IApplicationDB& db, int t) { db.SetValue(Key(t).c_str(), L"a value of some length"); },
       [](ApplicationDatabase& db, int t) {
         db.BeginTransaction();
         const bool set = db.SetValue(Key(t), L"a value of some length");
         if (!db.CommitTransaction() || !set) throw std::runtime_error("SetValue failed");
       }},
      {"NextUniqueInteger", [](kob::IApplicationDB& db, int t) { db.NextUniqueInteger(Key(t).c_str()); },
       [](ApplicationDatabase& db, int t) {
         if (db.NextUniqueInteger(Key(t)) == 0) throw std::runtime_error("NextUniqueInteger failed");
       }},
  };

  std::printf("\n%s\n%-18s %8s %12s %12s %12s %8s\n", label, "operation", "clients", "service/s", "direct/s",
              "empty/s", "ratio");
  for (int clients : {1, 16}) {
    std::vector<std::unique_ptr<Client>> remote;
    std::vector<std::unique_ptr<ApplicationDatabase>> direct;
    for (int c = 0; c < clients; ++c) {
      remote.push_back(std::make_unique<Client>(port, name));
      direct.push_back(Direct(config, name));
      remote.back()->db->SetValue(Key(c).c_str(), L"a value of some length");
    }
    for (const Operation& op : operations) {
      using Maker = std::function<std::function<void()>(int)>;
      const Maker empty = [&](int c) { return [&, c] { remote[c]->db->heartbeat(); }; };
      const Maker viaService = [&](int c) { return [&, c] { op.remote(*remote[c]->db, c); }; };
      const Maker viaLayer = [&](int c) { return [&, c] { op.direct(*direct[c], c); }; };
      Rate emptyRate, serviceRate, layerRate, warmUp;
      for (const auto& make : {empty, viaService, viaLayer}) Measure(clients, 0.1, make, warmUp);
      for (int turn = 0; turn < kTurns; ++turn) {
        Measure(clients, seconds / kTurns, empty, emptyRate);
        Measure(clients, seconds / kTurns, viaService, serviceRate);
        Measure(clients, seconds / kTurns, viaLayer, layerRate);
      }
      const double bound = 1.0 / (1.0 / emptyRate.perSecond() + 1.0 / layerRate.perSecond());
      std::printf("%-18s %8d %12.0f %12.0f %12.0f %8s", op.name, clients, serviceRate.perSecond(),
                  layerRate.perSecond(), emptyRate.perSecond(),
                  clients == 1 ? std::to_string(serviceRate.perSecond() / bound).substr(0, 4).c_str() : "");
      if (serviceRate.failures || layerRate.failures)
        std::printf("  (failed: service %ld, direct %ld)", serviceRate.failures, layerRate.failures);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  service.exitInstance();
  Direct(config, name)->DeleteApplicationDatabase();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
  // Failed calls are counted in the figures, not logged one by one.
  log4cxx::Logger::getLogger("ZUVI.Exceptions")->setLevel(log4cxx::Level::getError());
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  try {
    Run("SQLite", "", seconds);
    if (const auto pg = dbkit::test::serverFromEnv(KOBConfig::kPostgreSQL)) {
      const auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
      Run("PostgreSQL",
          "<DBType>PostgreSQL</DBType><DBConnectString>" + narrow(pg->connectString) + "</DBConnectString><DBUser>" +
              narrow(pg->user) + "</DBUser><DBPassword>" + narrow(pg->password) + "</DBPassword>",
          seconds);
    } else {
      std::printf("\nPostgreSQL: KOB_TEST_PG is not set\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
