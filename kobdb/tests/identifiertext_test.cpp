// The literal forms in which default values enter view definitions: numbers
// only as formatted from their parsed value, texts with every quote doubled.
#include <gtest/gtest.h>

#include "identifiertext.h"
#include "testdatabase.h"

namespace kobdbtest {
namespace {

TEST(IdentifierTextTest, NumbersAreFormattedFromTheirParsedValue) {
  const struct {
    std::wstring text;
    bool integer;
    bool parses;
    std::wstring literal;
  } cases[] = {
      {L"2.50", false, true, L"2.5"},    {L" -1e3 ", false, true, L"-1000"},
      {L"+0.1", false, true, L"0.1"},    {L"1e999", false, false, L""},
      {L"nan", false, false, L""},       {L"inf", false, false, L""},
      {L"1,5", false, false, L""},       {L"1; drop table rev", false, false, L""},
      {L"0x10", false, false, L""},      {L"", false, false, L""},
      {L"+-1", false, false, L""},       {L"\u0661", false, false, L""},
      {L"42", true, true, L"42"},        {L"-2147483648", true, true, L"-2147483648"},
      {L"2147483648", true, false, L""}, {L"2.5", true, false, L""},
      {L"7 or 1=1", true, false, L""},   {L"  +7", true, true, L"7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    std::wstring literal = L"unchanged";
    EXPECT_EQ(kobdb::NumberLiteral(c.text, c.integer, literal), c.parses);
    if (c.parses) {
      EXPECT_EQ(literal, c.literal);
    }
  }
}

TEST(IdentifierTextTest, TextsHaveEveryQuoteDoubled) {
  EXPECT_EQ(kobdb::StringLiteral(L"it's", false), L"'it''s'");
  EXPECT_EQ(kobdb::StringLiteral(L"'); drop table rev; --", false), L"'''); drop table rev; --'");
  EXPECT_EQ(kobdb::StringLiteral(L"", false), L"''");
  EXPECT_EQ(kobdb::StringLiteral(L"\u00e9'", true), L"N'\u00e9'''");
}

// SQL Server has no "if exists" form: the name is looked up with bound
// values and the drop runs as a Unicode literal with its quotes doubled.
TEST(IdentifierTextTest, DropStatementsPerDialect) {
  ApplicationDatabaseTemplate sqlServer(L"server@db", L"app", L"", L"", dbkit::SQLServerClient,
                                        L"text", 1);
  EXPECT_EQ(
      kobdb::DropIfExistsStatement(sqlServer, L"current_it's", true),
      L"if exists (select 1 from sys.views as o join sys.schemas as s on o.schema_id = s.schema_id "
      L"where s.name = :1 and o.name = :2) exec (N'drop view [app].[current_it''s]')");
  EXPECT_EQ(kobdb::DropIfExistsStatement(sqlServer, L"tmp_Fruit_7", false),
            L"if exists (select 1 from sys.tables as o join sys.schemas as s on o.schema_id = "
            L"s.schema_id "
            L"where s.name = :1 and o.name = :2) exec (N'drop table [app].[tmp_Fruit_7]')");
  ApplicationDatabaseTemplate postgres(L"host@db", L"app", L"", L"", dbkit::PostgreSQLClient,
                                       L"text", 1);
  EXPECT_EQ(kobdb::DropIfExistsStatement(postgres, L"current_X", true),
            L"drop view if exists \"app\".\"current_X\"");
}

}  // namespace
}  // namespace kobdbtest
