// BuildSetDomains: an identifier's declared indices and element range as
// index domains and element spaces of the database layer, and its value
// kind. No database access and no lock: it works on what its caller hands it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "appdb/applicationdbimpl.h"
#include "appdb/setdomains.h"
#include "common/unicode.h"

namespace {

// The domain of one index (or of the element range) under `name`.
IndexDomain Domain(const std::wstring& name, const kob::SetDomain& domain) {
  IndexDomain made;
  made.name = name;
  made.columnName = ApplicationDBImpl::SanitizeName(name);
  made.elementSpace = domain.elementSpace;
  made.alternateESName = domain.alternateESName;
  made.isInteger = domain.isInteger ? 1 : 0;
  return made;
}

}  // namespace

bool ColumnNameLess::operator()(const IndexDomain& a, const IndexDomain& b) const {
  return std::lexicographical_compare(
      a.columnName.begin(), a.columnName.end(), b.columnName.begin(), b.columnName.end(),
      [](wchar_t x, wchar_t y) {
        return Common::Unicode::utf16OrderKey(x) < Common::Unicode::utf16OrderKey(y);
      });
}

void ApplicationDBImpl::BuildSetDomains(const kob::Identifier& identifier,
                                        ElementSpaceSet& elementSpaces,
                                        std::vector<IndexDomain>& domains, int& kind) {
  for (const kob::SetDomain& index : identifier.indices)
    elementSpaces.insert(Domain(index.elementSpace, index));
  if (!identifier.elementRange.name.empty())
    elementSpaces.insert(Domain(identifier.elementRange.elementSpace, identifier.elementRange));
  for (const kob::SetDomain& index : identifier.indices)
    domains.push_back(
        Domain(index.name == index.elementSpace ? std::wstring(L"i") : index.name, index));

  static const struct {
    const wchar_t* datatype;
    int kind;
  } kKinds[] = {{L"double", MultiDimensionalIdentifier::kDouble},
                {L"integer", MultiDimensionalIdentifier::kInteger},
                {L"string", MultiDimensionalIdentifier::kString},
                {L"datetime", MultiDimensionalIdentifier::kDateTime}};
  for (const auto& known : kKinds)
    if (identifier.datatype == known.datatype) kind = known.kind;
}
