// dbkit::Command: marker bookkeeping and the hand-over of statements to the
// connection's back end.
#include "dbkit/command.h"

#include "backend.h"
#include "dbkit/connection.h"
#include "dbkit/exception.h"

namespace dbkit {

Command::Command(Connection& connection, const std::wstring& text)
    : connection_(&connection), text_(text) {
  connection_->commands_.insert(this);
}

Command::~Command() {
  stmt_.reset();
  if (connection_ != nullptr) connection_->commands_.erase(this);
}

void Command::detach() {
  stmt_.reset();
  parsed_.reset();
  valuesStale_ = true;
  hasRow_ = false;
  row_.clear();
}

void Command::endResult() {
  if (stmt_ && hasRow_) stmt_->closeResult();
  hasRow_ = false;
}

void Command::setCommandText(const std::wstring& text) {
  detach();
  params_.clear();
  values_.clear();
  valuesStale_ = true;
  text_ = text;
}

const detail::ParsedSql& Command::parsed() {
  int client = connection_ != nullptr ? connection_->client() : 0;
  if (!parsed_ || parsed_->client != client) {
    detail::SqlDialect dialect;
    if (connection_ != nullptr && connection_->impl_) dialect = connection_->impl_->dialect();
    parsed_ = std::make_unique<detail::ParsedSql>(detail::parseSql(text_, dialect));
    valuesStale_ = true;
    parsed_->client = client;
  }
  return *parsed_;
}

void Command::prepare() {
  if (connection_ == nullptr) throw Exception(L"The command's connection no longer exists");
  auto& backend = connection_->impl();
  if (!stmt_) stmt_ = backend.newStatement(parsed());
  hasRow_ = false;
  stmt_->prepare();
}

void Command::execute() {
  if (connection_ == nullptr) throw Exception(L"The command's connection no longer exists");
  auto& backend = connection_->impl();
  const auto& sql = parsed();
  if (!stmt_) stmt_ = backend.newStatement(sql);
  if (valuesStale_ || values_.size() != sql.slots.size()) {
    // Params live in a map, so their addresses hold until the text changes.
    static const detail::Value null;
    values_.assign(sql.slots.size(), &null);
    for (size_t k = 0; k < sql.slots.size(); ++k) {
      auto it = params_.find(sql.slots[k]);
      if (it != params_.end()) values_[k] = &it->second.value();
    }
    valuesStale_ = false;
  }
  hasRow_ = false;
  row_.clear();
  stmt_->execute(values_);
  hasRow_ = true;  // a result may be open; fetchNext tells
}

Param& Command::param(int n) {
  if (parsed().slotOf(n) < 0)
    throw Exception(L"The command text has no parameter :" + std::to_wstring(n));
  auto it = params_.find(n);
  if (it == params_.end()) {
    it = params_.emplace(n, Param()).first;
    valuesStale_ = true;
  }
  return it->second;
}

bool Command::fetchNext() {
  if (!stmt_ || !hasRow_) {
    row_.clear();
    return false;
  }
  if (!stmt_->fetch(row_)) {
    hasRow_ = false;
    row_.clear();
    return false;
  }
  return true;
}

const Field& Command::field(int n) const {
  if (row_.empty()) throw Exception(L"There is no current row to read field " + std::to_wstring(n) + L" from");
  if (n < 1 || n > static_cast<int>(row_.size()))
    throw Exception(L"Field " + std::to_wstring(n) + L" is out of range: the row has " +
                    std::to_wstring(row_.size()) + L" fields");
  return row_[n - 1];
}

}  // namespace dbkit
