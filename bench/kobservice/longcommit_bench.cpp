// Writers beside one long commit. One client commits N new labels (200 000
// by default) with one value each on branch X of category C; first alone,
// then, on a fresh application database of the same shape, beside writers
// that go on all the while: four clients setting one key in a loop, one
// making branches from master's head, one committing one value on branch Z
// of C and one committing one value on branch W of another category D. What
// it prints, per database: the long commit's attempts and time (from
// FinalizeCommit to its CommitResult) alone and beside the writers, its
// ratio, and for every kind of write begun while the long commit was
// written the count, the refusals, the median, p99 and longest answer
// times, and the attempts the service ran again (alone). The service runs
// in this process (its conflict lines at DEBUG are counted, not printed);
// every client has a core and connection of its own (binary encoding) and
// waits for an answer as long as it takes, so that a slow answer is timed
// rather than cut off. PostgreSQL with KOB_TEST_PG, MariaDB with
// KOB_TEST_MYSQL; the machine's load average is printed beside the figures.
//
// Usage: kobservice_longcommit_bench [labels] [alone|beside|both] [pg|mysql|all]
//          (defaults 200000, both, all)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "benchcheck.h"
#include "benchsupport.h"
#include "common/smartptr.h"
#include "kobinterface/kob.h"
#include "testing/logcapture.h"
#include "zuvi/exception.h"

namespace {

using Clock = std::chrono::steady_clock;

int gLabels = 200000;
constexpr std::size_t kLabelsPerChangeSet = 25000;
constexpr int kMaster = 2;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// --- Declarations --------------------------------------------------------------

kob::SetDomain Domain(const std::wstring& name, const std::wstring& space) {
  kob::SetDomain domain;
  domain.name = name;
  domain.elementSpace = space;
  return domain;
}

// Category `c`: the element space c + "S" with its root set, and the
// parameter c + "V" of doubles over it.
std::vector<kob::Identifier> Declared(const std::wstring& c) {
  kob::Identifier set;
  set.name = c + L"S";
  set.indices.push_back(Domain(set.name, set.name));
  set.datatype = L"integer";
  set.isRootSet = true;
  set.order = 1;
  kob::Identifier values;
  values.name = c + L"V";
  values.indices.push_back(Domain(set.name, set.name));
  values.datatype = L"double";
  values.order = 1;
  return {set, values};
}

kob::BranchRev At(int branch, int rev) {
  kob::BranchRev at;
  at.branch = branch;
  at.rev = rev;
  return at;
}

// --- Clients -------------------------------------------------------------------

// A client with a core of its own, its callback served there, the database
// opened, and an answer awaited as long as it takes.
struct Client : kobbench::CallbackClient {
  Client(int port, const std::wstring& name) : CallbackClient(port, name, 3600000) {}
  ~Client() { category = nullptr; }
  // Commits `sets` on `base`; the result.
  kob::CommitResult Commit(const kob::BranchRev& base, const std::vector<kob::ChangeSet>& sets) {
    const std::wstring id = category->PrepareCommitChangeSet(base, kob::BranchRev(), {});
    for (const kob::ChangeSet& set : sets) category->PushNextChanges(id.c_str(), set);
    category->FinalizeCommit(id.c_str(), callback.get());
    return callback->Await(++results);
  }

