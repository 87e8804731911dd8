/*
 * Wraps one sqlite3_stmt from preparation to finalisation. Values are bound, step advances the run
 * and row copies the current result out, with fetchAll repeating the last two until the run is
 * done. A statement that has been stepped needs reset before new values are bound, as SQLite
 * refuses the binding otherwise. The connection is only borrowed, so it has to stay open as long
 * as the statement lives.
 */
#include <sql/Statement.hpp>

#include <sqlite3.h>

namespace sql {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  // A failed prepare leaves stmt_ null, so nothing has to be finalised here.
  if (rc != SQLITE_OK) throwResult(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  if (stmt_ == nullptr) throw Error("SQL text holds no statement");
  // What follows the first statement may only be blanks or comments: preparing
  // it must yield nothing.
  std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    int rc2 = sqlite3_prepare_v2(db, tail, static_cast<int>(sql.size() - used), &extra, nullptr);
    // For "SELECT 1; -- x" the tail yields a null handle and is accepted; "SELECT 1; SELECT 2"
    // yields a second handle, and a syntax error in the tail is refused too.
    bool more = rc2 != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      // The destructor does not run when the constructor throws, so the first handle is released
      // by hand.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw Error("SQL text holds more than one statement");
    }
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    columns_ = std::move(other.columns_);
  }
  return *this;
}

// The code and text come from the connection, so this must follow the failing call before another
// SQLite call is made on it.
void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throwResult(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

int Statement::parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

void Statement::bind(int index, const Value& value) {
  if (index < 1 || index > parameterCount())
    throw Error("parameter index " + std::to_string(index) + " is out of range", SQLITE_RANGE);
  int rc = SQLITE_OK;
  switch (value.index()) {
    case 0: rc = sqlite3_bind_null(stmt_, index); break;
    case 1: rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(value)); break;
    case 2: rc = sqlite3_bind_double(stmt_, index, std::get<double>(value)); break;
    case 3: {
      const auto& s = std::get<std::string>(value);
      // SQLITE_TRANSIENT has SQLite copy the bytes, so the value may be destroyed before the
      // statement runs.
      rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default: {
      const auto& b = std::get<Blob>(value);
      // A null pointer would bind NULL; an empty blob must stay a blob.
      static const std::uint8_t empty = 0;
      rc = sqlite3_bind_blob64(stmt_, index, b.empty() ? &empty : b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  check(rc);
}

void Statement::bind(std::string_view name, const Value& value) {
  // The name includes its prefix, as in ":name"; the copy supplies the terminating zero a
  // string_view may lack.
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) throw Error("statement has no parameter " + std::string(name), SQLITE_RANGE);
  bind(index, value);
}

void Statement::bindAll(const Arguments& args) {
  if (static_cast<int>(args.size()) != parameterCount())
    throw Error(
        "statement takes " + std::to_string(parameterCount()) + " arguments, " + std::to_string(args.size()) + " given",
        SQLITE_RANGE);
  for (std::size_t i = 0; i < args.size(); ++i) bind(static_cast<int>(i + 1), args[i]);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement ready for another run even after a failure.
  std::string message = sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  // Comes after the message is copied and the code read, since a later SQLite call may overwrite
  // both.
  sqlite3_reset(stmt_);
  throwResult(code, message);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

const std::shared_ptr<const std::vector<std::string>>& Statement::columnNames() const {
  // Read once and then shared by the rows of this statement, so they do not copy the names.
  if (!columns_) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < columnCount(); ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    columns_ = std::move(names);
  }
  return columns_;
}

Row Statement::row() const {
  int n = sqlite3_data_count(stmt_);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT: {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // The length is asked for after the text, so it counts the UTF-8 bytes; using it keeps
        // embedded zero bytes.
        values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
        // SQLite gives a null pointer for a zero-length blob, which must not turn into NULL.
        values.emplace_back(p ? Blob(p, p + size) : Blob());
        break;
      }
      default: values.emplace_back(nullptr);
    }
  }
  return Row(columnNames(), std::move(values));
}

std::vector<Row> Statement::fetchAll() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  return rows;
}

void Statement::reset() {
  // The result only repeats an error of the last step, which step() already threw. Bindings
  // survive this call, hence the next one.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? text : "";
}

}  // namespace sql
