// Two service processes on one database label one element space, each
// knowing only the labels it numbered or read itself: a label the other one
// committed is found, never refused or numbered twice; writing at once from
// their own branches, every commit is written, each label keeps one element
// number, and every value lands on it, as a model of the history says. On
// every database present.
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "childprogram.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

using SharedLabels = ServiceTest;

constexpr int kMaster = 2;

std::vector<kob::Identifier> Identifiers() {
  return {Set(L"Regions"), Parameter(L"Demand", {L"Regions"}, L"double")};
}

// The service in a process of its own on the test service's databases.
struct Process {
  explicit Process(TestService& service, const std::wstring& name)
      : server(KOBSERVICE_COMMITSERVER, service.Directory()),
        client(server.Port()),
        db(client.Open(name)) {}

  ServiceProcess server;
  CategoryClient client;
  Common::SmartPtr<kob::IApplicationDB> db;
  Common::SmartPtr<kob::ICategoryVC> category;
};

// Commits the labels, new to the commit (temporary numbers), with one
// Demand value each, on `base`; the outcome.
CommitOutcome CommitLabels(Process& p, const kob::BranchRev& base,
                           const std::map<std::wstring, double>& values) {
  const kob::ChangeSet changes =
      NewLabelsWithValues(L"Regions", Identifiers()[1], {values.begin(), values.end()});
  const std::size_t before =
      p.client.Recorder().AwaitCommitResults(0, std::chrono::milliseconds(0)).size();
  const std::wstring id = p.category->PrepareCommitChangeSet(base, At(0, 0), {});
  p.category->PushNextChanges(id.c_str(), changes);
  p.category->FinalizeCommit(id.c_str(), p.client.Callback());
  const std::vector<CommitOutcome> results = p.client.Recorder().AwaitCommitResults(before + 1);
  if (results.size() <= before) return {id, -1, L"no CommitResult came", 0, 0};
  return results[before];
}

// What a snapshot of the branch's head shows: per label its element number
// and its Demand value (NaN when it has none).
struct Element {
  int number = 0;
  double value = std::numeric_limits<double>::quiet_NaN();
};
std::map<std::wstring, Element> Read(Process& p, int branch) {
  const std::wstring id = p.category->PreparePullSnapshot(
      At(branch, p.db->GetBranchById(branch).head), false, false, {});
  std::vector<kob::ChangeSet> sets;
  do {
    sets.push_back(p.category->PullNextChanges(id.c_str()));
  } while (!sets.back().final && sets.size() < 50);
  std::map<std::wstring, Element> read;
  std::map<int, std::wstring> labelOf;
  for (const kob::ChangeSet& set : sets)
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k) {
        read[e.elementLabels[k]].number = e.elementNumbers[k];
        labelOf[e.elementNumbers[k]] = e.elementLabels[k];
      }
  for (const kob::ChangeSet& set : sets)
    for (const kob::IdentifierValues& v : set.values)
      for (std::size_t k = 0; k < v.doubleValues.size(); ++k) {
        const auto label = labelOf.find(v.tuples[k]);
        if (label == labelOf.end())
          read[L"#" + std::to_wstring(v.tuples[k])].value = v.doubleValues[k];
        else
          read[label->second].value = v.doubleValues[k];
      }
  return read;
}

