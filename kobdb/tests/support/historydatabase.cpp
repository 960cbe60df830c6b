// Test support: see historydatabase.h.
#include "historydatabase.h"

#include <algorithm>
#include <string>

namespace kobdbtest {

// The schema is created over the BackendTest connection, and that connection is then dropped. The
// ApplicationDatabase opens its own connection with the same settings, and the tests work through
// app_ only.
void HistoryTest::SetUp() {
  BackendTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  CreateSchema(*db_);
  if (HasFatalFailure()) return;
  db_.reset();
  app_ = std::make_unique<ApplicationDatabase>(connectString(), schema(), user(), password(),
                                               client(), L"text", 1, 1);
  ASSERT_EQ(app_->Connect(L"/opt/kob/"), 1) << Error();
}

void HistoryTest::TearDown() {
  app_.reset();
  BackendTest::TearDown();
}

// The branch head is read fresh on each call, so consecutive commits chain one after another. If a
// step fails, the EXPECT records the failure and the returned number is whatever revision holds.
int HistoryTest::Commit(int branch, const std::wstring& comment) {
  kob::BranchInfo info;
  EXPECT_EQ(app_->GetBranchInfoById(branch, info), 1) << Error();
  kob::Revision revision;
  EXPECT_EQ(app_->AddRevision(1, branch, info.head, L"tester", comment, revision), 1) << Error();
  return revision.branchRev.rev;
}

int HistoryTest::Branch(int revision, const std::wstring& name, int authId) {
  kob::BranchInfo info;
  info.authId = authId;
  EXPECT_EQ(app_->CreateBranch(revision, name, L"tester", L"branch " + name, info), 1) << Error();
  return info.id;
}

// The segments are sorted, so results compare the same whatever order the database returns the
// rows in.
std::vector<Segment> HistoryTest::Segments(int branch) {
  std::vector<Segment> segments;
  for (const auto& row : Query(L"select branchid, onbranchid, lo, hi from " + Q(L"revbranchmap") +
                               L" where branchid = " + std::to_wstring(branch)))
    segments.push_back(
        {std::stoi(row.at(0)), std::stoi(row.at(1)), std::stoi(row.at(2)), std::stoi(row.at(3))});
  std::sort(segments.begin(), segments.end());
  return segments;
}

std::vector<int> HistoryTest::Visible(int branch) {
  std::vector<kob::Revision> revisions;
  // The range 1 to 2147483647 asks for every revision visible on the branch.
  EXPECT_EQ(app_->GetBranchRevisions(branch, 1, 2147483647, revisions), 1) << Error();
  std::vector<int> ids;
  for (const auto& revision : revisions) ids.push_back(revision.branchRev.rev);
  return ids;
}

// condition is pasted as is after "where", so it must be valid SQL for the current database.
int HistoryTest::Count(const std::wstring& table, const std::wstring& condition) {
  return std::stoi(Query(L"select count(*) from " + Q(table) + L" where " + condition).at(0).at(0));
}

}  // namespace kobdbtest
