// What clients can make the service hold, and what their leaving gives
// back, end to end over loopback TCP on every database present: clients
// that leave in the middle of a pull, a snapshot and a commit, with and
// without a callback, leave no leased connection, category connection,
// subscription, token or active-set table behind; the open application
// databases are bounded, the idle ones closed first.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "category/pullchangeset.h"
#include "categoryclient.h"
#include "categorydata.h"
#include "kobclient.h"
#include "root/kobimpl.h"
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

// MaxOpenDatabases 2: a third database is refused while a client uses both
// open ones; once that client has left, the one opened least recently is
// closed for the newcomer.
TEST_P(ClientBounds, OpenDatabasesAreBoundedIdleOnesClosedFirst) {
  TestService service(GetParam(), "<MaxOpenDatabases>2</MaxOpenDatabases>");
  ASSERT_TRUE(service.Start());
  const std::wstring first = service.Name(L"first"), second = service.Name(L"second"),
                     third = service.Name(L"third");
  auto user = std::make_unique<KobClient>(service.Port());
  Common::SmartPtr<kob::IApplicationDB> firstDb = user->Open(first);
  Common::SmartPtr<kob::IApplicationDB> secondDb = user->Open(second);
  KobClient newcomer(service.Port());
  const UserError refused = UserErrorOf([&] { newcomer.Open(third); });
  EXPECT_EQ(refused.code, 1012);
  EXPECT_EQ(refused.message, L"Unable to open application database " + third +
                                 L": 2 application databases are open and in use");
  EXPECT_EQ(service.Service().Root()->OpenDatabases(), 2u);

  firstDb = user->Open(first);  // now the second one is the least recent
  firstDb = nullptr;
  secondDb = nullptr;
  user.reset();
  Common::SmartPtr<kob::IApplicationDB> thirdDb;
  EXPECT_TRUE(kobtest::eventually(
      [&] { return UserErrorOf([&] { thirdDb = newcomer.Open(third); }).code == 0; }));
  ASSERT_TRUE(thirdDb);
  EXPECT_EQ(thirdDb->GetValue(L"nothing"), L"");
  EXPECT_EQ(service.Service().Root()->OpenDatabases(), 2u);
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(OpenFilesEndingWith("/second.zeltodb"), 0) << "closed: opened least recently";
    EXPECT_GT(OpenFilesEndingWith("/first.zeltodb"), 0);
    EXPECT_GT(OpenFilesEndingWith("/third.zeltodb"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ClientBounds, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
