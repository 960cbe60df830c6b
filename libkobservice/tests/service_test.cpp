// The service end to end over loopback TCP, on every database present: a
// start refused for its SQLite directory, the root object found by name,
// connections made while the service starts, application databases opened by
// name, authentication, settings, counters drawn by many clients at once, and
// deletion, also while a client's opening of the database is answered.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "handshaketexts.h"
#include "heldreply.h"
#include "kobclient.h"
#include "root/kobimpl.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testing/rawsocket.h"
#include "testing/scratchdir.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using Service = ServiceTest;

std::string Utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// --- The start ----------------------------------------------------------------

// A SQLite directory the service cannot make files in refuses the start with
// its reason, instead of a service that reports itself ready and fails every
// open. (As root every directory is writable; the program's tests run it as
// an unprivileged user against a read-only one.)
TEST(Start, ASQLiteDirectoryThatCannotTakeFilesRefusesTheStart) {
  kobtest::ScratchDir scratch("kob-sqlitedir");
  kobtest::writeFile(scratch.file("plain"), "");
  struct Case {
    std::string directory;
    std::string reason;
  };
  const Case cases[] = {
      {scratch.file("missing"), " cannot be found: No such file or directory"},
      {scratch.file("plain"), " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    TestService service(Backend::SQLite, "<DBConnectString>" + c.directory + "</DBConnectString>");
    kobtest::LogCapture log("KOBService.Service", log4cxx::Level::getError());
    EXPECT_FALSE(service.Start());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Starting the KOB service failed: The "
                                       "SQLite directory " +
                                       c.directory + " (DBConnectString)" + c.reason});
  }
}
// Every logger's lines from `level` up go into one capture, and nowhere
// else, until Stop (or the end of the scope).
class EverythingLogged {
 public:
  explicit EverythingLogged(const log4cxx::LevelPtr& level)
      : root_(log4cxx::Logger::getRootLogger()),
        level_(root_->getLevel()),
        appenders_(root_->getAllAppenders()) {
    root_->removeAllAppenders();
    root_->addAppender(capture_);
    root_->setLevel(level);
  }
  ~EverythingLogged() { Stop(); }
  EverythingLogged(const EverythingLogged&) = delete;
  EverythingLogged& operator=(const EverythingLogged&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    root_->setLevel(level_);
    root_->removeAppender(capture_);
    for (const auto& appender : appenders_) root_->addAppender(appender);
  }
  std::vector<kobtest::LogLine> Lines() const { return capture_->lines(); }

 private:
  const std::shared_ptr<kobtest::CapturingAppender> capture_ =
      std::make_shared<kobtest::CapturingAppender>();
  const log4cxx::LoggerPtr root_;
  const log4cxx::LevelPtr level_;
  const log4cxx::AppenderList appenders_;
  bool stopped_ = false;
};

// --- The root object --------------------------------------------------------

TEST(Root, FoundByNameAsObject2InBothEncodingsAndByARawPeer) {
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  for (const char* encoding : {"binary", "json"}) {
    KobClient client(service.Port(), encoding);
    Common::SmartPtr<kob::IKOB> root = client.Root();
    ASSERT_TRUE(root) << encoding;
    EXPECT_EQ(root->getId(), 2) << encoding;
    EXPECT_EQ(root->getVersion(), L"be90ab014389f1d3c051779d0ba578a057cf3211");
  }
  // A JSON peer without the library asks the object store (object -1).
  kobtest::RawSocket peer =
      kobtest::RawSocket::connectTo("tcp://127.0.0.1:" + std::to_string(service.Port()));
  ASSERT_TRUE(peer.send(zuvitest::handshakeRequest("json")));
  const std::string accepted = zuvitest::handshakeAccepted("json");
  ASSERT_EQ(peer.receive(accepted.size(), 5000), accepted);
  ASSERT_TRUE(
      peer.send("{\"payload\":{\"Dispatch\":{\"invokeS\":{\"completionHandlerId\":1,\"methodName\":"
                "\"getObjectId\","
                "\"objectId\":-1},\"type\":156},\"objectName\":\"KOBService\"}}\n"));
  std::string reply;
  while (reply.empty() || reply.back() != '\n') {
    const std::string got = peer.receive(1, 5000);
    if (got.empty()) break;
    reply += got;
  }
  EXPECT_NE(reply.find("\"returnValue\":2"), std::string::npos) << reply;
}

