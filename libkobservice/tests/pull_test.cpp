// Pulls and the value log end to end over loopback TCP, on every database
// present: ranges and snapshots, labels only and with values, with and
// without inactive data; snapshots of the pulled branch's own history, and
// the refusal of a revision outside it; the portions of large identifiers
// with one worker and the same content with four; the ids and their
// refusals; failed tasks and a connection lost part way; the active-set
// tables a snapshot leaves (none), private to its pull also across service
// processes; a branch that is not there; and the value log of one tuple.
//
// Rows arrive in the order their tasks finish: the tests compare them as
// sorted lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "appdb/applicationdbimpl.h"
#include "categoryclient.h"
#include "categorydata.h"
#include "childprogram.h"
#include "history.h"
#include "kobclient.h"
#include "root/kobimpl.h"
#include "appdb/applicationdatabaseref.h"
#include "support/threadpool.h"
#include "appdb/transactionguard.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using Pull = ServiceTest;
using ValueLog = ServiceTest;

constexpr int kPortion = 262144;

// Change sets until the final one (at most 20).
std::vector<kob::ChangeSet> PullAll(kob::ICategoryVC& category, const std::wstring& id) {
  std::vector<kob::ChangeSet> sets;
  do {
    sets.push_back(category.PullNextChanges(id.c_str()));
  } while (!sets.back().final && sets.size() < 20);
  return sets;
}

// Rows per identifier (values records of every change set), and the sum of
// their values.
struct Totals {
  std::map<std::wstring, long> rows;
  std::map<std::wstring, double> sums;
  bool operator==(const Totals& other) const { return rows == other.rows && sums == other.sums; }
};

Totals Count(const kob::ChangeSet& set) {
  Totals totals;
  for (const kob::IdentifierValues& v : set.values) {
    totals.rows[v.id.name] += static_cast<long>(v.revision.size());
    for (double d : v.doubleValues) totals.sums[v.id.name] += d;
  }
  return totals;
}

std::vector<kob::Identifier> PlanIdentifiers() {
  return {Set(L"Regions"), Set(L"Products"),
          Parameter(L"Demand", {L"Regions", L"Products"}, L"double", 2)};
}

// The plan's history on master: r1 labels Regions a, b, c and Products p,
// q with three values of Demand; r2 changes one value and takes c out of
// Regions.
struct Plan {
  int r1 = 0, r2 = 0;
  int a = 0, b = 0, c = 0, p = 0, q = 0;
};

Plan WritePlan(CategoryData& data) {
  Plan plan;
  plan.r1 = data.Revision();
  const std::vector<int> regions = data.Labels(L"Regions", plan.r1, {L"a", L"b", L"c"});
  const std::vector<int> products = data.Labels(L"Products", plan.r1, {L"p", L"q"});
  plan.a = regions[0], plan.b = regions[1], plan.c = regions[2], plan.p = products[0],
  plan.q = products[1];
  const kob::Identifier demand = PlanIdentifiers()[2];
  data.Doubles(demand, plan.r1, {plan.a, plan.p, plan.b, plan.q, plan.c, plan.p}, {1, 2, 3});
  plan.r2 = data.Revision();
  data.Doubles(demand, plan.r2, {plan.a, plan.p}, {5});
  data.Ints(Set(L"Regions"), plan.r2, {plan.c}, {0});
  return plan;
}

std::wstring N(int n) { return std::to_wstring(n); }

