// Statement texts of the revision support tables; see schemadefinition.h.
#include "schemadefinition.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "kobdb/historymodel.h"

namespace kobdb {
namespace {

// Builds the definition of one table with the dialect of db.
class Builder {
 public:
  // Holds references only, so db must outlive the builder and each definition is built anew on
  // every call.
  explicit Builder(const ApplicationDatabaseTemplate& db) : db_(db), dialect_(DialectOf(db)) {}

  TableDefinition Define(RevisionTable table) const {
    switch (table) {
      case RevisionTable::KV: return KV();
      case RevisionTable::Cat: return Cat();
      case RevisionTable::Auth: return Auth();
      case RevisionTable::Permission: return Permission();
      case RevisionTable::Rev: return Rev();
      case RevisionTable::CatMap: return CatMap();
      case RevisionTable::RevDataDef: return RevDataDef();
      case RevisionTable::RevDataMap: return RevDataMap();
      case RevisionTable::BranchMap: return BranchMap();
      case RevisionTable::CurrentBranch: return CurrentBranch();
    }
    // Reached only for a value outside the enumerators, giving an empty definition.
    return {};
  }

 private:
  std::wstring Q(const wchar_t* table) const { return db_.QualifiedTableName(table); }
  // The id definition goes straight before the next column's name, with no comma added here.
  std::wstring Id() const { return db_.IdColumnDefinition(); }
  std::wstring Int() const { return db_.IntegerType(); }
  std::wstring Str(int n) const { return db_.StringType(n); }
  IndexDefinition Index(const wchar_t* name, const wchar_t* table, const wchar_t* columns) const {
    // E.g. Index(L"rev_catid_idx", L"rev", L"catid") gives that name and "create index
    // rev_catid_idx on <qualified rev>(catid)".
    return {name,
            L"create index " + std::wstring(name) + L" on " + Q(table) + L"(" + columns + L")"};
  }

  // The insert of a fixed row, its key written where the database hands out
  // auto-numbers that a rolled back insert has used.
  std::wstring FixedRow(const wchar_t* table, int id, const std::wstring& columns,
                        const std::wstring& values) const {
    // E.g. FixedRow(L"cat", 1, L"category", L"'system'") gives "insert into <cat> (id,category)
    // values (1,'system')" here, and "insert into <cat> (category) values ('system')" otherwise.
    if (dialect_.fixedRowsNameTheirId)
      return L"insert into " + Q(table) + L" (id," + columns + L") values (" + std::to_wstring(id) +
             L"," + values + L")";
    return L"insert into " + Q(table) + L" (" + columns + L") values (" + values + L")";
  }

  // The key column of kvtable compares exactly on every database (MySQL's
  // string type is binary anyway).
  std::wstring KeyColumnType() const { return Str(128) + dialect_.exactKeyCollation; }

  // The probe looks for the key alone, so a later creation leaves a stored identification or
  // authentication value as it is, even though a new UUID text is made each time the definition is
  // built.
  RowDefinition KeyRow(const wchar_t* key, const std::wstring& value) const {
    RowDefinition row;
    row.condition = db_.KeyCondition(1);
    row.conditionParams = {key};
    row.statement = L"insert into " + Q(L"kvtable") + L" values (:1, :2)";
    row.params = {key, value};
    return row;
  }

  TableDefinition KV() const {
    TableDefinition t{L"kvtable",
                      L"create table " + Q(L"kvtable") + L"(key_ " + KeyColumnType() +
                          L" primary key, value " + db_.TextType() + L")",
                      {},
                      {}};
    // The version row is written last of all (CreateCurrentBranchTable).
    t.rows.push_back(KeyRow(L"identification", NewUuidText()));
    t.rows.push_back(KeyRow(L"authentication", NewUuidText()));
    return t;
  }

