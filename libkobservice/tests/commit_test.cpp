// Commits end to end over loopback TCP, on every database present: labels
// and values of the four kinds read back by a pull as sent, with the order
// of CommitResult and the notifications; the flow of a commit (author,
// sequence numbers, refusals, a base behind the head, temporary numbers,
// one identifier in two change sets); the numbers, and the labels and values
// not every database stores, refused before the commit thread starts;
// temporary numbers that mean a label of their own element space, also in
// random commits; the limits, doubles and date-times read back alike; a commit finalised twice and one
// prepared while another is written; a rollback after new labels; sixteen
// clients on one base; labels committed while snapshots are pulled and while
// a category is made over their element space; sixteen writers on their own
// branches and on one, meeting only real refusals; and a committer that goes
// away right after finalising.
//
// Commit threads are held at a known point by taking the branch's commit
// lock in the test process.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include "category/committhreads.h"
#include "categoryclient.h"
#include "categorydata.h"
#include "kobclient.h"
#include "testing/eventually.h"
#include "testing/logcapture.h"
#include "testservice.h"
#include "zuvi/exception.h"

namespace kobservicetest {
namespace {

using Commit = ServiceTest;

constexpr int kMaster = 2;

// --- The category ------------------------------------------------------------

// Two element spaces with their root sets, a parameter of each value kind,
// one over a labelled and an integer index, and one whose values are
// elements of Products.
std::vector<kob::Identifier> PlanIdentifiers() {
  kob::Identifier pick = Parameter(L"Pick", {L"Regions"}, L"integer");
  pick.elementRange = Domain(L"Pick", L"Products");
  return {Set(L"Regions"),
          Set(L"Products"),
          Parameter(L"Demand", {L"Regions", L"Products"}, L"double", 2),
          Indexed(L"Level", {Domain(L"Region", L"Regions"), Domain(L"Year", L"Years", true)},
                  L"integer"),
          Parameter(L"Label", {L"Products"}, L"string"),
          Parameter(L"When", {L"Regions"}, L"datetime"),
          pick,
          Indexed(L"Rate", {}, L"double")};
}

const kob::Identifier& Declared(const std::wstring& name) {
  static const std::vector<kob::Identifier> declared = PlanIdentifiers();
  for (const kob::Identifier& identifier : declared)
    if (identifier.name == name) return identifier;
  throw std::runtime_error("undeclared identifier");
}

// --- Change sets -------------------------------------------------------------

kob::ElementValues Elements(const std::wstring& space, const std::vector<std::wstring>& labels,
                            const std::vector<int>& numbers) {
  kob::ElementValues elements;
  elements.elementSpace = space;
  elements.elementLabels = labels;
  elements.elementNumbers = numbers;
  return elements;
}

kob::IdentifierValues Doubles(const std::wstring& name, const std::vector<int>& tuples,
                              const std::vector<double>& values) {
  kob::IdentifierValues v;
  v.id = Declared(name);
  v.tuples = tuples;
  v.doubleValues = values;
  return v;
}

kob::IdentifierValues Ints(const std::wstring& name, const std::vector<int>& tuples,
                           const std::vector<int>& values) {
  kob::IdentifierValues v;
  v.id = Declared(name);
  v.tuples = tuples;
  v.intValues = values;
  return v;
}

kob::IdentifierValues Strings(const std::wstring& name, const std::vector<int>& tuples,
                              const std::vector<std::wstring>& values) {
  kob::IdentifierValues v;
  v.id = Declared(name);
  v.tuples = tuples;
  v.stringValues = values;
  return v;
}

kob::ChangeSet Changes(int seqNo, bool final, const std::vector<kob::ElementValues>& elements,
                       const std::vector<kob::IdentifierValues>& values = {}) {
  kob::ChangeSet changeSet;
  changeSet.seqNo = seqNo;
  changeSet.final = final;
  changeSet.elements = elements;
  changeSet.values = values;
  return changeSet;
}

// Prepares a commit on `base`, pushes the change sets numbered from 0 (the
// last one final) and finalises it with the client's callback; the
// outcome. `result` counts the client's commit results before this one.
CommitOutcome CommitChanges(CategoryClient& client, kob::ICategoryVC& category,
                            const kob::BranchRev& base, std::vector<kob::ChangeSet> sets,
                            const std::wstring& author = L"tester") {
  const std::size_t before =
      client.Recorder().AwaitCommitResults(0, std::chrono::milliseconds(0)).size();
  kob::CommitInfo info;
  info.author = author;
  info.comment = L"commit test";
  const std::wstring id = category.PrepareCommitChangeSet(base, At(0, 0), info);
  for (kob::ChangeSet& set : sets) category.PushNextChanges(id.c_str(), set);
  EXPECT_TRUE(category.FinalizeCommit(id.c_str(), client.Callback()));
  const std::vector<CommitOutcome> results = client.Recorder().AwaitCommitResults(before + 1);
  if (results.size() <= before) return {id, -1, L"no CommitResult came", 0, 0};
  EXPECT_EQ(results[before].changeSetId, id);
  return results[before];
}

int Head(kob::IApplicationDB& db, int branch = kMaster) { return db.GetBranchById(branch).head; }

// --- Reading back ------------------------------------------------------------

// A snapshot of the category as sorted lines, elements by their labels:
// "L space label" per member, "name(label,...)=value" per value (values of
// an element range by their labels too).
std::vector<std::wstring> Snapshot(kob::ICategoryVC& category, const kob::BranchRev& at,
                                   bool skipInactive = false) {
  const std::wstring id = category.PreparePullSnapshot(at, false, skipInactive, {});
  std::vector<kob::ChangeSet> sets;
  do {
    sets.push_back(category.PullNextChanges(id.c_str()));
  } while (!sets.back().final && sets.size() < 20);
  std::map<std::wstring, std::map<int, std::wstring>> labels;
  std::vector<std::wstring> lines;
  for (const kob::ChangeSet& set : sets)
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k) {
        labels[e.elementSpace][e.elementNumbers[k]] = e.elementLabels[k];
        lines.push_back(L"L " + e.elementSpace + L" " + e.elementLabels[k]);
      }
  const auto label = [&](const std::wstring& space, int number) {
    const auto found = labels[space].find(number);
    return found == labels[space].end() ? L"#" + std::to_wstring(number) : found->second;
  };
  for (const kob::ChangeSet& set : sets)
    for (const kob::IdentifierValues& v : set.values) {
      const kob::Identifier& declared = Declared(v.id.name);
      const std::size_t d = declared.indices.size();
      for (std::size_t row = 0; row < v.revision.size(); ++row) {
        std::wstring line = v.id.name + L"(";
        for (std::size_t k = 0; k < d; ++k) {
          const int n = v.tuples[row * d + k];
          line += (k ? L"," : L"") + (declared.indices[k].isInteger
                                          ? std::to_wstring(n)
                                          : label(declared.indices[k].elementSpace, n));
        }
        line += L")=";
        if (!declared.elementRange.name.empty())
          line += label(declared.elementRange.elementSpace, v.intValues[row]);
        else if (row < v.doubleValues.size()) {
          std::wostringstream text;
          text << v.doubleValues[row];
          line += text.str();
        } else if (row < v.intValues.size())
          line += std::to_wstring(v.intValues[row]);
        else if (row < v.stringValues.size())
          line += v.stringValues[row];
        lines.push_back(line);
      }
    }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::wstring> Sorted(std::vector<std::wstring> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A service, a client with the plan category open, and the master's head.
struct PlanSession {
  explicit PlanSession(Backend backend, const std::wstring& base = L"commits",
                       const std::string& extraConfig = "")
      : s(backend, base, extraConfig),
        category(s.db->CreateCategory(L"plan", PlanIdentifiers(), s.client.Callback())) {}

  kob::BranchRev Base(int branch = kMaster) { return At(branch, Head(*s.db, branch)); }
  ApplicationDBImpl& Object() { return *s.service.Database(s.name); }

  ServiceSession s;
  Common::SmartPtr<kob::ICategoryVC> category;
};

// A second client of the same database with its own connection to the
// category.
struct OtherClient {
  OtherClient(PlanSession& plan)
      : client(plan.s.service.Port()),
        db(client.Open(plan.s.name)),
        category(db->ConnectToCategory(L"plan", PlanIdentifiers(), client.Callback())) {}

  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;
};

// --- End to end --------------------------------------------------------------

TEST_P(Commit, LabelsAndValuesOfEveryKindComeBackAsSent) {
  PlanSession plan(GetParam());
  OtherClient watcher(plan);
  const kob::BranchRev base = plan.Base();
  const CommitOutcome outcome =
      CommitChanges(plan.s.client, *plan.category, base,
                    {Changes(0, false,
                             {Elements(L"Regions", {L"north", L"south"}, {-1, -2}),
                              Elements(L"Products", {L"p", L"q"}, {-3, -4})},
                             {Doubles(L"Demand", {-1, -3, -2, -4}, {1.5, -2.25}),
                              Ints(L"Level", {-1, 2020, -2, -3}, {7, 8})}),
                     Changes(1, true, {},
                             {Strings(L"Label", {-3, -4}, {L"it's \"p\"", L""}),
                              Strings(L"When", {-2}, {L"2024-05-06 07:08:09"}),
                              Ints(L"Pick", {-1, -2}, {-4, -3}), Doubles(L"Rate", {}, {0.125})})});
  ASSERT_EQ(outcome.code, 0) << std::string(outcome.message.begin(), outcome.message.end());
  EXPECT_EQ(outcome.message, L"");
  EXPECT_EQ(outcome.branch, kMaster);
  EXPECT_EQ(outcome.revision, Head(*plan.s.db));
  EXPECT_GT(outcome.revision, base.rev);

  // The committer hears of its commit first, then as a subscriber.
  const std::vector<Notification> own = plan.s.client.Recorder().AwaitNotifications(1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].revision, outcome.revision);
  EXPECT_EQ(own[0].branch, L"master");
  EXPECT_EQ(plan.s.client.Recorder().Arrivals(), "CN");
  const std::vector<Notification> seen = watcher.client.Recorder().AwaitNotifications(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].revision, outcome.revision);
  EXPECT_EQ(watcher.client.Recorder().Arrivals(), "N");

