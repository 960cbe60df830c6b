// The SQL dialect functions per database type, checked by their text; SQL
// Server's statements can only be checked this way here.
#include <gtest/gtest.h>

#include "identifiertext.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "schemadefinition.h"
#include "testdatabase.h"

namespace {

using kobdbtest::Utf8;

// Builds an unconnected template whose schema is always "app", so every expected text below is
// qualified with app. The quote argument goes last to the constructor and decides whether plain
// names get delimiters, as the qualified0 and qualified1 columns show.
ApplicationDatabaseTemplate Make(int client, int quote = 1, const std::wstring& connect = L"srv@db",
                                 const std::wstring& fieldType = L"text") {
  return ApplicationDatabaseTemplate(connect, L"app", L"user", L"secret", client, fieldType, quote);
}

// One row of expected texts per client number. FunctionsPerDatabaseType compares each field with
// the call whose name matches it.
struct DialectCase {
  int client;
  const wchar_t* now;
  const wchar_t* id;
  const wchar_t* integer;
  const wchar_t* string40;
  const wchar_t* datetime;
  const wchar_t* greatest;  // of ("x", -5)
  const wchar_t* least;     // of ("x", 3)
  const wchar_t* quoted;    // QuoteName("a]b`c\"d", 1)
  // QualifiedTableName("kvtable") with quoting off: the schema is still delimited, the plain table
  // name is not. qualified1 is the same call with quoting on.
  const wchar_t* qualified0;
  const wchar_t* qualified1;
};

// Client 3 builds greatest and least by arithmetic. For x = 7 and -5: ((7+(-5)) + abs(7-(-5)))/2 =
// (2 + 12)/2 = 7. Each client escapes its own delimiter by doubling it: ] inside brackets, the
// backtick, the double quote. Client 11 has no schema prefix at all.
const DialectCase kDialects[] = {
    {3, L"GetDate()", L"id bigint identity(1,1) primary key,", L"bigint", L"nvarchar(40)",
     L"datetime", L"((x+(-5)) + abs(x-(-5)))/2", L"((x+(3)) - abs(x-(3)))/2", L"[a]]b`c\"d]",
     L"[app].kvtable", L"[app].[kvtable]"},
    {9, L"now()", L"id bigint not null primary key auto_increment,", L"bigint", L"varbinary(160)",
     L"datetime", L"greatest(x,-5)", L"least(x,3)", L"`a]b``c\"d`", L"`app`.kvtable",
     L"`app`.`kvtable`"},
    {10, L"now()", L"id bigserial not null primary key,", L"bigint", L"text", L"timestamp",
     L"greatest(x,-5)", L"least(x,3)", L"\"a]b`c\"\"d\"", L"\"app\".kvtable",
     L"\"app\".\"kvtable\""},
    {11, L"datetime('now')", L"id integer not null primary key,", L"integer", L"text", L"datetime",
     L"max(x,-5)", L"min(x,3)", L"\"a]b`c\"\"d\"", L"kvtable", L"\"kvtable\""},
};

// Every case runs on two objects, one per quote setting. The name with delimiter characters comes
// out the same either way, because such a name is delimited even with quoting off. Plain_$9 stays
// bare.
TEST(DialectTest, FunctionsPerDatabaseType) {
  for (const auto& c : kDialects) {
    SCOPED_TRACE("client " + std::to_string(c.client));
    auto db0 = Make(c.client, 0);
    auto db1 = Make(c.client, 1);
    EXPECT_EQ(db1.NowExpression(), c.now);
    EXPECT_EQ(db1.IdColumnDefinition(), c.id);
    EXPECT_EQ(db1.IntegerType(), c.integer);
    EXPECT_EQ(db1.StringType(40), c.string40);
    EXPECT_EQ(db1.DateTimeType(), c.datetime);
    EXPECT_EQ(db1.GreatestExpression(L"x", -5), c.greatest);
    EXPECT_EQ(db1.LeastExpression(L"x", 3), c.least);
    EXPECT_EQ(db1.QuoteName(L"a]b`c\"d", 1), c.quoted);
    EXPECT_EQ(db0.QuoteName(L"a]b`c\"d", 0), c.quoted);
    EXPECT_EQ(db0.QuoteName(L"Plain_$9", 0), L"Plain_$9");
    EXPECT_EQ(db0.QualifiedTableName(L"kvtable"), c.qualified0);
    EXPECT_EQ(db1.QualifiedTableName(L"kvtable"), c.qualified1);
    // SchemaName is empty only for client 11, which matches its unqualified table names in
    // kDialects.
    EXPECT_EQ(db1.SchemaName(), c.client == 11 ? L"" : L"app");
  }
}

// With quoting off, only plain names stay bare. A space, a semicolon, a non-ASCII letter or the
// empty string each gets delimited; the empty name becomes a pair of quotes.
TEST(DialectTest, QuoteNameWithoutQuotingDelimitsAnythingButPlainNames) {
  auto db = Make(10, 0);
  EXPECT_EQ(db.QuoteName(L"two words", 0), L"\"two words\"");
  EXPECT_EQ(db.QuoteName(L"x;drop table rev", 0), L"\"x;drop table rev\"");
  EXPECT_EQ(db.QuoteName(L"caf\u00e9", 0), L"\"caf\u00e9\"");
  EXPECT_EQ(db.QuoteName(L"", 0), L"\"\"");
}

// A negative operand must not put two minus signs side by side, because "--" would start a
// comment. Wrapping the number in parentheses, as in the client 3 row of kDialects, gives
// revid-(-1) instead.
TEST(DialectTest, SqlServerGreatestAndLeastNeverOpenAComment) {
  auto db = Make(3);
  for (const auto& text :
       {db.GreatestExpression(L"revid", -1), db.LeastExpression(L"revid", -2147483647)})
    EXPECT_EQ(text.find(L"--"), std::wstring::npos) << Utf8(text);
}

// For clients 10 and 3 the catalogue is the text after the first '@', so "db@x" keeps its later
// '@'. A key=value string with no '@' gives empty. Client 9 gives "def" whatever follows the '@',
// and client 11 gives empty even with an '@'.
TEST(DialectTest, CatalogFromConnectString) {
  EXPECT_EQ(Make(10, 1, L"host:5432@plan").GetCatalog(), L"plan");
  EXPECT_EQ(Make(3, 1, L"server@db@x").GetCatalog(), L"db@x");
  EXPECT_EQ(Make(10, 1, L"host=h dbname=d").GetCatalog(), L"");
  EXPECT_EQ(Make(9, 1, L"host@plan").GetCatalog(), L"def");
  EXPECT_EQ(Make(11, 1, L"/data/x@y.zeltodb").GetCatalog(), L"");
}

struct TruncateCase {
  int client;
  std::wstring name;
  std::wstring expected;
};

// A name at its client's limit is kept. A longer one is cut and given an 8-character suffix, and
// the result still fits the limit. Examples: client 10, 64 'a' gives 55 + 8 = 63; client 9, 56
// gives 47 + 8 = 55; client 3, 128 gives 119 + 8 = 127; client 11, 9999 gives 9990 + 8 = 9998.
TEST(DialectTest, TruncateNamePerDatabaseType) {
  const std::wstring e32(32, L'\u00e9');                          // 64 UTF-8 bytes
  const std::wstring e31b = std::wstring(31, L'\u00e9') + L"bb";  // 64 UTF-8 bytes, 33 characters
  // Each character of smile is a surrogate pair, so 28 characters make 56 units, one over 55. The
  // cut keeps 23 pairs, 46 units, plus 8 for the suffix. Keeping 47 units would split a pair.
  const std::wstring smile(28, L'\U0001F600');                    // 56 UTF-16 units
  const TruncateCase cases[] = {
      {10, std::wstring(63, L'a'), std::wstring(63, L'a')},
      {10, std::wstring(64, L'a'), std::wstring(55, L'a') + L"6c146825"},
      // PostgreSQL counts bytes: 32 two-byte characters reach the limit, and
      // the cut keeps whole characters (27 of them, 54 bytes).
      {10, std::wstring(31, L'\u00e9') + L"a", std::wstring(31, L'\u00e9') + L"a"},
      {10, e32, std::wstring(27, L'\u00e9') + L"aa3795a5"},
      {10, e31b, std::wstring(27, L'\u00e9') + L"7857d004"},
      {9, std::wstring(55, L'a'), std::wstring(55, L'a')},
      {9, std::wstring(56, L'a'), std::wstring(47, L'a') + L"bd804b85"},
      // UTF-16 units are counted, and a surrogate pair is never split.
      {9, smile, std::wstring(23, L'\U0001F600') + L"aa0341dd"},
      {3, std::wstring(127, L'a'), std::wstring(127, L'a')},
      {3, std::wstring(128, L'a'), std::wstring(119, L'a') + L"1d10ad25"},
      {11, std::wstring(9998, L'a'), std::wstring(9998, L'a')},
      {11, std::wstring(9999, L'a'), std::wstring(9990, L'a') + L"3f1526bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client) + ", length " +
                 std::to_string(c.name.size()));
    EXPECT_EQ(Make(c.client).TruncateName(c.name), c.expected);
  }
  const auto pg = Make(10);
  // Two names with the same kept prefix must still truncate to different names.
  EXPECT_NE(pg.TruncateName(e32), pg.TruncateName(e31b));
  // 27 two-byte characters plus an 8-character suffix make 62 bytes, within 63.
  EXPECT_LE(Utf8(pg.TruncateName(e32)).size(), 63u);
}

// The configured field type passes through unchanged, except "text" in any case. Client 3 turns it
// into nvarchar(max); client 9 adds the utf8mb4 character set. Client 9's TextType uses that same
// character set.
TEST(DialectTest, TextTypesHoldEveryCharacter) {
  EXPECT_EQ(Make(3, 1, L"s@d", L"text").StringFieldType(), L"nvarchar(max)");
  EXPECT_EQ(Make(3, 1, L"s@d", L"TEXT").StringFieldType(), L"nvarchar(max)");
  EXPECT_EQ(Make(3, 1, L"s@d", L"nvarchar(4000)").StringFieldType(), L"nvarchar(4000)");
  EXPECT_EQ(Make(9, 1, L"s@d", L"text").StringFieldType(), L"text character set utf8mb4");
  EXPECT_EQ(Make(9, 1, L"s@d", L"longtext").StringFieldType(), L"longtext");
  EXPECT_EQ(Make(9).TextType(), L"text character set utf8mb4");
  EXPECT_EQ(Make(10, 1, L"s@d", L"varchar(300)").StringFieldType(), L"varchar(300)");
}

// The schema name sits inside an N'' literal, so its apostrophe is doubled (it''s) on top of the
// bracket delimiting. KeyCondition also compares datalength, so keys differing only in trailing
// spaces stay apart, though SQL Server's = treats them as equal. The object count binds :1 twice,
// once for objects and once for types.
TEST(DialectTest, SqlServerStatementTexts) {
  auto db = Make(3);
  EXPECT_EQ(db.ConnectStatement(),
            L"if not exists (select name from sys.schemas where name = :1) exec (N'create schema "
            L"[app]')");
  EXPECT_EQ(
      ApplicationDatabaseTemplate(L"s@d", L"it's", L"", L"", 3, L"text", 1).ConnectStatement(),
      L"if not exists (select name from sys.schemas where name = :1) exec (N'create schema "
      L"[it''s]')");
  EXPECT_EQ(db.KeyCondition(2), L"key_=:2 and datalength(key_)=datalength(:2)");
  EXPECT_EQ(
      db.SchemaObjectCountStatement(),
      L"select (select count(*) from sys.objects o join sys.schemas s on o.schema_id = s.schema_id "
      L"where s.name = :1) + (select count(*) from sys.types t join sys.schemas s on "
      L"t.schema_id = s.schema_id where s.name = :1)");
  // A ']' inside the bracketed name is doubled.
  EXPECT_EQ(db.QualifiedCatalogueName(L"data_x]y"), L"[app].[data_x]]y]");
}

// Client 10 counts bytes: e32 is 32 characters but 64 bytes, so it is refused. Client 9 counts
// characters, so e32 + e32 (64 characters) passes. Clients 9 and 3 match system names regardless
// of case (Performance_Schema, SYS). On client 10, pg_anything is refused but Pg_Mine passes.
// Client 11 accepts every name listed.
TEST(DialectTest, SchemaNamesTheServerWouldCutOrOwnAreRefused) {
  auto problem = [](int client, const std::wstring& name) {
    return Utf8(ApplicationDatabaseTemplate(L"s@d", name, L"", L"", client, L"text", 1)
                    .SchemaNameProblem());
  };
  const std::wstring e32(32, L'\u00e9');  // 64 bytes in UTF-8, 32 characters
  const struct {
    int client;
    std::wstring name;
    std::string problem;  // empty: accepted
  } cases[] = {
      {10, std::wstring(63, L'x'), ""},
      {10, std::wstring(64, L'x'),
       "is longer than the 63 bytes PostgreSQL allows in a schema name"},
      {10, e32, "is longer than the 63 bytes PostgreSQL allows in a schema name"},
      {10, L"pg_catalog", "is the name of a system schema"},
      {10, L"pg_anything", "is the name of a system schema"},
      {10, L"information_schema", "is the name of a system schema"},
      {10, L"public", ""},
      {10, L"Pg_Mine", ""},  // delimited, so not the server's
      {9, std::wstring(64, L'x'), ""},
      {9, e32 + e32, ""},
      {9, std::wstring(65, L'x'),
       "is longer than the 64 characters MySQL allows in a database name"},
      {9, L"mysql", "is the name of a system schema"},
      {9, L"Performance_Schema", "is the name of a system schema"},
      {9, L"sys", "is the name of a system schema"},
      {3, std::wstring(128, L'x'), ""},
      {3, std::wstring(129, L'x'),
       "is longer than the 128 characters SQL Server allows in a schema name"},
      {3, L"SYS", "is the name of a system schema"},
      {3, L"information_schema", "is the name of a system schema"},
      {3, L"db_owner", "is the name of a system schema"},
      {3, L"dbo", ""},
      {11, std::wstring(200, L'x'), ""},
      {11, L"sys", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client) + " " + Utf8(c.name));
    const std::string text = problem(c.client, c.name);
    if (c.problem.empty())
      EXPECT_EQ(text, "");
    else
      EXPECT_EQ(text, "The application database name " + Utf8(c.name) + " " + c.problem);
  }
  // The name is built with an explicit length of 3, so the NUL stays inside the string instead of
  // ending it.
  EXPECT_EQ(problem(10, L""), "The application database has no name");
  EXPECT_EQ(problem(9, std::wstring(L"a\0b", 3)),
            "The application database name holds a NUL character");
  // Connect refuses such a name before it connects: no server is needed.
  ApplicationDatabaseTemplate sys(L"nowhere@d", L"sys", L"", L"", 3, L"text", 1);
  // Connect returns 0 from the name check alone, before the host "nowhere" matters.
  EXPECT_EQ(sys.Connect(L"/"), 0);
  EXPECT_EQ(Utf8(sys.getErrorMessage()),
            "The application database name sys is the name of a system schema");
}

