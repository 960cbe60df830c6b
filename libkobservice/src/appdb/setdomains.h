// The index domains of a category's identifiers as the database layer takes
// them, and the set of element spaces the identifiers of one category use.
#ifndef LIBKOBSERVICE_SRC_APPDB_SETDOMAINS_H_
#define LIBKOBSERVICE_SRC_APPDB_SETDOMAINS_H_

#include <set>
#include <string>

#include "kobdb/multidimensionalidentifier.h"

// Orders index domains by columnName in UTF-16 code-unit order, as on every
// platform.
struct ColumnNameLess {
  bool operator()(const IndexDomain& a, const IndexDomain& b) const;
};

// The element spaces of one category, one per column name: inserting a
// domain whose columnName is present already leaves the set unchanged, so
// the first one inserted under a sanitised name wins.
using ElementSpaceSet = std::set<IndexDomain, ColumnNameLess>;

#endif  // LIBKOBSERVICE_SRC_APPDB_SETDOMAINS_H_