// --- Opening databases ------------------------------------------------------

// Clients connecting in a tight loop to the port of a service that is
// starting: every connection the service accepts is served, from the first
// one on; none is closed because the listen service was not yet ready.
TEST(Start, ConnectionsAcceptedWhileTheServiceStartsAreServed) {
  constexpr int kStarts = 20;
  constexpr int kClients = 4;
  const std::string request = zuvitest::handshakeRequest("binary");
  const std::string accepted = zuvitest::handshakeAccepted("binary");
  for (int start = 0; start < kStarts; ++start) {
    int port = 0;
    {
      const kobtest::RawListener probe;  // a free port, given back at once
      port = probe.port();
    }
    TestService service(Backend::SQLite, "<ListenPort>" + std::to_string(port) + "</ListenPort>");
    std::atomic<bool> started{false};
    std::vector<std::future<std::vector<std::string>>> clients;
    for (int c = 0; c < kClients; ++c)
      clients.push_back(std::async(std::launch::async, [&] {
        std::vector<std::string> failures;
        // Until one connection made after the start returned was served.
        for (bool servedAfterStart = false; !servedAfterStart;) {
          const bool wasStarted = started;
          kobtest::RawSocket peer;
          try {
            peer = kobtest::RawSocket::connectTo(port);
          } catch (const std::runtime_error&) {
            if (wasStarted) failures.push_back("refused after the start returned");
            if (wasStarted) break;
            continue;  // not listening yet
          }
          if (peer.send(request) && peer.receive(accepted.size(), 10000) == accepted) {
            servedAfterStart = wasStarted;
          } else {
            failures.push_back("accepted, then closed without a handshake");
            if (wasStarted) break;
          }
        }
        return failures;
      }));
    const bool running = service.Start();
    started = true;
    EXPECT_TRUE(running) << "start " << start << " on port " << port;
    for (auto& client : clients)
      for (const std::string& failure : client.get())
        ADD_FAILURE() << "start " << start << ": " << failure;
  }
}

TEST_P(Service, OneObjectPerNameAndLetterCaseCounts) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring lower = service.Name(L"plan");
  const std::wstring upper = lower.substr(0, lower.size() - 4) + L"Plan";
  service.Name(upper.substr(upper.size() - 4));  // remembered for the clean-up on SQLite
  KobClient first(service.Port());
  KobClient second(service.Port());
  Common::SmartPtr<kob::IApplicationDB> a = first.Open(lower);
  Common::SmartPtr<kob::IApplicationDB> b = second.Open(lower);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->getId(), b->getId());
  EXPECT_EQ(a->getVersion(), L"64b05cf07bcc254a61ca91e7871e41cb0db4911b");
  EXPECT_TRUE(a->SetValue(L"k", L"lower"));
  if (GetParam() == Backend::MySQL) {
    // InnoDB compares foreign key names across databases without letter
    // case, so a second database whose name differs only in case cannot get
    // its tables; the open is refused and the first database is untouched.
    EXPECT_EQ(UserErrorOf([&] { second.Open(upper); }).code, 1020);
    EXPECT_EQ(b->GetValue(L"k"), L"lower");
    return;
  }
  Common::SmartPtr<kob::IApplicationDB> c = second.Open(upper);
  ASSERT_TRUE(c);
  EXPECT_NE(a->getId(), c->getId());
  // Two databases: a setting of one is not seen by the other.
  EXPECT_EQ(c->GetValue(L"k"), L"");
  if (GetParam() == Backend::SQLite) {
    EXPECT_TRUE(std::filesystem::exists(service.Directory() + "plan.zeltodb"));
    EXPECT_TRUE(std::filesystem::exists(service.Directory() + "Plan.zeltodb"));
  }
}

