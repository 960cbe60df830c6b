// Benchmark support: the rows of a data-table query read directly with the
// client libraries (sqlite3 stepping, libpq reading the whole result as an
// application would), into the vectors a pull fills, in portions: the floor
// the database layer and the service are measured against. The query is one
// of the identifier layer's retrieval queries (columns id, revid, three index
// columns, a double value).
#ifndef BENCH_KOBDB_DIRECTREAD_H_
#define BENCH_KOBDB_DIRECTREAD_H_

#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>
#include <vector>

// What a pull holds of one portion; emptied after every portion, as the
// service sends and drops each change set.
struct Portion {
  std::vector<int> tuples, ints, revisions;
  std::vector<double> doubles;
  std::vector<std::wstring> strings;
  long total = 0;
  void Flush() {
    total += static_cast<long>(revisions.size());
    tuples.clear(), ints.clear(), revisions.clear(), doubles.clear(), strings.clear();
  }
};

// Rows per portion, as the layer fetches them.
inline constexpr std::size_t kDirectPortion = 262144;

// Read every row of `text`; end the program on a database error.
void SqliteRead(sqlite3* db, const std::string& text, Portion& portion);
void PgRead(PGconn* pg, const std::string& text, Portion& portion);

#endif  // BENCH_KOBDB_DIRECTREAD_H_
