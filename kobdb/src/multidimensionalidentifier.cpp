// MultiDimensionalIdentifier: construction, binding to a leased database with
// the hold that keeps other threads out until unbinding, and the statement
// and error helpers every operation uses.
#include "kobdb/multidimensionalidentifier.h"

#include "common/logtext.h"
#include "kobdb/tablenames.h"
#include "statement.h"

namespace {

// Fetched once, shared by every identifier.
const log4cxx::LoggerPtr& ClassLogger() {
  static const log4cxx::LoggerPtr logger =
      log4cxx::Logger::getLogger("KOBDB.MultiDimensionalIdentifier");
  return logger;
}

}  // namespace

IndexDomain::IndexDomain(const kob::SetDomain& domain)
    : name(domain.name),
      columnName(kobdb::SanitizeName(domain.name)),
      elementSpace(domain.elementSpace),
      alternateESName(domain.alternateESName),
      isInteger(domain.isInteger ? 1 : 0) {}

MultiDimensionalIdentifier::MultiDimensionalIdentifier(
    const std::wstring& name, const std::wstring& alternateName,
    const std::vector<IndexDomain>& indices, int valueKind, const IndexDomain& elementRange,
    const std::wstring& defaultValue, int order, bool isRootSet)
    : name(name),
      alternateName(alternateName),
      indices(indices),
      valueKind(valueKind),
      dimension(static_cast<int>(indices.size())),
      elementRange(elementRange),
      order(order),
      isRootSet(isRootSet),
      defaultValue(defaultValue),
      logger_(ClassLogger()) {}

MultiDimensionalIdentifier::~MultiDimensionalIdentifier() {
  // A holder that never unbound: drop the lease; nobody can be waiting for an
  // object that is being destroyed.
  database.reset();
  command = nullptr;
}

bool MultiDimensionalIdentifier::Take() {
  std::unique_lock<std::mutex> lock(bindMutex_);
  if (held_ && holder_ == std::this_thread::get_id()) return false;
  bindFree_.wait(lock, [this] { return !held_; });
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void MultiDimensionalIdentifier::Release() {
  {
    std::lock_guard<std::mutex> lock(bindMutex_);
    held_ = false;
    holder_ = std::thread::id();
  }
  bindFree_.notify_one();
}

void MultiDimensionalIdentifier::BindDatabase(std::shared_ptr<ApplicationDatabase> db) {
  if (!db) {
    UnbindDatabase();
    return;
  }
  Take();
  database = std::move(db);
  command = database->GetCommand();
}

void MultiDimensionalIdentifier::UnbindDatabase() {
  {
    std::lock_guard<std::mutex> lock(bindMutex_);
    if (!held_) return;
    // Another thread's unbind would take the database from under the holder
    // and let a third thread in while the holder still works.
    if (holder_ != std::this_thread::get_id()) {
      LOG4CXX_WARN(logger_, L"Identifier " << Common::logText(name)
                                           << L" is held by another thread: not unbound");
      return;
    }
  }
  database.reset();
  command = nullptr;
  Release();
}

bool MultiDimensionalIdentifier::HeldByCallingThread() {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return held_ && holder_ == std::this_thread::get_id();
}

kobdb::StatementTarget MultiDimensionalIdentifier::Statements() {
  return kobdb::StatementTarget(*command, logger_, database.get());
}

int MultiDimensionalIdentifier::StoreError(const std::wstring& text) {
  if (database) database->setErrorMessage(text.c_str());
  return 0;
}

int MultiDimensionalIdentifier::StoreError(const dbkit::Exception& e) {
  return database ? kobdb::StoreError(*database, e) : 0;
}

std::wstring MultiDimensionalIdentifier::ValueColumnType(int kind) const {
  if (!database) return L"";
  switch (kind) {
    case kDouble: return L"double precision";
    case kInteger: return L"integer";
    case kString: return database->StringFieldType();
    // SQL Server's timestamp is a row version and MySQL's ends in 2038: the
    // dialect's date-time type holds any date.
    case kDateTime: return database->DateTimeType();
    default: return L"";
  }
}
