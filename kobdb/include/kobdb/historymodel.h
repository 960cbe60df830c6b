// The history model of an application database, and the fixed numbers it
// is built on.
//
// Table rev holds branches and revisions alike under one numbering. A branch
// is its head row (id = branchid), which carries the name, the branch point
// (parentbranch, parentrev), author, comment, time, authorization profile
// and active flag; a revision row lies on a branch (branchid), follows its
// parent revision there and changes one category. A new database holds two
// branches: the system branch (row 1, which holds the database's
// authorization) and the master branch (row 2), the one from which the
// others are made.
//
// Table revbranchmap holds the segments (branchid, onbranchid, lo, hi) that
// say which rows a branch sees: every branch sees itself from its head row
// on, in a segment that is open (hi is the largest revision id, so that it
// takes every revision the branch will hold), and a branch made from
// revision r of branch P also sees P's segments, P's own closed at r.
#ifndef KOBDB_HISTORYMODEL_H_
#define KOBDB_HISTORYMODEL_H_

namespace kobdb {

// The master branch's id, which is also the id of its head row.
inline constexpr int kMasterBranch = 2;

// The hi of an open segment: the largest revision id there can be.
inline constexpr int kOpenSegmentEnd = 2147483647;

}  // namespace kobdb

#endif  // KOBDB_HISTORYMODEL_H_