  EXPECT_EQ(Snapshot(*watcher.category, At(kMaster, outcome.revision)),
            Sorted({L"L Products p", L"L Products q", L"L Regions north", L"L Regions south",
                    L"Products(p)=1", L"Products(q)=1", L"Regions(north)=1", L"Regions(south)=1",
                    L"Demand(north,p)=1.5", L"Demand(south,q)=-2.25", L"Level(north,2020)=7",
                    L"Level(south,-3)=8", L"Label(p)=it's \"p\"", L"Label(q)=",
                    L"When(south)=2024-05-06 07:08:09", L"Pick(north)=q", L"Pick(south)=p",
                    L"Rate()=0.125"}));
}

// --- The flow of a commit ----------------------------------------------------

TEST_P(Commit, FlowOfPrepareAndPushAndFinalize) {
  PlanSession plan(GetParam());
  kob::ICategoryVC& category = *plan.category;
  kob::CommitInfo info;
  info.author = L"ann";
  const auto prepare = [&] { return category.PrepareCommitChangeSet(plan.Base(), At(0, 0), info); };
  const auto push = [&](const std::wstring& id, int seqNo, bool final) {
    return UserErrorOf([&] { category.PushNextChanges(id.c_str(), Changes(seqNo, final, {})); });
  };
  const auto finalize = [&](const std::wstring& id) {
    return UserErrorOf([&] { category.FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
  };
  const std::wstring notFollowing = L"Aborting commit: sequence number of current changeset ";

  // Nothing prepared.
  EXPECT_EQ(push(L"x", 0, true).code, 3052);
  EXPECT_EQ(push(L"x", 0, true).message, L"No commit prepared on this category connection");
  EXPECT_EQ(finalize(L"x").code, 3110);

  // The first change set may carry any number; then 1, 2, ...
  std::wstring id = prepare();
  EXPECT_EQ(id.rfind(L"plan-CommitChangeSet-", 0), 0u);
  EXPECT_EQ(push(id, 7, false).code, 0);
  EXPECT_EQ(push(id, 2, false).message,
            notFollowing + L"2 does not follow sequence number 0 of last received changeset");
  EXPECT_EQ(push(id, 1, false).code, 0);
  EXPECT_EQ(push(id, 2, true).code, 0);
  // After the final one: the right number 3060, a wrong one 3050.
  EXPECT_EQ(push(id, 3, false).code, 3060);
  EXPECT_EQ(push(id, 3, false).message,
            L"Aborting commit: already received commit change set with final field set");
  EXPECT_EQ(push(id, 9, false).code, 3050);

  // Finalising before the final change set drops the commit.
  id = prepare();
  EXPECT_EQ(push(id, 0, false).code, 0);
  const UserError early = finalize(id);
  EXPECT_EQ(early.code, 3110);
  EXPECT_EQ(early.message, L"Aborting commit: no commit change set received with final field set");
  EXPECT_EQ(push(id, 1, true).code, 3052);

  // A base behind the head: 3002 with its two lines, no revision.
  const kob::BranchRev behind = plan.Base();
  plan.s.client.Recorder().AwaitCommitResults(0, std::chrono::milliseconds(0));
  ASSERT_EQ(CommitChanges(plan.s.client, category, behind, {Changes(0, true, {})}).code, 0);
  const int head = Head(*plan.s.db);
  const CommitOutcome stale =
      CommitChanges(plan.s.client, category, behind, {Changes(0, true, {})});
  EXPECT_EQ(stale.code, 3002);
  EXPECT_EQ(stale.message, L"Data revision " + std::to_wstring(behind.rev) +
                               L" is not at the latest revision " + std::to_wstring(head) +
                               L".\nPlease pull in the latest changes before committing.");
  EXPECT_EQ(stale.revision, 0);
  EXPECT_EQ(Head(*plan.s.db), head);
  // After a result the commit is gone.
  EXPECT_EQ(push(stale.changeSetId, 1, true).code, 3052);
  EXPECT_EQ(finalize(stale.changeSetId).code, 3110);
}

TEST_P(Commit, AuthorIsTheTokenUserFollowedByTheClientsAuthor) {
  PlanSession plan(GetParam());
  const auto authorOf = [&](const std::wstring& author) {
    const CommitOutcome outcome =
        CommitChanges(plan.s.client, *plan.category, plan.Base(), {Changes(0, true, {})}, author);
    const std::vector<kob::Revision> revisions =
        plan.s.db->GetRevisions(kMaster, outcome.revision, outcome.revision);
    return revisions.empty() ? std::wstring(L"?") : revisions.back().info.author;
  };
  // Never authenticated: the client's author stands.
  EXPECT_EQ(authorOf(L"ann"), L"ann");
  ASSERT_TRUE(plan.s.db->Authenticate(plan.s.service.Token(plan.s.name, {1}, L"bob")));
  const struct {
    const wchar_t* given;
    const wchar_t* written;
  } cases[] = {{L"ann", L"bob [ann]"}, {L"", L"bob"}, {L"bob", L"bob"}};
  for (const auto& c : cases)
    EXPECT_EQ(authorOf(c.given), c.written) << "given " << (c.given[0] ? "ann/bob" : "''");
}

TEST_P(Commit, WriteRightOnTheBranchIsNeeded) {
  PlanSession plan(GetParam());
  plan.s.service.RestrictEveryone(plan.s.name, 0x1 | 0x8 | 0x80);
  const UserError refused =
      UserErrorOf([&] { plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), {}); });
  EXPECT_EQ(refused.code, 3051);
  EXPECT_EQ(refused.message, L"User has no write permission on branch 2");
  ASSERT_TRUE(plan.s.db->Authenticate(plan.s.service.Token(plan.s.name, {4})));
  EXPECT_EQ(CommitChanges(plan.s.client, *plan.category, plan.Base(), {Changes(0, true, {})}).code,
            0);
}

// Temporary numbers -1 and -3 make a map of four entries: -3 in a labelled
// dimension and in the values of an element range is the label sent with
// -3, in an integer dimension it stays. One identifier in two change sets
// makes one change count, their sum.
TEST_P(Commit, TemporaryNumbersAndChangeCounts) {
  PlanSession plan(GetParam());
  const CommitOutcome outcome = CommitChanges(
      plan.s.client, *plan.category, plan.Base(),
      {Changes(0, false,
               {Elements(L"Regions", {L"east"}, {-1}), Elements(L"Products", {L"r"}, {-3})},
               {Doubles(L"Demand", {-1, -3}, {4}), Ints(L"Level", {-1, -3}, {1})}),
       Changes(1, true, {}, {Ints(L"Level", {-1, 5, -1, -1}, {2, 3}), Ints(L"Pick", {-1}, {-3})})});
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, outcome.revision)),
            Sorted({L"L Products r", L"L Regions east", L"Products(r)=1", L"Regions(east)=1",
                    L"Demand(east,r)=4", L"Level(east,-3)=1", L"Level(east,5)=2",
                    L"Level(east,-1)=3", L"Pick(east)=r"}));
  std::map<std::wstring, int> counts;
  for (const kob::Revision& r :
       plan.s.db->GetRevisions(kMaster, outcome.revision, outcome.revision))
    for (const kob::IdentifierChange& change : r.changes) counts[change.name] = change.card;
  EXPECT_EQ(counts[L"Level"], 3);
  EXPECT_EQ(counts[L"Demand"], 1);
  EXPECT_EQ(counts[L"Pick"], 1);
}

// --- Numbers refused before the commit thread starts ---------------------------

std::size_t PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST_P(Commit, NumbersThatCannotIndexTheMapAreRefused) {
  PlanSession plan(GetParam());
  const struct {
    const char* what;
    std::vector<kob::ChangeSet> sets;
    std::wstring message;
  } cases[] = {
      {"a positive element number",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {5})})},
       L"element space Regions sent the element number 5, which is not a temporary number"},
      {"labels and numbers of unequal length",
       {Changes(0, true, {Elements(L"Regions", {L"x", L"y"}, {-1})})},
       L"element space Regions sent 2 labels and 1 element numbers"},
      {"the lowest temporary number",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {-2147483647})})},
       L"element space Regions sent the temporary number -2147483647, beyond the limit of "
       L"-1048576"},
      {"the lowest int",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {INT_MIN})})},
       L"element space Regions sent the temporary number -2147483648, beyond the limit of "
       L"-1048576"},
      {"one beyond the limit",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {-1048577})})},
       L"element space Regions sent the temporary number -1048577, beyond the limit of -1048576"},
      {"a tuple number no list introduced",
       {Changes(0, false, {Elements(L"Regions", {L"x"}, {-1})}),
        Changes(1, true, {}, {Doubles(L"Demand", {-1, -2}, {1})})},
       L"identifier Demand refers in change set 1 to the temporary number -2 of element space "
       L"Products, which no element list of the commit introduced"},
      {"an element value no list introduced",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {-1})}, {Ints(L"Pick", {-1}, {-9})})},
       L"identifier Pick refers in change set 0 to the temporary number -9 of element space "
       L"Products, which no element list of the commit introduced"},
      // The number means the label its element space was given, once that
      // label is written: a value before it, or over another element space,
      // would land on no element or on one the client never named.
      {"a tuple number whose label comes in a later change set",
       {Changes(0, false, {}, {Ints(L"Level", {-1, 2020}, {7})}),
        Changes(1, true, {Elements(L"Regions", {L"x"}, {-1})})},
       L"identifier Level refers in change set 0 to the temporary number -1 of element space "
       L"Regions, which element space Regions gives a label only in the later change set 1"},
      {"an element value whose label comes in a later change set",
       {Changes(0, false, {Elements(L"Regions", {L"x"}, {-1})}, {Ints(L"Pick", {-1}, {-2})}),
        Changes(1, true, {Elements(L"Products", {L"p"}, {-2})})},
       L"identifier Pick refers in change set 0 to the temporary number -2 of element space "
       L"Products, which element space Products gives a label only in the later change set 1"},
      {"a tuple number only another element space gave",
       {Changes(0, true, {Elements(L"Products", {L"x"}, {-1})}, {Ints(L"Level", {-1, 2020}, {7})})},
       L"identifier Level refers in change set 0 to the temporary number -1 of element space "
       L"Regions, which the commit gives only to a label of element space Products"},
      {"an element value only another element space gave",
       {Changes(0, true, {Elements(L"Regions", {L"x"}, {-1})}, {Ints(L"Pick", {-1}, {-1})})},
       L"identifier Pick refers in change set 0 to the temporary number -1 of element space "
       L"Products, which the commit gives only to a label of element space Regions"},
      {"a partial tuple",
       {Changes(0, true, {}, {Doubles(L"Demand", {1, 2, 3}, {1})})},
       L"identifier Demand sent 3 tuple values, which is not a multiple of its dimension 2"},
      {"tuples of a scalar",
       {Changes(0, true, {}, {Doubles(L"Rate", {1}, {1})})},
       L"identifier Rate has no indices but sent 1 tuple values"},
      {"one temporary number for two labels",
       {Changes(0, true, {Elements(L"Regions", {L"x", L"y"}, {-1, -1})},
                {Doubles(L"Demand", {-1, -1}, {1})})},
       L"the temporary number -1 is given to label x and to label y of element space Regions"},
      {"one temporary number for two labels in two change sets",
       {Changes(0, false, {Elements(L"Products", {L"p"}, {-1})}),
        Changes(1, true, {Elements(L"Regions", {L"x"}, {-2}), Elements(L"Products", {L"q"}, {-1})})},
       L"the temporary number -1 is given to label p and to label q of element space Products"},
  };
  const int head = Head(*plan.s.db);
  for (const auto& c : cases) {
    kob::CommitInfo info;
    const std::wstring id = plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), info);
    for (const kob::ChangeSet& set : c.sets) plan.category->PushNextChanges(id.c_str(), set);
    const std::size_t peak = PeakKilobytes();
    const UserError refused =
        UserErrorOf([&] { plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message, L"Aborting commit: " + c.message) << c.what;
    EXPECT_LT(PeakKilobytes(), peak + 64 * 1024) << c.what;
    // Dropped, and nothing written.
    EXPECT_EQ(
        UserErrorOf([&] { plan.category->PushNextChanges(id.c_str(), Changes(1, true, {})); }).code,
        3052)
        << c.what;
    EXPECT_EQ(Head(*plan.s.db), head) << c.what;
  }
  EXPECT_TRUE(
      plan.s.client.Recorder().AwaitCommitResults(1, std::chrono::milliseconds(200)).empty());
}

// The element number of each label a labels-only snapshot at `at` holds.
std::map<std::wstring, int> Numbers(kob::ICategoryVC& category, const kob::BranchRev& at) {
  const std::wstring id = category.PreparePullSnapshot(at, true, false, {});
  std::map<std::wstring, int> numbers;
  for (int portion = 0; portion < 20; ++portion) {
    const kob::ChangeSet set = category.PullNextChanges(id.c_str());
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
        numbers[e.elementLabels[k]] = e.elementNumbers[k];
    if (set.final) break;
  }
  return numbers;
}

