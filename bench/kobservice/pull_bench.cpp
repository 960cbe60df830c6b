// Pulling a snapshot of a 3-dimensional parameter end to end: the values of
// one revision (100 x 100 x 100 tuples over three labelled element spaces,
// doubles) pulled by a client over loopback TCP in the binary encoding from
// the service running in a process of its own, with Threads 1 and 4, beside
// the same rows selected directly with the client library (sqlite3 stepping,
// libpq reading the whole result) in the same run: the floor. Then the peak
// resident memory of the service process while it serves a snapshot of a
// quarter of the values and of all of them: bounded by the portion, not by
// the snapshot. SQLite always; PostgreSQL when KOB_TEST_PG is set.
//
// Usage: kobservice_pull_bench [values] [rounds]
//          (defaults 1000000 and 3; the best round of each pass is printed)
//        kobservice_pull_bench --serve <directory>
//          (the service process: runs the service configured by
//           <directory>/KOBConfig.xml, writes "port " and its port, ends with
//           its input)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "benchcheck.h"
#include "benchsupport.h"
#include "common/smartptr.h"
#include "common/userlocale.h"
#include "cubecategory.h"
#include "dbkit_test/servers.h"
#include "directread.h"
#include "kobdb/setidentifier.h"
#include "kobinterface/kob.h"
#include "peakmemory.h"
#include "support/kobconfig.h"
#include "root/kobservice.h"
#include "serviceprocess.h"
#include "zuvi/config.h"
#include "zuvi/core.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace {

using Clock = std::chrono::steady_clock;

int gValues = 1000000;
int gRounds = 3;
using benchcube::Declare;
using benchcube::Domain;
using benchcube::kSpaces;

// --- The client ------------------------------------------------------------------

struct Client {
  Client(int port, const std::wstring& name) {
    Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
    config->setDispatcherThreads(1);
    config->setJSONAllowed(false);
    config->setInvocationTimeout(600000);
    core = ZUVI::ICore::createInstance(nullptr, config.get());
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    Common::SmartPtr<ZUVI::IObjectRegister> registry(
        core->getRemoteObjectRegister(uri.c_str(), nullptr));
    Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("KOBService"));
    Common::SmartPtr<kob::IKOB> root(kob::KOBStub::create(remote.get()));
    db = root->ConnectToApplicationDatabase(name.c_str());
  }
  ~Client() {
    db = nullptr;
    core->shutdown(false);
  }
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<kob::IApplicationDB> db;
};

// Pulls a snapshot to its end, dropping each change set as a client that
// applies it would; the number of values.
long PullSnapshot(kob::ICategoryVC& category, int revision) {
  kob::BranchRev at;
  at.branch = 2;
  at.rev = revision;
  const std::wstring id = category.PreparePullSnapshot(at, false, false, {});
  long values = 0;
  for (;;) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const kob::IdentifierValues& v : set.values)
      values += static_cast<long>(v.revision.size());
    if (set.final) return values;
  }
}

// --- The data, written through the database layer ------------------------------

int NewRevision(ApplicationDatabase& db, int category) {
  kob::BranchInfo master;
  Check(db, db.GetBranchInfoById(2, master), "branch");
  kob::Revision revision;
  Check(db, db.AddRevision(category, 2, master.head, L"bench", L"", revision), "revision");
  return revision.branchRev.rev;
}

int CategoryId(ApplicationDatabase& db, const std::wstring& name) {
  std::vector<kob::CategoryInfo> found;
  Check(db, db.GetCategories(name, 0, found), "category");
  if (found.size() != 1) Die("no category");
  return found[0].id;
}

// Labels of the three element spaces, then `count` values of `parameter`,
// in revisions of `category`; the last revision. With `query`, the text of
// the pull's query of the parameter.
int Write(const std::shared_ptr<ApplicationDatabase>& db, const std::wstring& category,
          const std::wstring& parameter, int count, bool labels, std::string* query) {
  const int id = CategoryId(*db, category);
  const int revision = NewRevision(*db, id);
  std::vector<std::vector<int>> numbers;
  for (const wchar_t* name : kSpaces) {
    SetIdentifier space(name, L"", false);
    space.BindDatabase(db);
    Check(*db, space.FindDBTable(), "element space");
    space.ExtendMapping();
    std::vector<std::wstring> texts;
    std::vector<int> temporary, map(101, 0);
    for (int i = 0; i < 100; ++i) {
      texts.push_back(std::wstring(name) + L" " + std::to_wstring(i));
      temporary.push_back(-i);
    }
    int added = 0;
    Check(*db, space.AddLabelsToNS(revision, texts, temporary, map, labels, added), "labels");
    if (labels) Check(*db, space.AddToRevDataMap(revision, added, 1), "labels");
    space.UnbindDatabase();
    numbers.emplace_back(map.begin(), map.begin() + 100);
  }
  std::vector<IndexDomain> indices;
  for (int k = 0; k < 3; ++k) {
    IndexDomain index(Domain(std::wstring(1, L"rpt"[k]), kSpaces[k]));
    index.resolvedElementSpace = kSpaces[k];
    indices.push_back(index);
  }
  MultiDimensionalIdentifier values(parameter, L"", indices, MultiDimensionalIdentifier::kDouble,
                                    IndexDomain(), L"", 1, false);
  values.BindDatabase(db);
  Check(*db, values.FindDBTable(), "parameter");
  std::vector<int> tuples, noInts;
  std::vector<double> doubles;
  std::vector<std::wstring> noStrings;
  for (int k = 0; k < count; ++k) {
    const int c = k % 1000000;
    tuples.insert(tuples.end(),
                  {numbers[0][c / 10000], numbers[1][c / 100 % 100], numbers[2][c % 100]});
    doubles.push_back(k * 0.25);
  }
  Check(*db, db->BeginTransaction(), "begin");
  int added = 0;
  Check(*db, values.AddData(revision, tuples, noInts, doubles, noStrings, added), "values");
  Check(*db, values.AddToRevDataMap(revision, added, 0), "values");
  Check(*db, db->CommitTransaction(), "commit");
  if (query) {
    Check(*db, values.PrepareDataRetrieval(2, 0, revision, true, false, 0), "query");
    *query = Narrow(values.command->commandText());
  }
  values.UnbindDatabase();
  return revision;
}

