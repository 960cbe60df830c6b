// Benchmark support: the three labelled element spaces (Regions, Products,
// Periods, 100 labels each, all members) over which the database layer
// benchmarks build their 3-dimensional parameter.
#ifndef BENCH_KOBDB_CUBESPACES_H_
#define BENCH_KOBDB_CUBESPACES_H_

#include <memory>
#include <vector>

#include "kobdb/multidimensionalidentifier.h"

// Makes the element spaces with their labels at revision, inside the
// caller's transaction. On success indices holds one index per space and
// numbers the element numbers of its labels in label order; false at the
// first failing step (the database keeps its text).
bool MakeCubeSpaces(const std::shared_ptr<ApplicationDatabase>& db, int revision,
                    std::vector<IndexDomain>& indices, std::vector<std::vector<int>>& numbers);

#endif  // BENCH_KOBDB_CUBESPACES_H_
