// Benchmark support: the category the service benchmarks work on, three
// labelled element spaces (Regions, Products, Periods) with their root sets
// and one parameter of doubles over the three.
#ifndef BENCH_KOBSERVICE_CUBECATEGORY_H_
#define BENCH_KOBSERVICE_CUBECATEGORY_H_

#include <string>
#include <vector>

#include "kobinterface/kobrecords.h"

namespace benchcube {

inline const wchar_t* const kSpaces[] = {L"Regions", L"Products", L"Periods"};

inline kob::SetDomain Domain(const std::wstring& name, const std::wstring& space) {
  kob::SetDomain domain;
  domain.name = name;
  domain.elementSpace = space;
  return domain;
}

// The three root sets and `parameter` over them (indices r, p, t).
inline std::vector<kob::Identifier> Declare(const std::wstring& parameter) {
  std::vector<kob::Identifier> identifiers;
  for (const wchar_t* space : kSpaces) {
    kob::Identifier set;
    set.name = space;
    set.indices.push_back(Domain(space, space));
    set.datatype = L"integer";
    set.isRootSet = true;
    identifiers.push_back(set);
  }
  kob::Identifier values;
  values.name = parameter;
  values.indices = {Domain(L"r", L"Regions"), Domain(L"p", L"Products"), Domain(L"t", L"Periods")};
  values.datatype = L"double";
  identifiers.push_back(values);
  return identifiers;
}

}  // namespace benchcube

#endif  // BENCH_KOBSERVICE_CUBECATEGORY_H_