TEST_P(Pull, RangesAndSnapshotsWithAndWithoutLabelsAndInactiveData) {
  ServiceSession s(GetParam(), L"pulls");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), s.client.Callback()));
  CategoryData data(s.service, s.name, L"plan");
  const Plan p = WritePlan(data);
  const std::wstring r1 = L" @" + N(p.r1), r2 = L" @" + N(p.r2);
  const std::wstring labelsOfR1[] = {
      L"L Products " + N(p.p) + L"=p",      L"L Products " + N(p.q) + L"=q",
      L"L Regions " + N(p.a) + L"=a",       L"L Regions " + N(p.b) + L"=b",
      L"L Regions " + N(p.c) + L"=c",       L"V Products " + N(p.p) + L" 1" + r1,
      L"V Products " + N(p.q) + L" 1" + r1, L"V Regions " + N(p.a) + L" 1" + r1,
      L"V Regions " + N(p.b) + L" 1" + r1,  L"V Regions " + N(p.c) + L" 1" + r1};

  const struct {
    const char* what;
    std::function<std::wstring()> prepare;
    std::vector<std::wstring> expected;
  } pulls[] = {
      {"the changes of r2",
       [&] { return category->PreparePullChangeSet(Range(2, p.r2, p.r2), false); },
       {L"V Demand " + N(p.a) + L"," + N(p.p) + L" 5" + r2, L"V Regions " + N(p.c) + L" 0" + r2}},
      {"the labels of r1 and r2",
       [&] { return category->PreparePullChangeSet(Range(2, 0, p.r2), true); },
       std::vector<std::wstring>(std::begin(labelsOfR1), std::end(labelsOfR1))},
      {"a snapshot of r2",
       [&] { return category->PreparePullSnapshot(At(2, p.r2), false, false, {}); },
       [&] {
         std::vector<std::wstring> lines(std::begin(labelsOfR1), std::end(labelsOfR1));
         for (const std::wstring& line :
              {L"V Demand " + N(p.a) + L"," + N(p.p) + L" 5" + r2,
               L"V Demand " + N(p.b) + L"," + N(p.q) + L" 2" + r1,
               L"V Demand " + N(p.c) + L"," + N(p.p) + L" 3" + r1,
               L"V Regions " + N(p.a) + L" 1" + r1, L"V Regions " + N(p.b) + L" 1" + r1,
               L"V Regions " + N(p.c) + L" 0" + r2})
           lines.push_back(line);
         return lines;
       }()},
      {"a snapshot of r1, labels only",
       [&] { return category->PreparePullSnapshot(At(2, p.r1), true, false, {}); },
       std::vector<std::wstring>(std::begin(labelsOfR1), std::end(labelsOfR1))},
      {"a snapshot of r2 without inactive data",
       [&] { return category->PreparePullSnapshot(At(2, p.r2), false, true, {}); },
       {L"L Products " + N(p.p) + L"=p", L"L Products " + N(p.q) + L"=q",
        L"L Regions " + N(p.a) + L"=a", L"L Regions " + N(p.b) + L"=b",
        L"V Demand " + N(p.a) + L"," + N(p.p) + L" 5" + r2,
        L"V Demand " + N(p.b) + L"," + N(p.q) + L" 2" + r1, L"V Products " + N(p.p) + L" 1" + r1,
        L"V Products " + N(p.q) + L" 1" + r1, L"V Regions " + N(p.a) + L" 1" + r1,
        L"V Regions " + N(p.a) + L" 1" + r1, L"V Regions " + N(p.b) + L" 1" + r1,
        L"V Regions " + N(p.b) + L" 1" + r1}},
      {"a range without changes",
       [&] { return category->PreparePullChangeSet(Range(2, p.r2 + 1, p.r2 + 5), false); },
       {}},
  };
  for (const auto& pull : pulls) {
    const std::wstring id = pull.prepare();
    const std::vector<kob::ChangeSet> sets = PullAll(*category, id);
    ASSERT_EQ(sets.size(), 1u) << pull.what;
    EXPECT_EQ(sets[0].seqNo, 0) << pull.what;
    std::vector<std::wstring> expected = pull.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Lines(sets), expected) << pull.what;
    // A snapshot's active-set tables are gone with it.
    EXPECT_FALSE(data.ActiveSetExists(L"Regions", PullNumber(id))) << pull.what;
  }
}

// One worker: a change set holds kPortion changes or more unless it is the
// last; every row of a higher order goes before any of a lower one; exactly
// kPortion rows give a second, final change set with an empty record. Four
// workers (a second service on the same database) send the same.
// A change set of kPortion rows takes a loaded machine under a sanitizer
// longer than the library's default wait for a reply (milliseconds).
constexpr int kFullChangeSetWait = 60000;

TEST_P(Pull, PortionsOfLargeIdentifiers) {
  const kob::SetDomain count = Domain(L"k", L"Count", true);
  const kob::Identifier big = Indexed(L"Big", {count}, L"double", 2);
  const kob::Identifier small = Indexed(L"Small", {count}, L"double", 1);
  int r1 = 0, r2 = 0;
  const auto pullBoth = [&](kob::ICategoryVC& category) {
    // r1 alone: exactly kPortion rows of Big.
    std::vector<kob::ChangeSet> sets =
        PullAll(category, category.PreparePullChangeSet(Range(2, r1, r1), false));
    EXPECT_EQ(sets.size(), 2u);
    if (sets.size() != 2u) return Totals();
    EXPECT_FALSE(sets[0].final);
    EXPECT_EQ(Count(sets[0]).rows, (std::map<std::wstring, long>{{L"Big", kPortion}}));
    EXPECT_TRUE(sets[1].final);
    EXPECT_EQ(sets[1].seqNo, 1);
    EXPECT_EQ(sets[1].values.size(), 1u) << "an empty record of the finished identifier";
    EXPECT_EQ(Count(sets[1]).rows, (std::map<std::wstring, long>{{L"Big", 0}}));
    // r1 and r2: kPortion + 1 rows of Big (order 2), then Small (order 1).
    sets = PullAll(category, category.PreparePullChangeSet(Range(2, r1, r2), false));
    EXPECT_EQ(sets.size(), 2u);
    if (sets.size() != 2u) return Totals();
    EXPECT_EQ(sets[0].seqNo, 0);
    EXPECT_FALSE(sets[0].final);
    EXPECT_EQ(Count(sets[0]).rows, (std::map<std::wstring, long>{{L"Big", kPortion}}))
        << "order 2 first";
    EXPECT_TRUE(sets[1].final);
    EXPECT_EQ(Count(sets[1]).rows, (std::map<std::wstring, long>{{L"Big", 1}, {L"Small", 1}}));
    Totals total = Count(sets[0]);
    for (const auto& [identifier, rows] : Count(sets[1]).rows) total.rows[identifier] += rows;
    for (const auto& [identifier, sum] : Count(sets[1]).sums) total.sums[identifier] += sum;
    return total;
  };

  TestService one(GetParam(), "<Threads>1</Threads>");
  ASSERT_TRUE(one.Start());
  const std::wstring name = one.Name(L"portions");
  Totals withOne;
  {
    CategoryClient client(one.Port(), "binary", kFullChangeSetWait);
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    Common::SmartPtr<kob::ICategoryVC> category(
        db->CreateCategory(L"large", {big, small}, nullptr));
    CategoryData data(one, name, L"large");
    r1 = data.Revision();
    data.ManyDoubles(big, r1, kPortion);
    r2 = data.Revision();
    data.ManyDoubles(big, r2, 1, kPortion + 1);
    data.Doubles(small, r2, {7}, {0.5});
    withOne = pullBoth(*category);
  }
  one.Stop();

  const std::string sameFile = GetParam() == Backend::SQLite
                                   ? "<DBConnectString>" + one.Directory() + "</DBConnectString>"
                                   : "";
  TestService four(GetParam(), "<Threads>4</Threads>" + sameFile);
  ASSERT_TRUE(four.Start());
  CategoryClient client(four.Port(), "binary", kFullChangeSetWait);
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  Common::SmartPtr<kob::ICategoryVC> category(
      db->ConnectToCategory(L"large", {big, small}, nullptr));
  EXPECT_TRUE(pullBoth(*category) == withOne) << "one worker and four send the same";
  EXPECT_EQ(withOne.rows[L"Big"], kPortion + 1);
}

