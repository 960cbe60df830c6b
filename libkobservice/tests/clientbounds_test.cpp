// What clients can make the service hold, and what their leaving gives
// back, end to end over loopback TCP on every database present: clients
// that leave in the middle of a pull, a snapshot and a commit, with and
// without a callback, leave no leased connection, category connection,
// subscription, token or active-set table behind, nor do clients that leave
// while the answer that opens their category connection is written; the
// open application databases are bounded, the idle ones closed first, and a
// database closed behind its object serves its client's next call as if it
// had stayed open.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/applicationdbimpl.h"
#include "category/pullchangeset.h"
#include "categoryclient.h"
#include "categorydata.h"
#include "heldreply.h"
#include "kobclient.h"
#include "root/kobimpl.h"
#include "testing/delayproxy.h"
#include "testing/eventually.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using ClientBounds = ServiceTest;

constexpr int kPortion = PullChangeSetSpecification::kPortion;
constexpr int kMaster = 2;
// Reading a full change set on a loaded machine takes longer than the
// library's default wait for a reply.
constexpr int kSlowCalls = 60000;

// How many descriptors of this process name a file whose path ends so.
int OpenFilesEndingWith(const std::string& suffix) {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  while (const dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(length));
    count += path.size() >= suffix.size() &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  closedir(fds);
  return count;
}

// The port of a "tcp://127.0.0.1:port" address.
int PortOf(const std::string& uri) { return std::stoi(uri.substr(uri.rfind(':') + 1)); }

// One client's category connection to "large".
struct Reader {
  Reader(int port, const std::wstring& name, const std::vector<kob::Identifier>& identifiers,
         bool withCallback)
      : client(std::make_unique<CategoryClient>(port, "binary", kSlowCalls)),
        category(client->Open(name)->ConnectToCategory(
            L"large", identifiers, withCallback ? client->Callback() : nullptr)) {}

  // The client's process goes away: its connection closes.
  void Vanish() {
    category = nullptr;
    client.reset();
  }

  std::unique_ptr<CategoryClient> client;
  Common::SmartPtr<kob::ICategoryVC> category;
};

// Half of them with a callback, half without: one reads the first change set
// of a pull that holds more, one prepares a snapshot without inactive
// elements and reads its first change set (its active-set table is made)
// and pushes part of a commit.
TEST_P(ClientBounds, ClientsThatLeaveReleaseWhatTheyHeld) {
  ShortTimings restore;
  Timings().sweepPeriod = std::chrono::milliseconds(50);
  Timings().idleConnectionTime = std::chrono::milliseconds(200);
  TestService service(GetParam(), "<Threads>2</Threads>");
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"leaving");
  const Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  const kob::Identifier big = Indexed(L"Big", {Domain(L"k", L"Count", true)}, L"double");
  const std::vector<kob::Identifier> identifiers = {Set(L"Regions"), big};
  int labelled = 0, filled = 0;
  {
    CategoryClient maker(service.Port());
    Common::SmartPtr<kob::ICategoryVC> made(
        maker.Open(name)->CreateCategory(L"large", identifiers, nullptr));
    CategoryData data(service, name, L"large");
    labelled = data.Revision();
    data.Labels(L"Regions", labelled, {L"north", L"south"});
    filled = data.Revision();
    data.ManyDoubles(big, filled, kPortion + 1);
  }
  CategoryData data(service, name, L"large");

  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<int> snapshots;
  for (const bool withCallback : {true, false}) {
    auto reading = std::make_unique<Reader>(service.Port(), name, identifiers, withCallback);
    const std::wstring pull =
        reading->category->PreparePullChangeSet(Range(kMaster, filled, filled), false);
    const kob::ChangeSet first = reading->category->PullNextChanges(pull.c_str());
    ASSERT_FALSE(first.final);
    readers.push_back(std::move(reading));

    auto committing = std::make_unique<Reader>(service.Port(), name, identifiers, withCallback);
    kob::ICategoryVC& category = *committing->category;
    const std::wstring snapshot = category.PreparePullSnapshot(At(kMaster, filled), true, true, {});
    snapshots.push_back(PullNumber(snapshot));
    // Its first change set makes the active-set table, on the pull's own
    // connection.
    category.PullNextChanges(snapshot.c_str());
    const std::wstring commit = category.PrepareCommitChangeSet(At(kMaster, filled), At(0, 0), {});
    kob::ChangeSet part;
    part.elements.resize(1);
    part.elements[0].elementSpace = L"Regions";
    part.elements[0].elementLabels.assign(1000, std::wstring(100, L'x'));
    part.elements[0].elementNumbers.assign(1000, 0);
    category.PushNextChanges(commit.c_str(), part);
    readers.push_back(std::move(committing));
  }
  EXPECT_GE(object->LeasedConnections(), 2u) << "each partly read pull holds a connection";
  EXPECT_EQ(object->GetSubscriberCount(), 4);

  for (auto& reader : readers) reader->Vanish();
  EXPECT_TRUE(kobtest::eventually([&] {
    return object->CategoryConnections() == 0 && object->GetSubscriberCount() == 0 &&
           object->Tokens().Size() == 0;
  })) << object->CategoryConnections()
      << " category connections, " << object->GetSubscriberCount() << " subscribers, "
      << object->Tokens().Size() << " tokens";
  // No pooled connection keeps an active-set table of theirs.
  for (const int n : snapshots) EXPECT_FALSE(data.ActiveSetExists(L"Regions", n)) << n;
  // Down to no database connection at all once they have been idle a while
  // (the ones the pulls left unread are closed at once).
  EXPECT_TRUE(kobtest::eventually([&] { return object->PoolSize() == 0u; }))
      << object->PoolSize() << " connections, " << object->LeasedConnections() << " leased";
}