  // The row's probe counts id=1, so it is written only while no row has id 1.
  TableDefinition Cat() const {
    return {L"cat",
            L"create table " + Q(L"cat") + L"(" + Id() + L"category " + Str(128) + L" not null," +
                L"constraint cat_category_uc unique(category)" + L")",
            {},
            {{L"id=1", {}, FixedRow(L"cat", 1, L"category", L"'system'"), {}}}};
  }

  TableDefinition Auth() const {
    return {L"auth",
            L"create table " + Q(L"auth") + L"(" + Id() + L"profile " + Str(128) + L" not null," +
                L"active " + Int() + L"," + L"constraint auth_profile_uc unique(profile)" + L")",
            {},
            {{L"id=1", {}, FixedRow(L"auth", 1, L"profile,active", L"'FullAccess',1"), {}}}};
  }

  // No id column is named here, and the probe matches on all four values, so the same row is not
  // inserted twice.
  TableDefinition Permission() const {
    return {L"permission",
            L"create table " + Q(L"permission") + L"(" + Id() + L"authid " + Int() + L" not null," +
                L"roleid " + Int() + L" not null," + L"catid " + Int() + L" not null," +
                L"permission " + Int() + L" not null," + L"foreign key(authid) references " +
                Q(L"auth") + L"(id)," + L"foreign key(catid) references " + Q(L"cat") + L"(id)" +
                L")",
            {Index(L"permission_authid_idx", L"permission", L"authid"),
             Index(L"permission_catid_idx", L"permission", L"catid")},
            {{L"authid=1 and roleid=-1 and catid=1 and permission=-1",
              {},
              L"insert into " + Q(L"permission") +
                  L" (authid,roleid,catid,permission) values (1,-1,1,-1)",
              {}}}};
  }

  // The branch, parent-branch and parent-revision columns reference rev itself, and catid and
  // authid need the cat and auth rows that are written earlier.
  TableDefinition Rev() const {
    TableDefinition t{L"rev",
                      L"create table " + Q(L"rev") + L"(" + db_.LastingIdColumnDefinition() +
                          L"branchid " + Int() + L" not null," + L"branchname " + Str(64) + L"," +
                          L"parentbranch " + Int() + L"," + L"parentrev " + Int() + L"," +
                          L"author " + Str(64) + L"," + L"comment " + db_.StringFieldType() + L"," +
                          L"ctime " + db_.DateTimeType() + L" default current_timestamp," +
                          L"catid " + Int() + L"," + L"authid " + Int() + L"," + L"active " +
                          Int() + L"," +
                          L"constraint rev_branchid_parentrev_uc unique(branchid,parentrev)," +
                          L"foreign key(branchid) references " + Q(L"rev") + L"(id)," +
                          L"foreign key (parentbranch) references " + Q(L"rev") + L"(id)," +
                          L"foreign key (parentrev) references " + Q(L"rev") + L"(id)," +
                          L"foreign key (catid) references " + Q(L"cat") + L"(id)," +
                          L" foreign key (authid) references " + Q(L"auth") + L"(id)" + L")",
                      {},
                      {}};
    // Rows without a branch name stay out of the unique index where it would
    // count their nulls as equal.
    std::wstring unique =
        L"create unique index rev_branchname_uc on " + Q(L"rev") + L"(branchname)";
    // With this clause the index covers only named rows, so many unnamed revisions can exist
    // together.
    if (dialect_.uniqueIndexCountsNulls) unique += L" where branchname is not null";
    t.indexes = {{L"rev_branchname_uc", unique},
                 Index(L"rev_branchid_idx", L"rev", L"branchid"),
                 Index(L"rev_authid_idx", L"rev", L"authid"),
                 Index(L"rev_catid_idx", L"rev", L"catid"),
                 Index(L"rev_parentrev_idx", L"rev", L"parentrev"),
                 Index(L"rev_parentbranch_idx", L"rev", L"parentbranch")};
    const std::wstring columns =
        L"branchid,branchname,parentbranch,parentrev,author,comment,ctime,catid,authid,active";
    const std::wstring now = db_.NowExpression();
    // The system row has id 1 and names itself as its branch and its parents.
    t.rows.push_back(
        {L"id=1",
         {},
         FixedRow(L"rev", 1, columns,
                  L"1,'system',1,1,'system','database authorization branch'," + now + L",1,1,1"),
         {}});
    const std::wstring master = std::to_wstring(kMasterBranch);
    // Inserted before the update below, since that update points row 1 at this id through the
    // foreign keys.
    t.rows.push_back(
        {L"id=" + master,
         {},
         FixedRow(L"rev", kMasterBranch, columns,
                  master + L",'master',1,1,'system','master branch'," + now + L",1,1,1"),
         {}});
    // The system branch was written with itself as parent; it now starts
    // from the master branch.
    RowDefinition link;
    // The update sets fixed values, so repeating it leaves the same row.
    link.statement = L"update " + Q(L"rev") + L" set parentbranch = " + master + L", parentrev = " +
                     master + L" where id = 1";
    // Always skips the probe, so the update runs on every creation, including over a database made
    // earlier.
    link.always = true;
    t.rows.push_back(link);
    return t;
  }