// A pull reads on the connections it holds and takes a further one only
// when one is free: with DBMaxConnections 1 a client alone pulls snapshots,
// with and without inactive data, and a range, each with an identifier that
// spans two change sets, and prepares a pull while one is left in the
// middle; with 2, a client pulls them all while another pauses in the
// middle of its own pull; with 3, three clients pull at once.
// (A pull that held its pool's last connection with rows unread once leased
// another to look at its branch, and waited for itself: 1010.)
TEST_P(Pull, APullNeedsNoConnectionBeyondItsOwn) {
  const kob::Identifier size = Parameter(L"Size", {L"Regions"});
  const kob::Identifier big = Indexed(L"Big", {Domain(L"k", L"Count", true)}, L"double", 2);
  const std::vector<kob::Identifier> identifiers{Set(L"Regions"), size, big};
  TestService maker(GetParam());
  ASSERT_TRUE(maker.Start());
  const std::wstring name = maker.Name(L"ownconnections");
  int r1 = 0, r2 = 0;
  {
    CategoryClient client(maker.Port());
    Common::SmartPtr<kob::ICategoryVC> made(
        client.Open(name)->CreateCategory(L"large", identifiers, nullptr));
    CategoryData data(maker, name, L"large");
    r1 = data.Revision();
    data.Doubles(size, r1, data.Labels(L"Regions", r1, {L"a", L"b"}), {1, 2});
    data.ManyDoubles(big, r1, kPortion);
    r2 = data.Revision();
    data.ManyDoubles(big, r2, 1, kPortion + 1);
  }
  maker.Stop();
  const double n = kPortion + 1;
  Totals whole;
  whole.rows = {{L"Regions", 2}, {L"Size", 2}, {L"Big", kPortion + 1}};
  whole.sums = {{L"Size", 3}, {L"Big", 0.5 * n * (n + 1) / 2}};

  // Every pull of the state at r2: each sends it whole, in two change sets
  // or more.
  const std::function<std::wstring(kob::ICategoryVC&)> pulls[] = {
      [&](kob::ICategoryVC& c) { return c.PreparePullSnapshot(At(2, r2), false, false, {}); },
      [&](kob::ICategoryVC& c) { return c.PreparePullSnapshot(At(2, r2), false, true, {}); },
      [&](kob::ICategoryVC& c) { return c.PreparePullChangeSet(Range(2, r1, r2), false); }};
  const auto pullWhole = [&](kob::ICategoryVC& category, const std::wstring& id,
                             std::vector<kob::ChangeSet> sets = {}) {
    const UserError failed = UserErrorOf([&] {
      for (const kob::ChangeSet& set : PullAll(category, id)) sets.push_back(set);
    });
    EXPECT_EQ(failed.code, 0) << std::string(failed.message.begin(), failed.message.end());
    EXPECT_GE(sets.size(), 2u);
    Totals total;
    for (const kob::ChangeSet& set : sets) {
      const Totals one = Count(set);
      for (const auto& [identifier, rows] : one.rows) total.rows[identifier] += rows;
      for (const auto& [identifier, sum] : one.sums) total.sums[identifier] += sum;
    }
    return total;
  };
  struct Client {
    Client(int port, const std::wstring& name, const std::vector<kob::Identifier>& identifiers)
        : client(port, "binary", kFullChangeSetWait),
          category(client.Open(name)->ConnectToCategory(L"large", identifiers, nullptr)) {}
    CategoryClient client;
    Common::SmartPtr<kob::ICategoryVC> category;
  };

  const std::string sameFile = GetParam() == Backend::SQLite
                                   ? "<DBConnectString>" + maker.Directory() + "</DBConnectString>"
                                   : "";
  {
    SCOPED_TRACE("DBMaxConnections 1");
    TestService one(GetParam(), "<DBMaxConnections>1</DBMaxConnections>" + sameFile);
    ASSERT_TRUE(one.Start());
    Client alone(one.Port(), name, identifiers);
    for (const auto& prepare : pulls)
      EXPECT_TRUE(pullWhole(*alone.category, prepare(*alone.category)) == whole);
    // A pull left in the middle, holding the only connection, gives way to
    // the next.
    const std::wstring left = pulls[2](*alone.category);
    ASSERT_FALSE(alone.category->PullNextChanges(left.c_str()).final);
    EXPECT_TRUE(pullWhole(*alone.category, pulls[0](*alone.category)) == whole);
  }
  {
    SCOPED_TRACE("DBMaxConnections 2");
    TestService two(GetParam(), "<DBMaxConnections>2</DBMaxConnections>" + sameFile);
    ASSERT_TRUE(two.Start());
    Client pausing(two.Port(), name, identifiers), other(two.Port(), name, identifiers);
    const std::wstring paused = pulls[0](*pausing.category);
    const kob::ChangeSet first = pausing.category->PullNextChanges(paused.c_str());
    ASSERT_FALSE(first.final);
    for (const auto& prepare : pulls)
      EXPECT_TRUE(pullWhole(*other.category, prepare(*other.category)) == whole);
    EXPECT_TRUE(pullWhole(*pausing.category, paused, {first}) == whole);
  }
  SCOPED_TRACE("DBMaxConnections 3");
  // Pulls at once wait for each other's connections as any operation does:
  // longer than a change set takes on a loaded machine.
  TestService three(GetParam(), "<DBMaxConnections>3</DBMaxConnections><DBConnectionWait>" +
                                    std::to_string(kFullChangeSetWait) + "</DBConnectionWait>" +
                                    sameFile);
  ASSERT_TRUE(three.Start());
  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < 3; ++k)
    clients.push_back(std::make_unique<Client>(three.Port(), name, identifiers));
  std::vector<std::future<Totals>> pulled;
  for (const auto& client : clients)
    pulled.push_back(std::async(std::launch::async, [&, category = client->category.get()] {
      return pullWhole(*category, pulls[0](*category));
    }));
  for (auto& result : pulled) EXPECT_TRUE(result.get() == whole);
}

