// Element spaces on every database present: numbering labels, case folding,
// temporary element numbers and their checks, the label cache after a
// rolled-back transaction, default labels, integer spaces, label retrieval
// and the active-set tables.
#include <gtest/gtest.h>

#include <climits>

#include "identifierdatabase.h"

namespace kobdbtest {
namespace {

using Rows = std::vector<Row>;
using MDI = MultiDimensionalIdentifier;

class ElementSpaceTest : public IdentifierTest {
 protected:
  // (id, name_nc, name) of the namespace table, by id.
  Rows Namespace(SetIdentifier& space) {
    return Query(L"select id, name_nc, name from " + Q(space.nsTable) + L" order by id");
  }
  // The label map as (number, label) rows, by number.
  static Rows Map(const SetIdentifier& space) {
    std::map<int, std::wstring> byNumber;
    for (const auto& [label, number] : space.labelMap) byNumber[number] = label;
    Rows rows;
    for (const auto& [number, label] : byNumber) rows.push_back({std::to_wstring(number), label});
    return rows;
  }
};

TEST_P(ElementSpaceTest, LabelsAreNumberedOnceWhateverTheirCase) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fruit->NamespaceTable(), L"ns_Fruit");
  kobtest::LogCapture capture("KOBDB.SetIdentifier", log4cxx::Level::getTrace());
  const std::vector<int> first = AddLabels(*fruit, r1, {L"Apple", L"Pear", L"Fig"});
  EXPECT_EQ(capture.messages(kobtest::startingWith("Element space Fruit numbered")),
            (std::vector<std::string>{"Element space Fruit numbered 3 new labels"}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_LT(first[0], first[1]);
  EXPECT_LT(first[1], first[2]);

  const int r2 = Commit(2);
  const std::vector<int> second = AddLabels(*fruit, r2, {L"apple", L"Kiwi"});
  EXPECT_EQ(second[0], first[0]);
  EXPECT_EQ(Namespace(*fruit), (Rows{{std::to_wstring(first[0]), L"apple", L"Apple"},
                                     {std::to_wstring(first[1]), L"pear", L"Pear"},
                                     {std::to_wstring(first[2]), L"fig", L"Fig"},
                                     {std::to_wstring(second[1]), L"kiwi", L"Kiwi"}}));
  // One membership row per label of each call, known labels included.
  EXPECT_EQ(Query(L"select " + Cols({L"revid", L"i", L"Fruit"}) + L" from " + Q(fruit->dataTable) +
                  L" order by id"),
            (Rows{{std::to_wstring(r1), std::to_wstring(first[0]), L"1"},
                  {std::to_wstring(r1), std::to_wstring(first[1]), L"1"},
                  {std::to_wstring(r1), std::to_wstring(first[2]), L"1"},
                  {std::to_wstring(r2), std::to_wstring(first[0]), L"1"},
                  {std::to_wstring(r2), std::to_wstring(second[1]), L"1"}}));
  EXPECT_EQ(Query(L"select card, elementset from " + Q(L"revdatamap") +
                  L" where identifier = 'Fruit' order by revid"),
            (Rows{{L"3", L"1"}, {L"2", L"1"}}));
}

TEST_P(ElementSpaceTest, ElementNumbersOutsideTheTemporaryMapAreRefused) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  ASSERT_FALSE(HasFailure());
  const struct {
    std::vector<std::wstring> labels;
    std::vector<int> numbers;
    std::size_t mapSize;
    std::wstring text;
  } cases[] = {
      {{L"a", L"b"}, {0}, 2, L"Element space Fruit received 2 labels but 1 element numbers"},
      {{L"a"}, {0, -1}, 2, L"Element space Fruit received 1 labels but 2 element numbers"},
      {{L"a"},
       {1},
       2,
       L"Element number 1 of label a in element space Fruit is not a temporary number"},
      {{L"a", L"b"},
       {0, -2},
       2,
       L"Temporary element number -2 of label b in element space Fruit lies beyond the 2 "},
      {{L"a"}, {INT_MIN}, 2, L"Temporary element number -2147483648 of label a"},
      {{L"a"},
       {0},
       0,
       L"Temporary element number 0 of label a in element space Fruit lies beyond the 0 "},
  };
  fruit->BindDatabase(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    std::vector<std::wstring> labels = c.labels;
    std::vector<int> numbers = c.numbers;
    std::vector<int> map(c.mapSize, 77);
    int count = 5;
    EXPECT_EQ(fruit->AddLabelsToNS(r1, labels, numbers, map, true, count), 0);
    EXPECT_EQ(app_->getErrorMessage().rfind(c.text, 0), 0u);
    EXPECT_EQ(map, std::vector<int>(c.mapSize, 77));
    EXPECT_EQ(count, 5);
  }
  fruit->UnbindDatabase();
  EXPECT_TRUE(fruit->labelMap.empty());
  EXPECT_EQ(Count(fruit->nsTable), 0);
}

// Labels numbered in a transaction that rolls back must not keep their
// numbers in the cache: the database may give them to other labels.
// A label holds 128 UTF-16 code units on every database, whatever their
// bytes; a longer one is refused before any statement.
TEST_P(ElementSpaceTest, LabelsUpToTheirLimit) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  ASSERT_FALSE(HasFailure());
  const std::wstring wide(128, L'\u4e2d'), astral(64, L'\U0001F600'), ascii(128, L'a');
  const std::vector<int> numbers = AddLabels(*fruit, r1, {wide, astral, ascii});
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(Query(L"select name from " + Q(fruit->nsTable) + L" order by id"),
            (Rows{{wide}, {astral}, {ascii}}));

