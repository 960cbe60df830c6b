// Finding the markers ":n" in a statement text and rewriting them into the
// placeholder form of a back end, leaving quoted text and comments alone.
#ifndef DBKIT_SRC_SQLTEXT_H_
#define DBKIT_SRC_SQLTEXT_H_

#include <string>
#include <vector>

namespace dbkit::detail {

// How a back end writes placeholders and quotes text.
struct SqlDialect {
  enum class Placeholder {
    NumberedQuestion,  // ?1, ?2 ... (SQLite)
    Dollar,            // $1, $2 ... (PostgreSQL)
    Question,          // ? per occurrence (MySQL, ODBC)
  };
  Placeholder placeholder = Placeholder::Question;
  bool backslashEscapes = false;  // '\' escapes inside '...' and "..." (MySQL)
  bool backticks = false;         // `identifier` (MySQL)
  bool brackets = false;          // [identifier] (SQL Server)
  bool dollarQuotes = false;      // $tag$...$tag$ and E'...' (PostgreSQL)
};

// A statement text rewritten for one dialect.
//   slots: the distinct marker numbers in order of first appearance. With the
//     numbered placeholder forms, placeholder k (from 1) stands for slots[k-1].
//   occurrences: for the '?' form, the slot index (into slots) of each '?' in
//     order of appearance.
struct ParsedSql {
  int client = 0;    // client code the text was rewritten for
  std::string text;  // UTF-8
  std::vector<int> slots;
  std::vector<int> occurrences;

  // Index into slots of marker n, or -1.
  int slotOf(int n) const;
};

ParsedSql parseSql(const std::wstring& text, const SqlDialect& dialect);

}  // namespace dbkit::detail

#endif  // DBKIT_SRC_SQLTEXT_H_