TEST_P(Pull, IdsAndTheirRefusals) {
  kobtest::LogCapture log("KOBService.CategoryVC", log4cxx::Level::getDebug());
  ServiceSession s(GetParam(), L"pullids");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), nullptr));
  CategoryData data(s.service, s.name, L"plan");
  const Plan p = WritePlan(data);

  EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(L"plan-PullChangeSet-0"); }).code, 3030);
  const std::wstring first = category->PreparePullSnapshot(At(2, p.r2), false, true, {});
  EXPECT_EQ(first.rfind(L"plan-PullChangeSet-", 0), 0u);
  const int n = PullNumber(first);
  const UserError wrong = UserErrorOf([&] { category->PullNextChanges(L"plan-PullChangeSet-x"); });
  EXPECT_EQ(wrong.code, 3040);
  EXPECT_EQ(wrong.message, L"Pulling changes for wrong change set (" + first + L")");

  // A second prepare discards the first (and its active-set tables).
  const std::wstring second = category->PreparePullChangeSet(Range(2, 0, p.r2), false);
  EXPECT_EQ(PullNumber(second), n + 1);
  EXPECT_FALSE(data.ActiveSetExists(L"Regions", n));
  EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(first.c_str()); }).code, 3040);
  EXPECT_TRUE(category->PullNextChanges(second.c_str()).final);
  EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(second.c_str()); }).code, 3030);

  const auto lines = log.lines();
  const auto has = [&](const std::wstring& text) {
    const std::string narrow(text.begin(), text.end());
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.message == narrow; });
  };
  EXPECT_TRUE(has(L"Preparing snapshot for branchrev=(2," + N(p.r2) +
                  L"), category=plan, labelsOnly=0, skipInactive=1"));
  EXPECT_TRUE(has(L"Discarding unfinished changeset " + first));
  EXPECT_TRUE(has(L"Changeset " + second + L" completed"));
}

// A snapshot holds what the pulled branch held at the revision, through its
// own history: branch B, made from r1, labelled c at b1; master labelled d
// at r2. B's snapshots at b1 and at r1 (master's, in B's history) hold B's
// members; one at r2 (master's, not in B's history) or at a revision no
// branch has is refused, with or without inactive data.
TEST_P(Pull, ASnapshotIsOfThePulledBranchsOwnHistory) {
  ServiceSession s(GetParam(), L"ownhistory");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), nullptr));
  CategoryData data(s.service, s.name, L"plan");
  const int r1 = data.Revision();
  const std::vector<int> ab = data.Labels(L"Regions", r1, {L"a", L"b"});
  kob::CommitInfo info;
  const int b = s.db->CreateBranch(L"B", At(2, r1), info, 0).id;
  const int b1 = data.Revision(b);
  const int c = data.Labels(L"Regions", b1, {L"c"}).at(0);
  const int r2 = data.Revision();
  data.Labels(L"Regions", r2, {L"d"});
  const auto labels = [&](int revision, bool skipInactive) {
    std::vector<std::wstring> lines;
    for (const std::wstring& line : Lines(PullAll(
             *category, category->PreparePullSnapshot(At(b, revision), true, skipInactive, {}))))
      if (line.rfind(L"L ", 0) == 0) lines.push_back(line);
    return lines;
  };
  const std::wstring a = L"L Regions " + N(ab[0]) + L"=a", bb = L"L Regions " + N(ab[1]) + L"=b",
                     cc = L"L Regions " + N(c) + L"=c";
  for (const bool skipInactive : {false, true}) {
    SCOPED_TRACE(skipInactive ? "without inactive data" : "with inactive data");
    EXPECT_EQ(labels(b1, skipInactive), (std::vector<std::wstring>{a, bb, cc}));
    EXPECT_EQ(labels(r1, skipInactive), (std::vector<std::wstring>{a, bb}));
    for (const int outside : {r2, 999999}) {
      const UserError refused = UserErrorOf(
          [&] { category->PreparePullSnapshot(At(b, outside), false, skipInactive, {}); });
      EXPECT_EQ(refused.code, 3010) << outside;
      EXPECT_EQ(refused.message,
                L"Revision " + N(outside) + L" is not part of the history of branch " + N(b));
    }
  }
}

