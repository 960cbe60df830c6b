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
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace {

using kobbench::Client;
using kobbench::Direct;
using kobbench::Measure;

// The turns a measurement is cut into: the empty call, the service and the
// database layer take turns, so that a change of the machine's load falls
// on all three alike.
constexpr int kTurns = 10;

// Calls and failures of one measurement, summed over its turns.
struct Turns {
  double calls = 0;
  double seconds = 0;
  long failures = 0;
  void Add(double turnSeconds, const kobbench::Rate& rate) {
    calls += rate.perSecond * turnSeconds;
    seconds += turnSeconds;
    failures += rate.failures;
  }
  double perSecond() const { return seconds > 0 ? calls / seconds : 0; }
};

std::wstring Key(int thread) { return L"bench-" + std::to_wstring(thread); }

// `databaseKeys`: the database's keys for "KOBConfig.xml"; empty for SQLite
// in a temporary directory.
void Run(const char* label, const std::string& databaseKeys, double seconds) {
  kobbench::BenchService service(databaseKeys);
  const int port = service.Port();
  const std::wstring& name = service.Name();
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
      {"SetValue",
       [](kob::IApplicationDB& db, int t) {
         db.SetValue(Key(t).c_str(), L"a value of some length");
       },
       [](ApplicationDatabase& db, int t) {
         db.BeginTransaction();
         const bool set = db.SetValue(Key(t), L"a value of some length");
         if (!db.CommitTransaction() || !set) throw std::runtime_error("SetValue failed");
       }},
      {"NextUniqueInteger",
       [](kob::IApplicationDB& db, int t) { db.NextUniqueInteger(Key(t).c_str()); },
       [](ApplicationDatabase& db, int t) {
         if (db.NextUniqueInteger(Key(t)) == 0)
           throw std::runtime_error("NextUniqueInteger failed");
       }},
  };

  std::printf("\n%s\n%-18s %8s %12s %12s %12s %8s\n", label, "operation", "clients", "service/s",
              "direct/s", "empty/s", "ratio");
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
      Turns emptyRate, serviceRate, layerRate;
      for (const auto& make : {empty, viaService, viaLayer}) Measure(clients, 0.1, make);
      const double turn = seconds / kTurns;
      for (int t = 0; t < kTurns; ++t) {
        emptyRate.Add(turn, Measure(clients, turn, empty, 0));
        serviceRate.Add(turn, Measure(clients, turn, viaService, 0));
        layerRate.Add(turn, Measure(clients, turn, viaLayer, 0));
      }
      const double bound = 1.0 / (1.0 / emptyRate.perSecond() + 1.0 / layerRate.perSecond());
      std::printf(
          "%-18s %8d %12.0f %12.0f %12.0f %8s", op.name, clients, serviceRate.perSecond(),
          layerRate.perSecond(), emptyRate.perSecond(),
          clients == 1 ? std::to_string(serviceRate.perSecond() / bound).substr(0, 4).c_str() : "");
      if (serviceRate.failures || layerRate.failures)
        std::printf("  (failed: service %ld, direct %ld)", serviceRate.failures,
                    layerRate.failures);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return kobbench::RunOnEveryDatabase("kobservice_bench", argc, argv, 2.0, Run);
}