  TableDefinition CatMap() const {
    return {L"catmap",
            L"create table " + Q(L"catmap") + L"(" + Id() + L"revid " + Int() + L" not null," +
                L"catid " + Int() + L" not null," + L"identifier " + Str(128) + L" not null," +
                L"tablename " + Str(128) + L" not null," + L"idrevid " + Int() + L" not null," +
                L"foreign key (revid) references " + Q(L"rev") + L"(id)," +
                L"foreign key (catid) references " + Q(L"cat") + L"(id)," +
                L"foreign key (idrevid) references " + Q(L"rev") + L"(id)" + L")",
            {Index(L"catmap_revid_idx", L"catmap", L"revid"),
             Index(L"catmap_catid_idx", L"catmap", L"catid"),
             Index(L"catmap_idrevid_idx", L"catmap", L"idrevid")},
            {}};
  }

  TableDefinition BranchMap() const {
    // E.g. segment(1) probes branchid=1 and onbranchid=1 and inserts (1,1,1,kOpenSegmentEnd) into
    // branchid, onbranchid, lo and hi.
    auto segment = [this](int branch) {
      const std::wstring b = std::to_wstring(branch);
      return RowDefinition{L"branchid=" + b + L" and onbranchid=" + b,
                           {},
                           L"insert into " + Q(L"revbranchmap") +
                               L" (branchid,onbranchid,lo,hi) values (" + b + L"," + b + L"," + b +
                               L"," + std::to_wstring(kOpenSegmentEnd) + L")",
                           {}};
    };
    // Two rows come out of this: one for branch 1 and one for kMasterBranch.
    return {L"revbranchmap",
            L"create table " + Q(L"revbranchmap") + L"(" + Id() + L"branchid " + Int() +
                L" not null," + L"onbranchid " + Int() + L" not null," + L"lo " + Int() + L"," +
                L"hi " + Int() + L")",
            {Index(L"revbranchmap_branchid_idx", L"revbranchmap", L"branchid")},
            {segment(1), segment(kMasterBranch)}};
  }

  // The two unique constraints keep, within one revision, a single definition per identifier and
  // position and per identifier and name.
  TableDefinition RevDataDef() const {
    return {L"revdatadef",
            L"create table " + Q(L"revdatadef") + L"(" + Id() + L"revid " + Int() + L" not null," +
                L"identifier " + Str(128) + L" not null," + L"idx " + Int() + L" not null," +
                L"name " + Str(128) + L" not null," + L"elementSpace " + Str(128) + L" not null," +
                L"columnname " + Str(256) + L" not null," +
                L"constraint datadef_revid_identifier_idx_uc unique(revid,identifier,idx)," +
                L"constraint datadef_revid_identifier_name_uc unique(revid,identifier,name)," +
                L"foreign key (revid) references " + Q(L"rev") + L"(id)" + L")",
            {Index(L"revdatadef_revid_idx", L"revdatadef", L"revid"),
             Index(L"revdatadef_revid_identifier_idx", L"revdatadef", L"revid,identifier"),
             // The definitions of an identifier, the latest last: what
             // reading a category's current definitions looks up for every
             // identifier, on every pull and commit.
             Index(kDefinitionsByIdentifier, L"revdatadef", L"identifier,revid")},
            {}};
  }

