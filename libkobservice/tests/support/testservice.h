// Test support: a service object running in the test process on a loopback
// port the system picks, over SQLite (a temporary directory) or a test
// database server (KOB_TEST_PG, KOB_TEST_MYSQL), with a "KOBConfig.xml" of
// its own in a temporary directory and the test marker words.
//
// Application database names are made unique per test on the servers
// (Name()); every database the test opened is deleted again when the
// service is dropped. A server back end whose variable is unset is skipped
// by the test fixture; one that is set but cannot be reached fails.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_TESTSERVICE_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_TESTSERVICE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/applicationdbimpl.h"
#include "common/smartptr.h"
#include "kobclient.h"
#include "root/kobservice.h"
#include "root/servicetimings.h"
#include "testing/databases.h"

namespace kobservicetest {

// The shared list of databases (testing/databases.h); Available tells
// whether one can run here (SQLite always; a server when its variable is
// set).
using kobtest::AllBackends;
using kobtest::Available;
using kobtest::Backend;
using kobtest::BackendName;
using kobtest::BackendParamName;

// A control object that records the stops the service asks for.
class RecordingControl : public hostrun::IServiceControl {
 public:
  void stopService(hostrun::IService* service, int exitCode) override;
  // Waits (at most 30 s) until a stop was asked for; its exit code, or -1000.
  int AwaitStop();
  int Stops();

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<int> codes_;
};

class TestService {
 public:
  // `extraConfig`: more key elements for "KOBConfig.xml"; a ListenPort there
  // replaces the default 0 (a port the system picks).
  explicit TestService(Backend backend, const std::string& extraConfig = "");
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // initInstance with the recording control object.
  bool Start();
  // exitInstance, once.
  void Stop();

  int Port() const { return service_->ListenPort(); }
  KOBService& Service() { return *service_; }
  RecordingControl& Control() { return control_; }
  Backend GetBackend() const { return backend_; }
  // The temporary directory (with a trailing '/'): configuration and, on
  // SQLite, the database files.
  const std::string& Directory() const { return directory_; }

  // A database name for `base`: `base` itself on SQLite, with a prefix
  // unique to this process and call on the servers. Remembered for the
  // deletion at the end.
  std::wstring Name(const std::wstring& base);
  // The database object of `name`, opened in process.
  Common::SmartPtr<ApplicationDBImpl> Database(const std::wstring& name);
  // The identification value of that database.
  std::wstring Identification(const std::wstring& name);
  // A valid token for that database.
  kob::UserAuthenticationToken Token(const std::wstring& name,
                                     const std::vector<std::int32_t>& roles,
                                     const std::wstring& user = L"tester");
  // Runs one statement on a leased connection of that database; the
  // statement names tables through Table().
  void Exec(const std::wstring& name, const std::wstring& statement);
  // Runs a query on a leased connection of that database: the first column
  // of its last row, as a number (0 without a row).
  long Number(const std::wstring& name, const std::wstring& statement);
  // The qualified, quoted name of a table of that database.
  std::wstring Table(const std::wstring& name, const std::wstring& table);
  // The tables of that database holding rows whose revid names a revision
  // that no longer exists, each as "<table>: <rows> rows": every data and
  // namespace table, revdatadef, revdatamap and catmap. Empty when every
  // row refers to a revision that is there.
  std::vector<std::string> RowsOfRemovedRevisions(const std::wstring& name);
  // Grants role -1 only `everyone` on the system category and branch, and
  // role 4 every right.
  void RestrictEveryone(const std::wstring& name, int everyone);

 private:
  Backend backend_;
  std::string directory_;
  std::unique_ptr<KOBService> service_;
  RecordingControl control_;
  bool running_ = false;
  std::set<std::wstring> names_;
};

// Keeps the service's waits as they are when made and puts them back when
// it goes: a test shortens them (before the service starts) in between.
class ShortTimings {
 public:
  ShortTimings() : saved_(Timings()) {}
  ~ShortTimings() { Timings() = saved_; }
  ShortTimings(const ShortTimings&) = delete;
  ShortTimings& operator=(const ShortTimings&) = delete;

 private:
  ServiceTimings saved_;
};

// A test over every back end: SetUp skips one that cannot run here.
class ServiceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
};

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_TESTSERVICE_H_
