// The in-process test service.
#include "testservice.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "dbkit_test/servers.h"
#include "root/kobimpl.h"
#include "appdb/applicationdatabaseref.h"

namespace kobservicetest {
namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The first column of the last row `statement` gives on `db`, as a number;
// 0 without a row.
long LastNumber(ApplicationDatabase& db, const std::wstring& statement) {
  db.SetCommandText(statement);
  dbkit::Command& command = *db.GetCommand();
  command.execute();
  // The loop overwrites the value row by row, so the last row wins; without any row, the starting
  // 0 is returned.
  long number = 0;
  while (command.fetchNext()) number = command.field(1).asInt();
  return number;
}
// Copies the string char by char into wide characters.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// Every stop is recorded, repeats included, so Stops counts each of them; all waiters are woken.
void RecordingControl::stopService(hostrun::IService*, int exitCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  codes_.push_back(exitCode);
  stopped_.notify_all();
}

// Returns the first code recorded, even if more stops came, and leaves it in place. -1000 is
// returned when nothing arrived within 30 s.
int RecordingControl::AwaitStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stopped_.wait_for(lock, std::chrono::seconds(30), [this] { return !codes_.empty(); }))
    return -1000;
  return codes_.front();
}

int RecordingControl::Stops() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(codes_.size());
}

// mkdtemp replaces the XXXXXX in `pattern` in place, so pattern then names the new directory.
// SQLite gets that directory, without the trailing '/', as its connect string. A server back end
// takes its connection data from the environment and throws when none is set.
TestService::TestService(Backend backend, const std::string& extraConfig) : backend_(backend) {
  char pattern[] = "/tmp/kobservice-test.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a temporary directory");
  directory_ = std::string(pattern) + "/";
  std::string database;
  if (backend == Backend::SQLite) {
    database =
        "<DBType>SQLite</DBType><DBConnectString>" + std::string(pattern) + "</DBConnectString>";
  } else {
    const std::optional<dbkit::test::ServerArgs> server = dbkit::test::serverFromEnv(backend);
    if (!server) throw std::runtime_error(BackendName(backend) + " is not configured");
    database = "<DBType>" + BackendName(backend) + "</DBType><DBConnectString>" +
               Narrow(server->connectString) + "</DBConnectString><DBUser>" + Narrow(server->user) +
               "</DBUser><DBPassword>" + Narrow(server->password) + "</DBPassword>";
  }
  // A port the system picks, unless extraConfig names one.
  const std::string port =
      extraConfig.find("<ListenPort>") == std::string::npos ? "<ListenPort>0</ListenPort>" : "";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service is constructed on the directory. `extraConfig` goes after the token
  // markers, inside the root element.
  std::ofstream(directory_ + "KOBConfig.xml")
      << "<KOBConfig>" << database << port << "<Threads>2</Threads><TokenMarkers>"
      << kTestMarkersText << "</TokenMarkers>" << extraConfig << "</KOBConfig>\n";
  const std::wstring wideDirectory = Widen(directory_);
  service_ = std::make_unique<KOBService>(wideDirectory.c_str(), wideDirectory.c_str(), false);
}

