// Marker scanning and rewriting per dialect.
#include <gtest/gtest.h>

#include "sqltext.h"

namespace dbkit::detail {
namespace {

using P = SqlDialect::Placeholder;

// One row of the table: the marker text given to parseSql, the narrow text it is expected to
// produce, and the expected slots.
struct Case {
  const wchar_t* in;
  const char* out;
  std::vector<int> slots;
};

// Each distinct :n becomes $k in order of first appearance, and slots[k-1] holds n; so ":2, :1,
// :2" gives "$1, $2, $1" with slots {2, 1}. Markers inside quotes, comments, dollar-quoted bodies
// and E'' strings are kept, as are :: casts, slices, a letter before the colon, :0 and an unclosed
// quote.
TEST(SqlTextTest, NumberedPlaceholdersFollowFirstAppearance) {
  SqlDialect pg{P::Dollar, false, false, false, true};
  const Case cases[] = {
      {L"select :2, :1, :2", "select $1, $2, $1", {2, 1}},
      {L"x=:10 and y=:1", "x=$1 and y=$2", {10, 1}},
      {L"select ':1', \":1\", :1 -- :2\n /* :3 */",
       "select ':1', \":1\", $1 -- :2\n /* :3 */",
       {1}},
      {L"select 'it''s :1', :1", "select 'it''s :1', $1", {1}},
      {L"select x::int, a[1:2], f:1, :0", "select x::int, a[1:2], f:1, :0", {}},
      {L"select $$ :1 $$, $q$ :1 $q$, :1", "select $$ :1 $$, $q$ :1 $q$, $1", {1}},
      {L"select E'\\' :1', :1", "select E'\\' :1', $1", {1}},
      {L"select ':1", "select ':1", {}},
      {L"select 'ä' || :1", "select 'ä' || $1", {1}},
  };
  for (const auto& c : cases) {
    auto parsed = parseSql(c.in, pg);
    // The expected text is streamed so a failure shows which row broke.
    EXPECT_EQ(parsed.text, c.out) << c.out;
    EXPECT_EQ(parsed.slots, c.slots) << c.out;
  }
}

// Each marker becomes its own "?"; slots lists the distinct numbers by first appearance and
// occurrences gives each "?" its index into slots, so :2, :1, :2 gives {2, 1} and {0, 1, 0}.
TEST(SqlTextTest, QuestionPlaceholdersRecordEachOccurrence) {
  SqlDialect my{P::Question, true, true, false, false};
  auto parsed = parseSql(L"select :2, `:1`, 'a\\':1', :1, :2", my);
  EXPECT_EQ(parsed.text, "select ?, `:1`, 'a\\':1', ?, ?");
  EXPECT_EQ(parsed.slots, (std::vector<int>{2, 1}));
  EXPECT_EQ(parsed.occurrences, (std::vector<int>{0, 1, 0}));

  // Under this dialect brackets quote names and the backslash does not escape, so 'a\' ends there
  // and the following :1 is rewritten.
  SqlDialect ss{P::Question, false, false, true, false};
  parsed = parseSql(L"select [a:1], 'a\\', :1", ss);
  EXPECT_EQ(parsed.text, "select [a:1], 'a\\', ?");
  EXPECT_EQ(parsed.occurrences, (std::vector<int>{0}));
}

}  // namespace
}  // namespace dbkit::detail
