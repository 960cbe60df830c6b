// Eight clients at once, each on a connection of its own: they create
// categories that share element spaces, connect to one category and pull
// snapshots of it, and get what they get one by one: one set of tables per
// element space, one system revision per creation, and the same snapshot as
// a pull made alone. One client also calls one category connection from
// several threads at once. Runs under the thread sanitizer too.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "categorydata.h"
#include "history.h"
#include "kobclient.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using Concurrency = ServiceTest;

constexpr int kClients = 8;

std::vector<kob::Identifier> Shared() {
  return {Set(L"Regions"), Set(L"Products"), Parameter(L"Demand", {L"Regions", L"Products"})};
}

// Every label and value of a snapshot, sorted.
std::vector<std::wstring> Snapshot(kob::ICategoryVC& category, int revision, bool skipInactive) {
  kob::BranchRev at;
  at.branch = 2;
  at.rev = revision;
  const std::wstring id = category.PreparePullSnapshot(at, false, skipInactive, {});
  std::vector<std::wstring> lines;
  for (;;) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const auto& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
        lines.push_back(e.elementSpace + L" " + std::to_wstring(e.elementNumbers[k]) + L"=" +
                        e.elementLabels[k]);
    for (const auto& v : set.values)
      for (std::size_t row = 0; row < v.revision.size(); ++row) {
        std::wstring line = v.id.name;
        const std::size_t d = v.id.indices.size();
        for (std::size_t k = 0; k < d; ++k) line += L" " + std::to_wstring(v.tuples[row * d + k]);
        line += L" @" + std::to_wstring(v.revision[row]);
        lines.push_back(line);
      }
    if (set.final) break;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_P(Concurrency, EightClientsGetWhatTheyGetOneByOne) {
  TestService service(GetParam());
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"eight");
  CategoryClient first(service.Port());
  Common::SmartPtr<kob::IApplicationDB> db = first.Open(name);
  Common::SmartPtr<kob::ICategoryVC> shared(
      db->CreateCategory(L"shared", Shared(), first.Callback()));
  CategoryData data(service, name, L"shared");
  const int r1 = data.Revision();
  const std::vector<int> regions = data.Labels(L"Regions", r1, {L"north", L"south", L"east"});
  const std::vector<int> products = data.Labels(L"Products", r1, {L"tea", L"rice"});
  data.Doubles(Shared()[2], r1, {regions[0], products[0], regions[2], products[1]}, {1.5, 2.5});
  const std::vector<std::wstring> alone = Snapshot(*shared, r1, false);
  const std::vector<std::wstring> aloneActive = Snapshot(*shared, r1, true);

  std::atomic<int> started{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<std::wstring>> snapshots(kClients), activeSnapshots(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        CategoryClient client(service.Port());
        Common::SmartPtr<kob::IApplicationDB> own = client.Open(name);
        ++started;
        while (started.load() < kClients) std::this_thread::yield();
        const std::wstring mine = L"c" + std::to_wstring(c);
        Common::SmartPtr<kob::ICategoryVC> created(own->CreateCategory(
            mine.c_str(),
            {Set(L"Regions"), Set(L"Products"), Set(L"Own" + std::to_wstring(c % 2)),
             Parameter(L"V" + std::to_wstring(c), {L"Regions", L"Products"})},
            client.Callback()));
        Common::SmartPtr<kob::ICategoryVC> connected(
            own->ConnectToCategory(L"shared", Shared(), client.Callback()));
        snapshots[c] = Snapshot(*connected, r1, false);
        activeSnapshots[c] = Snapshot(*connected, r1, true);
      } catch (const ZUVI::Exception& e) {
        ++failures;
        ADD_FAILURE() << "client " << c << ": " << e.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(failures.load(), 0);

  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(snapshots[c], alone) << c;
    EXPECT_EQ(activeSnapshots[c], aloneActive) << c;
  }
  // One set of tables per element space, whoever made it; one system
  // revision per creation.
  std::set<std::wstring> regionsTables, ownTables;
  for (int c = 0; c < kClients; ++c) {
    const kob::CategoryInfo category = db->GetCategoryByName((L"c" + std::to_wstring(c)).c_str());
    ASSERT_EQ(category.identifiers.size(), 4u) << c;
    for (const auto& table : category.identifiers) {
      if (table.name == L"Regions") regionsTables.insert(table.tableName);
      if (table.name.rfind(L"Own", 0) == 0) ownTables.insert(table.tableName);
    }
  }
  EXPECT_EQ(regionsTables.size(), 1u);
  EXPECT_EQ(ownTables.size(), 2u);
  EXPECT_EQ(SystemRevisions(*db).size(), 1u + kClients);
  EXPECT_EQ(data.Of().Count(L"ns_Regions"), 3);
}

// One client calls its category connection from four threads at once: a
// prepare replaces the pull of another thread, so each pull ends whole, or
// in 3040 or 3030 when another prepare came between; none is mixed.
TEST_P(Concurrency, CallsOnOneCategoryConnectionAtOnce) {
  ServiceSession s(GetParam(), L"onecategory");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"shared", Shared(), s.client.Callback()));
  CategoryData data(s.service, s.name, L"shared");
  const int r1 = data.Revision();
  const std::vector<int> regions = data.Labels(L"Regions", r1, {L"north", L"south"});
  const std::vector<int> products = data.Labels(L"Products", r1, {L"tea"});
  data.Doubles(Shared()[2], r1, {regions[0], products[0], regions[1], products[0]}, {1.5, 2.5});
  const std::vector<std::wstring> alone = Snapshot(*category, r1, true);
  const auto number = [](const std::wstring& id) {
    return std::stoi(id.substr(id.rfind(L'-') + 1));
  };
  const int first = number(category->PreparePullChangeSet(Range(2, r1, r1), true));

  std::atomic<int> whole{0}, replaced{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        try {
          if (Snapshot(*category, r1, true) == alone)
            ++whole;
          else
            ++other;
        } catch (const ZUVI::UserException& e) {
          ++(e.getErrorCode() == 3030 || e.getErrorCode() == 3040 ? replaced : other);
        } catch (const ZUVI::Exception&) {
          ++other;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(whole.load() + replaced.load(), 12);
  EXPECT_GT(whole.load(), 0);
  // The last pull has ended: no active-set table is left.
  const int last = number(category->PreparePullChangeSet(Range(2, r1, r1), true));
  for (int n = first + 1; n < last; ++n) EXPECT_FALSE(data.ActiveSetExists(L"Regions", n)) << n;
}

INSTANTIATE_TEST_SUITE_P(Databases, Concurrency, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
