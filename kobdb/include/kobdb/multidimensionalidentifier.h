// MultiDimensionalIdentifier: the database layer's view of one identifier of
// a category, an element space or a parameter indexed by zero or more element
// spaces whose values are doubles (kind 0), integers (1), strings (2) or
// date-times (3). Each definition of the identifier has its own append-only
// data table (id, revid, one integer column per index, the value column),
// described by rows of revdatadef; the view current_<base> shows the latest
// values on the current branch. revdatamap counts the rows each revision
// added.
//
// Binding: the object serves one operation sequence at a time. BindDatabase
// takes the object for the calling thread (waiting while another thread holds
// it) and keeps the leased database; UnbindDatabase hands it back. Between the
// two, every operation runs on the bound database's one command and logs its
// statements at TRACE as "Executing query: " + text.
//
// Nothing here throws except VerifyDBTable, which lets the kit's exception
// pass to its caller (FindDBTable catches it): operations return 1 (or a
// positive value) on success, 0 on a database error (its text kept through
// setErrorMessage of the bound database) and the negative codes named below. Names formed from the
// identifier enter statements only through TruncateName and the quoting
// functions; caller values are bound parameters, and a default value enters a
// view only as a number formatted from its parsed value or as a string
// literal with its quotes doubled.
#ifndef KOBDB_MULTIDIMENSIONALIDENTIFIER_H_
#define KOBDB_MULTIDIMENSIONALIDENTIFIER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "dbkit/dbkit.h"
#include "kobdb/answerroom.h"
#include "kobdb/applicationdatabase.h"
#include "kobinterface/kobrecords.h"

class SetIdentifier;

namespace kobdb {
class StatementTarget;
}

// One index of an identifier, also used for its element range.
struct IndexDomain {
  IndexDomain() = default;
  // From the wire record: columnName is the sanitised name,
  // resolvedElementSpace stays empty.
  IndexDomain(const kob::SetDomain& domain);  // NOLINT: converting by design

  std::wstring name;
  std::wstring columnName;  // the index's column in the data table
  std::wstring elementSpace;
  std::wstring alternateESName;
  // The element space's table base name as the database knows it; empty until
  // the service or VerifyDBTable fills it.
  std::wstring resolvedElementSpace;
  int isInteger = 0;  // an integer range without labels
};

class MultiDimensionalIdentifier {
 public:
  // Value kinds.
  static constexpr int kDouble = 0;
  static constexpr int kInteger = 1;
  static constexpr int kString = 2;
  static constexpr int kDateTime = 3;

  MultiDimensionalIdentifier(const std::wstring& name, const std::wstring& alternateName,
                             const std::vector<IndexDomain>& indices, int valueKind,
                             const IndexDomain& elementRange, const std::wstring& defaultValue,
                             int order, bool isRootSet);
  // Releases a still-bound database.
  ~MultiDimensionalIdentifier();
  MultiDimensionalIdentifier(const MultiDimensionalIdentifier&) = delete;
  MultiDimensionalIdentifier& operator=(const MultiDimensionalIdentifier&) = delete;

  // --- Binding ---------------------------------------------------------------
  // Takes the object for the calling thread, waiting while another thread
  // holds it, and keeps db (a second bind by the holder replaces the first
  // database). Binding an empty pointer unbinds.
  void BindDatabase(std::shared_ptr<ApplicationDatabase> db);
  // Releases the database and the object; only the thread that holds it can
  // (another thread's call is logged and does nothing). Harmless when not
  // bound.
  void UnbindDatabase();
  // Whether the calling thread holds the object (bound it and has not
  // unbound it yet).
  bool HeldByCallingThread();

  // --- Definition ------------------------------------------------------------
  // > 0 when a matching definition is stored under name or alternateName;
  // -5 ("No table defined for identifier " + name) otherwise; 0 on a
  // database error.
  int FindDBTable();
  // 1 when revdatadef holds a matching definition for identifierName, 0 when
  // it holds none, -1 wrong data type, -2 wrong element range, -3 wrong
  // dimension, -4 wrong element space. Throws dbkit::Exception on a database
  // error.
  int VerifyDBTable(std::wstring identifierName);
  void SetTableBaseName();
  // 1 when a matching table exists or was created with its index, revdatadef
  // rows and view (no view on MySQL); 0 on a database error, for a default
  // value that is not a number of the identifier's kind, and when another
  // identifier's tables already use the same sanitised name.
  int CreateDBTables(int revision);
  // For an element-valued identifier (range not null): numbers the default
  // label in the range's element space (an empty default becomes "0"); 1, or
  // 0 when adding the label failed. The range must be bound by the caller.
  int ResolveDefaultValue(int revision, SetIdentifier* range);