TEST(Names, SanitizeNameReplacesEveryColon) {
  EXPECT_EQ(ApplicationDBImpl::SanitizeName(L"a:b::c"), L"a_b__c");
  EXPECT_EQ(ApplicationDBImpl::SanitizeName(L"plain"), L"plain");
  EXPECT_EQ(ApplicationDBImpl::SanitizeName(L":"), L"_");
}

TEST_P(Service, RefusedNamesTouchNothing) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  Common::SmartPtr<kob::IKOB> root = client.Root();
  const std::wstring names[] = {L"",
                                L"../x",
                                L"a/b",
                                L"a\\b",
                                L"line\nfeed",
                                L"public",
                                L"Information_Schema",
                                L"pg_temp",
                                L"mysql",
                                L"dbo",
                                std::wstring(300, L'n')};
  const auto before = std::distance(std::filesystem::directory_iterator(service.Directory()),
                                    std::filesystem::directory_iterator());
  for (const std::wstring& name : names) {
    const UserError error = UserErrorOf([&] { root->ConnectToApplicationDatabase(name.c_str()); });
    EXPECT_EQ(error.code, 1010) << Utf8(name);
    EXPECT_EQ(error.message, L"Invalid application database name " + name);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(service.Directory()),
                          std::filesystem::directory_iterator()),
            before);
}

TEST_P(Service, ThreadsSettingSizesTheRetrievalPool) {
  struct Case {
    const char* threads;
    std::size_t workers;
  };
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency() - 1);
  for (const Case& c : {Case{"3", 3}, Case{"0", machine}, Case{"-4", 1}}) {
    TestService service(GetParam(), std::string("<Threads>") + c.threads + "</Threads>");
    ASSERT_TRUE(service.Start());
    service.Database(service.Name(L"pool"));
    EXPECT_EQ(service.Service().Root()->RetrievalPools().Get()->Size(), c.workers) << c.threads;
  }
}

TEST_P(Service, ReopeningADatabaseVerifiesItsTablesAndCreatesNothing) {
  const std::wstring base = L"again";
  std::wstring name;
  std::string directory;
  {
    TestService first(GetParam());
    ASSERT_TRUE(first.Start());
    name = first.Name(base);
    KobClient(first.Port()).Open(name)->SetValue(L"k", L"kept");
    first.Stop();
    // The same database again, in a new service: SQLite over the same file.
    kobtest::LogCapture log("KOBService.ApplicationDB", log4cxx::Level::getInfo());
    TestService second(GetParam(),
                       GetParam() == Backend::SQLite
                           ? "<DBConnectString>" + first.Directory() + "</DBConnectString>"
                           : std::string());
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(KobClient(second.Port()).Open(name)->GetValue(L"k"), L"kept");
    const std::vector<kobtest::LogLine> lines = log.lines();
    EXPECT_EQ(
        kobtest::count(lines, kobtest::startingWith("Verifying revision support in database ")), 1);
    EXPECT_EQ(kobtest::count(lines, kobtest::startingWith("Creating revision support tables")), 0);
    second.Name(base);  // deleted with the second service's databases
  }
}

// DBPassword never reaches a log line, whatever the level; a connect string's
// credentials are masked where it is shown.
TEST_P(Service, SecretsNeverReachTheLog) {
  const std::string password = GetParam() == Backend::SQLite ? "pw-that-sqlite-ignores" : "";
  TestService service(GetParam(),
                      password.empty() ? "" : "<DBPassword>" + password + "</DBPassword>");
  const std::wstring secret = service.Service().Config().DBPassword;
  ASSERT_FALSE(secret.empty());
  // Every logger at TRACE, into a capture only.
  EverythingLogged everything(log4cxx::Level::getTrace());
  {
    ASSERT_TRUE(service.Start());
    KobClient client(service.Port());
    const std::wstring name = service.Name(L"secret");
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    db->SetValue(L"k", L"v");
    db->Authenticate(service.Token(name, {1}));
    db->NextUniqueInteger(L"n");
    service.Stop();
  }
  everything.Stop();
  const std::string narrowSecret(secret.begin(), secret.end());
  int backedBy = 0;
  for (const auto& line : everything.Lines()) {
    EXPECT_EQ(line.message.find(narrowSecret), std::string::npos)
        << line.logger << ": " << line.message;
    backedBy += line.message.rfind("KOB service backed by ", 0) == 0;
  }
  EXPECT_EQ(backedBy, 1) << "once per database object";
}

