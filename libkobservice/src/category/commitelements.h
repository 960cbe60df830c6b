// The real element numbers a commit's values name, checked before its
// commit thread starts.
//
// A value names elements by number: in each labelled dimension of its tuple,
// and as its value when its identifier's values are elements. A temporary
// number is CheckNumbers' part (commitchangeset.h); a real one must be an
// element the commit base's branch has had up to the base revision, or one
// whose label the commit's own element lists give that element space (they
// add it to the branch). Anything else (a number no label has, a label only
// another branch has) would write a value no snapshot of the branch can
// place.
//
// Runs on the thread of FinalizeCommit, under the category connection's
// `operations` lock; leases one connection and binds each element space it
// asks about in turn (waiting while a commit thread holds it). One statement
// per element space however many numbers the commit names (and one more for
// the labels of those the branch lacks, when the commit adds labels there,
// and of those the check of repeated rows wants), so that a commit updating a few hundred thousand
// elements is answered well before a client gives up waiting. Reads only what the history up to the
// base revision fixed, so a later commit on the branch cannot change the answer (the commit thread
// refuses a base behind the head).
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITELEMENTS_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITELEMENTS_H_

#include <map>
#include <string>
#include <vector>

class CategoryVCImpl;
class CommitChangeSetSpecification;

// Per element space, element numbers and their labels, case-folded as the
// namespace table keeps them (SetIdentifier::Fold).
using FoldedLabels = std::map<std::wstring, std::map<int, std::wstring>>;

// On change sets that RefuseMalformedChanges (commitshape.h) and
// CheckNumbers have passed. Refuses (RefuseCommit, 3080) with "Aborting
// commit: identifier I names element n of element space E in tuple (…),
// which branch b does not have at revision r" the first such value, in the
// order of the change sets; a database error refuses with 3001. Does nothing
// (and leases nothing) when no value names a real element.
//
// Returns the labels of `wanted` (per element space, real numbers the values
// name there; CommitRows::LabelsWanted), read in the same statement that
// finds the labels of numbers the branch lacks, so an element space whose
// labels a commit also gives is asked at most twice (its elements on the
// branch, the labels of some of them). A number the namespace table lacks
// has no entry.
FoldedLabels CheckElementsOnBranch(const CommitChangeSetSpecification& commit,
                                   CategoryVCImpl& categoryConnection,
                                   const std::map<std::wstring, std::vector<int>>& wanted);

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITELEMENTS_H_
