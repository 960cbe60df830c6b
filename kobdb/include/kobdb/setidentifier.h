// SetIdentifier: the database layer's view of one element space of a
// category. Its namespace table ns_<base> gives every label ever added an
// element number (the row's auto-numbered id; labels differing only in letter
// case are one element, stored with the text first given); its data table, as
// a MultiDimensionalIdentifier with one integer index i and an integer value,
// holds membership per revision (1 member, 0 not); active-set tables
// tmp_<base>_<n>, temporary tables of one connection, hold the members at one
// revision for a snapshot pull.
// An integer element space has no namespace table and no label map.
//
// labelMap caches case-folded label -> element number so that known labels
// need no statement. It is this process's view only: another service
// process on the same database numbers labels too, so a label the map lacks
// is looked up in the database (a statement per portion of the missing
// labels, not one per label) before it is inserted, and an insert refused
// by the unique index on name_nc, because a concurrent transaction numbered
// the label meanwhile, counts as a conflict on the connection
// (ConflictCount): the caller runs its transaction again, whose lookup then
// finds the number. A transaction that rolls back can take numbers it
// handed out with it: the service calls DiscardUncommittedLabels after every
// rollback, which drops them from the map.
//
// As its base, the object is held by one thread from BindDatabase to
// UnbindDatabase. Nothing here throws except ExtendMapping, which lets the
// kit's exception pass to its caller. Statements are logged at TRACE on
// "KOBDB.SetIdentifier".
#ifndef KOBDB_SETIDENTIFIER_H_
#define KOBDB_SETIDENTIFIER_H_

#include <map>
#include <string>
#include <vector>

#include "kobdb/multidimensionalidentifier.h"

class SetIdentifier : public MultiDimensionalIdentifier {
 public:
  SetIdentifier(const std::wstring& elementSpace, const std::wstring& alternateName,
                bool isInteger);

  // The namespace table's name (truncated), formed on first call.
  const std::wstring& NamespaceTable();
  // Creates the namespace table with its unique index on name_nc and its
  // revid index unless the element space's data table is defined or the space
  // is an integer space. 1 also when a statement failed (its text is kept).
  int CreateNSDBTables();
  // Reads the labels numbered above lastElementNumber into labelMap. Throws
  // dbkit::Exception.
  void ExtendMapping();
  // Finds every label, in the map or else in the database, and adds those
  // it does not find (each case-folded label once); for label i writes its
  // element number into temporaryNumbers[-numbers[i]]; with addMembership
  // also writes one
  // membership row (element, 1) per label through AddData (count = rows).
  // Refused before any statement (0, with a text) when labels and numbers
  // differ in length, a number is positive, -number lies beyond
  // temporaryNumbers, or a label holds a NUL character or is longer than
  // every database stores (kobdb/storedvalues.h). 0 on a database error;
  // a label numbered by a concurrent transaction since the lookup is such an
  // error, counted as a conflict.
  int AddLabelsToNS(int revision, std::vector<std::wstring>& labels, std::vector<int>& numbers,
                    std::vector<int>& temporaryNumbers, bool addMembership, int& count);
  // Forgets the numbers that labels received in transactions that may have
  // been rolled back, so the next AddLabelsToNS asks the database for them.
  // Needs no bound database; waits while another thread holds the object.
  void DiscardUncommittedLabels();