// A branch that is not there is refused, never pulled as an empty or partial
// state: one that never existed when the pull is prepared, one deleted after
// its pull was prepared when the pull goes on.
TEST_P(Pull, ABranchThatIsNotThereIsRefused) {
  ServiceSession s(GetParam(), L"gonebranch");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), nullptr));
  CategoryData data(s.service, s.name, L"plan");
  const Plan p = WritePlan(data);
  const std::function<std::wstring()> neverMade[] = {
      [&] { return category->PreparePullSnapshot(At(999999, p.r2), false, false, {}); },
      [&] { return category->PreparePullChangeSet(Range(999999, 0, p.r2), false); }};
  for (const auto& prepare : neverMade) {
    const UserError refused = UserErrorOf([&] { prepare(); });
    EXPECT_EQ(refused.code, 3032);
    EXPECT_EQ(refused.message, L"Branch 999999 does not exist");
  }

  for (const bool skipInactive : {false, true}) {
    SCOPED_TRACE(skipInactive);
    const std::wstring name = L"work" + N(skipInactive);
    const int work = data.Of().Branch(p.r2, name);
    const int w1 = data.Revision(work);
    data.Doubles(PlanIdentifiers()[2], w1, {p.b, p.p}, {7});
    const std::wstring id = category->PreparePullSnapshot(At(work, w1), false, skipInactive, {});
    EXPECT_TRUE(s.db->DeleteBranch(name.c_str()));
    const UserError gone = UserErrorOf([&] { category->PullNextChanges(id.c_str()); });
    EXPECT_EQ(gone.code, 3032);
    EXPECT_EQ(gone.message, L"Branch " + N(work) + L" was deleted while it was pulled");
    EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(id.c_str()); }).code, 3030);
  }
}

// Two service processes on one database, each with a snapshot without
// inactive data under way: their pulls have the same number (each process
// counts from 0), and each reads the members of its own revision.
TEST_P(Pull, TwoServiceProcessesEachReadTheirOwnSnapshot) {
  TestService one(GetParam());
  ASSERT_TRUE(one.Start());
  const std::wstring name = one.Name(L"twoprocesses");
  const std::vector<kob::Identifier> identifiers{Set(L"Regions"), Parameter(L"Size", {L"Regions"})};
  int r1 = 0, r2 = 0;
  std::vector<int> regions;
  {
    CategoryClient client(one.Port());
    Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
    Common::SmartPtr<kob::ICategoryVC> category(db->CreateCategory(L"plan", identifiers, nullptr));
    CategoryData data(one, name, L"plan");
    r1 = data.Revision();
    regions = data.Labels(L"Regions", r1, {L"a", L"b"});
    data.Doubles(identifiers[1], r1, regions, {1, 2});
    r2 = data.Revision();
    regions.push_back(data.Labels(L"Regions", r2, {L"c"}).at(0));
    data.Doubles(identifiers[1], r2, {regions[2]}, {3});
  }
  one.Stop();
  const auto a = N(regions[0]), b = N(regions[1]), c = N(regions[2]);
  const std::vector<std::wstring> atR1{
      L"L Regions " + a + L"=a",           L"L Regions " + b + L"=b",
      L"V Regions " + a + L" 1 @" + N(r1), L"V Regions " + b + L" 1 @" + N(r1),
      L"V Size " + a + L" 1 @" + N(r1),    L"V Size " + b + L" 2 @" + N(r1)};
  std::vector<std::wstring> atR2 = atR1;
  for (const std::wstring& line : {L"L Regions " + c + L"=c", L"V Regions " + c + L" 1 @" + N(r2),
                                   L"V Size " + c + L" 3 @" + N(r2)})
    atR2.push_back(line);
  std::sort(atR2.begin(), atR2.end());

  ServiceProcess first(KOBSERVICE_COMMITSERVER, one.Directory());
  ServiceProcess second(KOBSERVICE_COMMITSERVER, one.Directory());
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  CategoryClient client1(first.Port()), client2(second.Port());
  Common::SmartPtr<kob::IApplicationDB> db1 = client1.Open(name), db2 = client2.Open(name);
  Common::SmartPtr<kob::ICategoryVC> category1(
      db1->ConnectToCategory(L"plan", identifiers, nullptr));
  Common::SmartPtr<kob::ICategoryVC> category2(
      db2->ConnectToCategory(L"plan", identifiers, nullptr));
  const std::wstring id1 = category1->PreparePullSnapshot(At(2, r2), false, true, {});
  const std::wstring id2 = category2->PreparePullSnapshot(At(2, r1), false, true, {});
  EXPECT_EQ(PullNumber(id1), PullNumber(id2));
  std::vector<std::wstring> read1, read2;
  const UserError failed1 = UserErrorOf([&] { read1 = Lines(PullAll(*category1, id1)); });
  const UserError failed2 = UserErrorOf([&] { read2 = Lines(PullAll(*category2, id2)); });
  EXPECT_EQ(failed1.code, 0) << std::string(failed1.message.begin(), failed1.message.end());
  EXPECT_EQ(failed2.code, 0) << std::string(failed2.message.begin(), failed2.message.end());
  EXPECT_EQ(read1, atR2);
  EXPECT_EQ(read2, atR1);
}

