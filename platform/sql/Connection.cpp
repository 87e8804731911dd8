/*
 * Wraps one SQLite handle: opens it, runs statements on it and closes it. The three Args methods
 * each compile a fresh Statement, bind the arguments, then step it. Scripts bypass Statement and
 * drive the C API directly. Failures there and on opening go through throwResult with SQLite's
 * extended code.
 */
#include <sql/Connection.hpp>

#include <memory>

#include <sqlite3.h>

namespace sql {

Connection::Connection(const std::string& filename, Mode mode) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == Mode::readWriteCreate) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(filename.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so the message and code must be
    // read before closing it.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throwResult(code, "cannot open database " + filename + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

// With close_v2, a statement still unfinalized delays the real close instead of making it fail.
Connection::~Connection() { sqlite3_close_v2(db_); }

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

std::int64_t Connection::executeArgs(std::string_view sql, const Arguments& args) {
  Statement statement(db_, sql);
  statement.bindAll(args);
  while (statement.step()) {}
  return changes();
}

std::vector<Row> Connection::fetchAllArgs(std::string_view sql, const Arguments& args) {
  Statement statement(db_, sql);
  statement.bindAll(args);
  return statement.fetchAll();
}

std::optional<Row> Connection::fetchOneArgs(std::string_view sql, const Arguments& args) {
  Statement statement(db_, sql);
  statement.bindAll(args);
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

// Each statement is compiled only after the previous one ran, so it can use tables just created.
// No transaction is added: a failure leaves earlier statements applied unless one is already open.
void Connection::executeScript(std::string_view script) {
  const char* at = script.data();
  const char* end = script.data() + script.size();
  while (at < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &raw, &tail);
    if (rc != SQLITE_OK) throwResult(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    at = tail;
    if (raw == nullptr) continue;  // blanks or a comment
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (sqlite3_bind_parameter_count(raw) > 0)
      throw Error("a script cannot take parameters: " + std::string(sqlite3_sql(raw)));
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) throwResult(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }
}

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling an inner quote keeps it from ending the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace sql