// Commits the element lists on the branch's head; the element number of
// each label the branch then has.
std::map<std::wstring, int> Labelled(PlanSession& plan,
                                     const std::vector<kob::ElementValues>& elements,
                                     int branch = kMaster) {
  const CommitOutcome written =
      CommitChanges(plan.s.client, *plan.category, plan.Base(branch), {Changes(0, true, elements)});
  EXPECT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  return Numbers(*plan.category, plan.Base(branch));
}

// Prepares a commit on `base`, pushes the change sets and finalises it: how
// FinalizeCommit refused it (code 0 when it did not).
UserError RefusedFinalize(PlanSession& plan, const kob::BranchRev& base,
                          const std::vector<kob::ChangeSet>& sets) {
  const std::wstring id = plan.category->PrepareCommitChangeSet(base, At(0, 0), {});
  for (const kob::ChangeSet& set : sets) plan.category->PushNextChanges(id.c_str(), set);
  return UserErrorOf([&] { plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
}

// A commit FinalizeCommit refuses with 3080, and the rest of its message.
struct RefusedCommit {
  const char* what;
  std::vector<kob::ChangeSet> sets;
  std::wstring message;
};

// Each commit of `cases`, on the head, is refused by FinalizeCommit with its
// message, and the head stays; no commit thread reports one of them (the
// client has had `results` commit results before).
void ExpectRefusedByFinalize(PlanSession& plan, const std::vector<RefusedCommit>& cases,
                             std::size_t results) {
  const int head = Head(*plan.s.db);
  for (const RefusedCommit& c : cases) {
    const UserError refused = RefusedFinalize(plan, plan.Base(), c.sets);
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message, L"Aborting commit: " + c.message) << c.what;
    EXPECT_EQ(Head(*plan.s.db), head) << c.what;
  }
  EXPECT_EQ(plan.s.client.Recorder()
                .AwaitCommitResults(results + 1, std::chrono::milliseconds(200))
                .size(),
            results);
}

// A temporary number means the label its element space was given: two
// element spaces may give one number each to a label of their own, and
// every value lands on the label of its dimension's element space (an
// element value on one of its element range's space), from the change set
// that gives the label on.
TEST_P(Commit, OneTemporaryNumberInTwoElementSpacesNamesALabelOfEach) {
  PlanSession plan(GetParam());
  Labelled(plan, {Elements(L"Regions", {L"north"}, {-1}), Elements(L"Products", {L"p"}, {-2})});
  const CommitOutcome outcome = CommitChanges(
      plan.s.client, *plan.category, plan.Base(),
      {Changes(0, false, {Elements(L"Regions", {L"x"}, {-1}), Elements(L"Products", {L"y"}, {-1})},
               {Doubles(L"Demand", {-1, -1}, {5}), Ints(L"Pick", {-1}, {-1})}),
       Changes(1, true, {Elements(L"Products", {L"z"}, {-2}), Elements(L"Regions", {L"w"}, {-2})},
               {Doubles(L"Demand", {-2, -1, -1, -2}, {6, 7}), Ints(L"Pick", {-2}, {-2}),
                Ints(L"Level", {-2, -1}, {3})})});
  ASSERT_EQ(outcome.code, 0) << std::string(outcome.message.begin(), outcome.message.end());
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, outcome.revision)),
            Sorted({L"L Products p", L"L Products y", L"L Products z", L"L Regions north",
                    L"L Regions w", L"L Regions x", L"Products(p)=1", L"Products(y)=1",
                    L"Products(z)=1", L"Regions(north)=1", L"Regions(w)=1", L"Regions(x)=1",
                    L"Demand(x,y)=5", L"Demand(w,y)=6", L"Demand(x,z)=7", L"Pick(x)=y",
                    L"Pick(w)=z", L"Level(w,-1)=3"}));
}

// Random commits of several change sets whose values name new elements by
// temporary numbers from a small pool, so that numbers meet across element
// spaces and change sets: a value whose number its element space gave a
// label in its change set or an earlier one lands on that label; any other,
// and a tuple sent twice, refuses the commit at FinalizeCommit, and nothing
// is written. The model is the set of lines a snapshot must show.
// Deterministic by seed.
TEST_P(Commit, RandomTemporaryNumbersLandOnTheLabelsTheyName) {
  PlanSession plan(GetParam());
  std::mt19937 random(4817);
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const auto number = [&] { return -1 - static_cast<int>(random() % 4); };
  std::vector<std::wstring> expected;  // what the branch holds
  int accepted = 0, refused = 0, twiceRefused = 0;
  for (int round = 0; round < 40; ++round) {
    // Per element space, the label each number was given and in which
    // change set.
    std::map<std::wstring, std::map<int, std::pair<std::wstring, std::size_t>>> given;
    std::vector<std::wstring> lines;
    bool valid = true;
    bool twice = false;  // a tuple sent twice (by the same numbers)
    // The label a value over `space` in change set `c` names, or empty when
    // the commit must be refused.
    const auto named = [&](const std::wstring& space, int n, std::size_t c) -> std::wstring {
      const auto found = given[space].find(n);
      if (found == given[space].end() || found->second.second > c) {
        valid = false;
        return L"";
      }
      return found->second.first;
    };
    // Mostly a number the element space has given so far; now and then any
    // of the pool (given later, by the other space only, or never).
    const auto use = [&](const std::wstring& space) {
      const auto& numbers = given[space];
      if (numbers.empty() || chance(8)) return number();
      auto pick = numbers.begin();
      std::advance(pick, random() % numbers.size());
      return pick->first;
    };
    std::vector<kob::ChangeSet> sets;
    const std::size_t count = 1 + random() % 3;
    std::set<std::pair<int, int>> demandTuples;
    std::set<int> pickTuples;
    for (std::size_t c = 0; c < count; ++c) {
      std::vector<kob::ElementValues> elements;
      for (const std::wstring space : {L"Regions", L"Products"}) {
        if (!chance(75)) continue;
        kob::ElementValues list = Elements(space, {}, {});
        for (int k = 1 + static_cast<int>(random() % 2); k > 0; --k) {
          const int n = number();
          if (given[space].count(n)) continue;
          const std::wstring label = space.substr(0, 1) + std::to_wstring(round) + L"_" +
                                     std::to_wstring(c) + L"_" + std::to_wstring(-n);
          given[space][n] = {label, c};
          list.elementLabels.push_back(label);
          list.elementNumbers.push_back(n);
          lines.push_back(L"L " + space + L" " + label);
          lines.push_back(space + L"(" + label + L")=1");
        }
        elements.push_back(list);
      }
      std::vector<kob::IdentifierValues> values;
      if (chance(70)) {
        kob::IdentifierValues demand = Doubles(L"Demand", {}, {});
        for (int k = 1 + static_cast<int>(random() % 2); k > 0; --k) {
          const int r = use(L"Regions"), p = use(L"Products");
          if (!demandTuples.insert({r, p}).second) {
            if (!chance(20)) continue;
            twice = true;
          }
          const double value = static_cast<double>(random() % 100);
          demand.tuples.insert(demand.tuples.end(), {r, p});
          demand.doubleValues.push_back(value);
          lines.push_back(L"Demand(" + named(L"Regions", r, c) + L"," +
                          named(L"Products", p, c) + L")=" +
                          std::to_wstring(static_cast<int>(value)));
        }
        values.push_back(demand);
      }
      if (chance(50)) {
        const int r = use(L"Regions"), p = use(L"Products");
        const bool fresh = pickTuples.insert(r).second;
        const bool again = !fresh && chance(20);
        twice = twice || again;
        if (fresh || again) {
          values.push_back(Ints(L"Pick", {r}, {p}));
          lines.push_back(L"Pick(" + named(L"Regions", r, c) + L")=" + named(L"Products", p, c));
        }
      }
      sets.push_back(Changes(static_cast<int>(c), c + 1 == count, elements, values));
    }
    const int head = Head(*plan.s.db);
    const std::wstring id = plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), {});
    for (const kob::ChangeSet& set : sets) plan.category->PushNextChanges(id.c_str(), set);
    const std::size_t before =
        plan.s.client.Recorder().AwaitCommitResults(0, std::chrono::milliseconds(0)).size();
    const UserError finalized =
        UserErrorOf([&] { plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
    if (!valid || twice) {
      ++refused;
      EXPECT_EQ(finalized.code, 3080) << "round " << round;
      EXPECT_EQ(finalized.message.rfind(L"Aborting commit: identifier ", 0), 0u)
          << "round " << round;
      // The numbers are checked first.
      EXPECT_EQ(finalized.message.find(L" was sent one tuple twice: ") != std::wstring::npos, valid)
          << "round " << round;
      EXPECT_EQ(Head(*plan.s.db), head) << "round " << round;
      twiceRefused += valid;
      continue;
    }
    ++accepted;
    ASSERT_EQ(finalized.code, 0) << "round " << round << ": "
                                 << std::string(finalized.message.begin(),
                                                finalized.message.end());
    const std::vector<CommitOutcome> results = plan.s.client.Recorder().AwaitCommitResults(before + 1);
    ASSERT_GT(results.size(), before) << "round " << round;
    ASSERT_EQ(results[before].code, 0) << "round " << round;
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(Snapshot(*plan.category, plan.Base()), Sorted(expected)) << "round " << round;
  }
  // The pool makes both kinds likely; a seed that made only one would test
  // half of it.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, twiceRefused);
  EXPECT_GT(twiceRefused, 0);
}

// A real element number in a value must be an element the base's branch
// has, or one whose label the commit gives: a number no label has, or a
// label only another branch has, is refused before the commit starts,
// naming the value.
TEST_P(Commit, ValuesOnElementsTheBranchDoesNotHaveAreRefused) {
  PlanSession plan(GetParam());
  Labelled(plan, {Elements(L"Regions", {L"north"}, {-1}), Elements(L"Products", {L"p"}, {-2})});
  const int other = plan.s.db->CreateBranch(L"other", plan.Base(), {}, 0).id;
  ASSERT_NE(other, 0);
  std::map<std::wstring, int> n = Labelled(plan, {Elements(L"Regions", {L"only"}, {-1})}, other);
  ASSERT_EQ(n.size(), 3u);
  const int north = n[L"north"], p = n[L"p"], only = n[L"only"];
  const auto tuple = [](std::vector<int> numbers) {
    std::wstring text;
    for (const int k : numbers) text += (text.empty() ? L"(" : L",") + std::to_wstring(k);
    return text + L")";
  };

  const kob::BranchRev base = plan.Base();
  const std::wstring onMaster =
      L", which branch 2 does not have at revision " + std::to_wstring(base.rev);
  const struct {
    const char* what;
    kob::IdentifierValues values;
    std::wstring message;
  } cases[] = {
      {"a number no label has", Doubles(L"Demand", {987654, p}, {1}),
       L"identifier Demand names element 987654 of element space Regions in tuple " +
           tuple({987654, p}) + onMaster},
      {"a label only another branch has", Doubles(L"Demand", {north, p, only, p}, {1, 2}),
       L"identifier Demand names element " + std::to_wstring(only) +
           L" of element space Regions in tuple " + tuple({only, p}) + onMaster},
      {"no element at all", Doubles(L"Demand", {0, p}, {1}),
       L"identifier Demand names element 0 of element space Regions in tuple " + tuple({0, p}) +
           onMaster},
      {"an element value no label has", Ints(L"Pick", {north}, {987654}),
       L"identifier Pick names element 987654 of element space Products as the value of tuple " +
           tuple({north}) + onMaster},
  };
  for (const auto& c : cases) {
    const std::wstring id = plan.category->PrepareCommitChangeSet(base, At(0, 0), {});
    plan.category->PushNextChanges(
        id.c_str(), Changes(0, true, {Elements(L"Products", {L"fresh"}, {-1})}, {c.values}));
    const UserError refused =
        UserErrorOf([&] { plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message, L"Aborting commit: " + c.message) << c.what;
    // Dropped.
    EXPECT_EQ(
        UserErrorOf([&] { plan.category->PushNextChanges(id.c_str(), Changes(1, true, {})); }).code,
        3052)
        << c.what;
  }
  // Nothing written: no revision, and the refused commits' label is nowhere.
  EXPECT_EQ(Head(*plan.s.db), base.rev);
  EXPECT_EQ(Numbers(*plan.category, base).count(L"fresh"), 0u);
  EXPECT_EQ(Numbers(*plan.category, plan.Base(other)).count(L"fresh"), 0u);

  // Known elements, and a label of the other branch that the commit brings.
  const CommitOutcome written = CommitChanges(
      plan.s.client, *plan.category, base,
      {Changes(0, true, {Elements(L"Regions", {L"ONLY"}, {-1})},
               {Doubles(L"Demand", {north, p, only, p}, {2, 3}), Ints(L"Pick", {only}, {p})})});
  ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, written.revision)),
            Sorted({L"L Products p", L"L Regions north", L"L Regions only", L"Products(p)=1",
                    L"Regions(north)=1", L"Regions(only)=1", L"Demand(north,p)=2",
                    L"Demand(only,p)=3", L"Pick(only)=p"}));
}