// What a peer sends reaches the log escaped and cut: a line feed in a
// database name or a key starts no line of its own, and a key of a million
// characters costs each line that names it a few hundred.
TEST_P(Service, PeerTextsReachTheLogEscapedAndCut) {
  TestService service(GetParam());
  EverythingLogged everything(log4cxx::Level::getInfo());
  const std::wstring key = L"k\r\n" + std::wstring(1 << 20, L'k');
  const std::wstring name = service.Name(L"logged");
  {
    ASSERT_TRUE(service.Start());
    KobClient client(service.Port());
    UserErrorOf([&] { client.Root()->ConnectToApplicationDatabase(L"db\nINFO forged"); });
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    UserErrorOf([&] { db->SetValue(key.c_str(), L"v"); });
    UserErrorOf([&] { db->GetValue(key.c_str()); });
    // Refused, with the name in the refusal's message.
    EXPECT_EQ(UserErrorOf([&] { db->ConnectToCategory(key.c_str(), {}, nullptr); }).code, 2131);
    // Branch refusals name the branch: a revision that does not exist, a
    // name taken, a branch that does not exist.
    kob::BranchRev nowhere, head;
    nowhere.branch = head.branch = 2;
    nowhere.rev = 99999;
    head.rev = 2;
    const wchar_t* branch = L"b\nINFO forged";
    EXPECT_EQ(UserErrorOf([&] { db->CreateBranch(branch, nowhere, {}, 0); }).code, 2040);
    db->CreateBranch(branch, head, {}, 0);
    EXPECT_EQ(UserErrorOf([&] { db->CreateBranch(branch, head, {}, 0); }).code, 2060);
    EXPECT_EQ(UserErrorOf([&] { db->DeleteBranch(L"c\nINFO forged"); }).code, 2020);
    service.Stop();
  }
  everything.Stop();

  std::size_t bytes = 0;
  for (const auto& line : everything.Lines()) {
    bytes += line.message.size();
    EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos)
        << line.logger << ": " << line.message.substr(0, 300);
  }
  EXPECT_LT(bytes, 256u * 1024) << "four calls naming a text of a million characters";
  const std::vector<kobtest::LogLine> lines = everything.Lines();
  for (const char* line :
       {"Connecting application database db\\nINFO forged",
        "Refusing application database name db\\nINFO forged: the name holds a control character"})
    EXPECT_EQ(kobtest::count(lines, kobtest::withMessage(line)), 1) << line;
  for (const char* refusal : {"Cannot create branch b\\nINFO forged: There is no revision 99999",
                              "Cannot create branch b\\nINFO forged: a branch of that name exists "
                              "already",
                              "There is no branch named c\\nINFO forged"})
    EXPECT_GT(kobtest::count(lines, kobtest::withMessage(refusal)), 0) << refusal;
  const std::string shown = "'k\\r\\n" + std::string(253, 'k') + "... (1048579 characters)'";
  EXPECT_EQ(kobtest::count(
                lines, kobtest::withMessage("Setting key " + shown + " in database " + Utf8(name))),
            1);
  EXPECT_EQ(kobtest::count(lines, kobtest::withMessage("Retrieving key " + shown +
                                                       " from database " + Utf8(name))),
            1);
}

// --- Authentication ---------------------------------------------------------

