// Table-safe names formed from identifier and element space names.
#include "kobdb/tablenames.h"

namespace kobdb {

std::wstring SanitizeName(std::wstring name) {
  for (wchar_t& c : name)
    if (c == L':') c = L'_';
  return name;
}

std::wstring NamespaceTableName(const std::wstring& baseName) { return L"ns_" + baseName; }

std::wstring ActiveSetTableName(const std::wstring& baseName, int number) {
  return L"tmp_" + baseName + L"_" + std::to_wstring(number);
}

}  // namespace kobdb