  Common::SmartPtr<kob::ICategoryVC> category;
  std::size_t results = 0;
};

// One value of category c's parameter at element `element` (0: the new
// label "l" + tag, numbered -1).
kob::ChangeSet OneValue(const std::wstring& c, int element, const std::wstring& tag, double v) {
  kob::ChangeSet set;
  set.final = true;
  kob::IdentifierValues values;
  values.id = Declared(c)[1];
  values.doubleValues = {v};
  if (element == 0) {
    kob::ElementValues labels;
    labels.elementSpace = c + L"S";
    labels.elementLabels = {L"l" + tag};
    labels.elementNumbers = {-1};
    set.elements.push_back(labels);
    values.tuples = {-1};
  } else {
    values.tuples = {element};
  }
  set.values.push_back(values);
  return set;
}

// The long commit: `labels` new labels of C's element space with one value
// each, in change sets of kLabelsPerChangeSet.
std::vector<kob::ChangeSet> LongCommit(int labels) {
  std::vector<kob::ChangeSet> sets;
  for (int first = 0; first < labels; first += kLabelsPerChangeSet) {
    const int last = std::min<int>(labels, first + kLabelsPerChangeSet);
    kob::ChangeSet set;
    set.seqNo = static_cast<int>(sets.size());
    kob::ElementValues elements;
    elements.elementSpace = L"CS";
    kob::IdentifierValues values;
    values.id = Declared(L"C")[1];
    for (int k = first; k < last; ++k) {
      elements.elementLabels.push_back(L"long " + std::to_wstring(k));
      elements.elementNumbers.push_back(-(k + 1));
      values.tuples.push_back(-(k + 1));
      values.doubleValues.push_back(k * 0.5);
    }
    set.elements.push_back(std::move(elements));
    set.values.push_back(std::move(values));
    sets.push_back(std::move(set));
  }
  sets.back().final = true;
  return sets;
}

// --- The stage -----------------------------------------------------------------

// Categories C and D with the label "base" and a value on master; branches
// X, Z (of C) and W (of D) made from master's head.
struct Stage {
  int masterHead = 0;
  int x = 0, z = 0, w = 0;
  int baseC = 0, baseD = 0;  // the element numbers of "base"
};

// The element number of `label` in the snapshot of master of the client's
// category.
int ElementNumber(Client& client, int rev, const std::wstring& label) {
  const std::wstring id = client.category->PreparePullSnapshot(At(kMaster, rev), true, false, {});
  int number = 0;
  for (bool final = false; !final;) {
    const kob::ChangeSet set = client.category->PullNextChanges(id.c_str());
    final = set.final;
    for (const kob::ElementValues& e : set.elements)
      for (std::size_t i = 0; i < e.elementLabels.size(); ++i)
        if (e.elementLabels[i] == label) number = e.elementNumbers[i];
  }
  if (number == 0) Die("no element number for " + Narrow(label));
  return number;
}

Stage MakeStage(int port, const std::wstring& name) {
  Stage stage;
  Client c(port, name), d(port, name);
  c.category = c.db->CreateCategory(L"C", Declared(L"C"), c.callback.get());
  d.category = d.db->CreateCategory(L"D", Declared(L"D"), d.callback.get());
  for (Client* client : {&c, &d}) {
    const std::wstring cat = client == &c ? L"C" : L"D";
    const int head = client->db->GetBranchById(kMaster).head;
    kob::ChangeSet set = OneValue(cat, 0, L"base", 1);
    set.elements[0].elementLabels = {L"base"};
    const kob::CommitResult result = client->Commit(At(kMaster, head), {set});
    if (result.errorCode != 0) Die("the first commit failed: " + Narrow(result.errorMessage));
  }
  stage.masterHead = c.db->GetBranchById(kMaster).head;
  stage.baseC = ElementNumber(c, stage.masterHead, L"base");
  stage.baseD = ElementNumber(d, stage.masterHead, L"base");
  stage.x = c.db->CreateBranch(L"X", At(kMaster, stage.masterHead), {}, 0).id;
  stage.z = c.db->CreateBranch(L"Z", At(kMaster, stage.masterHead), {}, 0).id;
  stage.w = c.db->CreateBranch(L"W", At(kMaster, stage.masterHead), {}, 0).id;
  return stage;
}

// --- The writers ------------------------------------------------------------------

enum class Kind { kSetting, kBranch, kCommitZ, kCommitW };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kSetting: return "setting";
    case Kind::kBranch: return "branch from master";
    case Kind::kCommitZ: return "commit C on Z";
    case Kind::kCommitW: return "commit D on W";
  }
  return "";
}

struct Write {
  Kind kind;
  Clock::time_point began;
  Clock::duration took;
  int code;
  std::string message;
};

