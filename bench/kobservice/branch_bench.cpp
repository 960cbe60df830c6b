// The branch operations over loopback TCP in the binary encoding, one
// client, beside the same database layer calls made directly in the same
// run:
//   GetRevisions of a branch with 10 000 revisions and EnumerateBranches
//   over 1 000 branches (ratio: service / direct; the aim is 0.5 or more);
//   SetBranchStatus beside the same transaction through the database layer
//   (the permission reads, the branch check, the system revision, the
//   status) and an empty call (heartbeat) (ratio: service /
//   (1 / (t_empty + t_direct)); the aim is 0.7 or more).
// The calls compared take turns call by call, so that a change of the
// machine's load falls on each alike.
// On SQLite, and on PostgreSQL when KOB_TEST_PG names a server.
//
//   kobservice_branch_bench [seconds per call compared, default 3]
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace {

using kobbench::Rate;
using kobbench::TakeTurns;

constexpr int kRevisions = 10000;
constexpr int kBranches = 1000;

void Require(bool ok, ApplicationDatabase& db, const char* what) {
  if (!ok) {
    const std::wstring text = db.getErrorMessage();
    throw std::runtime_error(std::string(what) + ": " + std::string(text.begin(), text.end()));
  }
}

// A branch "long" with kRevisions revisions (its head row included), and
// branches "b0".."b<n>" from master until there are kBranches in all;
// returns the id of "long".
int Build(ApplicationDatabase& db) {
  Require(db.BeginTransaction(), db, "begin");
  kob::BranchInfo branch;
  Require(db.CreateBranch(2, L"long", L"bench", L"a long history", branch), db, "branch");
  int head = branch.id;
  for (int i = 1; i < kRevisions; ++i) {
    kob::Revision revision;
    Require(
        db.AddRevision(1, branch.id, head, L"bench", L"revision " + std::to_wstring(i), revision),
        db, "revision");
    head = revision.branchRev.rev;
  }
  for (int i = 0; i < kBranches - 3; ++i) {
    kob::BranchInfo made;
    Require(db.CreateBranch(2, L"b" + std::to_wstring(i), L"bench", L"one of many", made), db,
            "branch");
  }
  Require(db.CommitTransaction(), db, "commit");
  return branch.id;
}

// SetBranchStatus as the service makes it, through the database layer.
void SetStatusDirectly(ApplicationDatabase& db, int branch, bool active) {
  const kob::UserAuthenticationToken everyone;
  if (!((db.PermissionsGranted(1, branch, everyone) | db.PermissionsGranted(1, 1, everyone)) &
        0x100))
    throw std::runtime_error("no write right");
  db.BeginTransaction();
  kob::BranchInfo info, system;
  kob::Revision revision;
  const bool done = db.GetBranchInfoById(branch, info) && db.GetBranchInfoById(1, system) &&
                    db.AddRevision(1, 1, system.head, L"system",
                                   L"Changing branch status on branch " + std::to_wstring(branch) +
                                       L" to " + (active ? L"1" : L"0"),
                                   revision) &&
                    db.SetBranchStatus(branch, active);
  if (!db.CommitTransaction() || !done) throw std::runtime_error("SetBranchStatus failed");
}

void Run(const char* label, const std::string& databaseKeys, double seconds) {
  kobbench::BenchService service(databaseKeys);
  kobbench::Client client(service.Port(), service.Name());
  kob::IApplicationDB& remote = *client.db;
  std::unique_ptr<ApplicationDatabase> direct = kobbench::Direct(service.Config(), service.Name());
  const int longBranch = Build(*direct);
  kob::BranchInfo b0;
  Require(direct->GetBranchInfoByName(L"b0", b0), *direct, "b0");

  // The figures must be about equal work: check what both ways return.
  std::vector<kob::Revision> revisions;
  Require(direct->GetBranchRevisions(longBranch, 1, INT_MAX, revisions), *direct, "revisions");
  std::vector<kob::BranchInfo> branches;
  Require(direct->GetBranches(false, branches), *direct, "branches");
  if (remote.GetRevisions(longBranch, 1, INT_MAX).size() != revisions.size() ||
      remote.EnumerateBranches(false).size() != branches.size())
    throw std::runtime_error("the service and the layer disagree");

  std::printf("\n%s: %zu revisions visible on the long branch, %zu branches\n", label,
              revisions.size(), branches.size());
  std::printf("%-20s %12s %12s %12s %8s\n", "operation", "service/s", "direct/s", "empty/s",
              "ratio");
  const auto print = [](const char* name, const Rate& viaService, const Rate& viaLayer,
                        double empty, double ratio) {
    std::printf("%-20s %12.1f %12.1f %12s %8.2f", name, viaService.perSecond, viaLayer.perSecond,
                empty > 0 ? std::to_string(static_cast<long>(empty)).c_str() : "", ratio);
    if (viaService.failures || viaLayer.failures)
      std::printf("  (failed: service %ld, direct %ld)", viaService.failures, viaLayer.failures);
    std::printf("\n");
    std::fflush(stdout);
  };

  const struct {
    const char* name;
    std::function<void()> remote;
    std::function<void()> direct;
  } reads[] = {
      {"GetRevisions", [&] { remote.GetRevisions(longBranch, 1, INT_MAX); },
       [&] {
         std::vector<kob::Revision> v;
         direct->GetBranchRevisions(longBranch, 1, INT_MAX, v);
       }},
      {"EnumerateBranches", [&] { remote.EnumerateBranches(false); },
       [&] {
         std::vector<kob::BranchInfo> v;
         direct->GetBranches(false, v);
       }},
  };
  for (const auto& read : reads) {
    const std::vector<Rate> rates = TakeTurns(2 * seconds, {read.remote, read.direct});
    print(read.name, rates[0], rates[1], 0, rates[0].perSecond / rates[1].perSecond);
  }

  bool active = false;
  const std::vector<Rate> rates = TakeTurns(
      3 * seconds,
      {[&] { remote.heartbeat(); }, [&] { remote.SetBranchStatus(b0.id, active = !active); },
       [&] { SetStatusDirectly(*direct, b0.id, active = !active); }},
      20);
  const Rate &empty = rates[0], &viaService = rates[1], &viaLayer = rates[2];
  const double bound = 1.0 / (1.0 / empty.perSecond + 1.0 / viaLayer.perSecond);
  print("SetBranchStatus", viaService, viaLayer, empty.perSecond, viaService.perSecond / bound);
}

}  // namespace

int main(int argc, char** argv) {
  return kobbench::RunOnEveryDatabase("kobservice_branch_bench", argc, argv, 3.0, Run);
}