  // Labels and membership of a pull: with snapshot and skipInactive every
  // member of the active-set table activeSetNumber; otherwise per element the
  // latest membership row written by a revision of the branch range in which
  // the labels changed. Read with FetchLabels until it returns fewer than
  // kFetchPortion rows and holds none back; the rows are streamed, so no
  // other statement may run on the bound database before the last portion
  // (another one ends them).
  int PrepareLabelRetrieval(int branch, int lowRevision, int highRevision, bool snapshot,
                            bool skipInactive, int activeSetNumber);
  // Rows read (0 to kFetchPortion); members go to numbers and labels, every
  // row to tuples, values and revisions. -1 on a database error. With a
  // room and a held row, as MultiDimensionalIdentifier::FetchData.
  int FetchLabels(std::vector<int>& numbers, std::vector<std::wstring>& labels,
                  std::vector<int>& tuples, std::vector<int>& values, std::vector<int>& revisions,
                  kobdb::AnswerRoom* room = nullptr, kobdb::HeldRow* held = nullptr);
  // Of `numbers`, the elements that the branch has had up to `revision`: a
  // membership row of theirs was written by a revision the branch sees
  // (members then, or removed since). Appended to `found`, each once, in no
  // fixed order. One statement however many numbers; 1, or 0 on a database
  // error.
  // Read on `db`, without binding: a commit may hold the object bound for
  // as long as it writes, and these use nothing of it but its table names,
  // fixed once it is verified or made.
  int ElementsOnBranch(ApplicationDatabase& db, int branch, int revision,
                       const std::vector<int>& numbers, std::vector<int>& found) const;
  // The labels, case-folded as the namespace table keeps them, of those of
  // `numbers` that the namespace table holds. One statement; 1, or 0. Read
  // on `db` without binding, as ElementsOnBranch.
  int FoldedLabelsOf(ApplicationDatabase& db, const std::vector<int>& numbers,
                     std::map<int, std::wstring>& labels) const;
  // The label with every character lower-cased under the process's locale,
  // as the namespace table keys it (labels differing only in letter case
  // are one element).
  static std::wstring Fold(const std::wstring& label);
  // Folds one character as Fold does, quickly for the ASCII characters:
  // their lower-case forms are looked up once, under the locale in force
  // when the object is made. For checks that fold many labels character by
  // character; make one per check, so that it follows the process's locale.
  class Folding {
   public:
    Folding();
    wchar_t operator()(wchar_t c) const { return c >= 0 && c < 128 ? ascii_[c] : Lower(c); }
    // One character as Fold makes it, looked up in the locale each time.
    static wchar_t Lower(wchar_t c);

   private:
    wchar_t ascii_[128];
  };

  // The members that `branch` holds at the end of `revision` (through its
  // own history: the revisions it sees up to `revision`), in the temporary
  // table tmp_<base>_<n> (replacing an old one), indexed on i. 1, or 0. The
  // table is the bound connection's own: only statements on that connection
  // see it, and it goes when the connection closes, if not dropped before.
  int CreateActiveBranchSetTable(int branch, int revision, int activeSetNumber);
  int DropActiveBranchSetTable(int activeSetNumber);

  // The active-set table's name for a number, as the catalogue knows it.
  std::wstring ActiveSetTable(int activeSetNumber) const;

  std::wstring nsTable;             // empty until NamespaceTable
  std::wstring containingCategory;  // set by the service
  bool isInteger;
  std::map<std::wstring, int> labelMap;  // name_nc -> number
  int lastElementNumber = 0;             // highest number read into labelMap

 private:
  int CheckElementNumbers(const std::vector<std::wstring>& labels, const std::vector<int>& numbers,
                          const std::vector<int>& temporaryNumbers);

  // Reads the numbers of the case-folded labels that the namespace table
  // holds into labelMap (those it lacks stay out), kLabelsPerLookup labels
  // per statement. Throws dbkit::Exception.
  void LookUpLabels(const std::vector<const std::wstring*>& folded);
  // Reads the labels added at `revision` into labelMap, but for those read
  // before for it: after an insert, the numbers it gave (a revision's labels
  // are added by its own transaction alone, and a category's default labels
  // are numbered at its revision). One statement on the revid index,
  // touching no other label's row. Throws dbkit::Exception.
  void ReadLabelsOfRevision(int revision);
  // Inserts the labels (*folded[k] with its text *labels[k], each new to the
  // table) at revision, maxInserts rows per statement. Throws
  // dbkit::Exception; a unique-key violation is first counted as a
  // conflict on the database.
  void InsertLabels(int revision, const std::vector<const std::wstring*>& folded,
                    const std::vector<const std::wstring*>& labels);

  // Lowest number that a label received here since the last discard; 0 none.
  int lowestUnconfirmed_ = 0;
  // The revision whose labels ReadLabelsOfRevision read last, and the
  // highest number it read of them; 0 none.
  int readRevision_ = 0;
  int readUpTo_ = 0;
};

#endif  // KOBDB_SETIDENTIFIER_H_