struct Record {
  std::mutex mutex;
  std::vector<Write> writes;
  void Add(Write w) {
    std::lock_guard<std::mutex> lock(mutex);
    writes.push_back(std::move(w));
  }
};

void RunWriter(int port, const std::wstring& name, const Stage& stage, Kind kind, int tag,
               const std::atomic<bool>& stop, Record& record) {
  Client client(port, name);
  int head = 0;
  if (kind == Kind::kCommitZ || kind == Kind::kCommitW) {
    const std::wstring c = kind == Kind::kCommitZ ? L"C" : L"D";
    client.category = client.db->ConnectToCategory(c.c_str(), Declared(c), client.callback.get());
    head = client.db->GetBranchById(kind == Kind::kCommitZ ? stage.z : stage.w).head;
  }
  for (int round = 0; !stop.load(); ++round) {
    const std::wstring n = std::to_wstring(tag) + L"_" + std::to_wstring(round);
    Write w{kind, Clock::now(), {}, 0, {}};
    try {
      switch (kind) {
        case Kind::kSetting: client.db->SetValue(L"shared", n.c_str()); break;
        case Kind::kBranch:
          client.db->CreateBranch((L"m" + n).c_str(), At(kMaster, stage.masterHead), {}, 0);
          break;
        case Kind::kCommitZ:
        case Kind::kCommitW: {
          const bool z = kind == Kind::kCommitZ;
          const int branch = z ? stage.z : stage.w;
          const kob::CommitResult result =
              client.Commit(At(branch, head),
                            {OneValue(z ? L"C" : L"D", z ? stage.baseC : stage.baseD, n, round)});
          w.code = result.errorCode;
          w.message = Narrow(result.errorMessage);
          if (result.errorCode == 0) head = result.revision.branchRev.rev;
          break;
        }
      }
    } catch (const ZUVI::UserException& e) {
      w.code = e.getErrorCode();
      w.message = Narrow(e.whatW());
    } catch (const ZUVI::Exception& e) {
      w.code = -1;
      w.message = Narrow(e.whatW());
    }
    w.took = Clock::now() - w.began;
    record.Add(std::move(w));
  }
}

// --- A run ------------------------------------------------------------------------

struct Conflicts {
  int again = 0, alone = 0, gaveUp = 0;
  int longAttempts = 1;
};

Conflicts CountConflicts(const std::vector<kobtest::LogLine>& lines, const std::wstring& longId) {
  Conflicts c;
  const std::string id(longId.begin(), longId.end());
  for (const kobtest::LogLine& line : lines) {
    const bool isLong = line.message.find("Commit changeset " + id + " ") == 0;
    if (line.message.find("running it again") != std::string::npos) {
      if (isLong)
        ++c.longAttempts;
      else if (line.message.find("again alone") != std::string::npos)
        ++c.alone;
      else
        ++c.again;
    }
    if (line.message.find("giving up") != std::string::npos) ++c.gaveUp;
  }
  return c;
}

