// BuildSetDomains: an identifier's indices and element range as the index
// domains and element spaces of the database layer, and its value kind.
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appdb/applicationdbimpl.h"
#include "appdb/setdomains.h"

namespace {

// Builds a SetDomain with only the fields BuildSetDomains is checked on here; the alternate
// element-space name defaults to empty and isInteger to false.
kob::SetDomain Set(const std::wstring& name, const std::wstring& elementSpace,
                   bool isInteger = false, const std::wstring& alternate = L"") {
  kob::SetDomain domain;
  domain.name = name;
  domain.elementSpace = elementSpace;
  domain.alternateESName = alternate;
  domain.isInteger = isInteger;
  return domain;
}

// Wraps the indices in an identifier always named x, so only indices, datatype and element range
// differ between cases.
kob::Identifier Identifier(std::vector<kob::SetDomain> indices,
                           const std::wstring& datatype = L"double",
                           kob::SetDomain elementRange = kob::SetDomain()) {
  kob::Identifier identifier;
  identifier.name = L"x";
  identifier.indices = std::move(indices);
  identifier.datatype = datatype;
  identifier.elementRange = std::move(elementRange);
  return identifier;
}

// name/columnName/elementSpace of each domain.
std::vector<std::wstring> Describe(const std::vector<IndexDomain>& domains) {
  std::vector<std::wstring> out;
  for (const IndexDomain& d : domains)
    out.push_back(d.name + L"/" + d.columnName + L"/" + d.elementSpace);
  return out;
}
// Copies the set into a vector in the set's own iteration order, so the expected space lists also
// check that order.
std::vector<std::wstring> Describe(const ElementSpaceSet& spaces) {
  return Describe(std::vector<IndexDomain>(spaces.begin(), spaces.end()));
}

// Expected entries read name/columnName/elementSpace: an index named like its element space
// becomes i, colons in a name turn into underscores in the column name, and element spaces keep
// one entry per column name.
TEST(BuildSetDomains, DomainsAndElementSpacesOfTheThreeCases) {
  struct Case {
    const char* what;
    kob::Identifier identifier;
    std::vector<std::wstring> domains;
    std::vector<std::wstring> spaces;
  };
  // In the second case a:b and a_b both give column a_b, so only the first, a:b, is kept; in the
  // third a named element range R:1 adds a space of its own.
  const Case cases[] = {
      {"indexed twice over S: by S itself and by j",
       Identifier({Set(L"S", L"S"), Set(L"j", L"S")}),
       {L"i/i/S", L"j/j/S"},
       {L"S/S/S"}},
      {"a:b and a_b share a column name: the first wins",
       Identifier({Set(L"x", L"a:b"), Set(L"y", L"a_b")}),
       {L"x/x/a:b", L"y/y/a_b"},
       {L"a:b/a_b/a:b"}},
      {"colons in an index name, an element range of its own",
       Identifier({Set(L"p:q", L"E")}, L"string", Set(L"range", L"R:1")),
       {L"p:q/p_q/E"},
       {L"E/E/E", L"R:1/R_1/R:1"}},
      {"an element range without a name adds nothing",
       Identifier({Set(L"E", L"E")}, L"double", Set(L"", L"Unnamed")),
       {L"i/i/E"},
       {L"E/E/E"}},
      {"no indices", Identifier({}), {}, {}},
  };
  for (const Case& c : cases) {
    // Fresh outputs per case, since BuildSetDomains adds to what it is given and one case's spaces
    // would otherwise reach the next.
    ElementSpaceSet spaces;
    std::vector<IndexDomain> domains;
    // -7 is none of the kinds, so an untouched kind would stand out; this test checks only domains
    // and spaces.
    int kind = -7;
    ApplicationDBImpl::BuildSetDomains(c.identifier, spaces, domains, kind);
    EXPECT_EQ(Describe(domains), c.domains) << c.what;
    EXPECT_EQ(Describe(spaces), c.spaces) << c.what;
  }
}

TEST(BuildSetDomains, CarriesAlternateNamesAndIntegerRangesAndAddsToWhatIsThere) {
  ElementSpaceSet spaces;
  std::vector<IndexDomain> domains;
  int kind = 0;
  // Two calls on the same outputs: domains are appended, three in all, and the second call's
  // Years, with alternate name other and isInteger false, leaves the first's Jahre and integer
  // flag in the set.
  ApplicationDBImpl::BuildSetDomains(Identifier({Set(L"Years", L"Years", true, L"Jahre")}), spaces,
                                     domains, kind);
  ApplicationDBImpl::BuildSetDomains(
      Identifier({Set(L"t", L"Years", false, L"other"), Set(L"c", L"Colors")}), spaces, domains,
      kind);
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].alternateESName, L"Jahre");
  EXPECT_EQ(domains[0].isInteger, 1);
  EXPECT_EQ(domains[1].alternateESName, L"other");
  EXPECT_EQ(domains[1].isInteger, 0);
  // BuildSetDomains never fills resolvedElementSpace.
  for (const IndexDomain& d : domains) EXPECT_TRUE(d.resolvedElementSpace.empty());
  // The second identifier's Years does not replace the first's.
  EXPECT_EQ(Describe(spaces),
            (std::vector<std::wstring>{L"Colors/Colors/Colors", L"Years/Years/Years"}));
  // Colors sorts before Years, so begin is the Colors space, which has no alternate name.
  EXPECT_EQ(spaces.begin()->alternateESName, L"");
  EXPECT_EQ(std::next(spaces.begin())->alternateESName, L"Jahre");
  EXPECT_EQ(std::next(spaces.begin())->isInteger, 1);
}

// Only the four exact lowercase names set the kind (double 0, integer 1, string 2, datetime 3);
// other case, a trailing space, an empty or unknown name leave -7 unchanged.
TEST(BuildSetDomains, KindFromTheDatatypeCaseIncluded) {
  const struct {
    const wchar_t* datatype;
    int kind;
  } cases[] = {{L"double", 0},   {L"integer", 1}, {L"string", 2}, {L"datetime", 3}, {L"Double", -7},
               {L"INTEGER", -7}, {L"", -7},       {L"date", -7},  {L"double ", -7}};
  for (const auto& c : cases) {
    ElementSpaceSet spaces;
    std::vector<IndexDomain> domains;
    int kind = -7;
    ApplicationDBImpl::BuildSetDomains(Identifier({}, c.datatype), spaces, domains, kind);
    // Narrows the datatype one wide character at a time for the failure message, which is readable
    // because these names are ASCII.
    EXPECT_EQ(kind, c.kind) << std::string(c.datatype, c.datatype + wcslen(c.datatype));
  }
}

TEST(BuildSetDomains, ElementSpacesInUtf16Order) {
  // U+FF21 comes after U+1F600 in UTF-16 (its surrogates lie below it),
  // before it by code point.
  ElementSpaceSet spaces;
  std::vector<IndexDomain> domains;
  int kind = 0;
  ApplicationDBImpl::BuildSetDomains(
      Identifier({Set(L"a", L"\uFF21"), Set(L"b", L"\U0001F600"), Set(L"c", L"Z")}), spaces,
      domains, kind);
  std::vector<std::wstring> order;
  for (const IndexDomain& d : spaces) order.push_back(d.elementSpace);
  // Z, a single low code unit, comes first by either measure; only the other two tell UTF-16 order
  // from code-point order.
  EXPECT_EQ(order, (std::vector<std::wstring>{L"Z", L"\U0001F600", L"\uFF21"}));
}

}  // namespace
