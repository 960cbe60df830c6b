// MultiDimensionalIdentifier: finding and verifying the stored definition of
// an identifier in revdatadef, and creating a new table version with its
// revid index, revdatadef rows and current_ view.
#include <cwctype>

#include "common/logtext.h"
#include "identifiertext.h"
#include "kobdb/multidimensionalidentifier.h"
#include "kobdb/tablenames.h"
#include "statement.h"

using kobdb::SanitizeName;

namespace {

// "expected X or Y" when an alternate name is given, else "expected X".
std::wstring Expected(const IndexDomain& domain) {
  std::wstring text = L", expected " + domain.elementSpace;
  if (!domain.alternateESName.empty()) text += L" or " + domain.alternateESName;
  return text;
}

// The stored element space becomes the resolved one when it is the
// sanitised element space or alternate name of the domain. An empty alternate
// name is none: it must not match a definition stored without a range.
void Resolve(IndexDomain& domain, const std::wstring& stored) {
  if (stored == SanitizeName(domain.elementSpace))
    domain.resolvedElementSpace = stored;
  else if (!domain.alternateESName.empty() && stored == SanitizeName(domain.alternateESName))
    domain.resolvedElementSpace = stored;
}

std::wstring Folded(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

}  // namespace

int MultiDimensionalIdentifier::FindDBTable() {
  if (!Bound()) return 0;
  try {
    int r = VerifyDBTable(name);
    if (r <= 0) r = VerifyDBTable(alternateName);
    if (dataTable.empty()) {
      StoreError(L"No table defined for identifier " + name);
      return -5;
    }
    return r;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}

int MultiDimensionalIdentifier::VerifyDBTable(std::wstring identifierName) {
  if (!Bound()) return 0;
  // No definition can hold a NUL character (creation refuses it).
  if (kobdb::HoldsNul(identifierName)) return 0;
  const std::wstring revdatadef = database->QualifiedTableName(L"revdatadef");
  kobdb::Execute(Statements(),
                 L"select revid,idx,name,elementSpace,columnname from " + revdatadef +
                     L" where revid in (select max(revid) from " + revdatadef +
                     L" where identifier=:1) and identifier=:2",
                 {identifierName, identifierName});
  int indexRows = 0;
  bool anyRow = false;
  auto fail = [this](int code, const std::wstring& text) {
    while (command->fetchNext()) {
    }
    dataTable.clear();
    StoreError(text);
    return code;
  };
  while (command->fetchNext()) {
    anyRow = true;
    definitionRevision = command->field(1).asInt();
    const int idx = command->field(2).asInt();
    const std::wstring storedName = command->field(3).asText();
    const std::wstring storedSpace = command->field(4).asText();
    const std::wstring storedColumn = command->field(5).asText();
    if (idx <= 0) {
      if (idx + valueKind != 0)
        return fail(-1, L"Wrong data type encountered for identifier " + name + L", expected " +
                            std::to_wstring(valueKind) + L", got " + std::to_wstring(-idx));
      Resolve(elementRange, storedSpace);
      if (storedSpace != elementRange.resolvedElementSpace)
        return fail(-2, L"Wrong element range encountered for identifier " + name +
                            Expected(elementRange) + L", got " + storedSpace);
      dataTable = storedName;
      valueColumn = storedColumn;
      continue;
    }
    ++indexRows;
    if (idx > dimension)
      return fail(-3, L"Wrong dimension encountered for identifier " + name + L", expected " +
                          std::to_wstring(dimension) + L", got " + std::to_wstring(idx));
    IndexDomain& index = indices[idx - 1];
    if (index.resolvedElementSpace.empty()) Resolve(index, storedSpace);
    if (storedSpace != index.resolvedElementSpace)
      return fail(-4, L"Wrong element space at position " + std::to_wstring(idx) +
                          L" encountered for identifier " + name + Expected(index) + L", got " +
                          storedSpace);
    index.name = storedName;
    index.columnName = SanitizeName(storedName);
  }
  if (anyRow && indexRows != dimension) {
    dataTable.clear();
    StoreError(L"Wrong dimension encountered for identifier " + name + L", expected " +
               std::to_wstring(dimension) + L", got " + std::to_wstring(indexRows));
    return -3;
  }
  if (dataTable.empty()) return 0;
  if (tableBaseName.empty()) tableBaseName = SanitizeName(identifierName);
  return 1;
}

void MultiDimensionalIdentifier::SetTableBaseName() { tableBaseName = SanitizeName(name); }

// The where clause that hides rows holding the default value, empty when the
// view shows every row. False when the default is not a number of a numeric
// kind: it never enters a statement then.
bool MultiDimensionalIdentifier::DefaultCondition(std::wstring& condition) {
  condition.clear();
  if (dimension == 0 || (defaultValue.empty() && valueKind != kString)) return true;
  std::wstring literal;
  switch (valueKind) {
    case kDouble:
    case kInteger:
      if (!kobdb::NumberLiteral(defaultValue, valueKind == kInteger, literal)) {
        StoreError(L"Default value " + defaultValue + L" of identifier " + name + L" is not " +
                   (valueKind == kInteger ? L"an integer" : L"a number"));
        return false;
      }
      break;
    case kString:
    case kDateTime:
      literal = kobdb::StringLiteral(defaultValue, kobdb::DialectOf(*database).nationalLiterals);
      break;
    default: return true;  // no values, nothing to hide
  }
  const std::wstring value =
      database->QuoteName(valueColumn, 1) + L"." + database->QuoteName(valueColumn, 1);
  condition = L" where " + (valueKind == kString ? database->TextDiffers(value, literal)
                                                 : value + L" <> " + literal);
  return true;
}

// Another identifier whose sanitised name gives the same base name would
// share this identifier's view and, at the same revision, its data table.
// The names are compared as the server sees them: without regard to letter
// case, or where names compare exactly (PostgreSQL) the view's name as the
// catalogue holds it (an undelimited name is folded to lower case).
int MultiDimensionalIdentifier::RefuseNameCollision() {
  kobdb::Execute(Statements(),
                 L"select distinct identifier from " + database->QualifiedTableName(L"revdatadef"));
  const ApplicationDatabase& db = *database;
  const auto serverName = [&db](const std::wstring& base) {
    if (kobdb::DialectOf(db).namesIgnoreCase) return Folded(base);
    return db.CatalogueName(db.TruncateName(L"current_" + base));
  };
  const std::wstring ours = serverName(tableBaseName);
  std::wstring other;
  while (command->fetchNext()) {
    const std::wstring identifier = command->field(1).asText();
    if (identifier == name || identifier == alternateName || !other.empty()) continue;
    if (serverName(SanitizeName(identifier)) == ours) other = identifier;
  }
  if (other.empty()) return 1;
  return StoreError(L"Cannot create tables for identifier " + name + L": its table name " +
                    tableBaseName + L" is already used by identifier " + other);
}

std::wstring MultiDimensionalIdentifier::ViewStatement(const std::wstring& viewName,
                                                       const std::wstring& defaultCondition) const {
  ApplicationDatabase& db = *database;
  const std::wstring T = db.QualifiedTableName(dataTable);
  const std::wstring N = db.QuoteTableName(dataTable);
  const std::wstring A = db.QuoteName(valueColumn, 1);
  std::wstring text = L"create view " + db.QualifiedTableName(viewName) + L" as select " + A +
                      L".* from (select * from " + T + L" where id in (select max(" + N +
                      L".id) from " + db.QualifiedTableName(L"revbranchmap") + L" as b join " +
                      db.QualifiedTableName(L"currentbranch") +
                      L" on currentbranch.branchid = b.branchid join " +
                      db.QualifiedTableName(L"rev") +
                      L" on rev.branchid = b.onbranchid and rev.id between b.lo and b.hi join " +
                      T + L" on " + N + L".revid = rev.id ";
  for (int k = 0; k < dimension; ++k)
    text += (k == 0 ? L"group by " : L", ") + N + L"." + db.QuoteName(indices[k].columnName, 1);
  text += L")) as " + A;
  if (isRootSet)
    return text + L" join " + db.QualifiedTableName(L"currentbranch") + L" on " + A + L"." + A +
           L" >= currentbranch.checkmembership";
  for (const IndexDomain& index : indices) {
    if (index.isInteger) continue;
    const std::wstring C = db.QuoteName(index.columnName, 1);
    text += L" join " +
            db.QualifiedTableName(db.TruncateName(L"current_" + index.resolvedElementSpace)) +
            L" as " + C + L" on " + C + L".i = " + A + L"." + C;
  }
  if (!elementRange.resolvedElementSpace.empty() && !elementRange.isInteger)
    text +=
        L" join " +
        db.QualifiedTableName(db.TruncateName(L"current_" + elementRange.resolvedElementSpace)) +
        L" as elRange on elRange.i = " + A + L"." + A;
  return text + defaultCondition;
}

// Drops the view when it exists; a failure leaves its text as the error.
void MultiDimensionalIdentifier::DropView(const std::wstring& viewName) {
  try {
    const std::wstring drop = kobdb::DropIfExistsStatement(*database, viewName, true);
    if (kobdb::DialectOf(*database).dropIfExistsBindsNames)
      kobdb::Execute(Statements(), drop, {database->SchemaName(), viewName});
    else
      kobdb::Execute(Statements(), drop);
  } catch (const dbkit::Exception& e) {
    StoreError(e);
  }
}

// Names that enter the definition: the identifier's, its indices' and their
// element spaces'.
int MultiDimensionalIdentifier::RefuseNulNames() {
  if (!kobdb::RefuseNul(*database, name, L"Identifier name")) return 0;
  for (const IndexDomain& index : indices)
    if (!kobdb::RefuseNul(*database, index.name, L"Index name") ||
        !kobdb::RefuseNul(*database, index.elementSpace, L"Element space name"))
      return 0;
  return kobdb::RefuseNul(*database, elementRange.elementSpace, L"Element space name");
}

int MultiDimensionalIdentifier::CreateDBTables(int revision) {
  if (!Bound() || !RefuseNulNames()) return 0;
  const int found = FindDBTable();
  if (found > 0) return 1;
  if (found != -5 && Logger()->isWarnEnabled())
    LOG4CXX_WARN(Logger(), L"Table verification failed because: " << Common::logText(
                               database->getErrorMessage(), Common::kLogMessageLimit));
  SetTableBaseName();
  definitionRevision = revision;
  ApplicationDatabase& db = *database;
  dataTable = db.TruncateName(L"data_" + tableBaseName + L"_" + std::to_wstring(revision));
  valueColumn = db.TruncateName(tableBaseName);
  std::wstring defaultCondition;
  if (!DefaultCondition(defaultCondition)) return 0;
  try {
    if (!RefuseNameCollision()) return 0;
    const std::wstring T = db.QualifiedTableName(dataTable);
    const std::wstring A = db.QuoteName(valueColumn, 1);
    // The constraint's name follows the table: PostgreSQL names its index
    // after it, and index names are unique in a schema.
    std::wstring text = L"create table " + T + L"(" + db.IdColumnDefinition() + L"revid " +
                        db.IntegerType() + L" not null";
    std::wstring columns;
    for (const IndexDomain& index : indices) columns += L", " + db.QuoteName(index.columnName, 1);
    for (const IndexDomain& index : indices)
      text += L", " + db.QuoteName(index.columnName, 1) + L" integer";
    const std::wstring revidIndex = db.QuoteName(db.TruncateName(dataTable + L"_revid_idx"), 1);
    const bool inlineIndex = kobdb::DialectOf(db).indexesInCreateTable;
    text += L", " + A + L" " + ValueColumnType(valueKind) + L", constraint " +
            db.QuoteName(db.TruncateName(dataTable + L"_tuple_uc"), 1) + L" unique (revid" +
            columns + L")" + (inlineIndex ? L", index " + revidIndex + L" (revid)" : L"") +
            kobdb::MadeTableEnd(db);
    // Where DDL commits, the table of this revision may stand already: an
    // earlier attempt of the same creation made it, then lost a conflict
    // that rolled back its definition rows below. The revision is the
    // creation's own, so the table is too, and no commit has written in
    // it: it is used again.
    if (!db.DdlCommits() || !db.TableExists(dataTable)) {
      kobdb::Execute(Statements(), text);
      if (!inlineIndex)
        kobdb::Execute(Statements(), L"create index " + revidIndex + L" on " + T + L"(revid)");
    }

    kobdb::Prepare(
        Statements(),
        L"insert into " + db.QualifiedTableName(L"revdatadef") +
            L" (revid,identifier,idx,name,elementSpace,columnname) values (:1,:2,:3,:4,:5,:6)");
    kobdb::ExecuteAgain(Statements(), {revision, name, -valueKind, dataTable,
                                       elementRange.resolvedElementSpace, valueColumn});
    for (int k = 1; k <= dimension; ++k) {
      IndexDomain& index = indices[k - 1];
      if (isRootSet) index.resolvedElementSpace = tableBaseName;
      kobdb::ExecuteAgain(Statements(), {revision, name, k, index.columnName,
                                         index.resolvedElementSpace, index.columnName});
    }
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
  if (!kobdb::DialectOf(db).currentViews) return 1;
  const std::wstring view = db.TruncateName(L"current_" + tableBaseName);
  DropView(view);
  try {
    kobdb::Execute(Statements(), ViewStatement(view, defaultCondition));
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(e);
  }
}
