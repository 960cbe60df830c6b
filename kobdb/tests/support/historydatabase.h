// Test support for the queries of ApplicationDatabase: a fresh application
// database (tables made as the service makes them), an ApplicationDatabase
// connected to it, and short forms for building and reading a history.
#ifndef KOBDB_TESTS_SUPPORT_HISTORYDATABASE_H_
#define KOBDB_TESTS_SUPPORT_HISTORYDATABASE_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kobdb/applicationdatabase.h"
#include "testdatabase.h"

namespace kobdbtest {

// (branchid, onbranchid, lo, hi)
using Segment = std::array<int, 4>;

class HistoryTest : public BackendTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new revision of category 1 on branch, following the branch's head.
  // Fails the test when it cannot be added.
  int Commit(int branch, const std::wstring& comment = L"commit");
  // A new branch from revision; fails the test when it cannot be made.
  int Branch(int revision, const std::wstring& name, int authId = 0);

  // The segments of a branch, sorted.
  std::vector<Segment> Segments(int branch);
  // The ids of the revisions a branch sees over the whole range.
  std::vector<int> Visible(int branch);
  // "select count(*) from <qualified table> where <condition>" on the second
  // connection.
  int Count(const std::wstring& table, const std::wstring& condition = L"1=1");
  // The last error text of app_, read and cleared.
  std::string Error() { return Utf8(app_->getErrorMessage()); }

  std::wstring Q(const std::wstring& table) const { return app_->QualifiedTableName(table); }

  std::unique_ptr<ApplicationDatabase> app_;
};

}  // namespace kobdbtest

#endif  // KOBDB_TESTS_SUPPORT_HISTORYDATABASE_H_