// --- The runs ------------------------------------------------------------------------

double Rate(long values, Clock::time_point start) {
  return values / std::chrono::duration<double>(Clock::now() - start).count();
}

// `keys`: the database's keys of "KOBConfig.xml"; `direct`: the floor's read.
void Run(const char* label, const std::string& keys,
         const std::function<void(const std::string&, Portion&)>& direct) {
  const std::wstring name = L"pullbench_" + std::to_wstring(getpid());
  std::string query;
  int fullRevision = 0, partRevision = 0;
  KOBConfig config;
  {
    // The categories through the service, their data through the layer.
    ServiceProcess service(keys);
    Client client(service.Port(), name);
    Common::SmartPtr<kob::ICategoryVC> full(
        client.db->CreateCategory(L"full", Declare(L"Demand"), nullptr));
    Common::SmartPtr<kob::ICategoryVC> part(
        client.db->CreateCategory(L"part", Declare(L"DemandPart"), nullptr));
    char pattern[] = "/tmp/kobservice-pull-bench-config.XXXXXX";
    const std::string dir = std::string(mkdtemp(pattern)) + "/";
    std::ofstream(dir + "KOBConfig.xml") << "<KOBConfig>" << keys << "</KOBConfig>";
    config.Load(std::wstring(dir.begin(), dir.end()));
    std::filesystem::remove_all(dir);
    auto db =
        std::make_shared<ApplicationDatabase>(config.GetConnectString(name), name, config.DBUser,
                                              config.DBPassword, config.client, L"text", 1, 100);
    Check(*db, db->Connect(L""), "connect");
    fullRevision = Write(db, L"full", L"Demand", gValues, true, &query);
    partRevision = Write(db, L"part", L"DemandPart", gValues / 4, false, nullptr);
  }

  std::printf("\n%s, snapshot of %d values (best of %d)\n%-8s %14s %14s %7s %22s %22s\n", label,
              gValues, gRounds, "Threads", "service (v/s)", "direct (v/s)", "ratio",
              "service peak, 1/4 (kB)", "service peak, all (kB)");
  for (const int threads : {1, 4}) {
    ServiceProcess service(keys + "<Threads>" + std::to_string(threads) + "</Threads>");
    Client client(service.Port(), name);
    Common::SmartPtr<kob::ICategoryVC> full(
        client.db->ConnectToCategory(L"full", Declare(L"Demand"), nullptr));
    Common::SmartPtr<kob::ICategoryVC> part(
        client.db->ConnectToCategory(L"part", Declare(L"DemandPart"), nullptr));
    double pulled = 0, floor = 0;
    for (int round = 0; round < gRounds; ++round) {
      Clock::time_point start = Clock::now();
      const long values = PullSnapshot(*full, fullRevision);
      if (values < gValues) Die("the snapshot was short");
      pulled = std::max(pulled, Rate(values, start));
      Portion portion;
      start = Clock::now();
      direct(query, portion);
      floor = std::max(floor, Rate(portion.total, start));
    }
    // Peak resident memory of the service while it serves one snapshot.
    long peak[2];
    for (int i = 0; i < 2; ++i) {
      const long before = StatusKb("VmRSS:", service.Pid());
      ResetPeak(service.Pid());
      PullSnapshot(i == 0 ? *part : *full, i == 0 ? partRevision : fullRevision);
      peak[i] = StatusKb("VmHWM:", service.Pid()) - before;
    }
    std::printf("%-8d %14.0f %14.0f %7.2f %22ld %22ld\n", threads, pulled, floor, pulled / floor,
                peak[0], peak[1]);
    std::fflush(stdout);
  }
  auto db =
      std::make_shared<ApplicationDatabase>(config.GetConnectString(name), name, config.DBUser,
                                            config.DBPassword, config.client, L"text", 1, 100);
  if (db->Connect(L"")) db->DeleteApplicationDatabase();
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  if (argc == 3 && std::string(argv[1]) == "--serve") return ServeFromDirectory(argv[2]);
  if (argc > 1) gValues = std::max(4, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  try {
    char pattern[] = "/tmp/kobservice-pull-bench-data.XXXXXX";
    const std::string data = mkdtemp(pattern);
    Run("SQLite", "<DBConnectString>" + data + "</DBConnectString>",
        [&](const std::string& text, Portion& portion) {
          sqlite3* db = nullptr;
          const std::string file = data + "/pullbench_" + std::to_string(getpid()) + ".zeltodb";
          if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("cannot open " + file);
          SqliteRead(db, text, portion);
          sqlite3_close(db);
        });
    std::filesystem::remove_all(data);
    if (const auto pg = dbkit::test::serverFromEnv(KOBConfig::kPostgreSQL)) {
      PGconn* connection = PQconnectdb(std::getenv("KOB_TEST_PG"));
      if (PQstatus(connection) != CONNECTION_OK) Die(PQerrorMessage(connection));
      Run("PostgreSQL", *kobbench::PostgreSQLKeys(),
          [&](const std::string& text, Portion& portion) { PgRead(connection, text, portion); });
      PQfinish(connection);
    } else {
      std::printf("\nPostgreSQL: KOB_TEST_PG is not set\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_pull_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