// MaxOpenDatabases 2: a third database is refused while clients use both
// open ones (a category connection on each); once the client of one has
// left, that one is closed for the newcomer.
TEST_P(ClientBounds, OpenDatabasesAreBoundedIdleOnesClosedFirst) {
  TestService service(GetParam(), "<MaxOpenDatabases>2</MaxOpenDatabases>");
  ASSERT_TRUE(service.Start());
  const std::wstring first = service.Name(L"first"), second = service.Name(L"second"),
                     third = service.Name(L"third");
  struct User {
    User(int port, const std::wstring& name)
        : client(port),
          category(client.Open(name)->CreateCategory(L"plan", {Set(L"Regions")}, nullptr)) {}
    CategoryClient client;
    Common::SmartPtr<kob::ICategoryVC> category;
  };
  User onFirst(service.Port(), first);
  auto onSecond = std::make_unique<User>(service.Port(), second);
  KobClient newcomer(service.Port());
  const UserError refused = UserErrorOf([&] { newcomer.Open(third); });
  EXPECT_EQ(refused.code, 1012);
  EXPECT_EQ(refused.message, L"Unable to open application database " + third +
                                 L": 2 application databases are open and in use");
  EXPECT_EQ(service.Service().Root()->OpenDatabases(), 2u);

  onSecond.reset();
  Common::SmartPtr<kob::IApplicationDB> thirdDb;
  EXPECT_TRUE(kobtest::eventually(
      [&] { return UserErrorOf([&] { thirdDb = newcomer.Open(third); }).code == 0; }));
  ASSERT_TRUE(thirdDb);
  EXPECT_EQ(thirdDb->GetValue(L"nothing"), L"");
  EXPECT_EQ(service.Service().Root()->OpenDatabases(), 2u);
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(OpenFilesEndingWith("/second.zeltodb"), 0) << "closed: nobody used it";
    EXPECT_GT(OpenFilesEndingWith("/first.zeltodb"), 0);
    EXPECT_GT(OpenFilesEndingWith("/third.zeltodb"), 0);
  }
}