// More element numbers than a statement lists: the branch's elements are
// read by range and matched in the service, and the answer is the one a few
// numbers get. The numbers of another branch's labels lie inside the range.
TEST_P(Commit, ManyNamedElementsAreCheckedAsFewAre) {
  PlanSession plan(GetParam());
  const int other = plan.s.db->CreateBranch(L"other", plan.Base(), {}, 0).id;
  ASSERT_NE(other, 0);
  constexpr int kMany = 600;
  std::vector<std::wstring> theirs, ours;
  std::vector<int> temporary, zeros(kMany, 0);
  for (int k = 0; k < kMany; ++k) {
    theirs.push_back(L"o" + std::to_wstring(k));
    ours.push_back(L"m" + std::to_wstring(k));
    temporary.push_back(-(k + 1));
  }
  std::map<std::wstring, int> onOther =
      Labelled(plan, {Elements(L"Regions", theirs, temporary)}, other);
  std::map<std::wstring, int> onMaster = Labelled(
      plan, {Elements(L"Regions", ours, temporary), Elements(L"Products", {L"p"}, {-(kMany + 1)})});
  const int p = onMaster[L"p"];
  // Demand over (r, p) for the regions given.
  const auto demand = [&](const std::vector<int>& regions) {
    std::vector<int> tuples;
    for (const int r : regions) tuples.insert(tuples.end(), {r, p});
    return Doubles(L"Demand", tuples, std::vector<double>(regions.size(), 1));
  };
  std::vector<int> most;  // most of ours: the range holds rows not asked about
  for (int k = 0; k < kMany - 50; ++k) most.push_back(onMaster[ours[k]]);
  std::vector<int> all;  // all of theirs: more than a statement lists
  for (const std::wstring& label : theirs) all.push_back(onOther[label]);
  const int foreign = onOther[theirs[300]];

  const kob::BranchRev base = plan.Base();
  const auto refusal = [&](int number) {
    return L"Aborting commit: identifier Demand names element " + std::to_wstring(number) +
           L" of element space Regions in tuple (" + std::to_wstring(number) + L"," +
           std::to_wstring(p) + L"), which branch 2 does not have at revision " +
           std::to_wstring(base.rev);
  };
  std::vector<int> withForeign = most;
  withForeign.insert(withForeign.begin() + 100, foreign);
  std::vector<int> withUnknown = most;
  withUnknown.push_back(987654);
  std::vector<int> allAndOne = all;
  allAndOne.push_back(foreign + 987654);
  const std::vector<kob::ElementValues> broughtAlong{Elements(L"Regions", theirs, zeros)};
  const struct {
    const char* what;
    std::vector<kob::ElementValues> elements;
    std::vector<int> regions;
    std::wstring message;
  } cases[] = {
      {"another branch's element among many of ours", {}, withForeign, refusal(foreign)},
      {"a number no label has among many of ours", {}, withUnknown, refusal(987654)},
      {"a number no label has among many brought along", broughtAlong, allAndOne,
       refusal(foreign + 987654)},
  };
  for (const auto& c : cases) {
    const UserError refused =
        RefusedFinalize(plan, base, {Changes(0, true, c.elements, {demand(c.regions)})});
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message, c.message) << c.what;
  }
  EXPECT_EQ(Head(*plan.s.db), base.rev);

  // Many of ours, and all of theirs with their labels brought along.
  std::vector<int> both = most;
  both.insert(both.end(), all.begin(), all.end());
  const CommitOutcome written = CommitChanges(plan.s.client, *plan.category, base,
                                              {Changes(0, true, broughtAlong, {demand(both)})});
  ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  EXPECT_EQ(Numbers(*plan.category, plan.Base()).size(), 2u * kMany + 1);
}

// Change sets whose arrays disagree in length, and element lists that name
// one label twice, are refused before anything reads them by a position
// another array gives: an element value without its tuple read past the
// tuple list the client sent, and the rest failed only in the commit
// thread, on the database's own checks. A well-formed commit beside them is
// written.
TEST_P(Commit, MalformedChangeSetsAreRefusedBeforeTheyAreRead) {
  PlanSession plan(GetParam());
  std::map<std::wstring, int> n =
      Labelled(plan, {Elements(L"Regions", {L"north"}, {-1}), Elements(L"Products", {L"p"}, {-2})});
  const int north = n[L"north"], p = n[L"p"];
  kob::IdentifierValues mixed = Doubles(L"Demand", {north, p}, {1});
  mixed.intValues = {north};
  const kob::ElementValues fresh = Elements(L"Products", {L"fresh"}, {-1});
  const std::vector<RefusedCommit> cases = {
      {"an element value and no tuple",
       {Changes(0, true, {}, {Ints(L"Pick", {}, {987654})})},
       L"identifier Pick sent 0 tuples and 1 values"},
      {"the largest element value and no tuple",
       {Changes(0, true, {}, {Ints(L"Pick", {}, {INT_MAX})})},
       L"identifier Pick sent 0 tuples and 1 values"},
      {"a short tuple list",
       {Changes(0, true, {}, {Ints(L"Pick", {north}, {p, 987654})})},
       L"identifier Pick sent 1 tuples and 2 values"},
      {"a temporary element value and no tuple",
       {Changes(0, true, {fresh}, {Ints(L"Pick", {}, {-1})})},
       L"identifier Pick sent 0 tuples and 1 values"},
      {"more tuples than values",
       {Changes(0, true, {}, {Doubles(L"Demand", {north, p, north, p}, {1})})},
       L"identifier Demand sent 2 tuples and 1 values"},
      {"two values of an identifier without indices",
       {Changes(0, true, {}, {Doubles(L"Rate", {}, {1, 2})})},
       L"identifier Rate has no indices but sent 2 values"},
      {"values in a vector its kind does not use",
       {Changes(0, true, {}, {mixed})},
       L"identifier Demand sent 1 values in intValues, which its value kind does not use"},
      {"counts that disagree in the second identifier",
       {Changes(0, false, {}, {Doubles(L"Demand", {north, p}, {1})}),
        Changes(1, true, {},
                {Strings(L"Label", {p}, {L"fine"}), Strings(L"When", {north}, {L"a", L"b"})})},
       L"identifier When sent 1 tuples and 2 values"},
      {"one label with two temporary numbers",
       {Changes(0, true, {Elements(L"Regions", {L"x", L"x"}, {-1, -2})})},
       L"element space Regions was sent the label x twice"},
      {"one label twice with one temporary number",
       {Changes(0, true, {Elements(L"Regions", {L"x", L"x"}, {-1, -1})})},
       L"element space Regions was sent the label x twice"},
      {"a known label twice in two change sets, once in capitals",
       {Changes(0, false, {Elements(L"Regions", {L"north"}, {0})}),
        Changes(1, true, {Elements(L"Regions", {L"NORTH"}, {-1})})},
       L"element space Regions was sent the label north twice (the second time as NORTH)"},
      {"two labels twice: the one repeated first is named",
       {Changes(0, true, {Elements(L"Regions", {L"y", L"z", L"Z", L"y"}, {-1, -2, -3, -4})})},
       L"element space Regions was sent the label z twice (the second time as Z)"},
      {"a label holding NUL twice, once in capitals: refused for the NUL",
       {Changes(
           0, true,
           {Elements(L"Regions", {std::wstring(L"a\0b", 3), std::wstring(L"A\0B", 3)}, {-1, -2})})},
       L"element space Regions: the label \"a\\0b\" holds a NUL character, which no label may "
       L"hold"},
  };
  ExpectRefusedByFinalize(plan, cases, 1);  // after the labelling commit's result

  // One label in two element spaces, each once; every identifier's counts
  // agreeing.
  const CommitOutcome written = CommitChanges(
      plan.s.client, *plan.category, plan.Base(),
      {Changes(0, false, {Elements(L"Regions", {L"x"}, {-1}), Elements(L"Products", {L"x"}, {-2})},
               {Ints(L"Pick", {-1}, {-2})}),
       Changes(1, true, {}, {Doubles(L"Rate", {}, {4}), Doubles(L"Demand", {north, -2}, {5})})});
  ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, written.revision)),
            Sorted({L"L Products p", L"L Products x", L"L Regions north", L"L Regions x",
                    L"Products(p)=1", L"Products(x)=1", L"Regions(north)=1", L"Regions(x)=1",
                    L"Pick(x)=x", L"Rate()=4", L"Demand(north,x)=5"}));
}