// On client 3, key_ gets a binary collation. The seeded rev row takes its time from NowExpression
// (GetDate()). The unique index on branchname is filtered to non-null names, so any number of
// revisions may leave branchname null.
TEST(DialectTest, SqlServerTableDefinitions) {
  auto db = Make(3);
  using kobdb::RevisionTable;
  EXPECT_EQ(kobdb::DefineTable(db, RevisionTable::KV).create,
            L"create table [app].[kvtable](key_ nvarchar(128) collate Latin1_General_100_BIN2 "
            L"primary key, "
            L"value nvarchar(max))");
  const auto rev = kobdb::DefineTable(db, RevisionTable::Rev);
  EXPECT_EQ(
      rev.create,
      L"create table [app].[rev](id bigint identity(1,1) primary key,branchid bigint not null,"
      L"branchname nvarchar(64),parentbranch bigint,parentrev bigint,author nvarchar(64),"
      L"comment nvarchar(max),ctime datetime default current_timestamp,catid bigint,authid bigint,"
      L"active bigint,constraint rev_branchid_parentrev_uc unique(branchid,parentrev),"
      L"foreign key(branchid) references [app].[rev](id),foreign key (parentbranch) references "
      L"[app].[rev](id),foreign key (parentrev) references [app].[rev](id),foreign key (catid) "
      L"references [app].[cat](id), foreign key (authid) references [app].[auth](id))");
  ASSERT_FALSE(rev.indexes.empty());
  EXPECT_EQ(rev.indexes[0].statement,
            L"create unique index rev_branchname_uc on [app].[rev](branchname) where branchname is "
            L"not null");
  EXPECT_EQ(rev.rows.at(0).statement,
            L"insert into [app].[rev] "
            L"(branchid,branchname,parentbranch,parentrev,author,comment,ctime,catid,"
            L"authid,active) values (1,'system',1,1,'system','database authorization "
            L"branch',GetDate(),1,1,1)");
  EXPECT_EQ(kobdb::DefineTable(db, RevisionTable::CurrentBranch).create,
            L"create table [app].[currentbranch](branchid bigint not null primary key, "
            L"checkmembership integer default 1)");
}