  std::vector<std::wstring> labels{L"Pear", ascii + L"b"};
  std::vector<int> temporary{-1, -2}, map(3, 0);
  int count = 0;
  kobtest::LogCapture capture("KOBDB.SetIdentifier", log4cxx::Level::getTrace());
  fruit->BindDatabase(db());
  EXPECT_EQ(fruit->AddLabelsToNS(r1, labels, temporary, map, true, count), 0);
  fruit->UnbindDatabase();
  EXPECT_EQ(Error(), "Element space Fruit: the label \"" + std::string(32, 'a') +
                         "...\" is 129 UTF-16 code units long; a label holds at most 128");
  EXPECT_TRUE(capture.messages(kobtest::startingWith("Executing query:")).empty());
}

TEST_P(ElementSpaceTest, LabelsOfARolledBackTransactionAreNumberedAgain) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  const int apple = AddLabels(*fruit, r1, {L"Apple"}).at(0);
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(app_->BeginTransaction(), 1);
  const int r2 = Commit(2);
  AddLabels(*fruit, r2, {L"Pear", L"Apple"});
  ASSERT_EQ(app_->RollbackTransaction(), 1);
  fruit->DiscardUncommittedLabels();

  const int r3 = Commit(2);
  const int plum = AddLabels(*fruit, r3, {L"Plum"}).at(0);
  const std::vector<int> again = AddLabels(*fruit, r3, {L"Pear", L"Apple"});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(again[1], apple);
  EXPECT_NE(again[0], plum);
  // The cache says what the database says.
  Rows stored;
  for (const Row& row : Namespace(*fruit)) stored.push_back({row.at(0), row.at(1)});
  EXPECT_EQ(Map(*fruit), stored);
  EXPECT_EQ(stored.size(), 3u);
}

