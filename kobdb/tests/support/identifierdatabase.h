// Test support for identifier data and element spaces: a history database
// (HistoryTest) whose connection the identifier objects can bind, and short
// forms for making element spaces and identifiers as the service makes them
// and for writing labels and values at a revision.
#ifndef KOBDB_TESTS_SUPPORT_IDENTIFIERDATABASE_H_
#define KOBDB_TESTS_SUPPORT_IDENTIFIERDATABASE_H_

#include <memory>
#include <string>
#include <vector>

#include "historydatabase.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/setidentifier.h"

namespace kobdbtest {

class IdentifierTest : public HistoryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // app_ as the shared pointer the identifier objects bind; it does not own
  // the connection.
  std::shared_ptr<ApplicationDatabase> db() const { return shared_; }

  // Column names delimited for the database, separated by ", ".
  std::wstring Cols(const std::vector<std::wstring>& names) const;

  // An element space with its tables made at revision (bound to db() and
  // left unbound); fails the test when they cannot be made.
  std::shared_ptr<SetIdentifier> MakeElementSpace(const std::wstring& name, int revision);
  // An index over the element space, resolved as the service resolves it.
  static IndexDomain Index(const SetIdentifier& space);
  // An index over an integer range.
  static IndexDomain IntegerIndex(const std::wstring& name);
  // An identifier with its tables made at revision (left unbound).
  std::shared_ptr<MultiDimensionalIdentifier> MakeIdentifier(
      const std::wstring& name, const std::vector<IndexDomain>& indices, int kind, int revision,
      const std::wstring& defaultValue = L"");
  // Adds labels to the element space at revision with membership; returns
  // their element numbers.
  std::vector<int> AddLabels(SetIdentifier& space, int revision,
                             const std::vector<std::wstring>& labels);
  // Writes values (by the identifier's kind; strings for kinds 2 and 3) at
  // revision.
  void Write(MultiDimensionalIdentifier& id, int revision, std::vector<int> tuples,
             std::vector<double> doubles, std::vector<int> ints = {},
             std::vector<std::wstring> strings = {});

 private:
  std::shared_ptr<ApplicationDatabase> shared_;
};

}  // namespace kobdbtest

#endif  // KOBDB_TESTS_SUPPORT_IDENTIFIERDATABASE_H_