// What the database would refuse only once the commit thread writes it is
// refused by FinalizeCommit: a data table holds one row per tuple and
// revision, so one tuple sent twice (in one value list, in two lists of a
// change set, in two change sets, by a temporary and a real number of one
// element, or as a label's membership and a value of its root set) would
// meet the table's unique constraint; a label holding NUL no database
// takes, nor does PostgreSQL a string value holding one; an integer range
// has no labels. Each is refused with 3080 naming what was sent, nothing is
// written, and the commit thread's ERROR line never comes. Commits beside
// them, whose tuples differ in one element only, are written.
TEST_P(Commit, WhatTheDatabaseWouldRefuseIsRefusedByFinalize) {
  PlanSession plan(GetParam());
  kobtest::LogCapture errors("KOBService.CategoryVC", log4cxx::Level::getError());
  std::map<std::wstring, int> n =
      Labelled(plan, {Elements(L"Regions", {L"north", L"south"}, {-1, -2}),
                      Elements(L"Products", {L"p", L"q"}, {-3, -4})});
  const int north = n[L"north"], south = n[L"south"], p = n[L"p"], q = n[L"q"];
  const auto text = [](const std::vector<int>& numbers) {
    std::wstring t = L"(";
    for (std::size_t k = 0; k < numbers.size(); ++k)
      t += (k ? L"," : L"") + std::to_wstring(numbers[k]);
    return t + L")";
  };
  const std::wstring np = text({north, p});
  const std::wstring twice = L" was sent one tuple twice: ";
  const std::vector<RefusedCommit> cases = {
      {"one tuple twice in one value list",
       {Changes(0, true, {}, {Doubles(L"Demand", {south, p, north, p, north, p}, {1, 2, 3})})},
       L"identifier Demand" + twice + np + L" in change set 0 and " + np + L" in change set 0"},
      {"one tuple in two value lists of one change set",
       {Changes(0, true, {},
                {Doubles(L"Demand", {north, p}, {1}),
                 Doubles(L"Demand", {south, q, north, p}, {2, 3})})},
       L"identifier Demand" + twice + np + L" in change set 0 and " + np + L" in change set 0"},
      {"one tuple in two change sets",
       {Changes(0, false, {}, {Doubles(L"Demand", {north, p}, {1})}),
        Changes(1, true, {}, {Doubles(L"Demand", {north, q, north, p}, {2, 3})})},
       L"identifier Demand" + twice + np + L" in change set 0 and " + np + L" in change set 1"},
      {"a temporary and the real number of one element, the label in capitals",
       {Changes(0, true, {Elements(L"Regions", {L"NORTH"}, {-1})},
                {Doubles(L"Demand", {north, p, -1, p}, {1, 2})})},
       L"identifier Demand" + twice + np + L" in change set 0 and " + text({-1, p}) +
           L" in change set 0"},
      {"a temporary number of a label given in an earlier change set, then the real number",
       {Changes(0, false, {Elements(L"Products", {L"p"}, {-7})}),
        Changes(1, true, {},
                {Doubles(L"Demand", {south, -7}, {1}), Doubles(L"Demand", {south, p}, {2})})},
       L"identifier Demand" + twice + text({south, -7}) + L" in change set 1 and " +
           text({south, p}) + L" in change set 1"},
      {"a value without indices in two change sets",
       {Changes(0, false, {}, {Doubles(L"Rate", {}, {1})}),
        Changes(1, true, {}, {Doubles(L"Rate", {}, {2})})},
       L"identifier Rate" + twice + L"() in change set 0 and () in change set 1"},
      {"an integer index's value beside a temporary number",
       {Changes(0, true, {Elements(L"Regions", {L"north"}, {-1})},
                {Ints(L"Level", {north, -1, -1, -1}, {1, 2})})},
       L"identifier Level" + twice + text({north, -1}) + L" in change set 0 and " + text({-1, -1}) +
           L" in change set 0"},
      {"a label's membership and a value of its root set",
       {Changes(0, true, {Elements(L"Regions", {L"North"}, {0})},
                {Ints(L"Regions", {north}, {0})})},
       L"identifier Regions" + twice +
           L"the membership of the label North of element space Regions in change set 0 and " +
           text({north}) + L" in change set 0"},
      {"a new label's membership and a value of its root set by its temporary number",
       {Changes(0, false, {Elements(L"Regions", {L"x"}, {-1})}),
        Changes(1, true, {}, {Ints(L"Regions", {-1}, {0})})},
       L"identifier Regions" + twice +
           L"the membership of the label x of element space Regions in change set 0 and (-1) in "
           L"change set 1"},
      {"a label holding NUL",
       {Changes(0, true, {Elements(L"Regions", {L"fine", std::wstring(L"a\0b", 3)}, {-1, -2})})},
       L"element space Regions: the label \"a\\0b\" holds a NUL character, which no label may "
       L"hold"},
      {"a string value holding NUL",
       {Changes(0, true, {}, {Strings(L"Label", {p, q}, {L"fine", std::wstring(L"x\0y", 3)})})},
       L"identifier Label: the string value at tuple " + text({q}) +
           L" holds a NUL character, which not every database stores"},
      {"a label of an integer range",
       {Changes(0, true, {Elements(L"Years", {L"2020"}, {-1})})},
       L"element space Years is an integer range: its elements have no labels"},
  };
  ExpectRefusedByFinalize(plan, cases, 1);  // after the labelling commit's result
  // No commit thread wrote any of them.
  EXPECT_EQ(errors.lines().size(), 0u);

  // Tuples that differ in one element, a new label beside a known one, a
  // known label brought again beside a value of another element of its root
  // set, and one tuple in two identifiers: written.
  const CommitOutcome written = CommitChanges(
      plan.s.client, *plan.category, plan.Base(),
      {Changes(0, false,
               {Elements(L"Regions", {L"North", L"west"}, {0, -1}),
                Elements(L"Products", {L"r"}, {-2})},
               {Doubles(L"Demand", {north, p, -1, p, north, -2}, {1, 2, 3}),
                Ints(L"Regions", {south}, {1}), Ints(L"Level", {north, -1, -1, -1}, {4, 5})}),
       Changes(1, true, {},
               {Doubles(L"Demand", {south, p}, {6}), Strings(L"Label", {p}, {L"p"}),
                Ints(L"Pick", {north}, {p}), Doubles(L"Rate", {}, {7})})});
  ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  const std::vector<std::wstring> expected = {
      L"L Products p", L"L Products q", L"L Products r", L"L Regions north", L"L Regions south",
      L"L Regions west", L"Products(p)=1", L"Products(q)=1", L"Products(r)=1",
      L"Regions(north)=1", L"Regions(south)=1", L"Regions(west)=1", L"Demand(north,p)=1",
      L"Demand(west,p)=2", L"Demand(north,r)=3", L"Demand(south,p)=6", L"Level(north,-1)=4",
      L"Level(west,-1)=5", L"Label(p)=p", L"Pick(north)=p", L"Rate()=7"};
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, written.revision)), Sorted(expected));
}

// A category connection opened before its category's content was replaced
// holds element spaces and identifiers the category may no longer have:
// what it committed no reader would see. Its pulls and commits are refused,
// a commit finalised after the replacement too; a connection opened since
// works.
TEST_P(Commit, AReplacedCategoryRefusesTheConnectionsOpenedBefore) {
  PlanSession plan(GetParam());
  OtherClient early(plan);
  const std::wstring pending = early.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), {});
  early.category->PushNextChanges(pending.c_str(),
                                  Changes(0, true, {Elements(L"Regions", {L"x"}, {-1})}));
  std::vector<kob::Identifier> replaced = PlanIdentifiers();
  replaced[2].datatype = L"string";  // Demand, in a table of its own now
  Common::SmartPtr<kob::ICategoryVC> now(
      plan.s.db->CreateCategory(L"plan", replaced, plan.s.client.Callback()));
  const int head = Head(*plan.s.db);
  const std::wstring message =
      L"Category plan was replaced after this category connection was opened; connect to it again";

  ASSERT_TRUE(early.category->FinalizeCommit(pending.c_str(), early.client.Callback()));
  const std::vector<CommitOutcome> outcome = early.client.Recorder().AwaitCommitResults(1);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].code, 3035);
  EXPECT_EQ(outcome[0].message, message);
  for (kob::ICategoryVC* before : {plan.category.get(), early.category.get()}) {
    const UserError commit =
        UserErrorOf([&] { before->PrepareCommitChangeSet(plan.Base(), At(0, 0), {}); });
    EXPECT_EQ(commit.code, 3035);
    EXPECT_EQ(commit.message, message);
    EXPECT_EQ(
        UserErrorOf([&] { before->PreparePullChangeSet(Range(kMaster, 0, head), false); }).code,
        3035);
    EXPECT_EQ(
        UserErrorOf([&] { before->PreparePullSnapshot(At(kMaster, head), false, false, {}); }).code,
        3035);
  }
  EXPECT_EQ(Head(*plan.s.db), head);

  const CommitOutcome written = CommitChanges(
      plan.s.client, *now, plan.Base(), {Changes(0, true, {Elements(L"Regions", {L"x"}, {-1})})});
  EXPECT_EQ(written.code, 0);
  EXPECT_EQ(Snapshot(*now, At(kMaster, written.revision)),
            Sorted({L"L Regions x", L"Regions(x)=1"}));
}

// Declaring a category again leaves the connections whose identifiers it
// leaves as they were: declared again unchanged by other clients, again and
// again, a connection keeps committing and pulling (snapshots and ranges);
// a change of an identifier ends only the connections that use it (3035),
// one that does not use it goes on.
TEST_P(Commit, ARedeclarationEndsOnlyTheConnectionsWhoseIdentifiersItChanged) {
  PlanSession plan(GetParam());
  OtherClient early(plan);
  CategoryClient narrowClient(plan.s.service.Port());
  const Common::SmartPtr<kob::IApplicationDB> narrowDb(narrowClient.Open(plan.s.name));
  const Common::SmartPtr<kob::ICategoryVC> narrow(narrowDb->ConnectToCategory(
      L"plan", {Set(L"Regions"), Declared(L"Rate")}, narrowClient.Callback()));
  const auto declare = [&](const std::vector<kob::Identifier>& identifiers) {
    CategoryClient other(plan.s.service.Port());
    Common::SmartPtr<kob::ICategoryVC>(
        other.Open(plan.s.name)->CreateCategory(L"plan", identifiers, nullptr));
  };

  std::vector<std::wstring> state;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    declare(PlanIdentifiers());
    const std::wstring label = L"r" + std::to_wstring(round);
    const int before = Head(*plan.s.db);
    const CommitOutcome written = CommitChanges(
        early.client, *early.category, plan.Base(),
        {Changes(0, true, {Elements(L"Regions", {label}, {-1})}, {Doubles(L"Rate", {}, {static_cast<double>(round)})})});
    ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
    state.push_back(L"L Regions " + label);
    state.push_back(L"Regions(" + label + L")=1");
    std::vector<std::wstring> expected = state;
    expected.push_back(L"Rate()=" + std::to_wstring(round));
    for (kob::ICategoryVC* reader : {early.category.get(), plan.category.get(), narrow.get()})
      EXPECT_EQ(Snapshot(*reader, At(kMaster, written.revision)), Sorted(expected));
    const std::wstring range =
        early.category->PreparePullChangeSet(Range(kMaster, before + 1, written.revision), false);
    const kob::ChangeSet changes = early.category->PullNextChanges(range.c_str());
    EXPECT_TRUE(changes.final);
    ASSERT_EQ(changes.elements.size(), 1u);
    EXPECT_EQ(changes.elements[0].elementLabels, std::vector<std::wstring>{label});
  }

  std::vector<kob::Identifier> changed = PlanIdentifiers();
  changed[2].datatype = L"string";  // Demand, in a table of its own now
  declare(changed);
  const std::wstring message =
      L"Category plan was replaced after this category connection was opened; connect to it again";
  const int head = Head(*plan.s.db);
  for (kob::ICategoryVC* usingDemand : {early.category.get(), plan.category.get()}) {
    const UserError commit =
        UserErrorOf([&] { usingDemand->PrepareCommitChangeSet(plan.Base(), At(0, 0), {}); });
    EXPECT_EQ(commit.code, 3035);
    EXPECT_EQ(commit.message, message);
    EXPECT_EQ(
        UserErrorOf([&] { usingDemand->PreparePullSnapshot(At(kMaster, head), false, false, {}); })
            .code,
        3035);
  }
  const CommitOutcome written =
      CommitChanges(narrowClient, *narrow, plan.Base(),
                    {Changes(0, true, {Elements(L"Regions", {L"last"}, {-1})},
                             {Doubles(L"Rate", {}, {9})})});
  ASSERT_EQ(written.code, 0) << std::string(written.message.begin(), written.message.end());
  state.push_back(L"L Regions last");
  state.push_back(L"Regions(last)=1");
  state.push_back(L"Rate()=9");
  EXPECT_EQ(Snapshot(*narrow, At(kMaster, written.revision)), Sorted(state));
}