// Two objects of one element space, as two service processes hold them:
// each caches only what it numbered or read itself. A label the other one
// numbered is looked up, not inserted a second time, however many labels a
// call brings.
TEST_P(ElementSpaceTest, LabelsAnotherProcessNumberedAreLookedUp) {
  const int r1 = Commit(2);
  auto here = MakeElementSpace(L"Fruit", r1);
  auto there = std::make_shared<SetIdentifier>(L"Fruit", L"", false);
  there->BindDatabase(db());
  ASSERT_GT(there->FindDBTable(), 0) << Error();
  ASSERT_NO_THROW(there->ExtendMapping());
  there->UnbindDatabase();
  // More labels than one lookup statement takes.
  std::vector<std::wstring> theirs{L"Apple", L"Pear"}, ours{L"apple", L"Kiwi", L"PEAR"};
  for (int k = 0; k < 1000; ++k) theirs.push_back(L"x" + std::to_wstring(k));
  for (int k = 0; k < 1000; ++k) ours.push_back(L"X" + std::to_wstring(k));
  for (int k = 0; k < 200; ++k) ours.push_back(L"y" + std::to_wstring(k));

  const int r2 = Commit(2);
  const std::vector<int> numbered = AddLabels(*there, r2, theirs);
  const int r3 = Commit(2);
  app_->maxInserts = 7;  // the 201 new labels in rows of 7, the last statement shorter
  kobtest::LogCapture capture("KOBDB.SetIdentifier", log4cxx::Level::getTrace());
  const std::vector<int> found = AddLabels(*here, r3, ours);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(capture.count(kobtest::startingWith("Executing query: select id, name_nc from")), 10)
      << "looked up in portions, not label by label";
  // And back: the other object finds what this one numbered.
  const int r4 = Commit(2);
  EXPECT_EQ(AddLabels(*there, r4, {L"kiwi"}), std::vector<int>{found[1]});

  // One row per label, and every number as the table gives it.
  std::map<std::wstring, int> stored;
  for (const Row& row : Namespace(*here)) {
    EXPECT_TRUE(stored.emplace(row.at(1), std::stoi(row.at(0))).second) << Utf8(row.at(1));
  }
  EXPECT_EQ(stored.size(), 1203u);
  for (std::size_t k = 0; k < theirs.size(); ++k)
    EXPECT_EQ(numbered[k], stored.at(SetIdentifier::Fold(theirs[k]))) << Utf8(theirs[k]);
  for (std::size_t k = 0; k < ours.size(); ++k)
    EXPECT_EQ(found[k], stored.at(SetIdentifier::Fold(ours[k]))) << Utf8(ours[k]);
  EXPECT_EQ(found[0], numbered[0]);
  EXPECT_EQ(found[2], numbered[1]);
}

TEST_P(ElementSpaceTest, DefaultValueOfAnElementValuedIdentifier) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  const int apple = AddLabels(*fruit, r1, {L"Apple"}).at(0);
  ASSERT_FALSE(HasFailure());
  const struct {
    std::wstring declared;
    bool withRange;
    std::wstring resolved;
    int rows;  // namespace rows afterwards
  } cases[] = {{L"", true, L"0", 1},
               {L"APPLE", true, std::to_wstring(apple), 1},
               {L"Cherry", true, L"", 2},
               {L"Cherry", false, L"Cherry", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.declared));
    MDI id(L"Favourite", L"", {IntegerIndex(L"Year")}, MDI::kInteger, Index(*fruit), c.declared, 1,
           false);
    fruit->BindDatabase(db());
    EXPECT_EQ(id.ResolveDefaultValue(r1, c.withRange ? fruit.get() : nullptr), 1) << Error();
    fruit->UnbindDatabase();
    if (!c.resolved.empty()) {
      EXPECT_EQ(id.defaultValue, c.resolved);
    }
    EXPECT_EQ(Count(fruit->nsTable), c.rows);
  }
  EXPECT_EQ(
      fruit->labelMap.at(L"cherry"),
      std::stoi(
          Query(L"select id from " + Q(fruit->nsTable) + L" where name = 'Cherry'").at(0).at(0)));
  // No membership row for a default label.
  EXPECT_EQ(Count(fruit->dataTable), 1);
}