// A snapshot without inactive data whose element space belongs to another
// category that the client gave no revision for: made at the snapshot's
// revision, with a warning.
TEST_P(Pull, ActiveSetOfAnotherCategoryWithoutItsRevision) {
  kobtest::LogCapture log("KOBService.CategoryVC", log4cxx::Level::getWarn());
  ServiceSession s(GetParam(), L"otherset");
  Common::SmartPtr<kob::ICategoryVC> owner(
      s.db->CreateCategory(L"owner", {Set(L"Regions")}, nullptr));
  Common::SmartPtr<kob::ICategoryVC> user(
      s.db->CreateCategory(L"user", {Parameter(L"Size", {L"Regions"})}, nullptr));
  CategoryData data(s.service, s.name, L"user");
  const int r1 = data.Revision();
  const std::vector<int> regions = data.Labels(L"Regions", r1, {L"a"});
  data.Doubles(Parameter(L"Size", {L"Regions"}), r1, {regions[0]}, {4});

  const std::wstring id = user->PreparePullSnapshot(At(2, r1), false, true, {});
  EXPECT_EQ(Lines(PullAll(*user, id)),
            (std::vector<std::wstring>{L"L Regions " + N(regions[0]) + L"=a",
                                       L"V Regions " + N(regions[0]) + L" 1 @" + N(r1),
                                       L"V Size " + N(regions[0]) + L" 4 @" + N(r1)}));
  const std::string warning =
      "No revision available for creating active branch set table for set Regions for "
      "containing category owner, reverting to revision " +
      std::to_string(r1);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.message == warning; }),
            1);
}

// A task that fails makes the call fail with 5000 and one line per failed
// task; the pull is dropped.
TEST_P(Pull, FailedTasksEndThePullWithTheirLines) {
  ServiceSession s(GetParam(), L"failing");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), nullptr));
  CategoryData data(s.service, s.name, L"plan");
  const Plan p = WritePlan(data);
  const std::wstring cascade = GetParam() == Backend::PostgreSQL ? L" cascade" : L"";
  std::map<std::wstring, std::wstring> tables;
  for (const auto& table : s.db->GetCategoryByName(L"plan").identifiers)
    tables[table.name] = table.tableName;
  const auto drop = [&](const std::wstring& table) {
    data.Of().Exec(L"drop table " + data.Of().Table(table) + cascade);
  };

  const struct {
    const char* what;
    std::wstring dropped;
    std::function<std::wstring()> prepare;
    std::wstring line;  // the failed task's line up to its database text
  } cases[] = {
      {"an identifier's rows", tables[L"Demand"],
       [&] { return category->PreparePullChangeSet(Range(2, p.r2, p.r2), false); },
       L"Identifier Demand [5020]: "},
      // Made by the task that joins it; the task of Regions makes its own.
      {"an active-set table", tables[L"Products"],
       [&] { return category->PreparePullSnapshot(At(2, p.r2), true, true, {}); },
       L"Element set Products [5010]: "},
      {"an element space's labels", L"ns_Products",
       [&] { return category->PreparePullChangeSet(Range(2, 0, p.r2), true); },
       L"Element set Products [5011]: "},
  };
  for (const auto& c : cases) {
    drop(c.dropped);
    const std::wstring id = c.prepare();
    const UserError error = UserErrorOf([&] { category->PullNextChanges(id.c_str()); });
    EXPECT_EQ(error.code, 5000) << c.what;
    const std::wstring head = L"Errors occurred while pulling changes:\n" + c.line;
    EXPECT_EQ(error.message.substr(0, head.size()), head) << c.what;
    EXPECT_EQ(std::count(error.message.begin(), error.message.end(), L'\n'), 2) << c.what;
    EXPECT_EQ(error.message.back(), L'\n') << c.what;
    EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(id.c_str()); }).code, 3030) << c.what;
  }
}

// The connection of a task is lost part way through the pull (its backend
// terminated while it streams the rows): the pull ends in 5000 with the
// task's line, never in a short final change set, and the next pull works.
TEST_P(Pull, AConnectionLostPartWayEndsThePull) {
  if (GetParam() != Backend::PostgreSQL) GTEST_SKIP() << "terminates a PostgreSQL backend";
  ServiceSession s(GetParam(), L"lost", "<Threads>1</Threads>");
  const kob::Identifier huge = Indexed(L"Huge", {Domain(L"k", L"Count", true)}, L"double");
  Common::SmartPtr<kob::ICategoryVC> category(s.db->CreateCategory(L"big", {huge}, nullptr));
  CategoryData data(s.service, s.name, L"big");
  const int r1 = data.Revision();
  // More rows than the socket buffers hold while the task reads them.
  data.ManyDoubles(huge, r1, 2 * kPortion);

  // Terminates the backend that streams the rows, as soon as it does.
  std::atomic<int> terminated{0};
  std::thread terminator([&] {
    ApplicationDatabaseRef lease(data.Of().Object().GetDatabaseConnection());
    kobtest::eventually(
        [&] {
          lease->SetCommandText(
              L"select count(pg_terminate_backend(pid)) from pg_stat_activity where pid <> "
              L"pg_backend_pid() and state = 'active' and query like '%" +
              s.name + L"%data_Huge%'");
          lease->GetCommand()->execute();
          while (lease->GetCommand()->fetchNext())
            terminated = lease->GetCommand()->field(1).asInt();
          return terminated.load() != 0;
        },
        std::chrono::seconds(20));
  });
  const std::wstring id = category->PreparePullChangeSet(Range(2, r1, r1), false);
  UserError lost;
  for (int call = 0; call < 4 && lost.code == 0; ++call) {
    lost = UserErrorOf([&] { EXPECT_FALSE(category->PullNextChanges(id.c_str()).final); });
  }
  terminator.join();
  ASSERT_EQ(terminated.load(), 1);
  EXPECT_EQ(lost.code, 5000);
  EXPECT_EQ(
      lost.message.rfind(L"Errors occurred while pulling changes:\nIdentifier Huge [5020]: ", 0),
      0u)
      << std::string(lost.message.begin(), lost.message.end());
  EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(id.c_str()); }).code, 3030);
  const std::wstring next = category->PreparePullChangeSet(Range(2, r1 + 1, r1 + 1), false);
  EXPECT_TRUE(category->PullNextChanges(next.c_str()).final);
}

