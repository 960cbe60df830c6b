// Table-safe names formed from identifier and element space names: the
// sanitised base name of an identifier's tables, and the untruncated names of
// an element space's namespace and active-set tables. Callers pass the
// results through ApplicationDatabaseTemplate::TruncateName and the quoting
// functions before they enter a statement.
#ifndef KOBDB_TABLENAMES_H_
#define KOBDB_TABLENAMES_H_

#include <string>

namespace kobdb {

// name with every ':' replaced by '_'; nothing else changes.
std::wstring SanitizeName(std::wstring name);

// "ns_" followed by the base name.
std::wstring NamespaceTableName(const std::wstring& baseName);

// "tmp_", the base name, "_" and number in decimal.
std::wstring ActiveSetTableName(const std::wstring& baseName, int number);

}  // namespace kobdb

#endif  // KOBDB_TABLENAMES_H_
