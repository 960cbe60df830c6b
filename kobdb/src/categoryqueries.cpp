// ApplicationDatabase: categories and their content.
#include "kobdb/applicationdatabase.h"
#include "statement.h"

using kobdb::Execute;
using kobdb::StoreError;

int ApplicationDatabase::GetCategories(const std::wstring& name, int id,
                                       std::vector<kob::CategoryInfo>& categories) {
  if (!name.empty() && id != 0)
    return setErrorMessage(L"GetCategories cannot filter on both name and id");
  if (!kobdb::RefuseNul(*this, name, L"Category name")) return 0;
  try {
    const std::wstring cat = QualifiedTableName(L"cat");
    const std::wstring catmap = QualifiedTableName(L"catmap");
    int filter = id;
    if (!name.empty()) {
      filter = kobdb::LastInt(*this, L"select id from " + cat + L" where category = :1", {name});
      if (filter == 0) return 1;
    }
    // Each category contributes the rows of its latest content.
    std::wstring text =
        L"select category,catmap.revid,catmap.catid,identifier,tablename,idrevid from " + cat +
        L" join " + catmap + L" on cat.id = catmap.catid " +
        L"join (select catid, max(revid) as revid from " + catmap +
        L" group by catid) as currentcat on currentcat.catid = catmap.catid and currentcat.revid = "
        L"catmap.revid";
    if (filter != 0)
      Execute(*this, text + L" and cat.id = :1", {filter});
    else
      Execute(*this, text);

    dbkit::Command& command = *GetCommand();
    kobdb::GroupByName(
        command, categories,
        [&](kob::CategoryInfo& info, const std::wstring& category) {
          info.revision = command.field(2).asInt();
          info.id = command.field(3).asInt();
          info.name = category;
        },
        [&](kob::CategoryInfo& info) {
          kob::IdentifierTableInfo table;
          table.name = command.field(4).asText();
          table.tableName = command.field(5).asText();
          table.revision = command.field(6).asInt();
          info.identifiers.push_back(std::move(table));
        });
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::CreateCategory(kob::CategoryInfo& category, bool* entered) {
  if (entered) *entered = false;
  if (category.id != 0) return 1;
  if (!kobdb::RefuseNul(*this, category.name, L"Category name")) return 0;
  try {
    const std::wstring cat = QualifiedTableName(L"cat");
    const std::wstring select = L"select id from " + cat + L" where category = :1";
    const int existing = kobdb::LastInt(*this, select, {category.name});
    if (existing != 0) {
      category.id = existing;
      return 1;
    }
    Execute(*this, L"insert into " + cat + L" (category) values (:1)", {category.name});
    category.id = kobdb::LastInt(*this, select, {category.name});
    if (entered) *entered = true;
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::SetCategoryContent(kob::CategoryInfo& category) {
  for (const auto& table : category.identifiers)
    if (!kobdb::RefuseNul(*this, table.name, L"Identifier name") ||
        !kobdb::RefuseNul(*this, table.tableName, L"Table name"))
      return 0;
  try {
    kobdb::Prepare(*this,
                   L"insert into " + QualifiedTableName(L"catmap") +
                       L" (revid,catid,identifier,tablename,idrevid) values (:1,:2,:3,:4,:5)");
    for (const auto& table : category.identifiers)
      kobdb::ExecuteAgain(
          *this, {category.revision, category.id, table.name, table.tableName, table.revision});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::CurrentDefinitions(int categoryId,
                                            std::vector<StoredDefinition>& definitions) {
  definitions.clear();
  try {
    const std::wstring catmap = QualifiedTableName(L"catmap");
    const std::wstring revdatadef = QualifiedTableName(L"revdatadef");
    // Every step is a look-up in an index, so that the statement reads what
    // this category's content names and nothing of the other categories':
    // the content by catmap's catid index; the definitions of an identifier
    // and their latest revision by revdatadef's (identifier, revid) index;
    // the definition whose table the content names by the table's revision
    // (idrevid, the revision of the definition that made it), in revdatadef's
    // revid index. The value row (idx 0 or below) of a definition names its
    // data table. Two selects rather than one join on an "or", which the
    // servers can only run as a scan of revdatadef per row of the content.
    const std::wstring current = L" where m.catid = :1 and m.revid = (select max(revid) from " +
                                 catmap + L" where catid = :1) and d.idx <= 0 and d.revid = " +
                                 L"(select max(e.revid) from " + revdatadef +
                                 L" e where e.identifier = d.identifier)";
    Execute(*this,
            L"select d.identifier, d.name, d.revid from " + catmap + L" m join " + revdatadef +
                L" d on d.identifier = m.identifier" + current +
                L" union select d.identifier, d.name, d.revid from " + catmap + L" m join " +
                revdatadef + L" d on d.revid = m.idrevid and d.name = m.tablename" + current,
            {categoryId});
    dbkit::Command& command = *GetCommand();
    while (command.fetchNext())
      definitions.push_back(StoredDefinition{command.field(1).asText(), command.field(2).asText(),
                                             command.field(3).asInt()});
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}

int ApplicationDatabase::ElementSpaceNamed(const std::vector<std::wstring>& baseNames,
                                           bool& named) {
  named = false;
  try {
    for (const std::wstring& base : baseNames) {
      if (kobdb::HoldsNul(base)) continue;  // no definition holds one
      named = kobdb::LastInt(*this,
                             L"select count(*) from " + QualifiedTableName(L"revdatadef") +
                                 L" where elementSpace = :1",
                             {base}) > 0;
      if (named) return 1;
    }
    return 1;
  } catch (const dbkit::Exception& e) {
    return StoreError(*this, e);
  }
}