  TableDefinition RevDataMap() const {
    return {L"revdatamap",
            L"create table " + Q(L"revdatamap") + L"(" + Id() + L"revid " + Int() + L" not null," +
                L"identifier " + Str(128) + L" not null," + L"card " + Int() + L"," +
                L"elementset " + Int() + L" default 0," +
                L"constraint revdatamap_revid_identifier_uc unique(revid,identifier)," +
                L"foreign key (revid) references " + Q(L"rev") + L"(id)" + L")",
            {Index(L"revdatamap_revid_idx", L"revdatamap", L"revid"),
             Index(L"revdatamap_elementset_idx", L"revdatamap", L"elementset")},
            {}};
  }

  // The row's condition is empty, so its probe counts the whole table: (2,1) is inserted only into
  // an empty currentbranch.
  TableDefinition CurrentBranch() const {
    return {L"currentbranch",
            L"create table " + Q(L"currentbranch") + L"(branchid " + Int() +
                L" not null primary key, checkmembership integer default 1)",
            {},
            {{L"", {}, L"insert into " + Q(L"currentbranch") + L" values (2,1)", {}}}};
  }

  const ApplicationDatabaseTemplate& db_;
  const Dialect& dialect_;
};

}  // namespace

// Each call builds a new definition from db's current dialect.
TableDefinition DefineTable(const ApplicationDatabaseTemplate& db, RevisionTable table) {
  return Builder(db).Define(table);
}

// Picks, from the revdatadef definition, the indexes named kDefinitionsByIdentifier and pairs each
// with the table name.
std::vector<LaterIndex> LaterIndexes(const ApplicationDatabaseTemplate& db) {
  std::vector<LaterIndex> later;
  const TableDefinition revdatadef = DefineTable(db, RevisionTable::RevDataDef);
  for (const IndexDefinition& index : revdatadef.indexes)
    if (index.name == kDefinitionsByIdentifier) later.push_back({revdatadef.name, index});
  return later;
}

std::wstring AddReferenceColumnStatement(const ApplicationDatabaseTemplate& db,
                                         const std::wstring& table, const std::wstring& column,
                                         const std::wstring& target) {
  const std::wstring head =
      L"alter table " + db.QualifiedTableName(table) + L" add " + column + L" " + db.IntegerType();
  const std::wstring ref = L"references " + db.QualifiedTableName(target) + L"(id)";
  // E.g. with referenceInColumn: "alter table <t> add c <int> references <target>(id)"; without
  // it: "alter table <t> add c <int>, add foreign key (c) references <target>(id)".
  if (DialectOf(db).referenceInColumn) return head + L" " + ref;
  return head + L", add foreign key (" + column + L") " + ref;
}

std::wstring AddCheckMembershipStatement(const ApplicationDatabaseTemplate& db) {
  // Gives the column the same type and default as the CurrentBranch table definition, followed by
  // the dialect's suffix for filling existing rows.
  return L"alter table " + db.QualifiedTableName(L"currentbranch") +
         L" add checkmembership integer default 1" + DialectOf(db).addColumnFillsRows;
}

std::wstring NewUuidText() {
  // The pure generator draws from the system's random source and needs no seeding.
  boost::uuids::random_generator_pure generator;
  const std::string text = boost::uuids::to_string(generator());
  // The canonical UUID text is 36 ASCII characters, so widening it byte by byte keeps it
  // unchanged.
  return std::wstring(text.begin(), text.end());
}

}  // namespace kobdb
