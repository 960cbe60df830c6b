// Benchmark support: see directread.h.
#include "directread.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "direct read: %s\n", what);
  std::exit(1);
}

}  // namespace

// Steps through the rows one at a time. Columns 2 to 4 are the index columns, 5 is the value and 1
// is the revision; column 0 is never read.
void SqliteRead(sqlite3* db, const std::string& text, Portion& portion) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int c = 2; c < 5; ++c) portion.tuples.push_back(sqlite3_column_int(s, c));
    portion.doubles.push_back(sqlite3_column_double(s, 5));
    portion.revisions.push_back(sqlite3_column_int(s, 1));
    // Flushing at kDirectPortion rows keeps the vectors to one portion. The Flush after the loop
    // counts the last, partial portion, and adds nothing when the rows exactly fill whole
    // portions.
    if (portion.revisions.size() == kDirectPortion) portion.Flush();
  }
  if (rc != SQLITE_DONE) Die(sqlite3_errmsg(db));
  sqlite3_finalize(s);
  portion.Flush();
}

void PgRead(PGconn* pg, const std::string& text, Portion& portion) {
  // PQexec holds the whole result in memory before the loop starts. Every value arrives as text
  // and is parsed with atoi or strtod.
  PGresult* r = PQexec(pg, text.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(PQerrorMessage(pg));
  const int rows = PQntuples(r);
  for (int row = 0; row < rows; ++row) {
    for (int c = 2; c < 5; ++c) portion.tuples.push_back(std::atoi(PQgetvalue(r, row, c)));
    portion.doubles.push_back(std::strtod(PQgetvalue(r, row, 5), nullptr));
    portion.revisions.push_back(std::atoi(PQgetvalue(r, row, 1)));
    if (portion.revisions.size() == kDirectPortion) portion.Flush();
  }
  PQclear(r);
  portion.Flush();
}