TEST_P(Service, AuthenticateChecksDigestExpiryAndAccess) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"auth");
  const std::wstring other = service.Name(L"other");
  const std::wstring identification = service.Identification(name);
  ASSERT_NE(identification, service.Identification(other)) << "each database has its own";
  KobClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  const auto later = static_cast<std::int32_t>(Now() + 3600);

  kob::UserAuthenticationToken upper = MakeToken(identification, L"u", {1}, later);
  for (wchar_t& ch : upper.tokenHash) ch = static_cast<wchar_t>(towupper(ch));
  struct Case {
    const char* what;
    kob::UserAuthenticationToken token;
    int code;
  };
  const Case cases[] = {
      {"valid", MakeToken(identification, L"Zo\u00eb", {1, 2147483647}, later), 0},
      {"no roles", MakeToken(identification, L"u", {}, later), 0},
      {"upper-case digest", upper, 1032},
      {"other database's digest", MakeToken(service.Identification(other), L"u", {1}, later), 1032},
      {"role 0", MakeToken(identification, L"u", {1, 0}, later), 1032},
      {"empty digest", kob::UserAuthenticationToken(), 1032},
      {"expired a second ago",
       MakeToken(identification, L"u", {1}, static_cast<std::int32_t>(Now() - 1)), 1033},
      {"expired long ago", MakeToken(identification, L"u", {1}, -1), 1033},
  };
  for (const Case& c : cases) {
    bool result = false;
    const UserError error = UserErrorOf([&] { result = db->Authenticate(c.token); });
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(result, c.code == 0) << c.what;
  }
  EXPECT_EQ(UserErrorOf([&] { db->Authenticate(upper); }).message,
            L"Authentication failed because of invalid token");
  EXPECT_EQ(UserErrorOf([&] { db->Authenticate(MakeToken(identification, L"u", {}, -1)); }).message,
            L"Authentication failed because of expired token");

  // Expiring in the current second is still valid.
  const std::int64_t now = Now();
  bool accepted = false;
  const UserError thisSecond = UserErrorOf([&] {
    accepted =
        db->Authenticate(MakeToken(identification, L"u", {1}, static_cast<std::int32_t>(now)));
  });
  if (Now() == now) {
    EXPECT_TRUE(accepted) << thisSecond.code;
  }

  // Without the access right for everyone, only role 4 may enter.
  service.RestrictEveryone(name, 0);
  const UserError refused =
      UserErrorOf([&] { db->Authenticate(MakeToken(identification, L"u", {}, later)); });
  EXPECT_EQ(refused.code, 1034);
  EXPECT_EQ(refused.message, L"User has no permission to access database " + name);
  EXPECT_TRUE(db->Authenticate(MakeToken(identification, L"u", {4}, later)));
}

// A token belongs to the connection that presented it: another client, or a
// new connection, holds only the rights of everyone.
// Waits for the service to have seen the stranger's connection close (its
// line "onClose") before the next entry is made.
TEST_P(Service, TokensBelongToTheirConnection) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"login");
  service.RestrictEveryone(name, 1);  // everyone: access only
  auto object = service.Database(name);
  const auto later = static_cast<std::int32_t>(Now() + 3600);
  const std::wstring identification = service.Identification(name);

  KobClient admin(service.Port());
  Common::SmartPtr<kob::IApplicationDB> adminDb = admin.Open(name);
  ASSERT_TRUE(adminDb->Authenticate(MakeToken(identification, L"admin", {4}, later)));
  {
    KobClient stranger(service.Port());
    Common::SmartPtr<kob::IApplicationDB> strangerDb = stranger.Open(name);
    EXPECT_EQ(UserErrorOf([&] { strangerDb->DeleteDatabase(); }).code, 1030);
  }
  // A failed Authenticate keeps the earlier token; a successful one
  // replaces it.
  EXPECT_EQ(
      UserErrorOf([&] { adminDb->Authenticate(MakeToken(L"wrong", L"admin", {4}, later)); }).code,
      1032);
  ASSERT_TRUE(adminDb->Authenticate(MakeToken(identification, L"admin", {2}, later)));
  const UserError weaker = UserErrorOf([&] { adminDb->DeleteDatabase(); });
  EXPECT_EQ(weaker.code, 1030);
  EXPECT_EQ(weaker.message, L"User has no permission to delete database " + name);

  // The entry of a connection goes once the connection has closed (at the
  // service's next sweep, or when the next entry is made).
  EXPECT_TRUE(kobtest::eventually([&] { return object->Tokens().Size() == 1u; }))
      << object->Tokens().Size() << " entries: the stranger's is kept";
  {
    KobClient third(service.Port());
    Common::SmartPtr<kob::IApplicationDB> thirdDb = third.Open(name);
    EXPECT_EQ(UserErrorOf([&] { thirdDb->DeleteDatabase(); }).code, 1030);  // makes an entry
    EXPECT_EQ(object->Tokens().Size(), 2u) << "the third's entry is made";
  }
  EXPECT_TRUE(kobtest::eventually([&] { return object->Tokens().Size() == 1u; }))
      << object->Tokens().Size() << " entries: the third's is kept";

  ASSERT_TRUE(adminDb->Authenticate(MakeToken(identification, L"admin", {4}, later)));
  EXPECT_TRUE(adminDb->DeleteDatabase());
}