// Each column is added by its own statement. Client 3 uses "with values" so existing rows receive
// the default. Clients 9 and 10 add the foreign key as a second clause of the same alter, while
// client 11 writes references inline.
TEST(DialectTest, UpgradeAddsOneColumnPerStatementWhereRequired) {
  const struct {
    int client;
    const wchar_t* addAuthid;
    const wchar_t* addCheckMembership;
  } cases[] = {
      {3, L"alter table [app].[rev] add authid bigint references [app].[auth](id)",
       L"alter table [app].[currentbranch] add checkmembership integer default 1 with values"},
      {9,
       L"alter table `app`.`rev` add authid bigint, add foreign key (authid) references "
       L"`app`.`auth`(id)",
       L"alter table `app`.`currentbranch` add checkmembership integer default 1"},
      {10,
       L"alter table \"app\".\"rev\" add authid bigint, add foreign key (authid) references "
       L"\"app\".\"auth\"(id)",
       L"alter table \"app\".\"currentbranch\" add checkmembership integer default 1"},
      {11, L"alter table \"rev\" add authid integer references \"auth\"(id)",
       L"alter table \"currentbranch\" add checkmembership integer default 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client));
    auto db = Make(c.client);
    EXPECT_EQ(kobdb::AddReferenceColumnStatement(db, L"rev", L"authid", L"auth"), c.addAuthid);
    EXPECT_EQ(kobdb::AddCheckMembershipStatement(db), c.addCheckMembership);
  }
}

// The end of a data or namespace table's create statement: the foreign key
// of revid to rev, but on MySQL, where the table carries the mark of the
// layer's making instead.
TEST(DialectTest, MadeTablesReferenceRevButOnMySql) {
  const struct {
    int client;
    const wchar_t* end;
  } cases[] = {
      {3, L", foreign key (revid) references [app].[rev](id))"},
      {9, L") comment = 'KOB: revid refers to rev(id)'"},
      {10, L", foreign key (revid) references \"app\".\"rev\"(id))"},
      {11, L", foreign key (revid) references \"rev\"(id))"},
  };
  // MadeTableEnd closes the create statement. Only client 9 ends it with a table comment instead
  // of a foreign key clause.
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client));
    EXPECT_EQ(kobdb::MadeTableEnd(Make(c.client)), c.end);
  }
}

// With quoting off, client 10 delimits the schema but not kvtable; with quoting on it delimits
// both. This follows the qualified0 and qualified1 texts of kDialects.
TEST(DialectTest, PostgreSqlKeyValueTableFollowsQuoting) {
  using kobdb::RevisionTable;
  EXPECT_EQ(kobdb::DefineTable(Make(10, 0), RevisionTable::KV).create,
            L"create table \"app\".kvtable(key_ text primary key, value text)");
  EXPECT_EQ(kobdb::DefineTable(Make(10, 1), RevisionTable::KV).create,
            L"create table \"app\".\"kvtable\"(key_ text primary key, value text)");
}

}  // namespace
