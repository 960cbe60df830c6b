// ApplicationDatabaseTemplate: deleting an application database. Only what
// the application database consists of is dropped, found through its own
// definitions and the catalogue: a schema may hold other tables ("public",
// or a schema another application shares), and those stay, as does the
// schema while anything is left in it.
#include <cwctype>
#include <set>

#include "kobdb/applicationdatabasetemplate.h"
#include "kobdb/tablenames.h"
#include "dialect.h"
#include "statement.h"

namespace {

// The revision support tables, each before the tables it refers to.
const wchar_t* const kFixedTables[] = {
    L"currentbranch", L"revbranchmap", L"revdatamap", L"revdatadef", L"catmap",
    L"rev",           L"permission",   L"auth",       L"cat",        L"kvtable"};

bool IsView(const std::wstring& type) {
  std::wstring lower;
  for (wchar_t c : type) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"view";
}

bool AllDigits(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

}  // namespace

std::map<std::wstring, bool> ApplicationDatabaseTemplate::CatalogueObjects() {
  kobdb::Execute(*this, DialectTable().objects(schema));
  std::map<std::wstring, bool> objects;
  while (command.fetchNext())
    objects[command.field(1).asText()] = IsView(command.field(2).asText());
  return objects;
}

std::vector<std::pair<std::wstring, bool>> ApplicationDatabaseTemplate::OwnObjects(
    const std::set<std::pair<std::wstring, int>>& passedOver) {
  const std::map<std::wstring, bool> catalogue = CatalogueObjects();
  std::vector<std::pair<std::wstring, bool>> own;
  std::set<std::wstring> taken;
  auto add = [&](const std::wstring& name, bool view) {
    const std::wstring found = CatalogueName(name);
    const auto it = catalogue.find(found);
    if (it != catalogue.end() && it->second == view && taken.insert(found).second)
      own.emplace_back(found, view);
  };

  const auto revdatadef = catalogue.find(CatalogueName(L"revdatadef"));
  if (revdatadef != catalogue.end() && !revdatadef->second) {
    // Every identifier and element space defined, the data table of each
    // definition (the value rows name it) and the element spaces the index
    // rows run over (the root sets among them).
    std::set<std::wstring> bases, dataTables, spaces;
    kobdb::Execute(*this, L"select identifier, idx, name, elementSpace, revid from " +
                              QualifiedTableName(L"revdatadef"));
    while (command.fetchNext()) {
      if (passedOver.count({command.field(1).asText(), command.field(5).asInt()}) != 0) continue;
      bases.insert(kobdb::SanitizeName(command.field(1).asText()));
      if (command.field(2).asInt() <= 0)
        dataTables.insert(command.field(3).asText());
      else if (!command.field(4).asText().empty())
        spaces.insert(command.field(4).asText());
    }
    // The views of identifiers join those of their element spaces: they go
    // first.
    for (const bool ofSpaces : {false, true})
      for (const auto& base : bases)
        if ((spaces.count(base) != 0) == ofSpaces) add(TruncateName(L"current_" + base), true);
    for (const auto& table : dataTables) add(table, false);
    for (const auto& space : spaces) {
      add(TruncateName(kobdb::NamespaceTableName(space)), false);
      // Active-set tables a pull left behind; a truncated name cannot be
      // told from another's and stays.
      const std::wstring prefix = CatalogueName(L"tmp_" + space + L"_");
      for (const auto& [name, view] : catalogue)
        if (!view && name.rfind(prefix, 0) == 0 && AllDigits(name.substr(prefix.size())))
          add(name, false);
    }
  }
  for (const wchar_t* table : kFixedTables) add(table, false);
  return own;
}

int ApplicationDatabaseTemplate::DeleteApplicationDatabase() {
  try {
    const std::wstring problem = SchemaNameProblem();
    if (!problem.empty()) return setErrorMessage(problem.c_str());
    for (const auto& [name, view] : OwnObjects())
      kobdb::Execute(*this, (view ? L"drop view " : L"drop table ") + QualifiedCatalogueName(name));
    if (!DialectTable().hasSchema) {
      DeleteSQLiteObjects();
      return 1;
    }
    if (kobdb::LastInt(*this, SchemaObjectCountStatement(), {schema}) == 0)
      kobdb::Execute(*this, L"drop schema " + QuoteName(schema, 1));
    return 1;
  } catch (const dbkit::Exception& e) {
    return kobdb::StoreError(*this, e);
  }
}

void ApplicationDatabaseTemplate::DeleteSQLiteObjects() {
  // The file holds one application database: whatever else is left in it
  // goes too. Views go first, as they name the tables.
  kobdb::Execute(*this, DialectTable().leftoverObjects);
  std::vector<std::wstring> drops;
  while (command.fetchNext())
    drops.push_back(L"drop " + command.field(1).asText() + L" " +
                    QuoteName(command.field(2).asText(), 1));
  for (const auto& drop : drops) kobdb::Execute(*this, drop);
}
