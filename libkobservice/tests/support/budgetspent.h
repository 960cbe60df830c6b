// Test support: telling the service's refusal of work that lost to
// concurrent writers until its budget was spent, on a machine too slow for
// that budget, from a fault.
//
// Work that conflicts runs again within a budget of 3 s, and goes alone
// after ConflictBackoff::kLossesBeforeTurn lost attempts, which wins on a
// healthy machine. Where every attempt takes a third of the budget or more
// (a loaded machine, a sanitizer), the budget can end before that turn
// comes; the work is then refused with a text that says it may succeed when
// tried again, and one WARN line says it gave up. Tests show such a refusal,
// or try the work again as its client is told, rather than fail on it.
#ifndef LIBKOBSERVICE_TESTS_SUPPORT_BUDGETSPENT_H_
#define LIBKOBSERVICE_TESTS_SUPPORT_BUDGETSPENT_H_

#include <regex>
#include <string>

#include "kobdb/conflictbackoff.h"

namespace kobservicetest {

// Whether `text`, a refusal ("at each of its N attempts in M ms") or the
// WARN line of work that gave up ("after N attempts in M ms"), names at
// least two attempts and none alone.
inline bool SpentBeforeGoingAlone(const std::string& text) {
  static const std::regex attempts(R"((?:at each of its|after) (\d+) attempts in \d+ ms)");
  std::smatch m;
  if (!std::regex_search(text, m, attempts)) return false;
  const int made = std::stoi(m[1]);
  return made >= 2 && made <= ConflictBackoff::kLossesBeforeTurn;
}

}  // namespace kobservicetest

#endif  // LIBKOBSERVICE_TESTS_SUPPORT_BUDGETSPENT_H_
