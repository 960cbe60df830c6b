// The service benchmarks' shared parts: see benchsupport.h.
#include "benchsupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/userlocale.h"
#include "dbkit_test/servers.h"
#include "zuvi/config.h"
#include "zuvi/objectregistrar.h"
#include "zuvi/remoteobject.h"

namespace kobbench {

using Clock = std::chrono::steady_clock;

// Each thread's call is made and warmed on the calling thread before any worker starts, so setup
// and warm-up stay out of the timing. The rate is the successful calls of all threads over the
// wall time from the first worker's start to the last join. For example, 4 threads doing 8000
// calls in about 2 s give roughly 4000 per second.
Rate Measure(int threads, double seconds, const std::function<std::function<void()>(int)>& make,
             int warmUp) {
  std::vector<std::function<void()>> calls;
  for (int t = 0; t < threads; ++t) {
    calls.push_back(make(t));
    // A call that throws during warm-up is not caught here, so the exception leaves Measure before
    // any worker starts.
    for (int i = 0; i < warmUp; ++i) calls.back()();
  }
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Counts stay in plain locals and are added to the shared atomics once per thread, so the
      // atomics are never touched while the loop runs.
      long mine = 0, bad = 0;
      // A relaxed load is enough because `stop` only ends the loop; the joins below order the
      // final additions before they are read.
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
  // Elapsed time is taken after the joins, so it includes the calls still running when `stop` was
  // set.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, failed.load()};
}

// Calls run round-robin on one thread, and each call's rate is its successes over its own summed
// time. For example, a 1 ms call and a 3 ms call over 3 s make about 750 rounds: 750/0.75 s gives
// 1000 per second and 750/2.25 s gives about 333 per second.
std::vector<Rate> TakeTurns(double seconds, const std::vector<std::function<void()>>& calls,
                            int warmUp) {
  for (const auto& call : calls)
    for (int i = 0; i < warmUp; ++i) call();
  std::vector<double> busy(calls.size(), 0.0);
  std::vector<long> done(calls.size(), 0);
  std::vector<Rate> rates(calls.size());
  // The deadline is set after warm-up, so warm-up is excluded. It is checked only between full
  // rounds, so the last round can run past it.
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      const Clock::time_point start = Clock::now();
      try {
        calls[k]();
        ++done[k];
      } catch (const std::exception&) {
        ++rates[k].failures;
      }
      // Time spent in a call that threw still counts as busy time, which lowers that call's rate.
      busy[k] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  for (std::size_t k = 0; k < calls.size(); ++k)
    rates[k].perSecond = busy[k] > 0 ? done[k] / busy[k] : 0;
  return rates;
}

Client::Client(int port, const std::wstring& name, int invocationTimeout,
               const std::string& encoding) {
  Common::SmartPtr<ZUVI::IConfig> config(ZUVI::ICore::standardConfig());
  config->setDispatcherThreads(1);
  if (invocationTimeout > 0) config->setInvocationTimeout(invocationTimeout);
  // Both flags come from the same string, so "binary" or "json" allows exactly one encoding, and
  // any other value allows neither.
  config->setBinaryAllowed(encoding == "binary");
  config->setJSONAllowed(encoding == "json");
  core = ZUVI::ICore::createInstance(nullptr, config.get());
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<ZUVI::IObjectRegister> registry(
      core->getRemoteObjectRegister(uri.c_str(), nullptr));
  Common::SmartPtr<ZUVI::IRemoteObject> remote(registry->lookupRemoteObject("KOBService"));
  root = kob::KOBStub::create(remote.get());
  // The database object is reached through the root stub, which was looked up under "KOBService"
  // at the loopback port.
  db = root->ConnectToApplicationDatabase(name.c_str());
}

Client::~Client() {
  // The database and root proxies are released first, while the core they came through has not yet
  // been shut down.
  db = nullptr;
  root = nullptr;
  core->shutdown(false);
}

void ResultCallback::CommitResult(const wchar_t*, const kob::CommitResult& result) {
  // Results are appended under the lock and every waiter is woken, so each Await checks its own
  // count again.
  std::lock_guard<std::mutex> lock(mutex_);
  results_.push_back(result);
  changed_.notify_all();
}

kob::CommitResult ResultCallback::Await(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait has no timeout. Because results are kept in arrival order, Await(3) returns the third
  // result received.
  changed_.wait(lock, [&] { return results_.size() >= count; });
  return results_[count - 1];
}

CallbackClient::CallbackClient(int port, const std::wstring& name, int invocationTimeout)
    : Client(port, name, invocationTimeout), callback(new ResultCallback) {
  core->activate(callback.get(), nullptr, 0);
}

CallbackClient::~CallbackClient() {
  // `db` is dropped and the callback deactivated here, before ~Client releases the root and shuts
  // the core down.
  db = nullptr;
  callback->deactivate();
}

std::unique_ptr<ApplicationDatabase> Direct(const KOBConfig& config, const std::wstring& name) {
  auto db = std::make_unique<ApplicationDatabase>(
      config.GetConnectString(name), name, config.DBUser, config.DBPassword, config.client,
      config.DBStringFieldType, config.QuoteTableNames, config.DBMaxInserts);
  // Connect is given an empty string, and failure becomes an exception rather than a null result.
  if (!db->Connect(L"")) throw std::runtime_error("cannot connect");
  return db;
}

BenchService::BenchService(std::string databaseKeys, const std::string& otherKeys) {
  char pattern[] = "/tmp/kobservice-bench.XXXXXX";
  // mkdtemp rewrites the X's in place, so `pattern` then holds the real directory path.
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary directory");
  dir_ = std::string(pattern) + "/";
  if (databaseKeys.empty())
    databaseKeys = "<DBConnectString>" + std::string(pattern) + "</DBConnectString>";
  // ListenPort 0 is written after the caller's keys; Port() reads back the port the service
  // reports.
  std::ofstream(dir_ + "KOBConfig.xml")
      << "<KOBConfig>" << databaseKeys << otherKeys << "<ListenPort>0</ListenPort></KOBConfig>";
  // Widening copies byte by byte, which keeps the path intact only when it is ASCII.
  const std::wstring wide(dir_.begin(), dir_.end());
  service_ = std::make_unique<KOBService>(wide.c_str(), wide.c_str(), false);
  if (!service_->initInstance(nullptr)) throw std::runtime_error("the service did not start");
  // The process id in the name keeps separate runs against one server apart.
  name_ = L"bench_" + std::to_wstring(getpid());
}

BenchService::~BenchService() {
  service_->exitInstance();
  try {
    // A fresh direct connection deletes the database after the service has exited. Any failure is
    // swallowed, so the directory is still removed.
    Direct(service_->Config(), name_)->DeleteApplicationDatabase();
  } catch (const std::exception&) {
  }
  std::filesystem::remove_all(dir_);
}

namespace {

// The keys of the server of kind `client` that the test variable names, as
// "KOBConfig.xml" calls the kind `type`.
std::optional<std::string> ServerKeys(int client, const std::string& type) {
  const auto server = dbkit::test::serverFromEnv(client);
  // No server named in the environment means no keys, and the caller then skips that database.
  if (!server) return std::nullopt;
  // Each wide character is cut to one byte, so only ASCII values pass through unchanged.
  const auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
  return "<DBType>" + type + "</DBType><DBConnectString>" + narrow(server->connectString) +
         "</DBConnectString><DBUser>" + narrow(server->user) + "</DBUser><DBPassword>" +
         narrow(server->password) + "</DBPassword>";
}

}  // namespace

std::optional<std::string> PostgreSQLKeys() {
  return ServerKeys(KOBConfig::kPostgreSQL, "PostgreSQL");
}

// MariaDB is configured as the MySQL kind and written as DBType "MySQL".
std::optional<std::string> MariaDBKeys() { return ServerKeys(KOBConfig::kMySQL, "MySQL"); }

void QuietLogging() {
  Common::SetUserLocale();
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
}

int RunOnEveryDatabase(const char* program, int argc, char** argv, double defaultSeconds,
                       const Run& run) {
  QuietLogging();
  // Remote failures are counted in the figures, so ZUVI.Exceptions is raised to ERROR to keep them
  // out of the log.
  log4cxx::Logger::getLogger("ZUVI.Exceptions")->setLevel(log4cxx::Level::getError());
  // atof yields 0 for text that is not a number, which gives zero-second measurements.
  const double seconds = argc > 1 ? std::atof(argv[1]) : defaultSeconds;
  try {
    // SQLite always runs first. Any exception ends everything with 1, so a failure on SQLite skips
    // PostgreSQL.
    run("SQLite", "", seconds);
    if (const auto pg = PostgreSQLKeys())
      run("PostgreSQL", *pg, seconds);
    else
      std::printf("\nPostgreSQL: KOB_TEST_PG is not set\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

// Unlike RunOnEveryDatabase, this neither sets up logging nor reads argv; the caller does both.
int RunOnThreeDatabases(const char* program, const RunOn& run) {
  try {
    run("SQLite", "");
    if (const auto pg = PostgreSQLKeys())
      run("PostgreSQL", *pg);
    else
      std::printf("PostgreSQL: KOB_TEST_PG is not set\n");
    if (const auto my = MariaDBKeys())
      run("MariaDB", *my);
    else
      std::printf("MariaDB: KOB_TEST_MYSQL is not set\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  // getloadavg returns how many samples it filled, and the line is printed only when all three are
  // present.
  if (getloadavg(load, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

kob::SetDomain Domain(const std::wstring& index, const std::wstring& space) {
  kob::SetDomain domain;
  domain.name = index;
  domain.elementSpace = space;
  return domain;
}

kob::Identifier RootSet(const std::wstring& space) {
  kob::Identifier set;
  set.name = space;
  set.indices = {Domain(space, space)};
  set.datatype = L"integer";
  set.isRootSet = true;
  return set;
}

std::vector<int> ElementNumbers(kob::IApplicationDB& db, kob::ICategoryVC& category, int branch) {
  kob::BranchRev at;
  at.branch = branch;
  // The snapshot is taken at the branch's current head, read just before it is prepared.
  at.rev = db.GetBranchById(branch).head;
  const std::wstring id = category.PreparePullSnapshot(at, true, false, {});
  std::vector<int> numbers;
  // Change sets are pulled until one is marked final, and their element numbers are concatenated
  // in arrival order.
  for (;;) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const kob::ElementValues& elements : set.elements)
      numbers.insert(numbers.end(), elements.elementNumbers.begin(), elements.elementNumbers.end());
    if (set.final) return numbers;
  }
}

kob::ChangeSet LongLabels(const std::wstring& space, const std::wstring& tag, int first, int last,
                          int seqNo, bool final) {
  kob::ChangeSet set;
  set.seqNo = seqNo;
  set.final = final;
  kob::ElementValues elements;
  elements.elementSpace = space;
  for (int k = first; k < last; ++k) {
    std::wstring label = tag + L" " + std::to_wstring(k) + L" ";
    // resize pads with 'x' up to 128 characters and cuts longer labels. For example, tag "a" with
    // k = 5 gives "a 5 " followed by 124 x's.
    label.resize(128, L'x');
    elements.elementLabels.push_back(std::move(label));
    // The numbers are negative and start at -1, so k = 0 gets -1 and none is ever 0.
    elements.elementNumbers.push_back(-(k + 1));
  }
  set.elements.push_back(std::move(elements));
  return set;
}

}  // namespace kobbench
