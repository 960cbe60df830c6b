// Identifier data tables on every database present: names, definition rows
// and their verification, new table versions, batched inserts of the four
// value kinds, the current_ views with their default values, names that
// collide after sanitising, values not every database stores.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "identifierdatabase.h"
#include "kobdb/tablenames.h"

namespace kobdbtest {
namespace {

using Rows = std::vector<Row>;
using MDI = MultiDimensionalIdentifier;

// Fixture over IdentifierTest; every test below runs once per backend from AllBackends. Its
// helpers turn revisions into the text Query returns and read data rows in a fixed order, so
// expected Rows can be compared position by position.
class IdentifierDataTest : public IdentifierTest {
 protected:
  // A revision number as the text a queried column holds, so it can stand in expected rows beside
  // the other columns.
  std::wstring R(int revision) { return std::to_wstring(revision); }
  // The rows of a data table or view without its id, ordered by id.
  Rows Data(const std::wstring& table, const std::wstring& columns) {
    // Ordering by id gives a fixed row order, so the expected Rows can be listed in the order the
    // values were written.
    return Query(L"select " + columns + L" from " + Q(table) + L" order by id");
  }
  // Only MySQL lacks the current_ views; the view checks below are skipped or bracketed on this.
  bool HasViews() const { return client() != dbkit::MySQLClient; }
};

// A "::" in a name becomes "__" in every derived name. For example, "Mod::Demand" created at r1
// gets the data table "data_Mod__Demand_<r1>" and the value column "Mod__Demand", and its
// element-space column is named after the space's base name.
TEST_P(IdentifierDataTest, TablesAndDefinitionRowsFollowTheName) {
  const int r1 = Commit(2);
  auto space = MakeElementSpace(L"Mod::Regions", r1);
  EXPECT_EQ(space->tableBaseName, L"Mod__Regions");
  // One element-space index and one integer index, so the definition rows below show both kinds of
  // index.
  auto id =
      MakeIdentifier(L"Mod::Demand", {Index(*space), IntegerIndex(L"Year")}, MDI::kDouble, r1);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(id->dataTable, L"data_Mod__Demand_" + R(r1));
  EXPECT_EQ(id->valueColumn, L"Mod__Demand");
  EXPECT_EQ(id->definitionRevision, r1);
  Rows columns;
  for (const Row& column : Columns(id->dataTable)) columns.push_back({column.at(0)});
  // The columns are id and revid, then one column per index in declared order, then the value
  // column last.
  EXPECT_EQ(columns, (Rows{{L"id"}, {L"revid"}, {L"Mod__Regions"}, {L"Year"}, {L"Mod__Demand"}}));
  // revid references rev by a foreign key, but on MySQL, where every writer
  // of rev would lock each table that has one.
  using Keys = std::vector<std::pair<std::wstring, std::wstring>>;
  // Only MySQL expects no foreign key; every other backend expects exactly one, from revid to rev.
  const Keys toRev = client() == dbkit::MySQLClient ? Keys() : Keys{{L"revid", L"rev"}};
  // The identifier's data table and both of the element space's tables are checked alike.
  for (const std::wstring& table : {id->dataTable, space->dataTable, space->NamespaceTable()})
    EXPECT_EQ(ForeignKeys(table), toRev) << Utf8(table);
  // One definition row per index, plus row 0 for the value itself. Row 0 names the data table and
  // has no element space; the integer index records "Integers" as its space.
  EXPECT_EQ(Query(L"select idx, name, elementSpace, columnname from " + Q(L"revdatadef") +
                      L" where identifier = :1 order by idx",
                  {L"Mod::Demand"}),
            (Rows{{L"0", id->dataTable, L"", L"Mod__Demand"},
                  {L"1", L"Mod__Regions", L"Mod__Regions", L"Mod__Regions"},
                  {L"2", L"Year", L"Integers", L"Year"}}));
  // The view is created together with the table and is empty because nothing has been written yet.
  if (HasViews()) {
    EXPECT_EQ(Query(L"select count(*) from " + Q(L"current_Mod__Demand")), (Rows{{L"0"}}));
  }

  // A second object declared as the client declares it finds the table and
  // fills in what the database knows; creating again makes nothing new.
  std::vector<IndexDomain> declared{Index(*space), IntegerIndex(L"Year")};
  declared[0].resolvedElementSpace.clear();
  MDI again(L"Mod::Demand", L"", declared, MDI::kDouble, IndexDomain(), L"", 1, false);
  again.BindDatabase(db());
  EXPECT_GT(again.FindDBTable(), 0) << Error();
  EXPECT_EQ(again.dataTable, id->dataTable);
  EXPECT_EQ(again.definitionRevision, r1);
  EXPECT_EQ(again.indices[0].resolvedElementSpace, L"Mod__Regions");
  const int r2 = Commit(2);
  // Creating again at a later revision keeps the table of r1, and the definition-row count stays
  // at 3.
  EXPECT_EQ(again.CreateDBTables(r2), 1);
  again.UnbindDatabase();
  EXPECT_EQ(again.dataTable, id->dataTable);
  EXPECT_EQ(Count(L"revdatadef", L"identifier = 'Mod::Demand'"), 3);
}

// A creation that loses a conflict rolls back; where DDL commits (MySQL)
// its table stays without its definition rows, and the creation's next
// attempt, at the same revision, uses it again.
TEST_P(IdentifierDataTest, ACreationRunAgainAfterARollbackMakesItsTables) {
  const int r1 = Commit(2);
  auto space = MakeElementSpace(L"Regions", r1);
  // Each attempt builds a fresh object, so nothing cached by the rolled-back attempt reaches the
  // committed one.
  const auto create = [&](bool commit) {
    MDI demand(L"Demand", L"", {Index(*space)}, MDI::kDouble, IndexDomain(), L"", 1, false);
    demand.BindDatabase(db());
    EXPECT_EQ(app_->BeginTransaction(), 1) << Error();
    EXPECT_EQ(demand.CreateDBTables(r1), 1) << Error();
    EXPECT_EQ(commit ? app_->CommitTransaction() : app_->RollbackTransaction(), 1) << Error();
    demand.UnbindDatabase();
  };
  // The rolled-back attempt leaves no definition rows on any backend, whatever became of its
  // table.
  create(false);
  EXPECT_EQ(Count(L"revdatadef", L"identifier = 'Demand'"), 0);
  // The second attempt uses the same revision r1, so on MySQL the table left behind by the first
  // attempt has the name it needs.
  create(true);
  MDI found(L"Demand", L"", {Index(*space)}, MDI::kDouble, IndexDomain(), L"", 1, false);
  found.BindDatabase(db());
  EXPECT_GT(found.FindDBTable(), 0) << Error();
  found.UnbindDatabase();
  // The table keeps the revision suffix of r1, the revision both attempts used.
  EXPECT_EQ(found.dataTable, L"data_Demand_" + R(r1));
  // Two rows: row 0 for the value and one for the single index.
  EXPECT_EQ(Count(L"revdatadef", L"identifier = 'Demand'"), 2);
}

// VerifyDBTable returns a distinct negative code for each kind of mismatch: -1 value kind, -2
// element range, -3 dimension, -4 element space at an index. In each message "expected" is what
// the object declares and "got" is what is stored.
TEST_P(IdentifierDataTest, MismatchingDefinitionsAreReportedAndGetANewTableVersion) {
  const int r1 = Commit(2);
  auto regions = MakeElementSpace(L"Regions", r1);
  auto products = MakeElementSpace(L"Products", r1);
  MakeIdentifier(L"Sales", {Index(*regions), Index(*products)}, MDI::kDouble, r1);
  ASSERT_FALSE(HasFailure());

  IndexDomain range = Index(*regions);
  const struct {
    std::vector<IndexDomain> indices;
    int kind;
    IndexDomain range;
    int result;
    std::wstring text;
  } cases[] = {
      {{Index(*regions), Index(*products)},
       MDI::kInteger,
       {},
       -1,
       L"Wrong data type encountered for identifier Sales, expected 1, got 0"},
      {{Index(*regions), Index(*products)},
       MDI::kDouble,
       range,
       -2,
       L"Wrong element range encountered for identifier Sales, expected Regions, got "},
      {{Index(*regions), Index(*products), IntegerIndex(L"Year")},
       MDI::kDouble,
       {},
       -3,
       L"Wrong dimension encountered for identifier Sales, expected 3, got 2"},
      {{Index(*regions)},
       MDI::kDouble,
       {},
       -3,
       L"Wrong dimension encountered for identifier Sales, expected 1, got 2"},
      {{Index(*regions), Index(*regions)},
       MDI::kDouble,
       {},
       -4,
       L"Wrong element space at position 2 encountered for identifier Sales, expected Regions, got "
       L"Products"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    MDI id(L"Sales", L"", c.indices, c.kind, c.range, L"", 1, false);
    id.BindDatabase(db());
    EXPECT_EQ(id.VerifyDBTable(L"Sales"), c.result);
    EXPECT_EQ(app_->getErrorMessage(), c.text);
    // A failed verification leaves dataTable empty, and FindDBTable then reports -5, because no
    // stored version matches the declaration.
    EXPECT_TRUE(id.dataTable.empty());
    EXPECT_EQ(id.FindDBTable(), -5);
    EXPECT_EQ(app_->getErrorMessage(), L"No table defined for identifier Sales");
    id.UnbindDatabase();
  }

  // A changed definition gets a table of its own at the new revision; the
  // old one stays. Both versions carry a unique constraint of their own.
  const int r2 = Commit(2);
  // A declaration that differs only in kind, created at r2, gets its own table with r2's suffix.
  auto changed = MakeIdentifier(L"Sales", {Index(*regions), Index(*products)}, MDI::kInteger, r2);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(changed->dataTable, L"data_Sales_" + R(r2));
  EXPECT_EQ(changed->definitionRevision, r2);
  const auto tables = Tables();
  // The table of r1 is still present after the new version is made.
  EXPECT_NE(std::find(tables.begin(), tables.end(), L"data_Sales_" + R(r1)), tables.end());
  // Two indices, so the tuple numbers are taken in pairs: (1,2) gets 7 and (1,3) gets 8, as the
  // expected rows show.
  Write(*changed, r2, {1, 2, 1, 3}, {}, {7, 8});
  EXPECT_EQ(Data(changed->dataTable, Cols({L"revid", L"Regions", L"Products", L"Sales"})),
            (Rows{{R(r2), L"1", L"2", L"7"}, {R(r2), L"1", L"3", L"8"}}));
  // A declaration with the new kind is matched to r2's table: FindDBTable returns 1 and sets the
  // newer dataTable.
  MDI found(L"Sales", L"", {Index(*regions), Index(*products)}, MDI::kInteger, IndexDomain(), L"",
            1, false);
  found.BindDatabase(db());
  EXPECT_EQ(found.FindDBTable(), 1);
  EXPECT_EQ(found.dataTable, changed->dataTable);
  found.UnbindDatabase();
}

TEST_P(IdentifierDataTest, ValuesAreInsertedInBatchesOfTheConfiguredSize) {
  const int r1 = Commit(2);
  auto id =
      MakeIdentifier(L"Flows", {IntegerIndex(L"From"), IntegerIndex(L"To")}, MDI::kInteger, r1);
  ASSERT_FALSE(HasFailure());
  // With batches of 2, the five values go out as statements of two, two and one rows.
  app_->maxInserts = 2;
  // The tuples pair up as (1,2), (1,3), (2,1), (2,3), (3,1) and take 10 to 14 in order.
  std::vector<int> tuples{1, 2, 1, 3, 2, 1, 2, 3, 3, 1}, ints{10, 11, 12, 13, 14};
  std::vector<double> noDoubles;
  std::vector<std::wstring> noStrings;
  int count = 0;
  kobtest::LogCapture capture("KOBDB.MultiDimensionalIdentifier", log4cxx::Level::getTrace());
  id->BindDatabase(db());
  // AddData returns 1 on success and sets count to the number of values inserted.
  ASSERT_EQ(id->AddData(r1, tuples, ints, noDoubles, noStrings, count), 1) << Error();
  EXPECT_EQ(count, 5);
  const auto inserts = capture.messages(kobtest::startingWith("Executing query: insert"));
  // Only two distinct insert texts are logged: the two-row text is reused for the second batch,
  // and the one-row text serves the remainder.
  ASSERT_EQ(inserts.size(), 2u);  // a two-row and a one-row text, each prepared once
  // Each row binds four parameters (revid, From, To, Flows), so two rows end at :8 and never reach
  // :9.
  EXPECT_NE(inserts[0].find(":8)"), std::string::npos);
  EXPECT_EQ(inserts[0].find(":9"), std::string::npos);
  EXPECT_NE(inserts[1].find("(:1,:2,:3,:4)"), std::string::npos);
  EXPECT_EQ(Data(id->dataTable, Cols({L"revid", L"From", L"To", L"Flows"})),
            (Rows{{R(r1), L"1", L"2", L"10"},
                  {R(r1), L"1", L"3", L"11"},
                  {R(r1), L"2", L"1", L"12"},
                  {R(r1), L"2", L"3", L"13"},
                  {R(r1), L"3", L"1", L"14"}}));

  // Tuples that do not hold two numbers per value: refused before any
  // statement, count untouched. No values: nothing runs.
  std::vector<int> seven{1, 2, 3, 4, 5, 6, 7}, four{1, 2, 3, 4}, none;
  count = 99;
  // Seven tuple numbers cannot make two per value for four values (which needs 8), so the call is
  // refused.
  EXPECT_EQ(id->AddData(r1, seven, four, noDoubles, noStrings, count), 0);
  EXPECT_EQ(app_->getErrorMessage(), L"Cardinality of tuple and value arrays do not match");
  EXPECT_EQ(count, 99);
  EXPECT_EQ(id->AddData(r1, none, none, noDoubles, noStrings, count), 1);
  EXPECT_EQ(count, 0);
  id->UnbindDatabase();
  EXPECT_EQ(capture.messages(kobtest::startingWith("Executing query: insert")).size(), 2u);
}

TEST_P(IdentifierDataTest, EveryValueKindRoundTrips) {
  const int r1 = Commit(2);
  const std::vector<IndexDomain> year{IntegerIndex(L"Year")};
  auto doubles = MakeIdentifier(L"Price", year, MDI::kDouble, r1);
  auto ints = MakeIdentifier(L"Units", year, MDI::kInteger, r1);
  auto strings = MakeIdentifier(L"Note", year, MDI::kString, r1);
  auto times = MakeIdentifier(L"Due", year, MDI::kDateTime, r1);
  ASSERT_FALSE(HasFailure());
  Write(*doubles, r1, {1, 2}, {2.5, -1e-7});
  // A value one above INT_MIN, to check a large negative integer round trip.
  Write(*ints, r1, {1, 2}, {}, {-2147483647, 42});
  // An apostrophe, accented letters, a character outside the BMP and the empty string, all read
  // back unchanged.
  Write(*strings, r1, {1, 2}, {}, {}, {L"it's \u00e9t\u00e9 \U0001F600", L""});
  // Outside the range of MySQL's timestamp, and not a row version: the
  // dialect's date-time type holds both.
  Write(*times, r1, {1, 2}, {}, {}, {L"1901-03-04 05:06:07", L"2099-12-31 23:59:59"});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Data(ints->dataTable, Cols({L"Year", L"Units"})),
            (Rows{{L"1", L"-2147483647"}, {L"2", L"42"}}));
  EXPECT_EQ(Data(strings->dataTable, Cols({L"Year", L"Note"})),
            (Rows{{L"1", L"it's \u00e9t\u00e9 \U0001F600"}, {L"2", L""}}));
  EXPECT_EQ(Data(times->dataTable, Cols({L"Year", L"Due"})),
            (Rows{{L"1", L"1901-03-04 05:06:07"}, {L"2", L"2099-12-31 23:59:59"}}));
  // Doubles come back as text whose format may differ by server, so they are parsed and compared
  // within a few ULP rather than as strings.
  const Rows prices = Data(doubles->dataTable, Cols({L"Price"}));
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_DOUBLE_EQ(std::stod(Utf8(prices[0][0])), 2.5);
  EXPECT_DOUBLE_EQ(std::stod(Utf8(prices[1][0])), -1e-7);
  // Column 3 is Due, after id, revid and Year; field 1 of a column row is its type name.
  const std::wstring type = Columns(times->dataTable).at(3).at(1);
  EXPECT_EQ(type.find(client() == dbkit::PostgreSQLClient ? L"timestamp" : L"datetime"), 0u)
      << Utf8(type);
}

// Doubles read back bit for bit, -0.0 as 0.0; NaN, the infinities, string
// values longer than MySQL's text or holding NUL (which PostgreSQL's text
// cannot) and date-times not in the one written form are refused before any
// statement, the value and its tuple named, on every database alike.
TEST_P(IdentifierDataTest, ValuesEveryDatabaseStoresAlike) {
  const int r1 = Commit(2);
  auto doubles = MakeIdentifier(L"Price", {IntegerIndex(L"Year")}, MDI::kDouble, r1);
  auto strings = MakeIdentifier(L"Note", {IntegerIndex(L"Year")}, MDI::kString, r1);
  auto times = MakeIdentifier(L"Due", {IntegerIndex(L"Year")}, MDI::kDateTime, r1);
  ASSERT_FALSE(HasFailure());
  // The largest, smallest normal and smallest subnormal magnitudes, plus values with no exact
  // decimal form, to test exact storage.
  const double kept[] = {std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::max(),
                         std::numeric_limits<double>::denorm_min(),
                         std::numeric_limits<double>::min(),
                         0.1,
                         1.0 / 3.0,
                         -1e-300,
                         0.0};
  std::vector<int> years;
  std::vector<double> values(std::begin(kept), std::end(kept));
  // Each value's index in kept becomes its Year, so the read-back bits can be matched by tuple.
  for (std::size_t i = 0; i < values.size(); ++i) years.push_back(static_cast<int>(i));
  years.push_back(99);
  // -0.0 goes to year 99, apart from the kept values, because it is expected back as +0.0.
  values.push_back(-0.0);
  Write(*doubles, r1, years, values);
  // 65532 ASCII characters plus a 3-byte euro sign make exactly 65535 UTF-8 bytes, the largest
  // string value accepted.
  const std::wstring longest(65535 - 3, L'x');
  Write(*strings, r1, {1}, {}, {}, {longest + L"\u20ac"});  // 3 bytes in UTF-8
  ASSERT_FALSE(HasFailure());

  std::vector<int> tuples, ints, revisions;
  std::vector<double> read;
  std::vector<std::wstring> texts;
  doubles->BindDatabase(db());
  ASSERT_EQ(doubles->PrepareDataRetrieval(2, 1, r1, true, false, 0), 1) << Error();
  // Nine rows come back: the eight kept values and the -0.0 of year 99.
  ASSERT_EQ(doubles->FetchData(tuples, ints, read, texts, revisions), 9) << Error();
  doubles->UnbindDatabase();
  std::map<int, std::uint64_t> bits;
  for (std::size_t i = 0; i < tuples.size(); ++i)
    bits[tuples[i]] = std::bit_cast<std::uint64_t>(read[i]);
  for (std::size_t i = 0; i < std::size(kept); ++i)
    EXPECT_EQ(bits[static_cast<int>(i)], std::bit_cast<std::uint64_t>(kept[i])) << kept[i];
  // Zero bits are +0.0, so a stored -0.0 loses its sign.
  EXPECT_EQ(bits[99], 0u) << "-0.0 is written as 0.0";
  strings->BindDatabase(db());
  ASSERT_EQ(strings->PrepareDataRetrieval(2, 1, r1, true, false, 0), 1) << Error();
  texts.clear();
  ASSERT_EQ(strings->FetchData(tuples, ints, read, texts, revisions), 1) << Error();
  strings->UnbindDatabase();
  EXPECT_EQ(texts.at(0), longest + L"\u20ac");

  // Each case holds a reference to one of the identifiers made above, so the refusal is checked
  // against real tables.
  const struct {
    MDI& id;
    std::vector<int> tuples;
    std::vector<double> doubles;
    std::vector<std::wstring> strings;
    std::wstring error;
  } refused[] = {
      {*doubles,
       {13, 14},
       {1.0, std::nan("")},
       {},
       L"Identifier Price: the value NaN at tuple (14) is not a number, which not every database "
       L"stores"},
      {*doubles,
       {15},
       {std::numeric_limits<double>::infinity()},
       {},
       L"Identifier Price: the value inf at tuple (15) is infinite, which not every database "
       L"stores"},
      {*doubles,
       {16},
       {-std::numeric_limits<double>::infinity()},
       {},
       L"Identifier Price: the value -inf at tuple (16) is infinite, which not every database "
       L"stores"},
      {*strings,
       {17},
       {},
       {longest + L"\u00e9\u00e9"},  // 65536 bytes
       L"Identifier Note: the string value at tuple (17) is 65536 bytes long in UTF-8; a string "
       L"value holds at most 65535"},
      {*strings,
       {20, 21},
       {},
       {L"fine", std::wstring(L"x\0y", 3)},
       L"Identifier Note: the string value at tuple (21) holds a NUL character, which not every "
       L"database stores"},
      {*times,
       {18, 19},
       {},
       {L"2024-02-29 23:59:59", L"2024-02-30 00:00:00"},
       L"Identifier Due: the date-time value \"2024-02-30 00:00:00\" at tuple (19) is not a date "
       L"and time written YYYY-MM-DD hh:mm:ss from 1753-01-01 00:00:00 to 9999-12-31 23:59:59, the "
       L"form every database stores alike"},
  };
  for (const auto& c : refused) {
    std::vector<int> t = c.tuples, noInts;
    std::vector<double> d = c.doubles;
    std::vector<std::wstring> s = c.strings;
    // 99 is a sentinel: a refused call must leave count as it was.
    int count = 99;
    kobtest::LogCapture capture("KOBDB.MultiDimensionalIdentifier", log4cxx::Level::getTrace());
    c.id.BindDatabase(db());
    EXPECT_EQ(c.id.AddData(r1, t, noInts, d, s, count), 0);
    c.id.UnbindDatabase();
    EXPECT_EQ(app_->getErrorMessage(), c.error);
    EXPECT_EQ(count, 99);
    // No query is logged, so the checks run before any statement.
    EXPECT_TRUE(capture.messages(kobtest::startingWith("Executing query:")).empty());
  }
}

TEST_P(IdentifierDataTest, ViewShowsCurrentMembersWithoutDefaultValues) {
  if (!HasViews()) GTEST_SKIP() << "MySQL has no current_ views";
  const int r1 = Commit(2);
  auto fruit = MakeElementSpace(L"Fruit", r1);
  const std::vector<int> n = AddLabels(*fruit, r1, {L"apple", L"pear", L"fig"});
  // A numeric default written with spaces and trailing zero; the view still treats 2.5 as equal to
  // it.
  auto weight = MakeIdentifier(L"Weight", {Index(*fruit)}, MDI::kDouble, r1, L" 2.50 ");
  auto note = MakeIdentifier(L"Note", {Index(*fruit)}, MDI::kString, r1, L"it's none");
  ASSERT_FALSE(HasFailure());
  Write(*weight, r1, {n[0], n[1], n[2]}, {1, 2.5, 3});
  // Apple's note equals the default and is hidden. The quoted text is stored and shown literally,
  // quotes and all.
  Write(*note, r1, {n[0], n[1], n[2]}, {}, {}, {L"it's none", L"ripe", L"x' or '1'='1"});
  const int r2 = Commit(2);
  // Fig's newer value at r2 replaces its r1 value in the view: 4, not 3.
  Write(*weight, r2, {n[2]}, {4});
  const auto view = [&](const std::wstring& name, const std::wstring& column) {
    return Query(L"select " + Cols({L"Fruit", column}) + L" from " + Q(L"current_" + name) +
                 L" order by " + Cols({L"Fruit"}));
  };
  EXPECT_EQ(view(L"Weight", L"Weight"),
            (Rows{{std::to_wstring(n[0]), L"1"}, {std::to_wstring(n[2]), L"4"}}));
  EXPECT_EQ(view(L"Note", L"Note"),
            (Rows{{std::to_wstring(n[1]), L"ripe"}, {std::to_wstring(n[2]), L"x' or '1'='1"}}));

  // fig leaves the element space: its values leave the views.
  const int r3 = Commit(2);
  // A membership value of 0 removes fig from Fruit at r3, and its rows leave the view with it.
  Write(*fruit, r3, {n[2]}, {}, {0});
  EXPECT_EQ(view(L"Weight", L"Weight"), (Rows{{std::to_wstring(n[0]), L"1"}}));
}

TEST_P(IdentifierDataTest, NumericDefaultThatIsNoNumberIsRefused) {
  const int r1 = Commit(2);
  // Text, a statement fragment, a value out of double range and nan are each refused as a numeric
  // default for both kinds.
  for (const std::wstring bad : {L"abc", L"1; drop table rev", L"1e999", L"nan", L""}) {
    for (const int kind : {MDI::kDouble, MDI::kInteger}) {
      if (bad.empty()) continue;  // an empty default hides nothing
      SCOPED_TRACE(Utf8(bad));
      MDI id(L"Bad", L"", {IntegerIndex(L"Year")}, kind, IndexDomain(), bad, 1, false);
      id.BindDatabase(db());
      // The refused creation returns 0, and the error names the default and the identifier.
      EXPECT_EQ(id.CreateDBTables(r1), 0);
      EXPECT_NE(
          app_->getErrorMessage().find(L"Default value " + bad + L" of identifier Bad is not"),
          std::wstring::npos);
      id.UnbindDatabase();
    }
  }
  // 2.5 is a number but not an integer, so an integer identifier refuses it as its default.
  MDI fraction(L"Fraction", L"", {IntegerIndex(L"Year")}, MDI::kInteger, IndexDomain(), L"2.5", 1,
               false);
  fraction.BindDatabase(db());
  EXPECT_EQ(fraction.CreateDBTables(r1), 0);
  fraction.UnbindDatabase();
  // No definition rows are left for either name, so the refusal comes before revdatadef is
  // written.
  EXPECT_EQ(Count(L"revdatadef", L"identifier in ('Bad', 'Fraction')"), 0);
}

TEST_P(IdentifierDataTest, IdentifiersWhoseSanitisedNamesCollideAreRefused) {
  const int r1 = Commit(2);
  MakeIdentifier(L"Mod:Cost", {IntegerIndex(L"Year")}, MDI::kDouble, r1);
  ASSERT_FALSE(HasFailure());
  // "Mod_Cost" matches "Mod:Cost" once sanitised. "MOD_cost", differing only in case, is expected
  // to collide everywhere except on PostgreSQL through db().
  std::vector<std::wstring> colliding{L"Mod_Cost"};
  if (client() != dbkit::PostgreSQLClient) colliding.push_back(L"MOD_cost");
  for (const auto& name : colliding) {
    SCOPED_TRACE(Utf8(name));
    MDI other(name, L"", {IntegerIndex(L"Year")}, MDI::kDouble, IndexDomain(), L"", 1, false);
    other.BindDatabase(db());
    EXPECT_EQ(other.CreateDBTables(r1), 0);
    EXPECT_NE(app_->getErrorMessage().find(L"already used by identifier Mod:Cost"),
              std::wstring::npos);
    other.UnbindDatabase();
    // A refused name leaves no definition rows behind.
    EXPECT_EQ(Count(L"revdatadef", L"identifier = '" + name + L"'"), 0);
  }
  // The identifier itself, renamed with its old name as alternate, is no
  // collision.
  MDI renamed(L"Mod_Cost", L"Mod:Cost", {IntegerIndex(L"Year")}, MDI::kInteger, IndexDomain(), L"",
              1, false);
  renamed.BindDatabase(db());
  EXPECT_EQ(renamed.CreateDBTables(Commit(2)), 1) << Error();
  renamed.UnbindDatabase();
}

TEST_P(IdentifierDataTest, NamesTheServerFoldsTogetherCollide) {
  // Table names not delimited: PostgreSQL folds "Price" and "price" into one.
  auto unquoted = std::make_shared<ApplicationDatabase>(connectString(), schema(), user(),
                                                        password(), client(), L"text", 0, 1);
  // Connect returns 1 on success; the error text is printed on failure.
  ASSERT_EQ(unquoted->Connect(L"/opt/kob/"), 1) << Utf8(unquoted->getErrorMessage());
  const int r1 = Commit(2);
  MDI first(L"Price", L"", {IntegerIndex(L"Year")}, MDI::kDouble, IndexDomain(), L"", 1, false);
  first.BindDatabase(unquoted);
  ASSERT_EQ(first.CreateDBTables(r1), 1) << Utf8(unquoted->getErrorMessage());
  first.UnbindDatabase();
  // The two names differ only in case, which this connection's table names do not keep apart.
  MDI second(L"price", L"", {IntegerIndex(L"Year")}, MDI::kDouble, IndexDomain(), L"", 1, false);
  second.BindDatabase(unquoted);
  EXPECT_EQ(second.CreateDBTables(Commit(2)), 0);
  EXPECT_EQ(Utf8(unquoted->getErrorMessage()),
            "Cannot create tables for identifier price: its table name price is already used by "
            "identifier Price");
  second.UnbindDatabase();
  // The refused creation writes no definition rows.
  EXPECT_EQ(Count(L"revdatadef", L"identifier = 'price'"), 0);
}

TEST_P(IdentifierDataTest, RevisionMapAddsUpCounts) {
  const int r1 = Commit(2);
  auto id = MakeIdentifier(L"Units", {IntegerIndex(L"Year")}, MDI::kInteger, r1);
  id->BindDatabase(db());
  // Counts for one revision add up in a single row: 3 + 4 gives card 7. elementset stays 1 even
  // though the second call passes 0.
  EXPECT_EQ(id->AddToRevDataMap(r1, 3, 1), 1) << Error();
  EXPECT_EQ(id->AddToRevDataMap(r1, 4, 0), 1) << Error();
  id->UnbindDatabase();
  EXPECT_EQ(
      Query(L"select card, elementset from " + Q(L"revdatamap") + L" where identifier = 'Units'"),
      (Rows{{L"7", L"1"}}));
}

// Each test runs once per backend, and BackendParamName names each instance.
INSTANTIATE_TEST_SUITE_P(Databases, IdentifierDataTest, ::testing::ValuesIn(AllBackends()),
                         BackendParamName);

}  // namespace
}  // namespace kobdbtest