std::string Text(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Two processes on one new database: the first creates the category, the
// second connects to it and so reads its labels (none yet).
struct TwoProcesses {
  explicit TwoProcesses(Backend backend)
      : service(backend),
        name(service.Name(L"sharedlabels")),
        one(service, name),
        two(service, name) {
    EXPECT_GT(one.server.Port(), 0);
    EXPECT_GT(two.server.Port(), 0);
    one.category = one.db->CreateCategory(L"plan", Identifiers(), one.client.Callback());
    two.category = two.db->ConnectToCategory(L"plan", Identifiers(), two.client.Callback());
  }

  TestService service;
  std::wstring name;
  Process one, two;
};

TEST_P(SharedLabels, ALabelTheOtherProcessCommittedIsFound) {
  TwoProcesses processes(GetParam());
  Process &one = processes.one, &two = processes.two;
  const auto head = [&] { return At(kMaster, one.db->GetBranchById(kMaster).head); };

  const CommitOutcome first = CommitLabels(two, head(), {{L"a", 1}});
  ASSERT_EQ(first.code, 0) << Text(first.message);
  // Twice: a refusal would stay, as the map would not learn.
  for (const double value : {2.0, 3.0}) {
    const CommitOutcome again = CommitLabels(one, head(), {{L"A", value}, {L"b", value}});
    EXPECT_EQ(again.code, 0) << Text(again.message);
  }
  const CommitOutcome back = CommitLabels(two, head(), {{L"B", 4}, {L"c", 5}});
  EXPECT_EQ(back.code, 0) << Text(back.message);

  const std::map<std::wstring, Element> seen = Read(one, kMaster);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [label, value] : std::map<std::wstring, double>{{L"a", 3}, {L"b", 4}, {L"c", 5}})
    EXPECT_EQ(seen.at(label).value, value) << Text(label);
  const std::map<std::wstring, Element> seenByTwo = Read(two, kMaster);
  ASSERT_EQ(seenByTwo.size(), 3u);
  for (const auto& [label, element] : seen)
    EXPECT_EQ(seenByTwo.at(label).number, element.number) << Text(label);
}

TEST_P(SharedLabels, TwoProcessesLabellingAtOnceWriteEveryCommit) {
  constexpr int kCommits = 20;
  TwoProcesses pair(GetParam());
  Process& one = pair.one;
  Process* processes[] = {&pair.one, &pair.two};
  int branches[2];
  for (int p = 0; p < 2; ++p)
    branches[p] = one.db
                      ->CreateBranch((L"own" + std::to_wstring(p)).c_str(),
                                     At(kMaster, one.db->GetBranchById(kMaster).head), {}, 0)
                      .id;

  // Both number the shared labels s<k> and s<k+1> at about the same time,
  // and labels of their own.
  std::map<std::wstring, double> model[2];
  std::mutex mutex;
  std::vector<std::string> refused;
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&, p] {
      Process& process = *processes[p];
      int head = process.db->GetBranchById(branches[p]).head;
      for (int k = 0; k < kCommits; ++k) {
        const double v = p * 1000 + k;
        const std::map<std::wstring, double> values{{L"s" + std::to_wstring(k), v},
                                                    {L"s" + std::to_wstring(k + 1), v + 0.5},
                                                    {L"p" + std::to_wstring(p) + L"_" +
                                                         std::to_wstring(k),
                                                     v + 0.25}};
        const CommitOutcome outcome = CommitLabels(process, At(branches[p], head), values);
        if (outcome.code != 0) {
          std::lock_guard<std::mutex> lock(mutex);
          refused.push_back(std::to_string(p) + "/" + std::to_string(k) + ": " +
                            std::to_string(outcome.code) + " " + Text(outcome.message));
          continue;
        }
        head = outcome.revision;
        for (const auto& [label, value] : values) model[p][label] = value;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused, std::vector<std::string>());

  // Each branch holds what its history says; each label has one number
  // wherever it is read, and no two labels share one.
  std::map<std::wstring, int> numberOf;
  std::map<int, std::wstring> labelOf;
  for (int p = 0; p < 2; ++p) {
    for (Process* reader : processes) {
      const std::map<std::wstring, Element> seen = Read(*reader, branches[p]);
      std::map<std::wstring, double> values;
      for (const auto& [label, element] : seen) {
        values[label] = element.value;
        const auto [known, isNew] = numberOf.emplace(label, element.number);
        EXPECT_EQ(known->second, element.number) << Text(label);
        const auto [named, fresh] = labelOf.emplace(element.number, label);
        EXPECT_EQ(named->second, label) << element.number;
      }
      EXPECT_EQ(values, model[p]) << "branch of process " << p;
    }
  }
  EXPECT_EQ(numberOf.size(), static_cast<std::size_t>(kCommits + 1 + 2 * kCommits));
}

INSTANTIATE_TEST_SUITE_P(Databases, SharedLabels, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobservicetest
