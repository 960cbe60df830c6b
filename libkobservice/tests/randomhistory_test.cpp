// A randomised history end to end over loopback TCP, on every database
// present, checked against a model of the history that this file keeps:
// commits of labels, removals and values of every kind on any branch,
// branches made from any revision, deletions, and replaces of a branch
// range by a snapshot that a client pulled (with or without inactive data)
// and committed on a snapshot branch of its own. After every replace and at
// the end, every branch's snapshot at every revision of its history, with
// and without inactive data, and the revisions it lists, must be what the
// model says; a snapshot at a revision outside the branch's history is
// refused.
//
// The model is the history itself: each revision's writes, and each
// branch's revisions in order. A read folds the writes of the revisions the
// branch sees up to the revision asked for; the latest write of a tuple
// wins. A replace folds the range into its revision: that revision then
// writes everything the branch held there, overlaid by what the snapshot
// holds, and the other revisions of the range, the branches made inside it
// and the snapshot branch are gone.
//
// A fixed list of seeds runs in every test run. KOB_HISTORY_SEED=n runs
// seed n in its place (KOB_HISTORY_RUNS=k: the k seeds from n on), and
// KOB_HISTORY_STEPS=s makes s operations per run; a failure names its seed
// and prints the operations that led to it.
//
// What the generator leaves out, and why:
// - values name only elements the committing branch has had up to its head
//   or whose labels the commit lists, and a commit gives each temporary
//   number to one label (random temporary numbers in values are
//   commit_test's part): the service refuses anything else;
// - every commit that changes the membership of an element space carries
//   that space's labels (possibly none), so each membership row is written
//   by a revision that changed the space's labels and full snapshots list
//   labels from every membership row;
// - doubles are finite multiples of a quarter and never -0.0, and texts
//   never differ from the default only by letter case or trailing blanks
//   (databases differ there, which is a matter of its own).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "categoryclient.h"
#include "categorydata.h"
#include "kobclient.h"
#include "testservice.h"

namespace kobservicetest {
namespace {

constexpr int kMaster = 2;
constexpr int kOpenEnd = INT_MAX;

// --- The category ------------------------------------------------------------

const std::vector<std::wstring> kSpaces = {L"Regions", L"Products"};
const std::map<std::wstring, std::vector<std::wstring>> kLabelPool = {
    {L"Regions", {L"north", L"south", L"east", L"west", L"centre", L"coast"}},
    {L"Products", {L"grain", L"milk", L"wool", L"salt"}}};

// Two element spaces with their root sets; a double over Regions without a
// default, an integer over Regions and an integer range with default -1, a
// text over Products (default ""), an element of Products over Regions
// (default: no element) and a scalar.
std::vector<kob::Identifier> Declarations() {
  kob::Identifier level = Indexed(
      L"Level", {Domain(L"Region", L"Regions"), Domain(L"Year", L"Years", true)}, L"integer");
  level.defaultValue = L"-1";
  kob::Identifier pick = Parameter(L"Pick", {L"Regions"}, L"integer");
  pick.elementRange = Domain(L"Pick", L"Products");
  return {Set(L"Regions"),
          Set(L"Products"),
          Parameter(L"Price", {L"Regions"}, L"double", 2),
          level,
          Parameter(L"Name", {L"Products"}, L"string"),
          pick,
          Indexed(L"Rate", {}, L"double")};
}

const kob::Identifier& Declared(const std::wstring& name) {
  static const std::vector<kob::Identifier> declared = Declarations();
  for (const kob::Identifier& identifier : declared)
    if (identifier.name == name) return identifier;
  throw std::runtime_error("undeclared identifier");
}

bool IsSpace(const std::wstring& name) {
  return std::find(kSpaces.begin(), kSpaces.end(), name) != kSpaces.end();
}

// The default that marks a removed value, as a snapshot without inactive
// data compares it; empty when the identifier has none.
std::wstring RemovedMark(const kob::Identifier& declared) {
  if (declared.indices.empty()) return L"";
  if (!declared.elementRange.name.empty()) return L"0";
  return declared.defaultValue;
}
bool HasRemovedMark(const kob::Identifier& declared) {
  return !declared.indices.empty() &&
         (!declared.defaultValue.empty() || declared.datatype == L"string" ||
          !declared.elementRange.name.empty());
}

// --- Values as texts, formatted alike for the model and for what is read ----

std::wstring Text(double value) {
  std::wostringstream text;
  text << value;
  return text.str();
}
std::wstring Text(int value) { return std::to_wstring(value); }

using Tuple = std::vector<int>;
// (identifier or element space, tuple): the key of a row. The membership of
// element e of a space is the row (space, {e}) with value 1 or 0.
using Key = std::pair<std::wstring, Tuple>;

std::wstring TupleText(const Tuple& tuple) {
  std::wstring text;
  for (std::size_t k = 0; k < tuple.size(); ++k) text += (k ? L"," : L"") + Text(tuple[k]);
  return text;
}

// What one revision wrote: its rows, and per identifier or element space
// whether it changed labels (1) or values (0), as the revision's change
// counts record it.
struct Writes {
  std::map<Key, std::wstring> rows;
  std::map<std::wstring, int> kinds;
};

struct Row {
  std::wstring value;
  int revision = 0;
};

// --- The model ----------------------------------------------------------------

class Model {
 public:
  struct Branch {
    std::wstring name;
    std::vector<int> visible;  // the revisions the branch sees, ascending
  };

  Model() {
    branches[kMaster] = {L"master", {kMaster}};
    revisions[kMaster] = {};
  }

  std::map<int, Branch> branches;  // alive branches but the system branch, by id
  std::map<int, Writes> revisions;
  std::map<std::wstring, std::map<int, std::wstring>> labels;  // space -> number -> label

  // The revisions the branch owns (its head row first).
  std::vector<int> Own(int branch) const {
    std::vector<int> own;
    for (int revision : branches.at(branch).visible)
      if (revision >= branch) own.push_back(revision);
    return own;
  }

  std::vector<int> VisibleUpTo(int branch, int high) const {
    std::vector<int> visible;
    for (int revision : branches.at(branch).visible)
      if (revision <= high) visible.push_back(revision);
    return visible;
  }

  // The state the branch holds at `high`: per key the latest row, per key
  // of an element space the latest row among the revisions that changed
  // that space's labels, and per name the kinds of change recorded.
  struct State {
    std::map<Key, Row> rows;
    std::map<Key, Row> labelledRows;
    std::map<std::wstring, std::set<int>> kinds;
  };
  State Fold(int branch, int high) const {
    State state;
    for (int revision : VisibleUpTo(branch, high)) {
      const Writes& writes = revisions.at(revision);
      for (const auto& [key, value] : writes.rows) {
        state.rows[key] = {value, revision};
        const auto kind = writes.kinds.find(key.first);
        if (IsSpace(key.first) && kind != writes.kinds.end() && kind->second == 1)
          state.labelledRows[key] = {value, revision};
      }
      for (const auto& [name, kind] : writes.kinds) state.kinds[name].insert(kind);
    }
    return state;
  }

  // The members of each element space in `state`.
  static std::map<std::wstring, std::set<int>> Members(const State& state) {
    std::map<std::wstring, std::set<int>> members;
    for (const auto& [key, row] : state.rows)
      if (IsSpace(key.first) && row.value == L"1") members[key.first].insert(key.second.at(0));
    return members;
  }

  // The lines a snapshot of `branch` at `high` must consist of (see Lines).
  std::vector<std::wstring> Snapshot(int branch, int high, bool skipInactive) const {
    const State state = Fold(branch, high);
    std::set<std::wstring> identifiers, spaces;
    for (const auto& [name, kinds] : state.kinds) {
      if (kinds.count(0)) identifiers.insert(name);
      if (kinds.count(1) && IsSpace(name)) spaces.insert(name);
    }
    for (const std::wstring& name : identifiers) {
      const kob::Identifier& declared = Declared(name);
      for (const kob::SetDomain& index : declared.indices)
        if (!index.isInteger) spaces.insert(index.elementSpace);
      if (!declared.elementRange.name.empty()) spaces.insert(declared.elementRange.elementSpace);
    }
    const auto members = Members(state);
    const auto isMember = [&](const std::wstring& space, int element) {
      const auto found = members.find(space);
      return found != members.end() && found->second.count(element) != 0;
    };
    std::vector<std::wstring> lines;
    for (const std::wstring& space : spaces) {
      const std::map<Key, Row>& rows = skipInactive ? state.rows : state.labelledRows;
      for (const auto& [key, row] : rows) {
        if (key.first != space || (skipInactive && row.value != L"1")) continue;
        const int element = key.second.at(0);
        lines.push_back(L"E " + space + L" " + Text(element) + L"=" + row.value + L" @" +
                        Text(row.revision));
        if (row.value == L"1")
          lines.push_back(L"L " + space + L" " + Text(element) + L"=" +
                          labels.at(space).at(element));
      }
    }
    for (const auto& [key, row] : state.rows) {
      if (!identifiers.count(key.first)) continue;
      const kob::Identifier& declared = Declared(key.first);
      if (skipInactive) {
        bool active = true;
        for (std::size_t k = 0; k < declared.indices.size(); ++k)
          if (!declared.indices[k].isInteger &&
              !isMember(declared.indices[k].elementSpace, key.second[k]))
            active = false;
        if (!declared.elementRange.name.empty() &&
            !isMember(declared.elementRange.elementSpace, std::stoi(row.value)))
          active = false;
        if (HasRemovedMark(declared) && row.value == RemovedMark(declared)) active = false;
        if (!active) continue;
      }
      lines.push_back(L"V " + key.first + L" " + TupleText(key.second) + L"=" + row.value + L" @" +
                      Text(row.revision));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The branches that see revision `revision`.
  std::vector<int> Seeing(int revision) const {
    std::vector<int> seeing;
    for (const auto& [id, branch] : branches)
      if (std::count(branch.visible.begin(), branch.visible.end(), revision)) seeing.push_back(id);
    return seeing;
  }

  void Delete(int branch) {
    for (int doomed : Seeing(branch)) {
      for (int revision : Own(doomed)) revisions.erase(revision);
      branches.erase(doomed);
    }
  }

  // Folds the range of `branch` up to `revision` into that revision, which
  // then writes what the branch held there overlaid by `snapshot`; the
  // snapshot branch is gone.
  void Replace(int branch, int revision, int snapshotBranch, const Writes& snapshot) {
    const State before = Fold(branch, revision);
    Writes folded;
    for (const auto& [key, row] : before.rows) folded.rows[key] = row.value;
    for (const auto& [key, value] : snapshot.rows) folded.rows[key] = value;
    for (const auto& [name, kinds] : before.kinds) folded.kinds[name] = *kinds.rbegin();
    for (const auto& [name, kind] : snapshot.kinds)
      folded.kinds[name] = std::max(folded.kinds.count(name) ? folded.kinds[name] : 0, kind);

    // The revisions of the range, and every branch made inside it: those
    // that see one of them but not the revision kept.
    std::set<int> gone;
    for (int own : Own(branch))
      if (own > branch && own < revision) gone.insert(own);
    std::vector<int> inside;
    for (const auto& [id, other] : branches) {
      const auto sees = [&](int r) {
        return std::count(other.visible.begin(), other.visible.end(), r) != 0;
      };
      if (id != branch && !sees(revision) && std::any_of(gone.begin(), gone.end(), sees))
        inside.push_back(id);
    }
    for (int id : inside)
      if (branches.count(id)) Delete(id);
    for (int own : gone) revisions.erase(own);
    Delete(snapshotBranch);
    for (auto& [id, other] : branches) {
      std::vector<int> kept;
      for (int seen : other.visible)
        if (!gone.count(seen)) kept.push_back(seen);
      other.visible = kept;
    }
    if (branch != kMaster) {
      std::vector<int> visible{kMaster};
      for (int own : Own(branch)) visible.push_back(own);
      branches[branch].visible = visible;
    }
    revisions[revision] = folded;
  }
};

// --- Reading what a pull sends ---------------------------------------------------

std::vector<kob::ChangeSet> PullAll(kob::ICategoryVC& category, const std::wstring& id) {
  std::vector<kob::ChangeSet> sets;
  do {
    sets.push_back(category.PullNextChanges(id.c_str()));
  } while (!sets.back().final && sets.size() < 50);
  return sets;
}

std::wstring ValueText(const kob::IdentifierValues& v, std::size_t row) {
  if (v.doubleValues.size() == v.revision.size()) return Text(v.doubleValues[row]);
  if (v.intValues.size() == v.revision.size()) return Text(v.intValues[row]);
  if (v.stringValues.size() == v.revision.size()) return v.stringValues[row];
  return L"?";
}

// One line per label ("L space number=label"), per membership row of an
// element set ("E space number=membership @revision") and per value ("V
// identifier tuple=value @revision"), sorted. The rows of the element sets
// come in the first values records of a change set, one per element set.
std::vector<std::wstring> Lines(const std::vector<kob::ChangeSet>& sets) {
  std::vector<std::wstring> lines;
  for (const kob::ChangeSet& set : sets) {
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
        lines.push_back(L"L " + e.elementSpace + L" " + Text(e.elementNumbers[k]) + L"=" +
                        e.elementLabels[k]);
    for (std::size_t record = 0; record < set.values.size(); ++record) {
      const kob::IdentifierValues& v = set.values[record];
      const bool elementSet = record < set.elements.size();
      const std::size_t d = v.id.indices.size();
      for (std::size_t row = 0; row < v.revision.size(); ++row) {
        const Tuple tuple(v.tuples.begin() + row * d, v.tuples.begin() + (row + 1) * d);
        lines.push_back((elementSet ? L"E " : L"V ") + v.id.name + L" " + TupleText(tuple) + L"=" +
                        ValueText(v, row) + L" @" + Text(v.revision[row]));
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines of one side that the other lacks, for a failure message.
std::wstring Difference(const std::vector<std::wstring>& expected,
                        const std::vector<std::wstring>& actual) {
  std::vector<std::wstring> missing, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  std::wstring text;
  for (const auto& line : missing) text += L"\n  missing:    " + line;
  for (const auto& line : extra) text += L"\n  unexpected: " + line;
  return text;
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow += c < 128 ? static_cast<char>(c) : '?';
  return narrow;
}

// --- One run ------------------------------------------------------------------------

struct Seeds {
  std::vector<unsigned> list;
  int steps = 0;
};

Seeds SeedsToRun() {
  Seeds seeds{{11, 23, 37}, 28};
  if (const char* seed = std::getenv("KOB_HISTORY_SEED")) {
    const unsigned first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    const char* runs = std::getenv("KOB_HISTORY_RUNS");
    const int count = runs ? std::max(1, std::atoi(runs)) : 1;
    seeds.list.clear();
    for (int k = 0; k < count; ++k) seeds.list.push_back(first + static_cast<unsigned>(k));
  }
  if (const char* steps = std::getenv("KOB_HISTORY_STEPS")) seeds.steps = std::atoi(steps);
  return seeds;
}

class RandomHistory : public ::testing::TestWithParam<std::tuple<Backend, unsigned>> {
 protected:
  void SetUp() override {
    if (!Available(std::get<0>(GetParam())))
      GTEST_SKIP() << BackendName(std::get<0>(GetParam())) << " is not configured";
  }

  void TearDown() override {
    if (HasFailure())
      ADD_FAILURE() << "seed " << seed << " (KOB_HISTORY_SEED=" << seed << "), operations so far:\n"
                    << Narrow(journal.str());
  }

  // --- Operations

  void Commit();
  void MakeBranch();
  void DeleteBranch();
  void Replace();

  // --- Reads

  // Pulls a snapshot and checks it against the model; its change sets.
  std::vector<kob::ChangeSet> CheckSnapshot(int branch, int revision, bool skipInactive);
  // Every branch's snapshots at every revision it sees, its revisions, and
  // a refusal of a revision it does not see.
  void CheckEverything();

  // --- Helpers

  int Random(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }
  bool Chance(int percent) { return Random(100) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from.at(static_cast<std::size_t>(Random(static_cast<int>(from.size()))));
  }
  int AnyBranch() {
    std::vector<int> ids;
    for (const auto& [id, branch] : model.branches) ids.push_back(id);
    return Pick(ids);
  }
  std::vector<int> Known(const std::wstring& space) {
    std::vector<int> numbers;
    for (const auto& [number, label] : model.labels[space]) numbers.push_back(number);
    return numbers;
  }
  int Head(int branch) { return model.branches.at(branch).visible.back(); }
  // Commits the change set on the branch's head; the new revision, or 0
  // after a failure of the test.
  int CommitChangeSet(int branch, kob::ChangeSet changes);
  // Learns the numbers of the labels the revision added.
  void LearnLabels(int branch, int revision);

  unsigned seed = 0;
  std::mt19937 random;
  std::wostringstream journal;
  Model model;
  int names = 0;
  std::unique_ptr<ServiceSession> session;
  Common::SmartPtr<kob::ICategoryVC> category;
  std::size_t commitResults = 0;
};

int RandomHistory::CommitChangeSet(int branch, kob::ChangeSet changes) {
  kob::CommitInfo info;
  info.author = L"history";
  info.comment = L"random";
  changes.seqNo = 0;
  changes.final = true;
  const std::wstring id =
      category->PrepareCommitChangeSet(At(branch, Head(branch)), At(0, 0), info);
  category->PushNextChanges(id.c_str(), changes);
  EXPECT_TRUE(category->FinalizeCommit(id.c_str(), session->client.Callback()));
  const std::vector<CommitOutcome> results =
      session->client.Recorder().AwaitCommitResults(commitResults + 1);
  if (results.size() <= commitResults) {
    ADD_FAILURE() << "no commit result";
    return 0;
  }
  const CommitOutcome outcome = results[commitResults++];
  EXPECT_EQ(outcome.code, 0) << Narrow(outcome.message);
  if (outcome.code != 0) return 0;
  return outcome.revision;
}

void RandomHistory::LearnLabels(int branch, int revision) {
  const std::wstring id = category->PreparePullChangeSet(Range(branch, revision, revision), true);
  for (const kob::ChangeSet& set : PullAll(*category, id))
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t k = 0; k < e.elementNumbers.size(); ++k)
        model.labels[e.elementSpace][e.elementNumbers[k]] = e.elementLabels[k];
}

void RandomHistory::Commit() {
  const int branch = AnyBranch();
  const Model::State state = model.Fold(branch, kOpenEnd);
  const auto members = Model::Members(state);
  kob::ChangeSet changes;
  Writes writes;
  std::vector<std::pair<std::wstring, std::wstring>> newLabels;
  // Temporary numbers are the commit's, over every element space.
  int temporary = 0;
  std::map<std::wstring, std::set<int>> touchedIn;  // known labels listed again
  // The elements values may name: those the branch has had (a membership
  // row of theirs in its history), and those the commit labels again.
  std::map<std::wstring, std::set<int>> usable;
  for (const auto& [key, row] : state.rows)
    if (IsSpace(key.first)) usable[key.first].insert(key.second.at(0));
  for (const std::wstring& space : kSpaces) {
    if (!Chance(45)) continue;
    kob::ElementValues elements;
    elements.elementSpace = space;
    std::set<int>& touched = touchedIn[space];
    // Labels: new ones from the pool, or known ones made members (again).
    for (int n = Random(3); n > 0; --n) {
      std::vector<std::wstring> unused;
      for (const std::wstring& label : kLabelPool.at(space)) {
        bool known = false;
        for (const auto& [number, text] : model.labels[space]) known |= text == label;
        const bool listed =
            std::count(elements.elementLabels.begin(), elements.elementLabels.end(), label) != 0;
        if (!known && !listed) unused.push_back(label);
      }
      const std::vector<int> known = Known(space);
      if (!unused.empty() && (known.empty() || Chance(50))) {
        const std::wstring label = Pick(unused);
        elements.elementLabels.push_back(label);
        elements.elementNumbers.push_back(-(++temporary));
        newLabels.emplace_back(space, label);
      } else if (!known.empty()) {
        const int number = Pick(known);
        if (touched.count(number)) continue;
        touched.insert(number);
        elements.elementLabels.push_back(model.labels[space][number]);
        elements.elementNumbers.push_back(-(++temporary));
        writes.rows[{space, {number}}] = L"1";
      }
    }
    // Removals of members, through the root set.
    kob::IdentifierValues removals;
    removals.id = Declared(space);
    const auto current = members.find(space);
    if (current != members.end())
      for (int element : current->second)
        if (!touched.count(element) && Chance(25)) {
          removals.tuples.push_back(element);
          removals.intValues.push_back(0);
          writes.rows[{space, {element}}] = L"0";
        }
    changes.elements.push_back(elements);
    writes.kinds[space] = 1;
    if (!removals.tuples.empty()) changes.values.push_back(removals);
  }

  // Values of the identifiers over elements the branch has, members or not.
  for (const auto& [space, numbers] : touchedIn) usable[space].insert(numbers.begin(), numbers.end());
  const std::vector<int> regions(usable[L"Regions"].begin(), usable[L"Regions"].end());
  const std::vector<int> products(usable[L"Products"].begin(), usable[L"Products"].end());
  const auto values = [&](const std::wstring& name, const std::vector<int>& over, auto value) {
    if (over.empty() || !Chance(50)) return;
    kob::IdentifierValues v;
    v.id = Declared(name);
    std::set<int> done;
    for (int n = 1 + Random(3); n > 0; --n) {
      const int element = Pick(over);
      if (!done.insert(element).second) continue;
      v.tuples.push_back(element);
      writes.rows[{name, {element}}] = value(v);
    }
    writes.kinds[name] = 0;
    changes.values.push_back(v);
  };
  values(L"Price", regions, [&](kob::IdentifierValues& v) {
    v.doubleValues.push_back(0.25 * Random(40));
    return Text(v.doubleValues.back());
  });
  values(L"Name", products, [&](kob::IdentifierValues& v) {
    v.stringValues.push_back(Chance(30) ? L"" : L"n" + Text(Random(5)));
    return v.stringValues.back();
  });
  values(L"Pick", regions, [&](kob::IdentifierValues& v) {
    v.intValues.push_back(products.empty() || Chance(30) ? 0 : Pick(products));
    return Text(v.intValues.back());
  });
  if (!regions.empty() && Chance(40)) {
    kob::IdentifierValues v;
    v.id = Declared(L"Level");
    std::set<Tuple> done;
    for (int n = 1 + Random(3); n > 0; --n) {
      const Tuple tuple{Pick(regions), 2020 + Random(3)};
      if (!done.insert(tuple).second) continue;
      v.tuples.insert(v.tuples.end(), tuple.begin(), tuple.end());
      v.intValues.push_back(Chance(30) ? -1 : Random(9));
      writes.rows[{L"Level", tuple}] = Text(v.intValues.back());
    }
    writes.kinds[L"Level"] = 0;
    changes.values.push_back(v);
  }
  if (Chance(25)) {
    kob::IdentifierValues v;
    v.id = Declared(L"Rate");
    v.doubleValues.push_back(0.25 * Random(20));
    writes.rows[{L"Rate", {}}] = Text(v.doubleValues.back());
    writes.kinds[L"Rate"] = 0;
    changes.values.push_back(v);
  }
  if (changes.elements.empty() && changes.values.empty()) return;

  const int revision = CommitChangeSet(branch, changes);
  if (revision == 0) return;
  journal << L"commit on " << model.branches[branch].name << L" (" << branch << L") as " << revision
          << L"\n";
  if (!newLabels.empty()) LearnLabels(branch, revision);
  for (const auto& [space, label] : newLabels)
    for (const auto& [number, text] : model.labels[space])
      if (text == label) writes.rows[{space, {number}}] = L"1";
  model.revisions[revision] = writes;
  model.branches[branch].visible.push_back(revision);
}

void RandomHistory::MakeBranch() {
  const int parent = AnyBranch();
  const int point = Pick(model.Own(parent));
  const std::wstring name = L"b" + Text(++names);
  kob::CommitInfo info;
  info.author = L"history";
  const kob::BranchInfo made = session->db->CreateBranch(name.c_str(), At(parent, point), info, 0);
  journal << L"branch " << name << L" (" << made.id << L") from " << point << L" of "
          << model.branches[parent].name << L"\n";
  std::vector<int> visible = model.VisibleUpTo(parent, point);
  visible.push_back(made.id);
  model.branches[made.id] = {name, visible};
  model.revisions[made.id] = {};
}

void RandomHistory::DeleteBranch() {
  std::vector<int> candidates;
  for (const auto& [id, branch] : model.branches)
    if (id != kMaster) candidates.push_back(id);
  if (candidates.empty()) return;
  const int branch = Pick(candidates);
  journal << L"delete " << model.branches[branch].name << L" (" << branch << L")\n";
  EXPECT_TRUE(session->db->DeleteBranch(model.branches[branch].name.c_str()));
  model.Delete(branch);
}

void RandomHistory::Replace() {
  std::vector<int> candidates;
  for (const auto& [id, branch] : model.branches)
    if (model.Own(id).size() > 1 && (id != kMaster || Chance(20))) candidates.push_back(id);
  if (candidates.empty()) return;
  const int branch = Pick(candidates);
  std::vector<int> own = model.Own(branch);
  own.erase(own.begin());
  const int revision = Pick(own);
  const bool skipInactive = Chance(50);

  // The client's snapshot of the branch at the revision, committed on a
  // branch made from master's revision 2: the labels of the members, the
  // removed members through their root sets, and the values; sometimes in
  // two commits, the second writing part of it again. The snapshot branch
  // has only the elements whose labels the snapshot lists (its members):
  // removed members and values over them (inactive data) stay out of the
  // commit, and the range keeps them from its own history.
  const std::vector<kob::ChangeSet> pulled = CheckSnapshot(branch, revision, skipInactive);
  if (HasFailure()) return;
  std::map<std::wstring, std::set<int>> labelled;
  for (const kob::ChangeSet& set : pulled)
    for (const kob::ElementValues& e : set.elements)
      labelled[e.elementSpace].insert(e.elementNumbers.begin(), e.elementNumbers.end());
  const auto onSnapshotBranch = [&](const kob::Identifier& declared, const kob::IdentifierValues& v,
                                    std::size_t row) {
    const std::size_t d = declared.indices.size();
    for (std::size_t k = 0; k < d; ++k)
      if (!declared.indices[k].isInteger &&
          !labelled[declared.indices[k].elementSpace].count(v.tuples[row * d + k]))
        return false;
    return declared.elementRange.name.empty() || v.intValues[row] == 0 ||
           labelled[declared.elementRange.elementSpace].count(v.intValues[row]) != 0;
  };
  Writes snapshot, again;  // again: what the last values record writes
  kob::ChangeSet changes, part2;
  int temporary = 0;  // the commit's, over every element space
  for (const kob::ChangeSet& set : pulled) {
    for (std::size_t k = 0; k < set.elements.size(); ++k) {
      const std::wstring& space = set.elements[k].elementSpace;
      kob::ElementValues elements;
      elements.elementSpace = space;
      elements.elementLabels = set.elements[k].elementLabels;
      for (std::size_t n = 0; n < elements.elementLabels.size(); ++n)
        elements.elementNumbers.push_back(-(++temporary));
      const kob::IdentifierValues& rows = set.values[k];
      for (std::size_t row = 0; row < rows.tuples.size(); ++row)
        if (labelled[space].count(rows.tuples[row]))
          snapshot.rows[{space, {rows.tuples[row]}}] = Text(rows.intValues[row]);
      if (rows.tuples.empty()) continue;
      changes.elements.push_back(elements);
      snapshot.kinds[space] = 1;
    }
    for (std::size_t record = set.elements.size(); record < set.values.size(); ++record) {
      const kob::IdentifierValues& sent = set.values[record];
      const kob::Identifier& declared = Declared(sent.id.name);
      const std::size_t d = declared.indices.size();
      kob::IdentifierValues v;
      v.id = sent.id;
      v.isSnapshot = sent.isSnapshot;
      for (std::size_t row = 0; row < sent.revision.size(); ++row) {
        if (!onSnapshotBranch(declared, sent, row)) continue;
        v.tuples.insert(v.tuples.end(), sent.tuples.begin() + row * d,
                        sent.tuples.begin() + (row + 1) * d);
        v.revision.push_back(sent.revision[row]);
        if (sent.doubleValues.size() == sent.revision.size())
          v.doubleValues.push_back(sent.doubleValues[row]);
        if (sent.intValues.size() == sent.revision.size())
          v.intValues.push_back(sent.intValues[row]);
        if (sent.stringValues.size() == sent.revision.size())
          v.stringValues.push_back(sent.stringValues[row]);
      }
      if (v.revision.empty()) continue;
      again = {};
      for (std::size_t row = 0; row < v.revision.size(); ++row)
        again.rows[{v.id.name, Tuple(v.tuples.begin() + row * d,
                                     v.tuples.begin() + (row + 1) * d)}] = ValueText(v, row);
      again.kinds[v.id.name] = 0;
      snapshot.rows.insert(again.rows.begin(), again.rows.end());
      snapshot.kinds.emplace(v.id.name, 0);
      v.id = Declared(v.id.name);
      v.revision.clear();
      changes.values.push_back(v);
      part2.values = {v};
    }
  }
  const std::wstring snapshotName = L"snap" + Text(++names);
  kob::CommitInfo info;
  info.author = L"history";
  const int snapshotBranch =
      session->db->CreateBranch(snapshotName.c_str(), At(kMaster, kMaster), info, 0).id;
  model.branches[snapshotBranch] = {snapshotName, {kMaster, snapshotBranch}};
  model.revisions[snapshotBranch] = {};
  const bool twice = Chance(30) && !again.rows.empty();
  for (int k = 0; k < (twice ? 2 : 1); ++k) {
    const kob::ChangeSet& part = k == 0 ? changes : part2;
    const int written = CommitChangeSet(snapshotBranch, part);
    if (written == 0) return;
    model.branches[snapshotBranch].visible.push_back(written);
    model.revisions[written] = k == 0 ? snapshot : again;
  }
  journal << L"replace " << model.branches[branch].name << L" (" << branch << L") up to "
          << revision << L" by " << snapshotName << L" (" << snapshotBranch << L")"
          << (skipInactive ? L" without inactive data" : L"") << (twice ? L", twice" : L"")
          << L"\n";
  const UserError error = UserErrorOf([&] {
    EXPECT_TRUE(session->db->ReplaceBranchRangeWithSnapshot(model.branches[branch].name.c_str(),
                                                            revision, snapshotName.c_str()));
  });
  EXPECT_EQ(error.code, 0) << Narrow(error.message);
  if (error.code != 0) {
    model.Delete(snapshotBranch);
    return;
  }
  model.Replace(branch, revision, snapshotBranch, snapshot);
  CheckEverything();
}

std::vector<kob::ChangeSet> RandomHistory::CheckSnapshot(int branch, int revision,
                                                         bool skipInactive) {
  const std::wstring id =
      category->PreparePullSnapshot(At(branch, revision), false, skipInactive, {});
  std::vector<kob::ChangeSet> sets = PullAll(*category, id);
  const std::vector<std::wstring> lines = Lines(sets);
  const std::vector<std::wstring> expected = model.Snapshot(branch, revision, skipInactive);
  EXPECT_TRUE(lines == expected) << "snapshot of " << Narrow(model.branches[branch].name) << " ("
                                 << branch << ") at " << revision
                                 << (skipInactive ? " without inactive data" : "")
                                 << Narrow(Difference(expected, lines));
  return sets;
}

void RandomHistory::CheckEverything() {
  EXPECT_EQ(session->service.RowsOfRemovedRevisions(session->name), std::vector<std::string>())
      << "rows of revisions a deletion or a replace removed";
  std::vector<std::wstring> names{L"master", L"system"};
  for (const auto& [id, branch] : model.branches)
    if (id != kMaster) names.push_back(branch.name);
  std::sort(names.begin(), names.end());
  std::vector<std::wstring> listed;
  for (const kob::BranchInfo& info : session->db->EnumerateBranches(false))
    listed.push_back(info.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);

  for (const auto& [id, branch] : model.branches) {
    std::vector<int> revisions;
    for (const kob::Revision& revision : session->db->GetRevisions(id, 0, kOpenEnd))
      revisions.push_back(revision.branchRev.rev);
    EXPECT_EQ(revisions, branch.visible) << "revisions of " << Narrow(branch.name);
    for (int revision : branch.visible)
      for (bool skipInactive : {false, true}) {
        CheckSnapshot(id, revision, skipInactive);
        if (HasFailure()) return;
      }
    // A revision of another branch that this one does not see.
    std::vector<int> unseen;
    for (const auto& [revision, writes] : model.revisions)
      if (!std::count(branch.visible.begin(), branch.visible.end(), revision))
        unseen.push_back(revision);
    if (!unseen.empty()) {
      const int revision = Pick(unseen);
      const UserError refused = UserErrorOf(
          [&] { category->PreparePullSnapshot(At(id, revision), false, Chance(50), {}); });
      EXPECT_NE(refused.code, 0) << "a snapshot of " << Narrow(branch.name) << " at " << revision
                                 << ", which it does not see";
    }
  }
}

TEST_P(RandomHistory, EveryBranchReadsWhatItsHistorySays) {
  seed = std::get<1>(GetParam());
  random.seed(seed);
  const int steps = SeedsToRun().steps;
  session = std::make_unique<ServiceSession>(std::get<0>(GetParam()), L"history");
  category = session->db->CreateCategory(L"plan", Declarations(), session->client.Callback());
  ASSERT_TRUE(category);

  for (int step = 0; step < steps && !HasFailure(); ++step) {
    const int choice = Random(100);
    if (choice < 50)
      Commit();
    else if (choice < 72)
      MakeBranch();
    else if (choice < 80)
      DeleteBranch();
    else
      Replace();
  }
  if (!HasFailure()) CheckEverything();
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<Backend, unsigned>>& info) {
  return BackendName(std::get<0>(info.param)) + "_seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Databases, RandomHistory,
                         ::testing::Combine(::testing::ValuesIn(AllBackends()),
                                            ::testing::ValuesIn(SeedsToRun().list)),
                         ParamName);

}  // namespace
}  // namespace kobservicetest
