// ApplicationDatabaseTemplate: the data and namespace tables a category
// creation makes, as the catalogue tells them from other tables of the
// schema, and, where they carry no foreign key to rev (MySQL), the dropping
// of the foreign keys that earlier builds gave them.
//
// On MySQL every statement that writes rev (a commit's revision row, a new
// branch, a status change, a deletion) opens and locks each table whose
// foreign key references rev, at a cost that grows with the square of their
// number; a data or namespace table made there carries none, and a mark of
// the layer's making instead (Dialect::madeTablesReferenceRev). Tables made
// by earlier builds carry the foreign key; both kinds are the layer's.
//
// An opening drops the foreign keys of earlier builds' tables for as long as
// kReferenceDropTime allows, one statement each, which changes no more than
// the table's definition, and the service tries again, a second at a time,
// while it keeps the database open (its sweeps) until none is left. Each
// statement waits for the transactions that use the table (on MySQL every
// writer of rev, as the table references it) and holds back those that ask
// for it later, so that a wait ends after a second, and the first that does
// not succeed ends that try: a busy database keeps the rest for a later one.
// Older builds read and write tables without the foreign key as any other:
// nothing reads it.
#include <chrono>
#include <cstddef>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logtext.h"
#include "dialect.h"
#include "kobdb/applicationdatabasetemplate.h"
#include "statement.h"

namespace {

// How long an opening drops foreign keys of earlier builds' tables (the
// last statement begun may wait a second more).
constexpr std::chrono::seconds kReferenceDropTime{1};

}  // namespace

bool ApplicationDatabaseTemplate::IsMadeTableName(const std::wstring& name) const {
  return name.rfind(CatalogueName(L"data_"), 0) == 0 || name.rfind(CatalogueName(L"ns_"), 0) == 0;
}

std::vector<std::pair<std::wstring, std::wstring>>
ApplicationDatabaseTemplate::MadeTableReferences() {
  std::vector<std::pair<std::wstring, std::wstring>> references;
  const wchar_t* statement = DialectTable().revisionReferences;
  if (statement == nullptr) return references;
  kobdb::Execute(*this, statement, {schema, CatalogueName(L"rev")});
  while (command.fetchNext()) {
    std::wstring table = command.field(1).asText();
    if (IsMadeTableName(table)) references.emplace_back(std::move(table), command.field(2).asText());
  }
  return references;
}

std::set<std::wstring> ApplicationDatabaseTemplate::MadeTables() {
  std::set<std::wstring> made;
  for (auto& reference : MadeTableReferences()) made.insert(std::move(reference.first));
  if (const wchar_t* marked = DialectTable().markedTables)
    for (std::wstring& table : kobdb::TextColumn(*this, marked, {schema}))
      if (IsMadeTableName(table)) made.insert(std::move(table));
  return made;
}

std::size_t ApplicationDatabaseTemplate::DropRevisionReferences(bool opening) {
  const kobdb::Dialect& dialect = DialectTable();
  revisionReferencesLeft_ = 0;
  if (dialect.madeTablesReferenceRev || dialect.dropForeignKey == nullptr) return 0;
  const auto end = std::chrono::steady_clock::now() + kReferenceDropTime;
  std::size_t dropped = 0, left = 0;
  std::wstring failure;
  try {
    const std::vector<std::pair<std::wstring, std::wstring>> references = MadeTableReferences();
    left = references.size();
    for (const auto& [table, constraint] : references) {
      if (std::chrono::steady_clock::now() >= end) break;
      ExecuteSchemaChange(
          dialect.dropForeignKey(QualifiedCatalogueName(table), QuoteName(constraint, 1)), end);
      ++dropped;
      --left;
    }
  } catch (const dbkit::Exception& e) {
    failure = e.fullText();
  }
  revisionReferencesLeft_ = left;
  if (dropped > 0) {
    std::wostringstream text;
    text << L"Dropped the foreign key to rev of " << dropped
         << L" data and namespace tables of " << connectString << L"; ";
    if (left == 0)
      text << L"none keeps one";
    else
      text << left << L" keep theirs until a later try";
    if (opening || left == 0)
      LOG4CXX_INFO(Logger(), text.str());
    else
      LOG4CXX_DEBUG(Logger(), text.str());
  }
  if (!failure.empty()) {
    const std::wstring text = L"Cannot drop the foreign keys to rev of the data and namespace "
                              L"tables of " + connectString + L" (a later try goes on): " +
                              Common::logText(failure, Common::kLogMessageLimit);
    if (opening)
      LOG4CXX_WARN(Logger(), text);
    else
      LOG4CXX_DEBUG(Logger(), text);
  }
  return left;
}
