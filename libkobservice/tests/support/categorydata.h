// Test support: writing the data of a category in process through the
// database layer, in place of commits (revisions of the category, labels of
// its element spaces, values of its identifiers, and many rows at once), and
// reading what a pull leaves behind. Nothing here checks a permission.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYDATA_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYDATA_H_

#include <memory>
#include <string>
#include <vector>

#include "categoryclient.h"
#include "history.h"
#include "kobdb/multidimensionalidentifier.h"
#include "testservice.h"

namespace kobservicetest {

// A started test service and one client that opened an application database
// of it, named from `base`. Throws when the service does not start.
class ServiceSession {
 public:
  ServiceSession(Backend backend, const std::wstring& base, const std::string& extraConfig = "");

  TestService service;
  CategoryClient client;
  const std::wstring name;
  Common::SmartPtr<kob::IApplicationDB> db;
};

class CategoryData {
 public:
  // The category must exist (made through the service, so that its element
  // spaces are in the database object's cache).
  CategoryData(TestService& service, const std::wstring& database, const std::wstring& category);

  int Id() const { return id_; }
  History& Of() { return history_; }

  // A new revision of the category on `branch`, following its head.
  int Revision(int branch = 2);
  // Adds labels (with membership) to an element space at `revision`, through
  // the service's own element space object; their element numbers.
  std::vector<int> Labels(const std::wstring& space, int revision,
                          const std::vector<std::wstring>& labels);
  // Writes values of a declared identifier at `revision`: `tuples` holds one
  // element number per index for each value.
  void Doubles(const kob::Identifier& declared, int revision, std::vector<int> tuples,
               std::vector<double> values);
  void Ints(const kob::Identifier& declared, int revision, std::vector<int> tuples,
            std::vector<int> values);
  void Strings(const kob::Identifier& declared, int revision, std::vector<int> tuples,
               std::vector<std::wstring> values);
  // Writes `count` values of a one-dimensional double identifier over an
  // integer index, tuple k holding k * 0.5 (k from `first`), by one
  // statement.
  void ManyDoubles(const kob::Identifier& declared, int revision, int count, int first = 1);

  // Whether a connection idle in the pool holds the active-set table of
  // `space` for the pull numbered n (a temporary table of the connection
  // that made it).
  bool ActiveSetExists(const std::wstring& space, int n);

 private:
  // The identifier object of a declaration, bound to `db` and verified.
  std::shared_ptr<MultiDimensionalIdentifier> Object(
      const kob::Identifier& declared, const std::shared_ptr<ApplicationDatabase>& db);
  void Write(const kob::Identifier& declared, int revision, std::vector<int>& tuples,
             std::vector<int>& ints, std::vector<double>& doubles,
             std::vector<std::wstring>& strings);

  History history_;
  int id_ = 0;
};

// The number n of a pull from its id "<category>-PullChangeSet-<n>".
int PullNumber(const std::wstring& id);

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_CATEGORYDATA_H_