// A client works on database after database over one connection, holding
// every database object, while a second client opens databases of its own:
// neither is ever refused (a database counted as in use for as long as the
// connection that opened it stayed open), and no more databases than the
// bound stay open (on SQLite: no more files). Going back to the first
// database, closed meanwhile, the client is served by the object it holds,
// with its login: a right only its token holds still counts.
TEST_P(ClientBounds, DatabasesUsedOneAfterAnotherOverOneConnectionAreNeverRefused) {
  constexpr std::size_t kBound = 3;
  TestService service(GetParam(),
                      "<MaxOpenDatabases>" + std::to_string(kBound) + "</MaxOpenDatabases>");
  ASSERT_TRUE(service.Start());
  KOBImpl& root = *service.Service().Root();
  // As many as the client on SQLite; enough to go round the bound
  // several times on the servers, where a database takes longer to make.
  const int count = GetParam() == Backend::SQLite ? 100 : 12;
  const std::wstring firstName = service.Name(L"work0");
  service.RestrictEveryone(firstName, 0);  // only role 4 may do anything

  KobClient worker(service.Port()), other(service.Port());
  std::vector<std::wstring> names{firstName};
  std::vector<Common::SmartPtr<kob::IApplicationDB>> held;
  held.push_back(worker.Open(firstName));
  ASSERT_TRUE(held[0]->Authenticate(service.Token(firstName, {4}, L"worker")));
  held[0]->SetValue(L"k", firstName.c_str());
  int refusals = 0;
  for (int k = 1; k < count; ++k) {
    const std::wstring name = service.Name(L"work" + std::to_wstring(k));
    names.push_back(name);
    const UserError opened = UserErrorOf([&] {
      held.push_back(worker.Open(name));
      held.back()->SetValue(L"k", name.c_str());
      EXPECT_EQ(held.back()->GetValue(L"k"), name);
    });
    refusals += opened.code != 0;
    EXPECT_EQ(opened.code, 0) << k << ": "
                              << std::string(opened.message.begin(), opened.message.end());
    if (k % 4 == 0) {
      const std::wstring mine = service.Name(L"other" + std::to_wstring(k));
      const UserError otherOpened =
          UserErrorOf([&] { EXPECT_EQ(other.Open(mine)->GetValue(L"k"), L""); });
      refusals += otherOpened.code != 0;
      EXPECT_EQ(otherOpened.code, 0) << k;
    }
    EXPECT_LE(root.OpenDatabases(), kBound);
    if (GetParam() == Backend::SQLite) {
      EXPECT_LE(OpenFilesEndingWith(".zeltodb"), static_cast<int>(kBound));
    }
    if (refusals > 2) break;  // the rest would say the same
  }
  EXPECT_EQ(root.OpenDatabases(), kBound);
  EXPECT_GT(root.DatabaseObjects(), kBound) << "the closed ones are kept for their client";
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(OpenFilesEndingWith("/work0.zeltodb"), 0);
  }

  // Back to the first one: served as if it had stayed open, login included.
  EXPECT_EQ(held[0]->GetValue(L"k"), firstName);
  const int head = held[0]->GetBranchById(2).head;
  kob::CommitInfo info;
  info.author = L"worker";
  EXPECT_EQ(UserErrorOf([&] { held[0]->CreateBranch(L"kept", At(2, head), info, 0); }).code, 0);
  KobClient stranger(service.Port());
  EXPECT_NE(UserErrorOf([&] {
              stranger.Open(firstName)->CreateBranch(L"refused", At(2, head), info, 0);
            }).code,
            0)
      << "the right is the token's";
  EXPECT_LE(root.OpenDatabases(), kBound);
  // Every database the worker held still answers.
  for (std::size_t k = 1; k < held.size(); ++k)
    EXPECT_EQ(held[k]->GetValue(L"k"), names[k]) << k;
  EXPECT_LE(root.OpenDatabases(), kBound);
}

