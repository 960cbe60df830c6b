// ApplicationDatabaseTemplate: construction, the last error, running
// statements, connecting, transactions, the key-value store and counters.
#include "kobdb/applicationdatabasetemplate.h"

#include <climits>
#include <cstdlib>

#include "statement.h"

namespace {

const log4cxx::LoggerPtr& TemplateLogger() {
  static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KOBDB.ApplicationDB");
  return logger;
}
// Fetched once at program start.
const log4cxx::LoggerPtr& startupLogger = TemplateLogger();

const wchar_t* const kKeyNotFound = L"Key not found in application database";

std::wstring DeriveCatalog(int client, const std::wstring& connectString) {
  if (client == dbkit::MySQLClient) return L"def";
  if (client == dbkit::SQLiteClient) return std::wstring();
  const auto at = connectString.find(L'@');
  return at == std::wstring::npos ? std::wstring() : connectString.substr(at + 1);
}

}  // namespace

const wchar_t* const ApplicationDatabaseTemplate::kRequiredVersion = L"KOB-2019-06-01";

ApplicationDatabaseTemplate::ApplicationDatabaseTemplate(
    const std::wstring& connectString, const std::wstring& schema, const std::wstring& user,
    const std::wstring& password, int client, const std::wstring& stringFieldType, int quoteNames)
    : connection(),
      command(connection),
      commandPointer(&command),
      connectString(connectString),
      catalog(DeriveCatalog(client, connectString)),
      schema(schema),
      user(user),
      password(password),
      client(client),
      quoteNames(quoteNames),
      stringFieldType(stringFieldType),
      requiredVersion(kRequiredVersion) {}

ApplicationDatabaseTemplate::~ApplicationDatabaseTemplate() = default;

const log4cxx::LoggerPtr& ApplicationDatabaseTemplate::Logger() { return TemplateLogger(); }

int ApplicationDatabaseTemplate::setErrorMessage(const wchar_t* text) {
  LOG4CXX_TRACE(Logger(), L"Error reported by database: " << text);
  errorMessage = text;
  return 0;
}

std::wstring ApplicationDatabaseTemplate::getErrorMessage() {
  std::wstring text;
  text.swap(errorMessage);
  return text;
}

int ApplicationDatabaseTemplate::Fail(const dbkit::Exception& e) {
  return setErrorMessage(e.fullText().c_str());
}

void ApplicationDatabaseTemplate::SetCommandText(const std::wstring& text) {
  LOG4CXX_TRACE(Logger(), L"Executing query: " << text);
  command.setCommandText(text);
}

void ApplicationDatabaseTemplate::Run(const std::wstring& text, const std::vector<std::wstring>& params) {
  SetCommandText(text);
  for (std::size_t i = 0; i < params.size(); ++i) command.param(static_cast<int>(i) + 1).setText(params[i]);
  command.execute();
}

void ApplicationDatabaseTemplate::FinishResult() {
  // Reading to the end closes the result; an open one would keep SQLite's
  // read transaction open.
  while (command.fetchNext()) {
  }
}

long ApplicationDatabaseTemplate::Count(const std::wstring& text, const std::vector<std::wstring>& params) {
  Run(text, params);
  long count = 0;
  while (command.fetchNext()) count = command.field(1).asInt();
  return count;
}

int ApplicationDatabaseTemplate::Connect(const std::wstring& programDir) {
  // A name the server would cut or that names its own schema is refused
  // before anything is created or adopted.
  const std::wstring problem = SchemaNameProblem();
  if (!problem.empty()) return setErrorMessage(problem.c_str());
  try {
    if (client == dbkit::SQLiteClient) {
      // The SQLite library is linked; the option only records where it is.
      std::wstring dir = programDir;
      if (!dir.empty() && dir.back() != L'/') dir += L'/';
      connection.setOption(L"SQLITE.LIBS", dir + L"libsqlite3.so");
    }
    connection.connect(connectString, user, password, client);
    SetCommandText(ConnectStatement());
    if (client == dbkit::SQLServerClient) command.param(1).setText(schema);
    command.execute();
    FinishResult();
    return 1;
  } catch (const dbkit::Exception& e) {
    return Fail(e);
  }
}

int ApplicationDatabaseTemplate::BeginTransaction() {
  try {
    connection.setIsolationLevel(dbkit::IsolationLevel::Serializable);
    connection.setAutoCommit(false);
    return 1;
  } catch (const dbkit::Exception& e) {
    return Fail(e);
  }
}

int ApplicationDatabaseTemplate::CommitTransaction() {
  try {
    connection.setAutoCommit(true);
    return 1;
  } catch (const dbkit::Exception& e) {
    return Fail(e);
  }
}

int ApplicationDatabaseTemplate::RollbackTransaction() {
  try {
    connection.rollback();
    connection.setAutoCommit(true);
    return 1;
  } catch (const dbkit::Exception& e) {
    return Fail(e);
  }
}

bool ApplicationDatabaseTemplate::GetValue(const std::wstring& key, std::wstring& value) {
  if (!kobdb::RefuseNul(*this, key, L"Key")) return false;
  try {
    Run(L"select value from " + QualifiedTableName(L"kvtable") + L" where " + KeyCondition(1), {key});
    if (!command.fetchNext()) return setErrorMessage(kKeyNotFound) != 0;
    value = command.field(1).asText();
    FinishResult();
    return true;
  } catch (const dbkit::Exception& e) {
    return Fail(e) != 0;
  }
}

bool ApplicationDatabaseTemplate::SetValue(const std::wstring& key, const std::wstring& value) {
  if (key == L"kobversion" || key == L"identification" || key == L"authentication") return false;
  if (!kobdb::RefuseNul(*this, key, L"Key")) return false;
  try {
    const std::wstring table = QualifiedTableName(L"kvtable");
    Run(L"select value from " + table + L" where " + KeyCondition(1), {key});
    const bool exists = command.fetchNext();
    if (exists)
      Run(L"update " + table + L" set value=:2 where " + KeyCondition(1), {key, value});
    else
      Run(L"insert into " + table + L" values(:1,:2)", {key, value});
    return true;
  } catch (const dbkit::Exception& e) {
    return Fail(e) != 0;
  }
}

int ApplicationDatabaseTemplate::NextUniqueInteger(const std::wstring& name) {
  const std::wstring key = L"integerKey-" + name;
  if (!kobdb::RefuseNul(*this, name, L"Counter name")) return 0;
  try {
    const std::wstring table = QualifiedTableName(L"kvtable");
    Run(L"select value from " + table + L" where " + KeyCondition(1), {key});
    long n = 1;
    const bool exists = command.fetchNext();
    if (exists) {
      // Leading blanks, an optional sign and digits; no digits count as 0.
      const long stored = std::strtol(command.field(1).asNarrowText().c_str(), nullptr, 10);
      if (stored >= INT_MAX) {
        const std::wstring text = L"Counter " + name + L" has reached its largest value";
        return setErrorMessage(text.c_str());
      }
      n = stored + 1;
    }
    const std::wstring number = std::to_wstring(n);
    if (exists)
      Run(L"update " + table + L" set value=:2 where " + KeyCondition(1), {key, number});
    else
      Run(L"insert into " + table + L" values(:1,:2)", {key, number});
    return static_cast<int>(n);
  } catch (const dbkit::Exception& e) {
    return Fail(e);
  }
}