// Labels, strings and doubles that not every database stores are refused
// before the commit starts, with the same error on every database; nothing
// is written.
TEST_P(Commit, WhatNotEveryDatabaseStoresIsRefusedUpFront) {
  PlanSession plan(GetParam());
  const std::vector<kob::ElementValues> labels{Elements(L"Regions", {L"north"}, {-1}),
                                               Elements(L"Products", {L"p"}, {-2})};
  const struct {
    const char* what;
    std::vector<kob::ChangeSet> sets;
    std::wstring message;
  } cases[] = {
      {"NaN",
       {Changes(0, true, labels, {Doubles(L"Demand", {-1, -2, 3, 4}, {1.5, std::nan("")})})},
       L"identifier Demand: the value NaN at tuple (3,4) is not a number, which not every "
       L"database stores"},
      {"infinity",
       {Changes(0, false, labels),
        Changes(1, true, {}, {Doubles(L"Rate", {}, {-std::numeric_limits<double>::infinity()})})},
       L"identifier Rate: the value -inf at tuple () is infinite, which not every database "
       L"stores"},
      {"a label of 129 characters",
       {Changes(0, true, {Elements(L"Regions", {std::wstring(129, L'r')}, {-1})})},
       L"element space Regions: the label \"" + std::wstring(32, L'r') +
           L"...\" is 129 UTF-16 code units long; a label holds at most 128"},
      {"a string of 65536 bytes",
       {Changes(0, true, labels,
                {Strings(L"Label", {-2}, {std::wstring(65534, L's') + L"\u00e9"})})},
       L"identifier Label: the string value at tuple (-2) is 65536 bytes long in UTF-8; a string "
       L"value holds at most 65535"},
  };
  const int head = Head(*plan.s.db);
  for (const auto& c : cases) {
    kob::CommitInfo info;
    const std::wstring id = plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), info);
    for (const kob::ChangeSet& set : c.sets) plan.category->PushNextChanges(id.c_str(), set);
    const UserError refused =
        UserErrorOf([&] { plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()); });
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message, L"Aborting commit: " + c.message) << c.what;
    EXPECT_EQ(Head(*plan.s.db), head) << c.what;
  }
  EXPECT_TRUE(
      plan.s.client.Recorder().AwaitCommitResults(1, std::chrono::milliseconds(200)).empty());
}

// A date-time value has one written form, YYYY-MM-DD hh:mm:ss from
// 1753-01-01 00:00:00 to 9999-12-31 23:59:59, which every database stores
// and reads back as written; anything else is refused at FinalizeCommit on
// every database alike, where SQLite would store any text and PostgreSQL
// and MariaDB would fail the commit only after accepting it.
TEST_P(Commit, DateTimeValuesHaveOneWrittenForm) {
  PlanSession plan(GetParam());
  const std::vector<std::wstring> kept{
      L"2024-05-06 07:08:09", L"1753-01-01 00:00:00", L"9999-12-31 23:59:59",
      L"2024-02-29 12:30:00", L"2000-02-29 00:00:00", L"1999-12-31 23:59:59",
      L"2038-01-19 03:14:08", L"1969-12-31 23:59:59"};
  std::vector<std::wstring> labels, expected;
  std::vector<int> numbers;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    labels.push_back(L"r" + std::to_wstring(k));
    numbers.push_back(-static_cast<int>(k + 1));
    expected.push_back(L"L Regions " + labels.back());
    expected.push_back(L"Regions(" + labels.back() + L")=1");
    expected.push_back(L"When(" + labels.back() + L")=" + kept[k]);
  }
  const CommitOutcome outcome =
      CommitChanges(plan.s.client, *plan.category, plan.Base(),
                    {Changes(0, true, {Elements(L"Regions", labels, numbers)},
                             {Strings(L"When", numbers, kept)})});
  ASSERT_EQ(outcome.code, 0) << std::string(outcome.message.begin(), outcome.message.end());
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, outcome.revision)), Sorted(expected));

  const std::wstring nul(L"2024-05-06 07:08:0\0", 19);
  const struct {
    const char* what;
    std::wstring value;
    std::wstring shown;  // as the refusal quotes it
  } cases[] = {
      {"not a date", L"not a date", L"\"not a date\""},
      {"empty", L"", L"\"\""},
      {"70 000 bytes", std::wstring(70000, L'1'), L"\"" + std::wstring(32, L'1') + L"...\""},
      {"NUL inside", nul, L"\"2024-05-06 07:08:0\\0\""},
      {"NUL after the form", L"2024-05-06 07:08:09" + std::wstring(1, L'\0'),
       L"\"2024-05-06 07:08:09\\0\""},
      {"February 30", L"2024-02-30 00:00:00", L"\"2024-02-30 00:00:00\""},
      {"February 29 of a common year", L"2023-02-29 00:00:00", L"\"2023-02-29 00:00:00\""},
      {"February 29 of a century not a leap year", L"1900-02-29 00:00:00",
       L"\"1900-02-29 00:00:00\""},
      {"April 31", L"2024-04-31 00:00:00", L"\"2024-04-31 00:00:00\""},
      {"hour 24", L"2024-05-06 24:00:00", L"\"2024-05-06 24:00:00\""},
      {"minute 60", L"2024-05-06 23:60:00", L"\"2024-05-06 23:60:00\""},
      {"a leap second", L"2016-12-31 23:59:60", L"\"2016-12-31 23:59:60\""},
      {"month 0", L"2024-00-06 07:08:09", L"\"2024-00-06 07:08:09\""},
      {"month 13", L"2024-13-06 07:08:09", L"\"2024-13-06 07:08:09\""},
      {"day 0", L"2024-05-00 07:08:09", L"\"2024-05-00 07:08:09\""},
      {"the day before the earliest", L"1752-12-31 23:59:59", L"\"1752-12-31 23:59:59\""},
      {"year 0", L"0000-01-01 00:00:00", L"\"0000-01-01 00:00:00\""},
      {"a fraction of a second", L"2024-05-06 07:08:09.5", L"\"2024-05-06 07:08:09.5\""},
      {"a T between date and time", L"2024-05-06T07:08:09", L"\"2024-05-06T07:08:09\""},
      {"a time zone", L"2024-05-06 07:08:09+02", L"\"2024-05-06 07:08:09+02\""},
      {"a date alone", L"2024-05-06", L"\"2024-05-06\""},
      {"a blank before", L" 2024-05-06 07:08:09", L"\" 2024-05-06 07:08:09\""},
      {"one digit for the hour", L"2024-05-06 7:08:09", L"\"2024-05-06 7:08:09\""},
      {"a word a database reads as a time", L"infinity", L"\"infinity\""},
      {"digits of another script", L"\uff12024-05-06 07:08:09", L"\"\uff12024-05-06 07:08:09\""},
  };
  const int head = Head(*plan.s.db);
  for (const auto& c : cases) {
    const UserError refused =
        RefusedFinalize(plan, plan.Base(),
                        {Changes(0, true, {Elements(L"Regions", {L"x"}, {-1})},
                                 {Strings(L"When", {-1}, {c.value})})});
    EXPECT_EQ(refused.code, 3080) << c.what;
    EXPECT_EQ(refused.message,
              L"Aborting commit: identifier When: the date-time value " + c.shown +
                  L" at tuple (-1) is not a date and time written YYYY-MM-DD hh:mm:ss from "
                  L"1753-01-01 00:00:00 to 9999-12-31 23:59:59, the form every database stores "
                  L"alike")
        << c.what;
    EXPECT_EQ(Head(*plan.s.db), head) << c.what;
  }
  // The first commit's result alone.
  EXPECT_EQ(plan.s.client.Recorder().AwaitCommitResults(2, std::chrono::milliseconds(200)).size(),
            1u);
}

// The limits themselves are stored on every database, and doubles read back
// bit for bit, -0.0 as 0.0.
TEST_P(Commit, LimitsAndDoublesReadBackAlike) {
  PlanSession plan(GetParam());
  const std::wstring label = std::wstring(64, L'\u4e2d') + std::wstring(32, L'\U0001F600');
  const std::wstring text = std::wstring(65533, L's') + L"\u00e9";
  const std::vector<double> doubles{std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::denorm_min(), 0.1, -1e-300, -0.0};
  const CommitOutcome outcome = CommitChanges(
      plan.s.client, *plan.category, plan.Base(),
      {Changes(0, true,
               {Elements(L"Regions", {label, L"a", L"b", L"c", L"d"}, {-1, -2, -3, -4, -5}),
                Elements(L"Products", {L"p"}, {-6})},
               {Doubles(L"Demand", {-1, -6, -2, -6, -3, -6, -4, -6, -5, -6}, doubles),
                Strings(L"Label", {-6}, {text})})});
  ASSERT_EQ(outcome.code, 0) << std::string(outcome.message.begin(), outcome.message.end());

  const std::wstring id =
      plan.category->PreparePullSnapshot(At(kMaster, outcome.revision), false, false, {});
  std::map<int, std::wstring> regions;
  std::map<int, std::uint64_t> demand;  // by region
  std::vector<std::wstring> strings;
  for (bool final = false; !final;) {
    const kob::ChangeSet set = plan.category->PullNextChanges(id.c_str());
    final = set.final;
    for (const kob::ElementValues& e : set.elements)
      if (e.elementSpace == L"Regions")
        for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
          regions[e.elementNumbers[k]] = e.elementLabels[k];
    for (const kob::IdentifierValues& v : set.values) {
      if (v.id.name == L"Demand")
        for (std::size_t row = 0; row < v.doubleValues.size(); ++row)
          demand[v.tuples[2 * row]] = std::bit_cast<std::uint64_t>(v.doubleValues[row]);
      if (v.id.name == L"Label") strings = v.stringValues;
    }
  }
  std::map<std::wstring, std::uint64_t> byLabel;
  for (const auto& [region, bits] : demand) byLabel[regions[region]] = bits;
  EXPECT_EQ(byLabel, (std::map<std::wstring, std::uint64_t>{
                         {label, std::bit_cast<std::uint64_t>(doubles[0])},
                         {L"a", std::bit_cast<std::uint64_t>(doubles[1])},
                         {L"b", std::bit_cast<std::uint64_t>(doubles[2])},
                         {L"c", std::bit_cast<std::uint64_t>(doubles[3])},
                         {L"d", std::uint64_t{0}}}));
  EXPECT_EQ(strings, std::vector<std::wstring>{text});
}

// --- While a commit is being written -----------------------------------------