// Holds an exclusive lock on a table of PostgreSQL (readers wait) in a
// transaction of its own until released.
class TableLock {
 public:
  TableLock(ApplicationDBImpl& object, const std::wstring& table)
      : lease_(object.GetDatabaseConnection()), guard_(lease_) {
    lease_->SetCommandText(L"lock table " + lease_->QualifiedTableName(table) +
                           L" in access exclusive mode");
    lease_->GetCommand()->execute();
  }
  void Release() { guard_.Commit(); }

 private:
  ApplicationDatabaseRef lease_;
  TransactionGuard guard_;
};

// The retrieval pool stops (as at shut-down) while a pull's tasks are
// queued: the call queues nothing more, waits for the tasks it queued (they
// fill its change set) and only then fails; the pull is dropped.
TEST_P(Pull, APoolStoppedMidwayIsWaitedForBeforeThePullFails) {
  if (GetParam() != Backend::PostgreSQL) GTEST_SKIP() << "holds table locks of PostgreSQL";
  ServiceSession s(GetParam(), L"poolstop", "<Threads>2</Threads>");
  const kob::SetDomain count = Domain(L"k", L"Count", true);
  const std::vector<kob::Identifier> three = {Indexed(L"First", {count}, L"double"),
                                              Indexed(L"Second", {count}, L"double"),
                                              Indexed(L"Third", {count}, L"double")};
  Common::SmartPtr<kob::ICategoryVC> category(s.db->CreateCategory(L"three", three, nullptr));
  CategoryData data(s.service, s.name, L"three");
  const int r1 = data.Revision();
  // The most changes first: First and Second take the two workers, Third
  // waits for a free one.
  data.ManyDoubles(three[0], r1, 3);
  data.ManyDoubles(three[1], r1, 2);
  data.ManyDoubles(three[2], r1, 1);
  std::map<std::wstring, std::wstring> tables;
  for (const auto& table : s.db->GetCategoryByName(L"three").identifiers)
    tables[table.name] = table.tableName;
  const std::wstring id = category->PreparePullChangeSet(Range(2, r1, r1), false);

  ApplicationDBImpl& object = data.Of().Object();
  TableLock first(object, tables[L"First"]), second(object, tables[L"Second"]);
  std::future<std::string> pulling = std::async(std::launch::async, [&]() -> std::string {
    try {
      category->PullNextChanges(id.c_str());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "returned";
  });
  // Both tasks wait for their locks.
  ApplicationDatabaseRef watch(object.GetDatabaseConnection());
  const auto waiting = [&] {
    int n = 0;
    watch->SetCommandText(
        L"select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query like '%" +
        s.name + L"%data_%'");
    watch->GetCommand()->execute();
    while (watch->GetCommand()->fetchNext()) n = watch->GetCommand()->field(1).asInt();
    return n;
  };
  kobtest::eventually([&] { return waiting() >= 2; }, std::chrono::seconds(20));
  ASSERT_EQ(waiting(), 2);

  // The pool stops: it takes no task any more, and waits for the two.
  const std::shared_ptr<RetrievalPool> pool = object.RetrievalPools().Get();
  std::thread stopper([&] { pool->Stop(); });
  int probe = 0;
  for (bool refused = false; !refused;) {
    try {
      pool->enqueue(TaskContext{&probe, 0}, [] { return 0; });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  // Second ends; Third cannot be queued. The call waits for First.
  second.Release();
  EXPECT_EQ(pulling.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the call returned while a task it queued still ran";
  first.Release();
  EXPECT_EQ(pulling.get(), "enqueue on stopped ThreadPool");
  stopper.join();
  EXPECT_EQ(UserErrorOf([&] { category->PullNextChanges(id.c_str()); }).code, 3030);
}

// Names and labels with quotes and semicolons are a client's data: they make
// tables, travel and come back as they were given.
TEST_P(Pull, NamesWithQuotesAreData) {
  ServiceSession s(GetParam(), L"quoted");
  const std::wstring space = L"Odd \"space' name;--", category = L"cat'\";";
  const kob::Identifier values = Parameter(L"Odd 'value\" name", {space}, L"string");
  Common::SmartPtr<kob::ICategoryVC> created(
      s.db->CreateCategory(category.c_str(), {Set(space), values}, nullptr));
  CategoryData data(s.service, s.name, category);
  const int r = data.Revision();
  const int n = data.Labels(space, r, {L"a'b\"c"})[0];
  data.Strings(values, r, {n}, {L"x'y\"z"});
  Common::SmartPtr<kob::ICategoryVC> connected(
      s.db->ConnectToCategory(category.c_str(), {Set(space), values}, nullptr));
  const std::wstring id = connected->PreparePullSnapshot(At(2, r), false, true, {});
  EXPECT_EQ(Lines(PullAll(*connected, id)),
            (std::vector<std::wstring>{L"L " + space + L" " + N(n) + L"=a'b\"c",
                                       L"V " + space + L" " + N(n) + L" 1 @" + N(r),
                                       L"V Odd 'value\" name " + N(n) + L" x'y\"z @" + N(r)}));
  EXPECT_EQ(connected->GetValueLog(values, {n}, Range(2, 0, r)).stringValues,
            std::vector<std::wstring>{L"x'y\"z"});
}

TEST_P(ValueLog, EveryValueOfOneTupleWithItsRevision) {
  ServiceSession s(GetParam(), L"valuelog");
  Common::SmartPtr<kob::ICategoryVC> category(
      s.db->CreateCategory(L"plan", PlanIdentifiers(), nullptr));
  CategoryData data(s.service, s.name, L"plan");
  const Plan p = WritePlan(data);
  const kob::Identifier demand = PlanIdentifiers()[2];

  kob::IdentifierValues log = category->GetValueLog(demand, {p.a, p.p}, Range(2, 0, p.r2));
  EXPECT_EQ(log.tuples, (std::vector<int>{p.a, p.p, p.a, p.p}));
  EXPECT_EQ(log.doubleValues, (std::vector<double>{1, 5}));
  EXPECT_EQ(log.revision, (std::vector<int>{p.r1, p.r2}));
  // The first index as a wildcard: every tuple of product p.
  log = category->GetValueLog(demand, {0, p.p}, Range(2, 0, p.r1));
  EXPECT_EQ(log.doubleValues, (std::vector<double>{1, 3}));
  // A tuple that never had a value.
  log = category->GetValueLog(demand, {p.b, p.p}, Range(2, 0, p.r2));
  EXPECT_TRUE(log.revision.empty() && log.doubleValues.empty());

  const UserError unknown =
      UserErrorOf([&] { category->GetValueLog(Set(L"Cities"), {1}, Range(2, 0, p.r2)); });
  EXPECT_EQ(unknown.code, 3090);
  EXPECT_EQ(unknown.message, L"Cannot find identifier Cities in category plan");
  const UserError shortTuple =
      UserErrorOf([&] { category->GetValueLog(demand, {p.a}, Range(2, 0, p.r2)); });
  EXPECT_EQ(shortTuple.code, 3091);
  EXPECT_EQ(shortTuple.message.rfind(L"Cannot read value log of identifier Demand: ", 0), 0u);
  s.service.RestrictEveryone(s.name, 0x1 | 0x8);
  const UserError unread = UserErrorOf([&] {
    category->GetValueLog(demand, {p.a, p.p}, Range(2, 0, p.r2));
  });
  EXPECT_EQ(unread.code, 3031);
  EXPECT_EQ(unread.message, L"User has no read permission on branch 2");
}

// A JSON client reads the largest answers the service makes: 10 000
// branches, and a snapshot's first change set of a full portion. On SQLite
// only: what is tried is the encoding, not the database.
TEST(JsonClient, EnumeratesTenThousandBranchesAndPullsAFullPortionOfASnapshot) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sizes, not races: tried without the sanitizer";
#endif
  TestService service(Backend::SQLite);
  ASSERT_TRUE(service.Start());
  const std::wstring name = service.Name(L"largest");
  KobClient client(service.Port(), "json", 120000);
  Common::SmartPtr<kob::IApplicationDB> db = client.Open(name);
  ASSERT_TRUE(db);
  const std::size_t before = db->EnumerateBranches(false).size();  // system and master
  History(service, name).Branches(2, L"scenario-", 10000 - static_cast<int>(before));
  const std::vector<kob::BranchInfo> branches = db->EnumerateBranches(false);
  ASSERT_EQ(branches.size(), 10000u);
  EXPECT_EQ(std::count_if(branches.begin(), branches.end(),
                          [](const kob::BranchInfo& b) {
                            return b.name.rfind(L"scenario-", 0) == 0 && b.info.author == L"tester";
                          }),
            10000 - static_cast<long>(before));

  const kob::Identifier big = Indexed(L"Big", {Domain(L"k", L"Count", true)}, L"double", 2);
  Common::SmartPtr<kob::ICategoryVC> category(db->CreateCategory(L"large", {big}, nullptr));
  CategoryData data(service, name, L"large");
  const int r1 = data.Revision();
  data.ManyDoubles(big, r1, kPortion + 1);
  const std::vector<kob::ChangeSet> sets =
      PullAll(*category, category->PreparePullSnapshot(At(2, r1), false, false, {}));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(Count(sets[0]).rows, (std::map<std::wstring, long>{{L"Big", kPortion}}));
  EXPECT_TRUE(sets[1].final);
  const double n = kPortion + 1;
  EXPECT_EQ(Count(sets[0]).sums[L"Big"] + Count(sets[1]).sums[L"Big"], 0.5 * n * (n + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, Pull, ::testing::ValuesIn(AllBackends()), BackendParamName);
INSTANTIATE_TEST_SUITE_P(Databases, ValueLog, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