void Report(const char* label, const std::vector<Write>& writes, Clock::time_point from,
            Clock::time_point to) {
  std::map<Kind, std::vector<const Write*>> byKind;
  for (const Write& w : writes)
    if (w.began >= from && w.began < to) byKind[w.kind].push_back(&w);
  std::printf("  %-20s %7s %8s %9s %9s %9s  %s\n", "writes begun meanwhile", "count", "refused",
              "median s", "p99 s", "max s", label);
  for (auto& [kind, list] : byKind) {
    std::vector<double> times;
    int refused = 0;
    std::string first;
    for (const Write* w : list) {
      times.push_back(Seconds(w->took));
      if (w->code != 0 && w->code != 3002) {
        ++refused;
        if (first.empty()) first = std::to_string(w->code) + " " + w->message.substr(0, 160);
      }
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
      return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    std::printf("  %-20s %7zu %8d %9.3f %9.3f %9.3f\n", KindName(kind), list.size(), refused,
                at(0.5), at(0.99), times.back());
    if (!first.empty()) std::printf("    first refusal: %s\n", first.c_str());
  }
}

// The long commit on a fresh database, beside the writers when `writers`.
void Run(const char* label, const std::string& keys, bool writers) {
  kobbench::BenchService service(keys);
  const int port = service.Port();
  const std::wstring name = service.Name();
  const Stage stage = MakeStage(port, name);
  Client committer(port, name);
  committer.category =
      committer.db->ConnectToCategory(L"C", Declared(L"C"), committer.callback.get());
  const std::vector<kob::ChangeSet> sets = LongCommit(gLabels);
  const std::wstring id = committer.category->PrepareCommitChangeSet(
      At(stage.x, committer.db->GetBranchById(stage.x).head), kob::BranchRev(), {});
  const Clock::time_point pushing = Clock::now();
  for (const kob::ChangeSet& set : sets) committer.category->PushNextChanges(id.c_str(), set);
  const double pushes = Seconds(Clock::now() - pushing);

  kobtest::LogCapture log("KOBService", log4cxx::Level::getDebug());
  Record record;
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  if (writers) {
    int tag = 0;
    for (const Kind kind : {Kind::kSetting, Kind::kSetting, Kind::kSetting, Kind::kSetting,
                            Kind::kBranch, Kind::kCommitZ, Kind::kCommitW})
      running.emplace_back(
          [&, kind, t = tag++] { RunWriter(port, name, stage, kind, t, stop, record); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  const std::string loadBefore = LoadAverage();
  const Clock::time_point began = Clock::now();
  committer.category->FinalizeCommit(id.c_str(), committer.callback.get());
  const kob::CommitResult result = committer.callback->Await(++committer.results);
  const Clock::time_point ended = Clock::now();
  const std::string loadAfter = LoadAverage();
  std::this_thread::sleep_for(std::chrono::seconds(writers ? 2 : 0));
  stop = true;
  for (std::thread& t : running) t.join();
  const Conflicts conflicts = CountConflicts(log.lines(), id);

  std::printf(
      "%s, %s: long commit of %d labels: %s, %d attempt(s), %.1f s written (pushes %.1f "
      "s); load %s -> %s\n",
      label, writers ? "beside writers" : "alone", gLabels,
      result.errorCode == 0 ? "written"
                            : ("refused " + std::to_string(result.errorCode) + " " +
                               Narrow(result.errorMessage).substr(0, 200))
                                  .c_str(),
      conflicts.longAttempts, Seconds(ended - began), pushes, loadBefore.c_str(),
      loadAfter.c_str());
  if (!writers) return;
  std::printf("  other writers' attempts run again: %d, alone: %d, budgets spent: %d\n",
              conflicts.again, conflicts.alone, conflicts.gaveUp);
  std::vector<Write> writes;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    writes = record.writes;
  }
  long before = 0, during = 0;
  for (const Write& w : writes) {
    const Clock::time_point done = w.began + w.took;
    if (done < began)
      ++before;
    else if (done < ended)
      ++during;
  }
  std::printf("  writes answered: %.1f/s before the long commit, %.1f/s while it was written\n",
              before / 3.0, during / std::max(0.001, Seconds(ended - began)));
  Report("", writes, began, ended);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kobbench::QuietLogging();
  log4cxx::Logger::getLogger("ZUVI.Exceptions")->setLevel(log4cxx::Level::getError());
  if (argc > 1) gLabels = std::max(1, std::atoi(argv[1]));
  const std::string mode = argc > 2 ? argv[2] : "both";
  const std::string only = argc > 3 ? argv[3] : "all";
  try {
    std::vector<std::pair<const char*, std::optional<std::string>>> servers;
    if (only == "all" || only == "pg")
      servers.emplace_back("PostgreSQL", kobbench::PostgreSQLKeys());
    if (only == "all" || only == "mysql") servers.emplace_back("MariaDB", kobbench::MariaDBKeys());
    for (const auto& [label, keys] : servers) {
      if (!keys) {
        std::printf("%s: its server variable is not set\n", label);
        continue;
      }
      if (mode != "beside") Run(label, *keys, false);
      if (mode != "alone") Run(label, *keys, true);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kobservice_longcommit_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