TEST_P(Commit, SecondFinalizeAndNewCommitWhileOneIsWritten) {
  PlanSession plan(GetParam());
  const int second = plan.s.db->CreateBranch(L"second", plan.Base(), {}, 0).id;
  ASSERT_NE(second, 0);
  const kob::BranchRev onMaster = plan.Base(), onSecond = plan.Base(second);
  kob::CommitInfo info;
  std::wstring first;
  {
    // The commit thread waits for the branch.
    CommitLocks::Held holding = plan.Object().Commits().Hold(kMaster, {});
    first = plan.category->PrepareCommitChangeSet(onMaster, At(0, 0), info);
    plan.category->PushNextChanges(first.c_str(), Changes(0, true,
                                                          {Elements(L"Regions", {L"one"}, {-1}),
                                                           Elements(L"Products", {L"p"}, {-2})},
                                                          {Doubles(L"Demand", {-1, -2}, {1})}));
    ASSERT_TRUE(plan.category->FinalizeCommit(first.c_str(), plan.s.client.Callback()));
    const UserError again = UserErrorOf(
        [&] { plan.category->FinalizeCommit(first.c_str(), plan.s.client.Callback()); });
    EXPECT_EQ(again.code, 3061);
    EXPECT_EQ(again.message, L"Commit " + first + L" is already being written");
    EXPECT_EQ(UserErrorOf([&] {
                plan.category->PushNextChanges(first.c_str(), Changes(1, false, {}));
              }).code,
              3060);

    CommitLocks::Held alsoHolding = plan.Object().Commits().Hold(second, {});
    const std::wstring next = plan.category->PrepareCommitChangeSet(onSecond, At(0, 0), info);
    plan.category->PushNextChanges(next.c_str(), Changes(0, false,
                                                         {Elements(L"Regions", {L"two"}, {-1}),
                                                          Elements(L"Products", {L"q"}, {-2})}));
    plan.category->PushNextChanges(next.c_str(),
                                   Changes(1, true, {}, {Doubles(L"Demand", {-1, -2}, {2})}));
    ASSERT_TRUE(plan.category->FinalizeCommit(next.c_str(), plan.s.client.Callback()));
  }
  const std::vector<CommitOutcome> results = plan.s.client.Recorder().AwaitCommitResults(2);
  ASSERT_EQ(results.size(), 2u);
  for (const CommitOutcome& result : results) EXPECT_EQ(result.code, 0);
  EXPECT_EQ(plan.s.client.Recorder().AwaitCommitResults(3, std::chrono::milliseconds(200)).size(),
            2u);
  std::map<int, CommitOutcome> byBranch;
  for (const CommitOutcome& result : results) byBranch[result.branch] = result;
  EXPECT_EQ(byBranch[kMaster].changeSetId, first);
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, byBranch[kMaster].revision)),
            Sorted({L"L Products p", L"L Regions one", L"Products(p)=1", L"Regions(one)=1",
                    L"Demand(one,p)=1"}));
  EXPECT_EQ(Snapshot(*plan.category, At(second, byBranch[second].revision)),
            Sorted({L"L Products q", L"L Regions two", L"Products(q)=1", L"Regions(two)=1",
                    L"Demand(two,q)=2"}));
  // Both threads have let their commits go.
  EXPECT_EQ(UserErrorOf([&] { plan.category->PushNextChanges(L"x", Changes(1, true, {})); }).code,
            3052);
}

// --- Rollback ----------------------------------------------------------------

// Each way a change set can fail after the labels of the commit were
// written: the commit is refused with 3004 (logged, then reported) and
// rolled back, and its labels leave the shared element spaces. Besides the
// names the commit thread looks up, a database that refuses the values
// (their table gone behind the service's back, where nothing the client
// sends can make it refuse them).
TEST_P(Commit, FailedCommitTakesItsLabelsBack) {
  PlanSession plan(GetParam());
  kobtest::LogCapture errors("KOBService.CategoryVC", log4cxx::Level::getError());
  kob::IdentifierValues unknown = Doubles(L"Demand", {-1, -2}, {1});
  unknown.id.name = L"Unknown";
  // The database's refusals reach the log, not the client.
  kobtest::LogCapture database("KOBService.ApplicationDB", log4cxx::Level::getWarn());
  // Moves Demand's data table aside, or back.
  std::wstring demandTable;
  for (const kob::IdentifierTableInfo& table : plan.s.db->GetCategoryByName(L"plan").identifiers)
    if (table.name == L"Demand") demandTable = table.tableName;
  ASSERT_FALSE(demandTable.empty());
  const auto moveDemand = [&](bool aside) {
    const std::wstring away = demandTable + L"_away";
    const std::wstring from = aside ? demandTable : away, to = aside ? away : demandTable;
    // Only MySQL takes a qualified new name, and needs it.
    const std::wstring target =
        GetParam() == Backend::MySQL ? plan.s.service.Table(plan.s.name, to) : L"\"" + to + L"\"";
    plan.s.service.Exec(plan.s.name, L"alter table " + plan.s.service.Table(plan.s.name, from) +
                                         L" rename to " + target);
  };
  const struct {
    const char* what;
    kob::ChangeSet failing;
    std::wstring message;
    bool databaseText;  // the database refused: its text is logged
  } cases[] = {
      {"an unknown identifier", Changes(1, true, {Elements(L"Products", {L"p"}, {-3})}, {unknown}),
       L"Cannot find identifier Unknown in category plan", false},
      {"an unknown element space", Changes(1, true, {Elements(L"Nowhere", {L"p"}, {-3})}),
       L"Aborting commit: cannot find element space Nowhere in category plan", false},
      {"values whose table is gone",
       Changes(1, true, {Elements(L"Products", {L"p"}, {-3})},
               {Doubles(L"Demand", {-1, -3, -2, -3}, {1, 2})}),
       L"Aborting commit: cannot write the values of identifier Demand", true},
  };
  int reported = 0;
  for (const auto& c : cases) {
    const std::string step(c.message.begin() + 17, c.message.end());  // after "Aborting commit: "
    const kobtest::LineFilter logged = kobtest::atLevel("WARN").startingWith(step + ": ");
    const int before = database.count(logged);
    if (c.databaseText) moveDemand(true);
    const CommitOutcome failed = CommitChanges(
        plan.s.client, *plan.category, plan.Base(),
        {Changes(0, false, {Elements(L"Regions", {L"a", L"b"}, {-1, -2})}), c.failing});
    if (c.databaseText) moveDemand(false);
    ++reported;
    EXPECT_EQ(failed.code, 3004) << c.what;
    EXPECT_EQ(failed.message, c.message) << c.what;
    EXPECT_EQ(database.count(logged), before + (c.databaseText ? 1 : 0)) << c.what;
    const std::string line =
        "Error during commit: " + std::string(failed.message.begin(), failed.message.end()) +
        " (code 3004)";
    EXPECT_EQ(errors.count(kobtest::withMessage(line)), 1) << c.what;
  }
  EXPECT_EQ(plan.s.client.Recorder().Arrivals(), std::string(reported, 'C'));

  // Again, with other labels first: the numbers are the database's.
  const CommitOutcome written =
      CommitChanges(plan.s.client, *plan.category, plan.Base(),
                    {Changes(0, false, {Elements(L"Regions", {L"z", L"b", L"a"}, {-1, -2, -3})}),
                     Changes(1, true, {Elements(L"Products", {L"p"}, {-4})},
                             {Doubles(L"Demand", {-3, -4, -2, -4, -1, -4}, {1, 2, 3})})});
  ASSERT_EQ(written.code, 0);
  EXPECT_EQ(Snapshot(*plan.category, At(kMaster, written.revision)),
            Sorted({L"L Products p", L"L Regions a", L"L Regions b", L"L Regions z",
                    L"Products(p)=1", L"Regions(a)=1", L"Regions(b)=1", L"Regions(z)=1",
                    L"Demand(a,p)=1", L"Demand(b,p)=2", L"Demand(z,p)=3"}));
  // Another connection, with the element spaces' objects as they are now,
  // sees the same numbers.
  OtherClient other(plan);
  EXPECT_EQ(Snapshot(*other.category, At(kMaster, written.revision)),
            Snapshot(*plan.category, At(kMaster, written.revision)));
}

// --- Many clients ------------------------------------------------------------

TEST_P(Commit, SixteenClientsOnOneBaseOneWins) {
  PlanSession plan(GetParam());
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<OtherClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<OtherClient>(plan));
  std::vector<int> winners;
  for (int round = 0; round < 2; ++round) {
    const kob::BranchRev base = plan.Base();
    std::vector<CommitOutcome> outcomes(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        const std::wstring label = L"c" + std::to_wstring(round) + L"_" + std::to_wstring(i);
        outcomes[i] = CommitChanges(
            clients[i]->client, *clients[i]->category, base,
            {Changes(0, true,
                     {Elements(L"Regions", {label}, {-1}), Elements(L"Products", {L"p"}, {-2})},
                     {Doubles(L"Demand", {-1, -2}, {double(i)})})});
      });
    for (std::thread& t : threads) t.join();
    int won = -1;
    for (int i = 0; i < kClients; ++i) {
      if (outcomes[i].code == 0) {
        EXPECT_EQ(won, -1) << "two winners in round " << round;
        won = i;
      } else {
        EXPECT_EQ(outcomes[i].code, 3002)
            << std::string(outcomes[i].message.begin(), outcomes[i].message.end());
      }
    }
    ASSERT_NE(won, -1);
    EXPECT_EQ(Head(*plan.s.db), outcomes[won].revision);
    winners.push_back(won);
  }
  // No update lost: both winners' labels and values are there.
  std::vector<std::wstring> expected = {L"L Products p", L"Products(p)=1"};
  for (int round = 0; round < 2; ++round) {
    const std::wstring label =
        L"c" + std::to_wstring(round) + L"_" + std::to_wstring(winners[round]);
    expected.push_back(L"L Regions " + label);
    expected.push_back(L"Regions(" + label + L")=1");
    expected.push_back(L"Demand(" + label + L",p)=" + std::to_wstring(winners[round]));
  }
  EXPECT_EQ(Snapshot(*plan.category, plan.Base()), Sorted(expected));
}

