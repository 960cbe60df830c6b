// What the service benchmarks share: a service started in a temporary
// directory on SQLite or a PostgreSQL server, clients with a core and
// connection of their own (binary encoding, or JSON), direct connections of
// the database layer as the service makes them, and a rate measured over a
// number of seconds.
#ifndef BENCH_KOBSERVICE_BENCHSUPPORT_H_
#define BENCH_KOBSERVICE_BENCHSUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/smartptr.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/kob.h"
#include "kobinterface/notificationcallback.h"
#include "root/kobservice.h"
#include "zuvi/core.h"

namespace kobbench {

struct Rate {
  double perSecond = 0;
  long failures = 0;
};

// Runs `threads` workers, each repeating the call its maker gives it, for
// `seconds` after `warmUp` calls each. Calls that throw are counted apart.
Rate Measure(int threads, double seconds, const std::function<std::function<void()>(int)>& make,
             int warmUp = 20);

// One thread's calls, taking turns call by call after `warmUp` calls each,
// until `seconds` have passed in all: a change of the machine's load falls
// on each alike. Each call's rate is over its own time; calls that throw
// are counted apart. One rate per call, in the order given.
std::vector<Rate> TakeTurns(double seconds, const std::vector<std::function<void()>>& calls,
                            int warmUp = 2);

// One client: its own core, the database object of `name`; `invocationTimeout`
// in milliseconds (0: the library's default); speaking `encoding` ("binary"
// or "json").
struct Client {
  Client(int port, const std::wstring& name, int invocationTimeout = 0,
         const std::string& encoding = "binary");
  ~Client();
  Common::SmartPtr<ZUVI::ICore> core;
  Common::SmartPtr<kob::IKOB> root;
  Common::SmartPtr<kob::IApplicationDB> db;
};

// A client's callback object that keeps the commit results it receives.
class ResultCallback : public kob::NotificationCallbackSkeleton {
 public:
  std::wstring getVersion() override { return L"bench"; }
  void heartbeat() override {}
  void NewRevisionNotification(const wchar_t*, const wchar_t*, const kob::Revision&) override {}
  void CommitResult(const wchar_t*, const kob::CommitResult& result) override;
  // Waits for the count-th result (from 1) and returns it.
  kob::CommitResult Await(std::size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<kob::CommitResult> results_;
};

// A Client whose callback object its own core serves.
struct CallbackClient : Client {
  CallbackClient(int port, const std::wstring& name, int invocationTimeout = 0);
  ~CallbackClient();
  Common::SmartPtr<ResultCallback> callback;
};

// A direct connection of the database layer, as the service makes it.
std::unique_ptr<ApplicationDatabase> Direct(const KOBConfig& config, const std::wstring& name);

// A started service with "KOBConfig.xml" in a temporary directory; the
// database `Name()` is deleted and the directory removed at the end.
class BenchService {
 public:
  // `databaseKeys`: the database's keys for "KOBConfig.xml"; empty for
  // SQLite in the temporary directory. `otherKeys`: more keys for it.
  explicit BenchService(std::string databaseKeys, const std::string& otherKeys = "");
  ~BenchService();
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  int Port() const { return service_->ListenPort(); }
  const KOBConfig& Config() const { return service_->Config(); }
  // The benchmark's application database.
  const std::wstring& Name() const { return name_; }

 private:
  std::string dir_;
  std::wstring name_;
  std::unique_ptr<KOBService> service_;
};

// The "KOBConfig.xml" keys of the PostgreSQL server KOB_TEST_PG names;
// none when it is not set.
std::optional<std::string> PostgreSQLKeys();
// The same for the MariaDB (or MySQL) server KOB_TEST_MYSQL names.
std::optional<std::string> MariaDBKeys();

// The user's locale, and logging to the console at WARN.
void QuietLogging();

// A benchmark's main: logging at WARN (failed calls are counted in the
// figures, not logged), then `run` on SQLite and, when KOB_TEST_PG names a
// server, on PostgreSQL, with the seconds per measurement from argv[1] or
// `defaultSeconds`. `run` gets a label and the database's keys for
// "KOBConfig.xml" (empty for SQLite). Returns the exit code.
using Run = std::function<void(const char* label, const std::string& databaseKeys, double seconds)>;
int RunOnEveryDatabase(const char* program, int argc, char** argv, double defaultSeconds,
                       const Run& run);

// `run` on SQLite, then on PostgreSQL and MariaDB when KOB_TEST_PG and
// KOB_TEST_MYSQL name servers (a line says which is not set), with a label
// and the database's keys for "KOBConfig.xml" (empty for SQLite). A failure
// ends it: 1, with the program's name and the failure on standard error;
// else 0.
using RunOn = std::function<void(const char* label, const std::string& databaseKeys)>;
int RunOnThreeDatabases(const char* program, const RunOn& run);

// Prints the machine's load average over 1, 5 and 15 minutes, as "load
// average <when>: ...".
void PrintLoad(const char* when);

// The seconds since `start`.
double Since(std::chrono::steady_clock::time_point start);

// The domain `index` over the element space `space`.
kob::SetDomain Domain(const std::wstring& index, const std::wstring& space);
// The declaration of the element space `space` (its root set, indexed by a
// domain of its own name).
kob::Identifier RootSet(const std::wstring& space);

// The element numbers a labels-only snapshot of `category` at the head of
// `branch` holds, in the order they came.
std::vector<int> ElementNumbers(kob::IApplicationDB& db, kob::ICategoryVC& category, int branch);

// A change set of the labels [first, last) of `space`: "<tag> <k> " padded
// to 128 characters, numbered -(k + 1).
kob::ChangeSet LongLabels(const std::wstring& space, const std::wstring& tag, int first, int last,
                          int seqNo, bool final);

}  // namespace kobbench

#endif  // BENCH_KOBSERVICE_BENCHSUPPORT_H_