// --- Settings and counters --------------------------------------------------

TEST_P(Service, SettingsAreStoredReplacedAndKeptFromSecrets) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  const std::wstring name = service.Name(L"settings");
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  EXPECT_EQ(db->GetValue(L"never set"), L"");
  EXPECT_TRUE(db->SetValue(L"colour", L"blue"));
  EXPECT_EQ(db->GetValue(L"colour"), L"blue");
  EXPECT_TRUE(db->SetValue(L"colour", L"gr\u00fcn \U0001F7E9"));
  EXPECT_EQ(db->GetValue(L"colour"), L"gr\u00fcn \U0001F7E9");
  EXPECT_EQ(db->GetValue(L"Colour"), L"");
  EXPECT_TRUE(db->SetValue(L"\u00e9t\u00e9", L""));
  EXPECT_EQ(db->GetValue(L"\u00e9t\u00e9"), L"");

  for (const wchar_t* secret : {L"identification", L"authentication"}) {
    const UserError error = UserErrorOf([&] { db->GetValue(secret); });
    EXPECT_EQ(error.code, 1041);
    EXPECT_EQ(error.message, std::wstring(L"Key ") + secret + L" cannot be read remotely");
  }
  EXPECT_EQ(db->NextUniqueInteger(L"n"), 1);
  for (const wchar_t* reserved :
       {L"integerKey-n", L"identification", L"authentication", L"kobversion"}) {
    const UserError error = UserErrorOf([&] { db->SetValue(reserved, L"0"); });
    EXPECT_EQ(error.code, 1042) << Utf8(reserved);
    EXPECT_EQ(error.message.rfind(L"Unable to set key to database " + name + L": ", 0), 0u);
  }
  EXPECT_EQ(db->NextUniqueInteger(L"n"), 2) << "the counter was not reset";
  EXPECT_EQ(db->NextUniqueInteger(L"m"), 1) << "counters are separate";

  // A counter at its largest value draws nothing: 1043 with the layer's text,
  // and the connection serves the next draw.
  service.Exec(name, L"insert into " + service.Table(name, L"kvtable") +
                         L" values('integerKey-full','2147483647')");
  const UserError full = UserErrorOf([&] { db->NextUniqueInteger(L"full"); });
  EXPECT_EQ(full.code, 1043);
  EXPECT_EQ(full.message, L"Unable to obtain next unique integer " + name +
                              L": Counter full has reached its largest value");
  EXPECT_EQ(db->NextUniqueInteger(L"n"), 3);
}

TEST_P(Service, SixteenClientsDrawingOneCounterGetDistinctNumbers) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"counter");
  service.Database(name);
  constexpr int kClients = 16;
  constexpr int kDraws = 25;
  std::vector<std::future<std::vector<int>>> drawn;
  std::atomic<int> failures{0};
  for (int c = 0; c < kClients; ++c) {
    drawn.push_back(std::async(std::launch::async, [&] {
      KobClient client(service.Port());
      Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
      std::vector<int> numbers;
      for (int i = 0; i < kDraws; ++i) {
        try {
          numbers.push_back(db->NextUniqueInteger(L"shared"));
        } catch (const ZUVI::Exception& e) {
          ++failures;
        }
      }
      return numbers;
    }));
  }
  std::set<int> all;
  for (auto& future : drawn)
    for (int n : future.get()) all.insert(n);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kClients * kDraws));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kClients * kDraws);
}