// Commits adding labels to an element space while another client pulls
// snapshots without inactive data, which make that space's active-set
// table: neither waits on the other beyond the other's own work, and every
// snapshot holds the labels of exactly the commits up to its revision.
TEST_P(Commit, LabelsCommittedWhileSnapshotsArePulled) {
  PlanSession plan(GetParam());
  OtherClient puller(plan);
  constexpr int kCommits = 12;
  std::atomic<bool> committing{true};
  std::vector<int> revisions;  // of commit k, which adds the label "r<k>"
  std::thread committer([&] {
    for (int k = 0; k < kCommits; ++k) {
      const std::wstring label = L"r" + std::to_wstring(k);
      const CommitOutcome outcome =
          CommitChanges(plan.s.client, *plan.category, plan.Base(),
                        {Changes(0, true, {Elements(L"Regions", {label}, {-1})},
                                 {Ints(L"Level", {-1, 2000}, {k})})});
      if (outcome.code != 0) {
        ADD_FAILURE() << "commit " << k << ": " << outcome.code << " "
                      << std::string(outcome.message.begin(), outcome.message.end());
        break;
      }
      revisions.push_back(outcome.revision);
    }
    committing = false;
  });
  struct Pulled {
    int revision;
    std::vector<std::wstring> regions;
  };
  std::vector<Pulled> pulled;
  while (committing) {
    Pulled pull{Head(*puller.db), {}};
    std::vector<std::wstring> lines;
    try {
      lines = Snapshot(*puller.category, At(kMaster, pull.revision), true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "pull at revision " << pull.revision << ": " << e.what();
      break;
    }
    for (const std::wstring& line : lines)
      if (line.rfind(L"L Regions ", 0) == 0) pull.regions.push_back(line.substr(10));
    pulled.push_back(std::move(pull));
  }
  committer.join();
  for (const Pulled& pull : pulled) {
    std::vector<std::wstring> expected;
    for (std::size_t k = 0; k < revisions.size(); ++k)
      if (revisions[k] <= pull.revision) expected.push_back(L"r" + std::to_wstring(k));
    EXPECT_EQ(pull.regions, Sorted(expected)) << "at revision " << pull.revision;
  }
}

// A category made, with a default value in an element space of the cache,
// while commits add labels to that space: neither waits on the other
// beyond the other's own work, so every commit succeeds and every creation
// answers (a conflict of their transactions may refuse a creation).
TEST_P(Commit, CategoryMadeWhileItsElementRangeIsLabelled) {
  PlanSession plan(GetParam());
  OtherClient maker(plan);
  constexpr int kCommits = 8;
  std::atomic<bool> committing{true};
  std::thread committer([&] {
    for (int k = 0; k < kCommits; ++k) {
      const CommitOutcome outcome = CommitChanges(
          plan.s.client, *plan.category, plan.Base(),
          {Changes(0, true, {Elements(L"Products", {L"p" + std::to_wstring(k)}, {-1})})});
      EXPECT_EQ(outcome.code, 0) << std::string(outcome.message.begin(), outcome.message.end());
    }
    committing = false;
  });
  for (int made = 0; committing; ++made) {
    kob::Identifier choice = Parameter(L"Choice", {L"Regions"}, L"integer");
    choice.elementRange = Domain(L"Choice", L"Products");
    choice.defaultValue = L"d" + std::to_wstring(made);
    try {
      Common::SmartPtr<kob::ICategoryVC> category(maker.db->CreateCategory(
          (L"other" + std::to_wstring(made)).c_str(), {Set(L"Products"), choice}, nullptr));
    } catch (const ZUVI::UserException&) {
      // Refused: an answer all the same.
    } catch (const std::exception& e) {
      ADD_FAILURE() << "creation " << made << ": " << e.what();
      break;
    }
  }
  committer.join();
}

// Sixteen clients writing at once, each round: values and a new label on a
// branch of its own, a label and a value on master, a branch made from its
// own branch, a setting of its own. The conflicts the database reports
// between their transactions are retried inside the service: nothing fails
// but master's commits made on a head another commit has moved (3002).
TEST_P(Commit, SixteenWritersMeetOnlyRealRefusals) {
  PlanSession plan(GetParam());
  constexpr int kClients = 16;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<OtherClient>> clients;
  std::vector<int> own;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<OtherClient>(plan));
    own.push_back(
        plan.s.db->CreateBranch((L"own" + std::to_wstring(i)).c_str(), plan.Base(), {}, 0).id);
  }
  std::mutex mutex;
  std::vector<std::string> failures;
  int masterCommits = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      OtherClient& c = *clients[i];
      const auto failed = [&](const std::wstring& what, int code, const std::wstring& message) {
        const std::wstring line = what + L": " + std::to_wstring(code) + L" " + message;
        std::lock_guard<std::mutex> lock(mutex);
        failures.emplace_back(line.begin(), line.end());
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::wstring tag = std::to_wstring(i) + L"_" + std::to_wstring(round);
        const CommitOutcome mine =
            CommitChanges(c.client, *c.category, At(own[i], c.db->GetBranchById(own[i]).head),
                          {Changes(0, true, {Elements(L"Products", {L"p" + tag}, {-1})},
                                   {Doubles(L"Rate", {}, {double(round)}),
                                    Strings(L"Label", {-1}, {L"own " + tag})})});
        if (mine.code != 0) failed(L"commit on own branch " + tag, mine.code, mine.message);

        const CommitOutcome onMaster =
            CommitChanges(c.client, *c.category, At(kMaster, c.db->GetBranchById(kMaster).head),
                          {Changes(0, true, {Elements(L"Regions", {L"m" + tag}, {-1})},
                                   {Ints(L"Level", {-1, 2000 + round}, {i})})});
        if (onMaster.code == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          ++masterCommits;
        } else if (onMaster.code != 3002) {
          failed(L"commit on master " + tag, onMaster.code, onMaster.message);
        }

        const UserError made = UserErrorOf([&] {
          c.db->CreateBranch((L"b" + tag).c_str(), At(own[i], c.db->GetBranchById(own[i]).head), {},
                             0);
        });
        if (made.code != 0) failed(L"branch " + tag, made.code, made.message);
        const UserError set = UserErrorOf(
            [&] { c.db->SetValue((L"key" + std::to_wstring(i)).c_str(), tag.c_str()); });
        if (set.code != 0) failed(L"setting " + tag, set.code, set.message);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  EXPECT_GT(masterCommits, 0);
  for (int i = 0; i < kClients; ++i) {
    // The branch's own revisions follow its head row, whose id is the branch's.
    EXPECT_EQ(plan.s.db->GetRevisions(own[i], own[i] + 1, INT_MAX).size(), std::size_t{kRounds})
        << i;
    EXPECT_EQ(plan.s.db->GetValue((L"key" + std::to_wstring(i)).c_str()),
              std::to_wstring(i) + L"_" + std::to_wstring(kRounds - 1));
    // Each value names the label sent with it, also in a commit written again.
    const std::vector<std::wstring> lines = Snapshot(*plan.category, plan.Base(own[i]));
    for (int round = 0; round < kRounds; ++round) {
      const std::wstring tag = std::to_wstring(i) + L"_" + std::to_wstring(round);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), L"Label(p" + tag + L")=own " + tag), 1)
          << i << " " << round;
    }
  }
}

TEST_P(Commit, CommitterGoneRightAfterFinalize) {
  PlanSession plan(GetParam());
  OtherClient watcher(plan);
  int revision = 0;
  {
    auto committer = std::make_unique<OtherClient>(plan);
    CommitLocks::Held holding = plan.Object().Commits().Hold(kMaster, {});
    kob::CommitInfo info;
    const std::wstring id =
        committer->category->PrepareCommitChangeSet(plan.Base(), At(0, 0), info);
    committer->category->PushNextChanges(id.c_str(),
                                         Changes(0, true, {Elements(L"Regions", {L"gone"}, {-1})}));
    ASSERT_TRUE(committer->category->FinalizeCommit(id.c_str(), committer->client.Callback()));
    committer.reset();
  }
  const std::vector<Notification> seen = watcher.client.Recorder().AwaitNotifications(1);
  ASSERT_EQ(seen.size(), 1u);
  revision = seen[0].revision;
  EXPECT_EQ(Head(*plan.s.db), revision);
  EXPECT_EQ(Snapshot(*watcher.category, At(kMaster, revision)),
            Sorted({L"L Regions gone", L"Regions(gone)=1"}));
  EXPECT_EQ(plan.s.client.Recorder().AwaitNotifications(1).size(), 1u);
}

// Without a callback the commit is written and the subscribers hear of it;
// nobody gets a CommitResult.
TEST_P(Commit, WithoutCallbackTheSubscribersStillHear) {
  PlanSession plan(GetParam());
  const std::wstring id = plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), {});
  plan.category->PushNextChanges(id.c_str(),
                                 Changes(0, true, {Elements(L"Regions", {L"quiet"}, {-1})}));
  ASSERT_TRUE(plan.category->FinalizeCommit(id.c_str(), nullptr));
  const std::vector<Notification> seen = plan.s.client.Recorder().AwaitNotifications(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].revision, Head(*plan.s.db));
  EXPECT_EQ(plan.s.client.Recorder().Arrivals(), "N");
}

// Past MaxCommitChanges or MaxCommitBytes a push is refused with 3055 and
// the commit is dropped with what it held; a commit at the bound is written.
// (The bounds do not depend on the database.)
TEST(CommitBounds, ACommitPastItsBoundsIsRefusedAndDropped) {
  PlanSession plan(Backend::SQLite, L"bounded",
                   "<MaxCommitChanges>100</MaxCommitChanges><MaxCommitBytes>65536</"
                   "MaxCommitBytes>");
  kob::ICategoryVC& category = *plan.category;
  const auto regions = [](int first, int count, std::size_t length = 8) {
    std::vector<std::wstring> labels;
    std::vector<int> numbers;
    for (int i = first; i < first + count; ++i) {
      std::wstring label = L"r" + std::to_wstring(i);
      label.resize(std::max(length, label.size()), L'_');
      labels.push_back(label);
      numbers.push_back(-i);
    }
    return Elements(L"Regions", labels, numbers);
  };
  struct Case {
    const char* what;
    std::vector<kob::ChangeSet> accepted;
    kob::ChangeSet refused;
    std::wstring message;
  };
  const Case cases[] = {
      {"changes",
       {Changes(0, false, {regions(1, 60)})},
       Changes(1, false, {regions(61, 41)}),
       L"Aborting commit: its change sets pass the bound of 100 changes"},
      {"bytes",
       {Changes(0, false, {regions(1, 1)})},
       Changes(1, false, {regions(2, 1, 20000)}),
       L"Aborting commit: its change sets pass the bound of 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring id = category.PrepareCommitChangeSet(plan.Base(), At(0, 0), {});
    for (const kob::ChangeSet& set : c.accepted)
      EXPECT_EQ(UserErrorOf([&] { category.PushNextChanges(id.c_str(), set); }).code, 0);
    const UserError refused = UserErrorOf([&] { category.PushNextChanges(id.c_str(), c.refused); });
    EXPECT_EQ(refused.code, 3055);
    EXPECT_EQ(refused.message, c.message);
    EXPECT_EQ(UserErrorOf([&] {
                category.PushNextChanges(id.c_str(), Changes(c.refused.seqNo, true, {}));
              }).code,
              3052)
        << "the commit is gone";
  }
  const CommitOutcome atTheBound =
      CommitChanges(plan.s.client, category, plan.Base(),
                    {Changes(0, false, {regions(1, 60)}), Changes(1, true, {regions(61, 40)})});
  EXPECT_EQ(atTheBound.code, 0) << std::string(atTheBound.message.begin(),
                                               atTheBound.message.end());
}

// A commit locks only element spaces of its category, and a lock object
// lives only while a commit holds or waits for it: commits naming invented
// element spaces (refused, 3070) leave none behind, nor does one that is
// written. (Lock objects do not depend on the database.)
TEST(CommitBounds, CommitsLeaveNoLockObjectsBehind) {
  PlanSession plan(Backend::SQLite, L"locks");
  for (int i = 0; i < 20; ++i) {
    const std::wstring invented = std::wstring(4096, L'z') + std::to_wstring(i);
    const CommitOutcome refused =
        CommitChanges(plan.s.client, *plan.category, plan.Base(),
                      {Changes(0, true, {Elements(invented, {L"x"}, {-1})})});
    EXPECT_EQ(refused.code, 3004);
    EXPECT_EQ(refused.message.rfind(L"Aborting commit: cannot find element space ", 0), 0u);
  }
  // The commit thread lets go of its locks just after it has reported.
  EXPECT_TRUE(kobtest::eventually([&] { return plan.Object().Commits().Size() == 0u; }));
  const CommitOutcome written =
      CommitChanges(plan.s.client, *plan.category, plan.Base(),
                    {Changes(0, true, {Elements(L"Regions", {L"north"}, {-1})})});
  EXPECT_EQ(written.code, 0);
  EXPECT_TRUE(kobtest::eventually([&] { return plan.Object().Commits().Size() == 0u; }));
}

// The shut-down lets a commit under way end (report and all) before the
// core goes.
TEST_P(Commit, ShutdownWaitsForACommitUnderWay) {
  PlanSession plan(GetParam());
  std::thread stopping;
  {
    CommitLocks::Held holding = plan.Object().Commits().Hold(kMaster, {});
    const std::wstring id = plan.category->PrepareCommitChangeSet(plan.Base(), At(0, 0), {});
    plan.category->PushNextChanges(id.c_str(),
                                   Changes(0, true, {Elements(L"Regions", {L"late"}, {-1})}));
    ASSERT_TRUE(plan.category->FinalizeCommit(id.c_str(), plan.s.client.Callback()));
    stopping = std::thread([&] { plan.s.service.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  stopping.join();
  // The commit thread ended before the shut-down went on. Its report is a
  // one-way call, which the core's end may cut off on the way: when it
  // arrives, it reports success.
  EXPECT_EQ(committhreads::Running(), 0);
  const std::vector<CommitOutcome> results =
      plan.s.client.Recorder().AwaitCommitResults(1, std::chrono::seconds(1));
  for (const CommitOutcome& result : results) EXPECT_EQ(result.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, Commit, ::testing::ValuesIn(AllBackends()), BackendParamName);

}  // namespace
}  // namespace kobservicetest
