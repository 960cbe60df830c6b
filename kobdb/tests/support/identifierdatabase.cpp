// Test support: see identifierdatabase.h.
#include "identifierdatabase.h"

#include "kobdb/tablenames.h"

namespace kobdbtest {

// Returns early when the base SetUp skipped or failed fatally, so shared_ stays empty. Otherwise
// shared_ points at the object app_ owns, with a deleter that does nothing: the identifier objects
// that bind db() never delete it.
void IdentifierTest::SetUp() {
  HistoryTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  shared_ = std::shared_ptr<ApplicationDatabase>(app_.get(), [](ApplicationDatabase*) {});
}

// Drops the non-owning shared pointer before the base teardown runs, so it does not outlive the
// teardown of app_.
void IdentifierTest::TearDown() {
  shared_.reset();
  HistoryTest::TearDown();
}

// Each name is delimited by QuoteName with 1, and ", " goes only between names: {"a","b"} gives
// the quoted a, then ", ", then the quoted b. An empty list gives an empty string.
std::wstring IdentifierTest::Cols(const std::vector<std::wstring>& names) const {
  std::wstring text;
  for (const auto& name : names) text += (text.empty() ? L"" : L", ") + app_->QuoteName(name, 1);
  return text;
}

// The space is bound only while its tables are made and its mapping extended. Failures are
// recorded with EXPECT, so the space is still returned and the test goes on.
std::shared_ptr<SetIdentifier> IdentifierTest::MakeElementSpace(const std::wstring& name,
                                                                int revision) {
  auto space = std::make_shared<SetIdentifier>(name, L"", false);
  space->BindDatabase(db());
  EXPECT_EQ(space->CreateNSDBTables(), 1);
  EXPECT_EQ(space->CreateDBTables(revision), 1) << Error();
  EXPECT_NO_THROW(space->ExtendMapping());
  space->UnbindDatabase();
  return space;
}

// Only columnName is sanitized. elementSpace keeps the raw name, and resolvedElementSpace takes
// the space's tableBaseName.
IndexDomain IdentifierTest::Index(const SetIdentifier& space) {
  IndexDomain index;
  index.name = space.name;
  index.columnName = kobdb::SanitizeName(space.name);
  index.elementSpace = space.name;
  index.resolvedElementSpace = space.tableBaseName;
  return index;
}

// Name and column name are the same, and both element space fields are "Integers".
IndexDomain IdentifierTest::IntegerIndex(const std::wstring& name) {
  IndexDomain index;
  index.name = index.columnName = name;
  index.elementSpace = index.resolvedElementSpace = L"Integers";
  index.isInteger = 1;
  return index;
}

std::shared_ptr<MultiDimensionalIdentifier> IdentifierTest::MakeIdentifier(
    const std::wstring& name, const std::vector<IndexDomain>& indices, int kind, int revision,
    const std::wstring& defaultValue) {
  auto id = std::make_shared<MultiDimensionalIdentifier>(name, L"", indices, kind, IndexDomain(),
                                                         defaultValue, 1, false);
  id->BindDatabase(db());
  EXPECT_EQ(id->CreateDBTables(revision), 1) << Error();
  id->UnbindDatabase();
  return id;
}

std::vector<int> IdentifierTest::AddLabels(SetIdentifier& space, int revision,
                                           const std::vector<std::wstring>& labels) {
  std::vector<std::wstring> texts = labels;
  std::vector<int> numbers;
  // The labels go in with numbers 0, -1, -2, …, one per label. map has one slot more than there
  // are labels, and only its first labels.size() entries are returned.
  for (std::size_t i = 0; i < labels.size(); ++i) numbers.push_back(-static_cast<int>(i));
  std::vector<int> map(labels.size() + 1, 0);
  int count = 0;
  space.BindDatabase(db());
  EXPECT_EQ(space.AddLabelsToNS(revision, texts, numbers, map, true, count), 1) << Error();
  // count, as left by AddLabelsToNS, is recorded at revision with flag 1. Write records with flag
  // 0.
  EXPECT_EQ(space.AddToRevDataMap(revision, count, 1), 1) << Error();
  space.UnbindDatabase();
  return std::vector<int>(map.begin(), map.begin() + static_cast<long>(labels.size()));
}

void IdentifierTest::Write(MultiDimensionalIdentifier& id, int revision, std::vector<int> tuples,
                           std::vector<double> doubles, std::vector<int> ints,
                           std::vector<std::wstring> strings) {
  // count starts at -1 and goes to AddData, then to AddToRevDataMap.
  int count = -1;
  id.BindDatabase(db());
  EXPECT_EQ(id.AddData(revision, tuples, ints, doubles, strings, count), 1) << Error();
  EXPECT_EQ(id.AddToRevDataMap(revision, count, 0), 1) << Error();
  id.UnbindDatabase();
}

}  // namespace kobdbtest
