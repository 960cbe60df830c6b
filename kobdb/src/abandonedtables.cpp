// ApplicationDatabaseTemplate: the tables that a category creation which
// died part-way left behind, where DDL commits, and their removal by the
// next creation.
//
// Where a DDL statement commits (MySQL), a creation is several transactions:
// it makes a table, then writes the definition rows that name it (revdatadef),
// which the next table's DDL statement or the creation's commit commits; the
// category's content (catmap), which names the tables, comes last. A
// creation that dies in between (its process killed, its session ended, a
// statement refused) loses its open transaction, but keeps what the DDL
// statements committed: its system revision, every table it made, and the
// definitions of all of them but the last. No category names those tables,
// and the last one not even a definition; nothing reads or writes them, and
// a later creation makes its own beside them.
//
// The next creation removes them once it holds the category lock: no other
// creation is then under way, so what it finds is no creation's work in
// progress. Two kinds are left over:
// - the definitions of a creation that did not finish: written at a
//   revision of the system branch (where every creation records itself) at
//   which no category's content was written, of an identifier that no
//   category's content names, whose table no content names either. No
//   category reaches them, so no category connection can be opened on them
//   and no commit writes in their tables. (A definition that a creation
//   which did not finish wrote for an identifier that a category names is
//   that identifier's latest definition: connections of that category open
//   on it and write in its table. It stays.)
// - tables of the layer's making that no other definition names: a data or
//   namespace table ("data_...", "ns_...") whose column revid references
//   this application database's rev table by a foreign key (as earlier
//   builds made them) or that carries the mark of the layer's making (as
//   they are made now, without the foreign key: MadeTables), that neither a
//   definition but a left-over one nor a category's content names. Another
//   application's table has neither, whatever its name, and stays.
// Only empty tables go (a commit writes only in tables that a definition a
// category reaches names, so a leftover holds no row); one holding rows
// stays, with its definitions, and is logged. A left-over definition goes
// once its data table is gone: dropped first, so that a removal broken off
// in between leaves a definition without a table, which the next removal
// takes away. Without the tables that name the others (revdatadef, catmap),
// nothing is removed.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logtext.h"
#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "statement.h"

namespace {

// A definition: its identifier and revision.
using DefinitionKey = std::pair<std::wstring, int>;

}  // namespace

void ApplicationDatabaseTemplate::DropAbandonedTables() {
  if (!DialectTable().ddlCommits) return;
  // Without the tables that name the others, nothing can be told a
  // leftover.
  const std::map<std::wstring, bool> catalogue = CatalogueObjects();
  for (const wchar_t* naming : {L"revdatadef", L"catmap"})
    if (catalogue.count(CatalogueName(naming)) == 0) return;

  // The left-over definitions, by the data table their value row names.
  const std::wstring catmap = QualifiedTableName(L"catmap");
  std::map<std::wstring, DefinitionKey> leftover;
  std::set<DefinitionKey> passedOver;
  kobdb::Execute(*this, L"select d.identifier, d.revid, d.name from " +
                            QualifiedTableName(L"revdatadef") + L" d join " +
                            QualifiedTableName(L"rev") +
                            L" r on r.id = d.revid where d.idx <= 0 and r.branchid = 1 "
                            L"and not exists (select 1 from " +
                            catmap + L" m where m.revid = d.revid) and not exists (select 1 from " +
                            catmap +
                            L" m where m.identifier = d.identifier) and not exists (select 1 from " +
                            catmap + L" m where m.tablename = d.name)");
  while (command.fetchNext()) {
    const DefinitionKey key{command.field(1).asText(), command.field(2).asInt()};
    leftover.emplace(CatalogueName(command.field(3).asText()), key);
    passedOver.insert(key);
  }

  std::set<std::wstring> named;
  for (const auto& [name, view] : OwnObjects(passedOver))
    if (!view) named.insert(name);
  for (const std::wstring& table :
       kobdb::TextColumn(*this, L"select distinct tablename from " + catmap, {}))
    named.insert(CatalogueName(table));
  std::vector<std::wstring> unnamed;
  for (const auto& [name, view] : catalogue)
    if (!view && IsMadeTableName(name) && named.count(name) == 0) unnamed.push_back(name);

  std::set<std::wstring> gone;
  if (!unnamed.empty()) {
    const std::set<std::wstring> ours = MadeTables();
    for (const std::wstring& name : unnamed) {
      if (ours.count(name) == 0) continue;
      const std::wstring table = QualifiedCatalogueName(name);
      kobdb::Execute(*this, L"select 1 from " + table + L" limit 1");
      const bool holdsRows = command.fetchNext();
      kobdb::FinishResult(*this);
      if (holdsRows) {
        LOG4CXX_WARN(Logger(), L"Table " << Common::logText(name)
                                         << L" is named by no category but holds rows; it stays");
        continue;
      }
      kobdb::Execute(*this, L"drop table " + table);
      gone.insert(name);
      LOG4CXX_WARN(Logger(), L"Dropped table " << Common::logText(name)
                                               << L", which a category creation that did not "
                                                  L"finish left behind");
    }
  }
  for (const auto& [table, definition] : leftover) {
    if (catalogue.count(table) != 0 && gone.count(table) == 0) continue;
    kobdb::Execute(*this,
                   L"delete from " + QualifiedTableName(L"revdatadef") +
                       L" where identifier = :1 and revid = :2",
                   {definition.first, definition.second});
    LOG4CXX_WARN(Logger(), L"Removed the definition of identifier "
                               << Common::logText(definition.first) << L" at revision "
                               << definition.second
                               << L", which a category creation that did not finish left behind");
  }
}
