// Small pieces shared by the sources of MultiDimensionalIdentifier and
// SetIdentifier: the literal forms in which a default value may enter a view
// definition, the statement dropping a table or view that may be gone, and
// the end of the create table statement of their data and namespace tables.
#ifndef KOBDB_SRC_IDENTIFIERTEXT_H_
#define KOBDB_SRC_IDENTIFIERTEXT_H_

#include <string>

#include "kobdb/applicationdatabasetemplate.h"

namespace kobdb {

// text as a string literal in single quotes with every quote doubled; with
// national true N'...' (SQL Server's Unicode literal).
std::wstring StringLiteral(const std::wstring& text, bool national);

// The decimal form of the number that text holds, parsed as a double
// (integer false) or a 32-bit integer; surrounding blanks are allowed. False
// when text is not such a number (infinities and NaN included).
bool NumberLiteral(const std::wstring& text, bool integer, std::wstring& literal);

// The statement that drops the view (view true) or table `name` when it
// exists. On SQL Server a batch that looks the name up in the schema, bound
// to :1 (schema) and :2 (name), and drops it through dynamic SQL; the caller
// binds them. Elsewhere "drop ... if exists", no markers.
std::wstring DropIfExistsStatement(const ApplicationDatabaseTemplate& db, const std::wstring& name,
                                   bool view);

// What ends the create table statement of a data or namespace table, after
// its last column or constraint: ", foreign key (revid) references " Q(rev)
// "(id))" where these tables declare the foreign key, elsewhere (MySQL) ")"
// and the mark that tells them the layer's (Dialect::madeTablesReferenceRev).
std::wstring MadeTableEnd(const ApplicationDatabaseTemplate& db);

}  // namespace kobdb

#endif  // KOBDB_SRC_IDENTIFIERTEXT_H_
