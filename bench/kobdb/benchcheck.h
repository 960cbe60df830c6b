// Benchmark support: ending a database layer benchmark on the first failing
// step, with the database's own error text.
#ifndef BENCH_KOBDB_BENCHCHECK_H_
#define BENCH_KOBDB_BENCHCHECK_H_

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kobdb/applicationdatabase.h"

// Prints "<program>: <what>" and ends the program with exit code 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// ASCII for a terminal; other characters become '?'.
inline std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Ends the program unless `result` reports success (greater than 0).
inline void Check(ApplicationDatabase& db, int result, const char* what) {
  if (result > 0) return;
  Die(std::string(what) + ": " + Narrow(db.getErrorMessage()));
}

#endif  // BENCH_KOBDB_BENCHCHECK_H_