TEST_P(ElementSpaceTest, IntegerSpaceHasNoNamespace) {
  SetIdentifier years(L"Years", L"", true);
  years.BindDatabase(db());
  kobtest::LogCapture capture("KOBDB.SetIdentifier", log4cxx::Level::getTrace());
  EXPECT_EQ(years.CreateNSDBTables(), 1);
  EXPECT_NO_THROW(years.ExtendMapping());
  years.UnbindDatabase();
  EXPECT_TRUE(capture.messages(kobtest::startingWith("Executing query")).empty());
}

TEST_P(ElementSpaceTest, LabelsOfAChangeSetAndOfASnapshot) {
  const int r1 = Commit(2);
  // A long name of two-byte characters: the active-set table's name is
  // truncated on the servers (PostgreSQL counts its bytes), and every
  // statement uses the truncated name.
  const std::wstring name = L"Fruit_" + std::wstring(54, L'\u00e9');
  auto fruit = MakeElementSpace(name, r1);
  const std::vector<int> n = AddLabels(*fruit, r1, {L"Apple", L"Pear", L"Fig"});
  const int r2 = Commit(2);
  Write(*fruit, r2, {n[1]}, {}, {0});  // Pear leaves; membership only
  const int r3 = Commit(2);
  const int kiwi = AddLabels(*fruit, r3, {L"Kiwi"}).at(0);
  ASSERT_FALSE(HasFailure());

  struct Result {
    std::vector<int> numbers, tuples, values, revisions;
    std::vector<std::wstring> labels;
  };
  fruit->BindDatabase(db());
  const auto read = [&](int low, int high, bool snapshot, bool skipInactive) {
    Result result;
    EXPECT_EQ(fruit->PrepareLabelRetrieval(2, low, high, snapshot, skipInactive, 7), 1) << Error();
    EXPECT_GE(fruit->FetchLabels(result.numbers, result.labels, result.tuples, result.values,
                                 result.revisions),
              0);
    return result;
  };
  // Revisions whose labels changed: r1 (three labels) and r3 (Kiwi); r2
  // changed membership alone and is not read.
  Result changes = read(r1, r3, false, false);
  std::vector<std::pair<int, int>> changed;  // (element, revision), in no particular order
  for (std::size_t i = 0; i < changes.tuples.size() && i < changes.revisions.size(); ++i)
    changed.emplace_back(changes.tuples[i], changes.revisions[i]);
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed,
            (std::vector<std::pair<int, int>>{{n[0], r1}, {n[1], r1}, {n[2], r1}, {kiwi, r3}}));
  Result late = read(r2, r2, false, false);
  EXPECT_TRUE(late.tuples.empty());

  ASSERT_EQ(fruit->CreateActiveBranchSetTable(2, r2, 7), 1) << Error();
  ASSERT_EQ(fruit->CreateActiveBranchSetTable(2, r2, 7), 1) << Error();  // replaces the first
  const std::wstring active = fruit->ActiveSetTable(7);
  if (client() == dbkit::PostgreSQLClient) {
    EXPECT_NE(active, L"tmp_" + name + L"_7");
    EXPECT_LE(Utf8(active).size(), 63u);  // the server's limit counts bytes
  } else if (client() == dbkit::MySQLClient) {
    EXPECT_NE(active, L"tmp_" + name + L"_7");
    EXPECT_LE(active.size(), 64u);  // the server's limit counts characters
  }
  Result snapshot = read(1, r2, true, true);
  fruit->UnbindDatabase();
  std::vector<std::pair<int, std::wstring>> members;
  for (std::size_t i = 0; i < snapshot.numbers.size(); ++i)
    members.emplace_back(snapshot.numbers[i], snapshot.labels[i]);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::pair<int, std::wstring>>{{n[0], L"Apple"}, {n[2], L"Fig"}}));
  EXPECT_EQ(snapshot.values, (std::vector<int>{1, 1}));

  fruit->BindDatabase(db());
  EXPECT_EQ(fruit->DropActiveBranchSetTable(7), 1) << Error();
  EXPECT_EQ(fruit->DropActiveBranchSetTable(7), 0);
  fruit->UnbindDatabase();
  const auto tables = Tables();
  EXPECT_EQ(std::find(tables.begin(), tables.end(), active), tables.end());
}

