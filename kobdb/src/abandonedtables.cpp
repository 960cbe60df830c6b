// ApplicationDatabaseTemplate: the tables that a category creation which
// died part-way left behind, where DDL commits, and their removal by the
// next creation.
//
// Where a DDL statement commits (MySQL), a creation is several transactions:
// it makes a table, then writes the definition rows that name it (revdatadef),
// which the next table's DDL statement or the creation's commit commits. A
// creation that dies in between (its process killed, its session ended, a
// statement refused) loses those rows with its open transaction, but not the
// table: no definition names it, so nothing reads, writes or drops it (not
// even the deletion of the application database, which drops what the
// definitions name), and a later creation makes its own beside it.
//
// The next creation removes such tables once it holds the category lock:
// no other creation is then under way, so a table the layer made that no
// definition names can only be such a leftover. Only tables of the layer's
// making are candidates: a data or namespace table ("data_...", "ns_...")
// whose column revid references this application database's rev table, that
// neither a definition nor a category's content names. And only empty ones
// go (a commit writes only in tables definitions name, so a leftover holds
// no row); one holding rows stays and is logged. Without the tables that
// name the others (revdatadef, catmap), nothing is removed.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/logtext.h"
#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "statement.h"

void ApplicationDatabaseTemplate::DropAbandonedTables() {
  const wchar_t* referencing = DialectTable().tablesReferencingRev;
  if (referencing == nullptr) return;
  const std::wstring data = CatalogueName(L"data_"), ns = CatalogueName(L"ns_");
  const auto layers = [&](const std::wstring& name) {
    return name.rfind(data, 0) == 0 || name.rfind(ns, 0) == 0;
  };
  // The catalogue first, which costs little: most creations find nothing.
  // Without the tables that name the others, nothing can be told a
  // leftover.
  const std::map<std::wstring, bool> catalogue = CatalogueObjects();
  for (const wchar_t* naming : {L"revdatadef", L"catmap"})
    if (catalogue.count(CatalogueName(naming)) == 0) return;
  std::set<std::wstring> named;
  for (const auto& [name, view] : OwnObjects())
    if (!view) named.insert(name);
  for (const std::wstring& table : kobdb::TextColumn(
           *this, L"select distinct tablename from " + QualifiedTableName(L"catmap"), {}))
    named.insert(CatalogueName(table));
  std::vector<std::wstring> unnamed;
  for (const auto& [name, view] : catalogue)
    if (!view && layers(name) && named.count(name) == 0) unnamed.push_back(name);
  if (unnamed.empty()) return;
  const std::vector<std::wstring> made =
      kobdb::TextColumn(*this, referencing, {schema, CatalogueName(L"rev")});
  const std::set<std::wstring> ours(made.begin(), made.end());
  for (const std::wstring& name : unnamed) {
    if (ours.count(name) == 0) continue;
    const std::wstring table = QualifiedCatalogueName(name);
    kobdb::Execute(*this, L"select 1 from " + table + L" limit 1");
    const bool holdsRows = command.fetchNext();
    kobdb::FinishResult(*this);
    if (holdsRows) {
      LOG4CXX_WARN(Logger(), L"Table " << Common::logText(name)
                                       << L" is named by no definition but holds rows; it stays");
      continue;
    }
    kobdb::Execute(*this, L"drop table " + table);
    LOG4CXX_WARN(Logger(), L"Dropped table " << Common::logText(name)
                                             << L", which a category creation that did not "
                                                L"finish left behind");
  }
}
