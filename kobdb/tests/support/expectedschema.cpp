// Test support: see expectedschema.h.
#include "expectedschema.h"

#include <algorithm>
#include <cwctype>
#include <map>

namespace kobdbtest {
namespace {

// These are the column kinds of the expected schema. TypeText turns each one into the type text a
// given database's catalogue reports. Id and Int are spelled alike there; Comment takes the
// configured comment type when one is given.
enum class T { Id, Int, Str64, Str128, Str256, Text, Comment, DateTime, Integer, Key };

struct ExpectedColumn {
  const wchar_t* name;
  T type;
  bool notNull;
};

// Entries in indexes are checked on every database; entries in constraints are checked everywhere
// except SQLite. foreignKeys holds column and target-table pairs, compared in exactly this order.
struct ExpectedTable {
  const wchar_t* name;
  std::vector<ExpectedColumn> columns;
  std::vector<const wchar_t*> indexes;      // on every database
  std::vector<const wchar_t*> constraints;  // named unique constraints (servers keep the names)
  std::vector<std::pair<const wchar_t*, const wchar_t*>> foreignKeys;
};

// The function-local static is built once, on the first call. Table order is the order
// ExpectColumns and ExpectIndexesAndKeys walk; column order is what ExpectColumns compares when
// inColumnOrder is true.
const std::vector<ExpectedTable>& ExpectedTables() {
  static const std::vector<ExpectedTable> tables = {
      {L"kvtable", {{L"key_", T::Key, true}, {L"value", T::Text, false}}, {}, {}, {}},
      {L"cat",
       {{L"id", T::Id, true}, {L"category", T::Str128, true}},
       {},
       {L"cat_category_uc"},
       {}},
      {L"auth",
       {{L"id", T::Id, true}, {L"profile", T::Str128, true}, {L"active", T::Int, false}},
       {},
       {L"auth_profile_uc"},
       {}},
      {L"permission",
       {{L"id", T::Id, true},
        {L"authid", T::Int, true},
        {L"roleid", T::Int, true},
        {L"catid", T::Int, true},
        {L"permission", T::Int, true}},
       {L"permission_authid_idx", L"permission_catid_idx"},
       {},
       {{L"authid", L"auth"}, {L"catid", L"cat"}}},
      {L"rev",
       {{L"id", T::Id, true},
        {L"branchid", T::Int, true},
        {L"branchname", T::Str64, false},
        {L"parentbranch", T::Int, false},
        {L"parentrev", T::Int, false},
        {L"author", T::Str64, false},
        {L"comment", T::Comment, false},
        {L"ctime", T::DateTime, false},
        {L"catid", T::Int, false},
        {L"authid", T::Int, false},
        {L"active", T::Int, false}},
       {L"rev_branchname_uc", L"rev_branchid_idx", L"rev_authid_idx", L"rev_catid_idx",
        L"rev_parentrev_idx", L"rev_parentbranch_idx"},
       {L"rev_branchid_parentrev_uc"},
       {{L"authid", L"auth"},
        {L"branchid", L"rev"},
        {L"catid", L"cat"},
        {L"parentbranch", L"rev"},
        {L"parentrev", L"rev"}}},
      {L"catmap",
       {{L"id", T::Id, true},
        {L"revid", T::Int, true},
        {L"catid", T::Int, true},
        {L"identifier", T::Str128, true},
        {L"tablename", T::Str128, true},
        {L"idrevid", T::Int, true}},
       {L"catmap_revid_idx", L"catmap_catid_idx", L"catmap_idrevid_idx"},
       {},
       {{L"catid", L"cat"}, {L"idrevid", L"rev"}, {L"revid", L"rev"}}},
      {L"revbranchmap",
       {{L"id", T::Id, true},
        {L"branchid", T::Int, true},
        {L"onbranchid", T::Int, true},
        {L"lo", T::Int, false},
        {L"hi", T::Int, false}},
       {L"revbranchmap_branchid_idx"},
       {},
       {}},
      {L"revdatadef",
       {{L"id", T::Id, true},
        {L"revid", T::Int, true},
        {L"identifier", T::Str128, true},
        {L"idx", T::Int, true},
        {L"name", T::Str128, true},
        {L"elementspace", T::Str128, true},
        {L"columnname", T::Str256, true}},
       {L"revdatadef_revid_idx", L"revdatadef_revid_identifier_idx",
        L"revdatadef_identifier_revid_idx"},
       {L"datadef_revid_identifier_idx_uc", L"datadef_revid_identifier_name_uc"},
       {{L"revid", L"rev"}}},
      {L"revdatamap",
       {{L"id", T::Id, true},
        {L"revid", T::Int, true},
        {L"identifier", T::Str128, true},
        {L"card", T::Int, false},
        {L"elementset", T::Int, false}},
       {L"revdatamap_revid_idx", L"revdatamap_elementset_idx"},
       {L"revdatamap_revid_identifier_uc"},
       {{L"revid", L"rev"}}},
      {L"currentbranch",
       {{L"branchid", T::Int, true}, {L"checkmembership", T::Integer, false}},
       {},
       {},
       {}},
  };
  return tables;
}

// Any client that is neither SQLite nor PostgreSQL gets the MySQL-style spellings, except Key,
// which tests MySQL directly. Each varbinary length is four times the number in the kind's name.
// Example: Str128 on MySQL gives varbinary(512), and on SQLite or PostgreSQL gives text.
std::wstring TypeText(int client, T type, const std::wstring& commentType) {
  const bool sqlite = client == dbkit::SQLiteClient;
  const bool pg = client == dbkit::PostgreSQLClient;
  switch (type) {
    case T::Id:
    case T::Int: return sqlite ? L"integer" : pg ? L"bigint" : L"bigint(20)";
    case T::Str64: return sqlite || pg ? L"text" : L"varbinary(256)";
    case T::Str128: return sqlite || pg ? L"text" : L"varbinary(512)";
    case T::Str256: return sqlite || pg ? L"text" : L"varbinary(1024)";
    case T::Text: return L"text";
    case T::Comment: return commentType.empty() ? L"text" : commentType;
    case T::DateTime: return pg ? L"timestamp without time zone" : L"datetime";
    case T::Integer: return sqlite || pg ? L"integer" : L"int(11)";
    case T::Key: return client == dbkit::MySQLClient ? L"varbinary(512)" : L"text";
  }
  // This is reached only for a value outside the enumerators; the empty text then makes the column
  // comparison fail.
  return L"";
}

// Lower-casing each character with towlower makes name and type comparisons ignore the case the
// catalogue reports.
std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

// For each expected table this builds rows of name, type text and "not null" or "null", then
// compares them with the catalogue's rows. Only the name and type cells of the catalogue rows are
// lower-cased; the nullability cell must match as given.
void SchemaTest::ExpectColumns(bool inColumnOrder, const std::wstring& commentType) {
  std::vector<std::wstring> expectedTables;
  for (const auto& table : ExpectedTables()) {
    SCOPED_TRACE(Utf8(table.name));
    expectedTables.push_back(table.name);
    std::vector<Row> expected;
    for (const auto& c : table.columns)
      expected.push_back(
          {c.name, TypeText(client(), c.type, commentType), c.notNull ? L"not null" : L"null"});
    std::vector<Row> actual = Columns(table.name);
    for (auto& row : actual) {
      row.at(0) = Lower(row.at(0));
      row.at(1) = Lower(row.at(1));
    }
    // When order is not checked, both sides are sorted. Rows start with the column name, so the
    // sort orders by name.
    if (!inColumnOrder) {
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
    }
    EXPECT_EQ(actual, expected);
  }
  // The expected names are sorted, while the filtered list keeps the order Tables returns. That
  // order must therefore already be sorted for the comparison to pass.
  std::sort(expectedTables.begin(), expectedTables.end());
  std::vector<std::wstring> tables;
  for (const auto& name : Tables())
    if (name.find(L'_') == std::wstring::npos || name == L"kvtable") tables.push_back(name);
  EXPECT_EQ(tables, expectedTables);
  // MySQL: every text column holds four-byte characters (names are bytes).
  if (client() == dbkit::MySQLClient) {
    // Binary columns report a null character set. Since null <> 'utf8mb4' is not true, they drop
    // out of this query, and only text columns in another character set are returned.
    EXPECT_EQ(
        Query(L"select table_name, column_name, character_set_name from information_schema.columns "
              L"where table_schema = :1 and character_set_name <> 'utf8mb4'",
              {schema()}),
        std::vector<Row>{});
  }
}

void SchemaTest::ExpectIndexesAndKeys() {
  for (const auto& table : ExpectedTables()) {
    SCOPED_TRACE(Utf8(table.name));
    const auto indexes = Indexes(table.name);
    auto present = [&](const wchar_t* name) {
      return std::find(indexes.begin(), indexes.end(), name) != indexes.end();
    };
    for (const wchar_t* name : table.indexes) EXPECT_TRUE(present(name)) << Utf8(name);
    // On SQLite the constraint names are not checked.
    if (client() != dbkit::SQLiteClient) {
      for (const wchar_t* name : table.constraints) EXPECT_TRUE(present(name)) << Utf8(name);
    }
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    // The pairs are copied into wstrings. The comparison is order-sensitive, and every list above
    // is written in column-name order.
    for (const auto& [column, target] : table.foreignKeys) keys.emplace_back(column, target);
    EXPECT_EQ(ForeignKeys(table.name), keys);
  }
}

void SchemaTest::ExpectInitialRows() {
  // This is the largest 32-bit signed int, used as the open upper end of each branch's revision
  // span.
  const std::wstring max = L"2147483647";
  EXPECT_EQ(Query(L"select id, category from " + Table(L"cat")),
            (std::vector<Row>{{L"1", L"system"}}));
  EXPECT_EQ(Query(L"select id, profile, active from " + Table(L"auth")),
            (std::vector<Row>{{L"1", L"FullAccess", L"1"}}));
  EXPECT_EQ(Query(L"select authid, roleid, catid, permission from " + Table(L"permission")),
            (std::vector<Row>{{L"1", L"-1", L"1", L"-1"}}));
  // The two seed revisions name each other as parent: revision 1 (branch "system") has parent
  // branch 2 and parent revision 2, and revision 2 ("master") has parent branch 1 and parent
  // revision 1.
  EXPECT_EQ(Query(L"select id, branchid, branchname, parentbranch, parentrev, author, comment, "
                  L"catid, authid, "
                  L"active from " +
                  Table(L"rev") + L" where id <= 2 order by id"),
            (std::vector<Row>{{L"1", L"1", L"system", L"2", L"2", L"system",
                               L"database authorization branch", L"1", L"1", L"1"},
                              {L"2", L"2", L"master", L"1", L"1", L"system", L"master branch", L"1",
                               L"1", L"1"}}));
  // Both seed revisions must carry a creation time, so a count of 0 is expected.
  EXPECT_EQ(Query(L"select count(*) from " + Table(L"rev") + L" where id <= 2 and ctime is null"),
            (std::vector<Row>{{L"0"}}));
  // Each seed branch starts with one span on itself, from its own id up to max: branch 1 from 1
  // and branch 2 from 2.
  EXPECT_EQ(Query(L"select branchid, onbranchid, lo, hi from " + Table(L"revbranchmap") +
                  L" order by branchid, onbranchid"),
            (std::vector<Row>{{L"1", L"1", L"1", max}, {L"2", L"2", L"2", max}}));
  EXPECT_EQ(Query(L"select branchid, checkmembership from " + Table(L"currentbranch")),
            (std::vector<Row>{{L"2", L"1"}}));
  std::wstring version;
  EXPECT_TRUE(db_->GetValue(L"kobversion", version));
  EXPECT_EQ(version, L"KOB-2019-06-01");
}

void SchemaTest::ExpectIdentity() {
  std::wstring identification, authentication;
  ASSERT_TRUE(db_->GetValue(L"identification", identification));
  ASSERT_TRUE(db_->GetValue(L"authentication", authentication));
  for (const auto& uuid : {identification, authentication}) {
    // The expected length is 36: 32 hex digits plus four hyphens at positions 8, 13, 18 and 23
    // (groups of 8-4-4-4-12).
    ASSERT_EQ(uuid.size(), 36u) << Utf8(uuid);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(uuid[i], L'-');
      else
        EXPECT_TRUE(std::iswxdigit(uuid[i]) && !std::iswupper(uuid[i])) << Utf8(uuid);
    }
    // Position 14 is the first character of the third group, the UUID version digit; 4 marks a
    // random UUID.
    EXPECT_EQ(uuid[14], L'4');
  }
  // The two values must be generated separately, not copied from one another.
  EXPECT_NE(identification, authentication);
}

}  // namespace kobdbtest