// Stop runs first, and does nothing when the service is not running. Each remembered database is
// then reached directly with the configuration's settings and deleted when the connection
// succeeds; one that cannot be connected stays. remove_all takes an error_code, so a failure to
// remove the directory is ignored instead of thrown.
TestService::~TestService() {
  Stop();
  const KOBConfig& config = service_->Config();
  for (const std::wstring& name : names_) {
    ApplicationDatabase db(config.GetConnectString(name), name, config.DBUser, config.DBPassword,
                           config.client, config.DBStringFieldType, config.QuoteTableNames,
                           config.DBMaxInserts);
    if (db.Connect(L"")) db.DeleteApplicationDatabase();
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// running_ keeps initInstance's result, so Stop calls exitInstance only after a successful start.
bool TestService::Start() {
  running_ = service_->initInstance(&control_);
  return running_;
}

// running_ is cleared before exitInstance, so a second Stop, including the destructor's, returns
// at once.
void TestService::Stop() {
  if (!running_) return;
  running_ = false;
  service_->exitInstance();
}

// The counter is shared by every TestService in the process. With pid 1234, two calls with L"db"
// give L"k1234_0_db" and then L"k1234_1_db". SQLite keeps `base` as it is.
std::wstring TestService::Name(const std::wstring& base) {
  static std::atomic<int> counter{0};
  std::wstring name = base;
  if (backend_ != Backend::SQLite)
    name = L"k" + std::to_wstring(getpid()) + L"_" + std::to_wstring(counter++) + L"_" + base;
  names_.insert(name);
  return name;
}

// The name is recorded for deletion even when it did not come from Name(). This throws when the
// service has no root object. dynamic_cast yields null when the object returned is not an
// ApplicationDBImpl.
Common::SmartPtr<ApplicationDBImpl> TestService::Database(const std::wstring& name) {
  names_.insert(name);
  KOBImpl* root = service_->Root();
  if (!root) throw std::runtime_error("the service is not running");
  return Common::SmartPtr<ApplicationDBImpl>(
      dynamic_cast<ApplicationDBImpl*>(root->ConnectToApplicationDatabase(name.c_str()).get()));
}

// Throws when the database has no "identification" value.
std::wstring TestService::Identification(const std::wstring& name) {
  Common::SmartPtr<ApplicationDBImpl> db = Database(name);
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  std::wstring value;
  if (!lease->GetValue(L"identification", value))
    throw std::runtime_error("no identification value");
  return value;
}

// The token expires 3600 s after now; Now() is narrowed to 32 bits.
kob::UserAuthenticationToken TestService::Token(const std::wstring& name,
                                                const std::vector<std::int32_t>& roles,
                                                const std::wstring& user) {
  return MakeToken(Identification(name), user, roles, static_cast<std::int32_t>(Now() + 3600));
}

// Like Number and Table, this opens the database object and leases a connection for the one call.
void TestService::Exec(const std::wstring& name, const std::wstring& statement) {
  Common::SmartPtr<ApplicationDBImpl> db = Database(name);
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  lease->SetCommandText(statement);
  lease->GetCommand()->execute();
}

long TestService::Number(const std::wstring& name, const std::wstring& statement) {
  Common::SmartPtr<ApplicationDBImpl> db = Database(name);
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  return LastNumber(*lease, statement);
}

std::wstring TestService::Table(const std::wstring& name, const std::wstring& table) {
  Common::SmartPtr<ApplicationDBImpl> db = Database(name);
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  return lease->QualifiedTableName(table);
}

// The table names are collected completely before any count runs, because LastNumber sets its own
// command text on the same lease, which would replace the listing query in the middle of its rows.
// SQLite lists its tables from sqlite_master; a server lists those of the lease's schema from
// information_schema.
std::vector<std::string> TestService::RowsOfRemovedRevisions(const std::wstring& name) {
  Common::SmartPtr<ApplicationDBImpl> db = Database(name);
  ApplicationDatabaseRef lease(db->GetDatabaseConnection());
  const std::wstring rev = lease->QualifiedTableName(L"rev");
  std::vector<std::wstring> tables;
  lease->SetCommandText(backend_ == Backend::SQLite
                            ? L"select name from sqlite_master where type = 'table'"
                            : L"select table_name from information_schema.tables where "
                              L"table_schema = '" + lease->GetSchema() + L"'");
  lease->GetCommand()->execute();
  while (lease->GetCommand()->fetchNext()) tables.push_back(lease->GetCommand()->field(1).asText());
  std::vector<std::string> found;
  // rfind(..., 0) == 0 is a prefix test: data_ and ns_ tables, plus three tables by name, are
  // checked, and every other table is skipped.
  for (const std::wstring& table : tables) {
    if (table.rfind(L"data_", 0) != 0 && table.rfind(L"ns_", 0) != 0 && table != L"revdatadef" &&
        table != L"revdatamap" && table != L"catmap")
      continue;
    // Counts the rows whose revid has no row in rev. Three such rows in data_x give "data_x: 3
    // rows"; a table without any is left out.
    const long rows = LastNumber(*lease, L"select count(*) from " +
                                             lease->QualifiedCatalogueName(table) +
                                             L" t where not exists (select 1 from " + rev +
                                             L" r where r.id = t.revid)");
    if (rows > 0) found.push_back(Narrow(table) + ": " + std::to_string(rows) + " rows");
  }
  return found;
}

// The update has no catid condition, so it sets every authid 1 row of role -1 to `everyone`. The
// insert then adds role 4 with permission -1, all bits set, on category 1.
void TestService::RestrictEveryone(const std::wstring& name, int everyone) {
  const std::wstring permission = Table(name, L"permission");
  Exec(name, L"update " + permission + L" set permission=" + std::to_wstring(everyone) +
                 L" where authid=1 and roleid=-1");
  Exec(name, L"insert into " + permission + L" (authid,roleid,catid,permission) values (1,4,1,-1)");
}

// GTEST_SKIP leaves SetUp and marks the test skipped, so its body does not run for a back end that
// is not available.
void ServiceTest::SetUp() {
  if (!Available(GetParam()))
    GTEST_SKIP() << BackendName(GetParam()) << " test server not configured";
}

}  // namespace kobservicetest