  // --- Writing ---------------------------------------------------------------
  // One row per value in batches of the database's maxInserts; count = number
  // of values. 0 without a statement when tuples does not hold dimension
  // numbers per value, or when a value is one that not every database stores
  // alike (kobdb/storedvalues.h; the text names it and its tuple). -0.0 is
  // written as 0.0.
  int AddData(int revision, std::vector<int>& tuples, std::vector<int>& intValues,
              std::vector<double>& doubleValues, std::vector<std::wstring>& stringValues,
              int& count);
  // Adds card to the identifier's revdatamap row of revision, creating it
  // (with elementSet) when absent.
  int AddToRevDataMap(int revision, int card, int elementSet);

  // --- Retrieval -------------------------------------------------------------
  // Rows of a pull: per tuple the latest row of a branch range (a change set)
  // or a snapshot; read with FetchData until it returns fewer than
  // kFetchPortion rows and holds none back, with no other statement in
  // between. A snapshot without inactive data (skipInactive) joins the
  // active-set tables activeSetNumber of its element spaces, which the bound
  // connection must have made (SetIdentifier::CreateActiveBranchSetTable).
  static constexpr int kFetchPortion = 262144;
  int PrepareDataRetrieval(int branch, int lowRevision, int highRevision, bool snapshot,
                           bool skipInactive, int activeSetNumber);
  // Rows read (0 to kFetchPortion), appended; -1 on a database error. With
  // a room (and `held`, the query's held row), a row is appended only once
  // its bytes are taken there: the first that does not fit is held back and
  // the read ends; a held row is appended first, its bytes taken already
  // (kobdb/answerroom.h). The query has more rows when kFetchPortion were
  // read or one is held.
  int FetchData(std::vector<int>& tuples, std::vector<int>& intValues,
                std::vector<double>& doubleValues, std::vector<std::wstring>& stringValues,
                std::vector<int>& revisions, kobdb::AnswerRoom* room = nullptr,
                kobdb::HeldRow* held = nullptr);
  // Every value of the tuple (0 wildcards a labelled index, -1073741822 an
  // integer index) over the branch range, ordered by tuple and revision.
  // With a room, the rows read stop at the first that does not fit there
  // (the room is then Refused): the answer would not fit.
  int GetValuesLog(const std::vector<int>& tuple, kob::BranchRange range,
                   kob::IdentifierValues& values, kobdb::AnswerRoom* room = nullptr);

  // The column type of a value kind in the bound database's dialect; empty
  // for an unknown kind.
  std::wstring ValueColumnType(int kind) const;

  // --- State -----------------------------------------------------------------
  std::shared_ptr<ApplicationDatabase> database;  // empty when unbound
  dbkit::Command* command = nullptr;              // the bound database's command
  int definitionRevision = 0;                     // revdatadef.revid of the definition
  std::wstring name;
  std::wstring alternateName;
  std::wstring tableBaseName;  // sanitised name the tables were found or made under
  std::wstring valueColumn;
  std::vector<IndexDomain> indices;
  int valueKind;
  int dimension;
  std::wstring dataTable;  // unqualified; empty until found or created
  IndexDomain elementRange;
  int order;
  bool isRootSet;
  std::wstring defaultValue;

 protected:
  // The logger statements and errors are logged on; SetIdentifier uses its
  // own.
  void UseLogger(const log4cxx::LoggerPtr& logger) { logger_ = logger; }
  const log4cxx::LoggerPtr& Logger() const { return logger_; }
  // The bound database's command with this object's logger, for the
  // statement functions of the database layer. Only while bound.
  kobdb::StatementTarget Statements();
  // Keeps the text as the bound database's last error; returns 0.
  int StoreError(const std::wstring& text);
  int StoreError(const dbkit::Exception& e);
  // False, with nothing stored, when no database is bound.
  bool Bound() const { return command != nullptr && database != nullptr; }
  // Takes the object for the calling thread, waiting while another thread
  // holds it; false when the calling thread held it already (then Release
  // must not be called for this Take).
  bool Take();
  void Release();

 private:
  bool DefaultCondition(std::wstring& condition);
  std::wstring ViewStatement(const std::wstring& viewName,
                             const std::wstring& defaultCondition) const;
  void DropView(const std::wstring& viewName);
  int RefuseNameCollision();
  int RefuseNulNames();

  log4cxx::LoggerPtr logger_;
  // The object is held by one thread from BindDatabase to UnbindDatabase.
  std::mutex bindMutex_;
  std::condition_variable bindFree_;
  bool held_ = false;
  std::thread::id holder_;
};

#endif  // KOBDB_MULTIDIMENSIONALIDENTIFIER_H_
