// The rows a commit writes, table by table, and the refusal of a commit that
// writes one row twice, before its commit thread starts.
//
// A data table holds one row per tuple and revision (a unique constraint on
// the revision and the index columns), and a commit writes all its rows at
// one revision. The database would refuse a second row of a tuple only once
// the commit thread writes it, so the commit is refused at FinalizeCommit:
// - a tuple sent twice for one identifier: in one value list, in two lists
//   of one change set, or in two change sets;
// - one element named by a temporary number and by its real number: the
//   temporary number means the label its element list gave, and that label
//   may be one the database has already numbered (the label "NORTH" given
//   -1, beside 5, the number of "north": (-1,7) and (5,7) are one tuple);
// - a label's membership row (each label of an element list writes one in
//   its element space's table) and a value of the root set that shares that
//   table, for the same element.
// No later value replaces an earlier one within a commit: a revision holds
// one value per tuple, and which of two the client meant is not the
// service's to guess.
//
// Which existing element a label names is known only to the database. The
// rows are first read without it (LabelsWanted: the real numbers named at a
// position of a table where the commit also names elements by their labels,
// nearly always none); CheckElementsOnBranch reads those numbers' labels in
// one statement per element space (the one that reads the labels of numbers
// the branch lacks, when there are such), and RefuseRepeats then compares
// every row. The answer cannot change before the commit thread writes: a
// real number must be an element of the base's branch, so its label was
// committed before the check, and a label keeps its number for good; a
// label another writer adds meanwhile is no element the commit names by
// number. So the database's own refusal of a repeated row in the commit
// thread is no longer the client's doing, and stays an error of the
// service there.
//
// Works on change sets that RefuseMalformedChanges (commitshape.h) and
// CheckNumbers have passed, on the thread of FinalizeCommit under the
// category connection's `operations` lock; reads the connection's
// identifiers and element spaces (names, index kinds and tables, which do
// not change while it is open). Identifiers and element spaces the
// connection does not know are left to the commit thread (3090, 3070).
// Costs a sort of the rows of each table; the rows a commit sends are
// bounded (MaxCommitChanges).
#ifndef LIBKOBSERVICE_SRC_CATEGORY_COMMITROWS_H_
#define LIBKOBSERVICE_SRC_CATEGORY_COMMITROWS_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "category/categoryvcimpl.h"
#include "category/commitelements.h"

class CommitChangeSetSpecification;

class CommitRows {
 public:
  // Reads where the commit's rows go. No statement.
  CommitRows(const CommitChangeSetSpecification& commit, const CategoryVCImpl& categoryConnection);

  // Per element space, the real element numbers whose labels decide whether
  // a row over them is also a row over one of the commit's labels: those at
  // a position (a table's index) where the commit names elements by their
  // labels too. Each number once.
  const std::map<std::wstring, std::vector<int>>& LabelsWanted() const { return wanted_; }

  // Refuses (RefuseCommit, 3080) "identifier I was sent one tuple twice: T1
  // in change set a and T2 in change set b", the repeat whose second row
  // comes first in the order the commit thread writes (change set by change
  // set, labels before values), each row as the client sent it (a tuple, or
  // "the membership of the label L of element space S"). `labels` holds the
  // folded labels of LabelsWanted's numbers (a number missing from it has
  // no label the commit gives).
  void RefuseRepeats(const FoldedLabels& labels) const;

 private:
  // What writes rows into a table: an element list (one membership row per
  // label) or a value list (one row per tuple).
  struct Space;
  struct Source {
    std::size_t changeSet = 0;  // position in the commit
    const kob::ElementValues* elements = nullptr;
    const kob::IdentifierValues* values = nullptr;
    std::size_t firstRow = 0;  // in the order the commit thread writes
    // An element list's element space, and where its labels begin there.
    const Space* space = nullptr;
    std::size_t firstLabel = 0;
  };
  // An element space a table's index runs over: its name, and the labels the
  // commit gives it, in commit order, with their temporary numbers.
  struct Space {
    const std::wstring* name = nullptr;
    std::vector<const std::wstring*> labels;
    // (temporary number, position in `labels`), by number.
    std::vector<std::pair<int, std::size_t>> numbered;
  };
  // One data table the commit writes: its dimension, the element space of
  // each index (nullptr for an integer one), and its sources in commit order.
  struct Table {
    std::size_t dimension = 0;
    std::vector<const Space*> spaces;
    std::vector<Source> sources;
  };

  // The key of element `value` at an index over `space`: the real number,
  // or for a temporary one that of its label (`labelKeys`).
  static int KeyOf(const Space& space, const std::vector<int>& labelKeys, int value);
  // The row as sent, for a refusal.
  std::wstring RowText(const Table& table, const Source& source, std::size_t row) const;

  const CommitChangeSetSpecification& commit_;
  std::map<std::wstring, Space> spaces_;  // by element space name
  std::map<std::wstring, Table> tables_;  // by data table name
  std::map<std::wstring, std::vector<int>> wanted_;
};

#endif  // LIBKOBSERVICE_SRC_CATEGORY_COMMITROWS_H_
