// Test support: building the history and the grants of an application
// database of a test service through the database layer, in process and
// without any permission check, so that the service's own checks are what a
// test exercises; and reading the system branch's revisions as a client
// sees them.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_HISTORY_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_HISTORY_H_

#include <string>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "common/smartptr.h"
#include "kobinterface/applicationdb.h"
#include "testservice.h"

namespace kobservicetest {

class History {
 public:
  History(TestService& service, const std::wstring& name);

  // A new revision of `category` on `branch`, following its head; its id.
  int Commit(int branch, int category = 1, const std::wstring& comment = L"commit");
  // A new branch from `revision` (profile `authId`, 0: inherited); its id.
  int Branch(int revision, const std::wstring& name, int authId = 0);
  // `count` new branches from `revision`, named `prefix` and a number, in
  // one transaction.
  void Branches(int revision, const std::wstring& prefix, int count);
  // A new profile whose one entry grants role -1 nothing on category 1; its
  // id.
  int Profile(const std::wstring& name);
  // Sets what `role` holds on category 1 in `profile` (an entry granting
  // 0 stays: a profile without entries is not found).
  void Grant(int profile, int role, int bits);
  void SetProfile(int branch, int profile);
  // Writes `identifiers` (each in table "t_" + its name) as the content of
  // category `name` at `revision`, entering the category when it is new;
  // its id.
  int Category(const std::wstring& name, int revision,
               const std::vector<std::wstring>& identifiers);
  void SetGlobal(int branch);
  // Rows of table `table` (unqualified) meeting `condition`.
  int Count(const std::wstring& table, const std::wstring& condition = L"1=1");
  // Runs a statement; tables are named through Table().
  void Exec(const std::wstring& statement);
  std::wstring Table(const std::wstring& table);

  ApplicationDBImpl& Object() { return *db_; }

 private:
  Common::SmartPtr<ApplicationDBImpl> db_;
};

// The branch point (branch, rev).
kob::BranchRev Point(int branch, int rev);

// The revisions on the system branch after its head row, ascending, as the
// client reads them.
std::vector<kob::Revision> SystemRevisions(kob::IApplicationDB& db);

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_HISTORY_H_