// Two connections (two pulls, in one process or two) make the active set of
// the same number at different revisions: each reads its own, and dropping
// one leaves the other.
TEST_P(ElementSpaceTest, ActiveSetTablesArePrivateToTheirConnection) {
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  const std::vector<int> n = AddLabels(*fruit, r1, {L"Apple", L"Pear"});
  const int r2 = Commit(2);
  Write(*fruit, r2, {n[1]}, {}, {0});  // Pear leaves
  ASSERT_FALSE(HasFailure());
  auto other = std::make_shared<ApplicationDatabase>(connectString(), schema(), user(), password(),
                                                     client(), L"text", 1, 1);
  ASSERT_EQ(other->Connect(L"/opt/kob/"), 1) << Utf8(other->getErrorMessage());

  const auto make = [&](const std::shared_ptr<ApplicationDatabase>& on, int revision) {
    fruit->BindDatabase(on);
    EXPECT_EQ(fruit->CreateActiveBranchSetTable(2, revision, 7), 1) << Utf8(on->getErrorMessage());
    fruit->UnbindDatabase();
  };
  const auto members = [&](const std::shared_ptr<ApplicationDatabase>& on) {
    std::vector<int> numbers, tuples, values, revisions;
    std::vector<std::wstring> labels;
    fruit->BindDatabase(on);
    EXPECT_EQ(fruit->PrepareLabelRetrieval(2, 1, r2, true, true, 7), 1)
        << Utf8(on->getErrorMessage());
    EXPECT_GE(fruit->FetchLabels(numbers, labels, tuples, values, revisions), 0);
    fruit->UnbindDatabase();
    std::sort(labels.begin(), labels.end());
    return labels;
  };
  make(db(), r1);
  make(other, r2);
  EXPECT_EQ(members(db()), (std::vector<std::wstring>{L"Apple", L"Pear"}));
  EXPECT_EQ(members(other), (std::vector<std::wstring>{L"Apple"}));
  fruit->BindDatabase(other);
  EXPECT_EQ(fruit->DropActiveBranchSetTable(7), 1) << Utf8(other->getErrorMessage());
  fruit->UnbindDatabase();
  EXPECT_EQ(members(db()), (std::vector<std::wstring>{L"Apple", L"Pear"}));
  fruit->BindDatabase(db());
  EXPECT_EQ(fruit->DropActiveBranchSetTable(7), 1) << Error();
  fruit->UnbindDatabase();
}

TEST_P(ElementSpaceTest, RootSetViewShowsRemovedElementsOnlyWithoutMembershipCheck) {
  if (client() == dbkit::MySQLClient) GTEST_SKIP() << "MySQL has no current_ views";
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  const std::vector<int> n = AddLabels(*fruit, r1, {L"Apple", L"Pear"});
  const int r2 = Commit(2);
  Write(*fruit, r2, {n[1]}, {}, {0});
  ASSERT_FALSE(HasFailure());
  const std::wstring view =
      L"select " + Cols({L"i", L"Fruit"}) + L" from " + Q(L"current_Fruit") + L" order by i";
  EXPECT_EQ(Query(view), (Rows{{std::to_wstring(n[0]), L"1"}}));
  Exec(L"update " + Q(L"currentbranch") + L" set checkmembership = 0");
  EXPECT_EQ(Query(view), (Rows{{std::to_wstring(n[0]), L"1"}, {std::to_wstring(n[1]), L"0"}}));
}

INSTANTIATE_TEST_SUITE_P(Databases, ElementSpaceTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