// Four clients call their own databases at once, with room for two open:
// each call may find its database closed by another's and opens it again,
// closing an idle one, or waits for one to become idle; none is refused, and
// no more than two stay open.
TEST_P(ClientBounds, CallsOnDatabasesClosedMeanwhileAreServed) {
  constexpr std::size_t kBound = 2;
  TestService service(GetParam(),
                      "<MaxOpenDatabases>" + std::to_string(kBound) + "</MaxOpenDatabases>");
  ASSERT_TRUE(service.Start());
  KOBImpl& root = *service.Service().Root();
  struct Caller {
    Caller(int port, const std::wstring& database) : client(port), name(database) {}
    KobClient client;
    std::wstring name;
    Common::SmartPtr<kob::IApplicationDB> db;
  };
  std::vector<std::unique_ptr<Caller>> callers;
  for (int k = 0; k < 4; ++k) {
    callers.push_back(
        std::make_unique<Caller>(service.Port(), service.Name(L"calls" + std::to_wstring(k))));
    Caller& caller = *callers.back();
    caller.db = caller.client.Open(caller.name);
    caller.db->SetValue(L"k", caller.name.c_str());
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (const auto& caller : callers)
    threads.emplace_back([&, c = caller.get()] {
      for (int round = 0; round < 10; ++round) {
        std::wstring value;
        const UserError failed = UserErrorOf([&] { value = c->db->GetValue(L"k"); });
        if (failed.code != 0 || value != c->name) ++refused;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(root.OpenDatabases(), kBound);
}

// A client that leaves while the answer of its CreateCategory or
// ConnectToCategory, with or without a callback, is being written: the
// reply is held after the method returned, the client's connection closes
// and the sweeper ends the category connection it left (unsubscribed,
// released, deactivated) before the reply names it. The connection lives
// until the reply has been written and goes after it, leaving nothing behind;
// the next client is served.
TEST_P(ClientBounds, ACategoryConnectionWhoseClientLeftLivesUntilItsReplyIsWritten) {
  ShortTimings restore;
  Timings().sweepPeriod = std::chrono::hours(1);  // the test sweeps
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"unanswered");
  const Common::SmartPtr<ApplicationDBImpl> object = service.Database(name);
  const std::vector<kob::Identifier> identifiers = {Set(L"Regions")};
  CategoryClient owner(service.Port());
  const Common::SmartPtr<kob::ICategoryVC> plan(
      owner.Open(name)->CreateCategory(L"plan", identifiers, nullptr));
  ASSERT_EQ(object->CategoryConnections(), 1);

  struct Case {
    const char* what;
    bool creating;
    bool withCallback;
  };
  const Case cases[] = {{"connecting", false, false},
                        {"connecting with a callback", false, true},
                        {"creating", true, false},
                        {"creating with a callback", true, true}};
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring category = c.creating ? L"made" + std::to_wstring(++made) : L"plan";
    const Common::SmartPtr<HeldReply> held =
        HeldReply::Serve(service.Service().Root()->Core(), "held", object.get());
    auto proxy = std::make_unique<kobtest::DelayProxy>(
        "tcp://127.0.0.1:" + std::to_string(service.Port()), 0);
    CategoryClient leaving(PortOf(proxy->uri()));
    const Common::SmartPtr<kob::IApplicationDB> db(
        kob::ApplicationDBStub::create(leaving.Client().Named("held").get()));
    ASSERT_TRUE(db);
    kob::INotificationCallback* callback = c.withCallback ? leaving.Callback() : nullptr;
    {
      CallThroughHeld call(held, [&] {
        if (c.creating)
          db->CreateCategory(category.c_str(), identifiers, callback);
        else
          db->ConnectToCategory(category.c_str(), identifiers, callback);
      });
      ASSERT_TRUE(held->AwaitHeld());
      EXPECT_EQ(object->GetSubscriberCount(), 2) << "served before its reply";
      proxy.reset();  // the client's connection closes
      EXPECT_TRUE(kobtest::eventually([&] {
        object->Sweep(Timings().idleConnectionTime);
        return object->GetSubscriberCount() == 1;
      })) << "the sweeper ends what the client left";
      EXPECT_TRUE(call.Finish()) << "the client had left";
    }
    held->Withdraw();
    EXPECT_TRUE(kobtest::eventually([&] { return object->CategoryConnections() == 1; }))
        << object->CategoryConnections() << " category connections";
    EXPECT_EQ(object->GetSubscriberCount(), 1);
  }

  CategoryClient next(service.Port());
  const Common::SmartPtr<kob::ICategoryVC> served(
      next.Open(name)->ConnectToCategory(L"plan", identifiers, next.Callback()));
  ASSERT_TRUE(served);
  EXPECT_NO_THROW(served->GetCategoryInfo());
  EXPECT_EQ(object->GetSubscriberCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientBounds, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