// --- Deletion ---------------------------------------------------------------

TEST_P(Service, DeletedDatabaseIsEmptiedAndTheNextOpenMakesAWorkingOne) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  KobClient client(service.Port());
  const std::wstring name = service.Name(L"doomed");
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  ASSERT_TRUE(db->SetValue(L"k", L"v"));
  ASSERT_EQ(db->NextUniqueInteger(L"n"), 1);
  const int oldId = db->getId();
  EXPECT_TRUE(db->DeleteDatabase());
  EXPECT_THROW(db->GetValue(L"k"), ZUVI::RemoteNullPointerException)
      << "the deleted object is gone";

  Common::SmartPtr<kob::IApplicationDB> fresh = client.Open(name);
  EXPECT_NE(fresh->getId(), oldId);
  EXPECT_EQ(fresh->GetValue(L"k"), L"");
  EXPECT_EQ(fresh->NextUniqueInteger(L"n"), 1);
  EXPECT_TRUE(fresh->SetValue(L"k", L"again"));
  EXPECT_EQ(fresh->GetValue(L"k"), L"again");
}

// The database is deleted while the answer that opens it to a client is
// being written (held after the method returned): the deletion runs in
// process, as another client's call runs it, and lets go of the last
// reference but the answer's. The database object lives until the reply
// names it; the client then holds a deleted database, and the next open
// makes a working one.
TEST_P(Service, ADatabaseDeletedWhileItsOpeningIsAnsweredLivesUntilTheReply) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"deletedmeanwhile");
  Common::SmartPtr<ApplicationDBImpl> doomed = service.Database(name);
  ASSERT_TRUE(doomed->SetValue(L"k", L"v"));
  KOBImpl& root = *service.Service().Root();
  const Common::SmartPtr<HeldReply> held = HeldReply::Serve(root.Core(), "held", &root);
  KobClient opener(service.Port());
  const Common::SmartPtr<kob::IKOB> heldRoot(kob::KOBStub::create(opener.Named("held").get()));
  ASSERT_TRUE(heldRoot);
  Common::SmartPtr<kob::IApplicationDB> opened;
  {
    CallThroughHeld call(held,
                         [&] { opened = heldRoot->ConnectToApplicationDatabase(name.c_str()); });
    ASSERT_TRUE(held->AwaitHeld());
    EXPECT_TRUE(doomed->DeleteDatabase());
    doomed = nullptr;
    EXPECT_EQ(root.DatabaseObjects(), 0u);
    EXPECT_FALSE(call.Finish());
  }
  held->Withdraw();
  ASSERT_TRUE(opened);
  EXPECT_THROW(opened->GetValue(L"k"), ZUVI::RemoteNullPointerException) << "deleted";

  Common::SmartPtr<kob::IApplicationDB> fresh = opener.Open(name);
  EXPECT_EQ(fresh->GetValue(L"k"), L"");
  EXPECT_TRUE(fresh->SetValue(L"k", L"again"));
  EXPECT_EQ(root.DatabaseObjects(), 1u);
}

TEST_P(Service, DeletionNeedsTheDeleteRight) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"kept");
  service.RestrictEveryone(name, 1);
  KobClient client(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  ASSERT_TRUE(db->SetValue(L"k", L"v"));
  const UserError error = UserErrorOf([&] { db->DeleteDatabase(); });
  EXPECT_EQ(error.code, 1030);
  EXPECT_EQ(error.message, L"User has no permission to delete database " + name);
  EXPECT_EQ(db->GetValue(L"k"), L"v");
}

INSTANTIATE_TEST_SUITE_P(Databases, Service, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
