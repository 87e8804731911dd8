// One SQLite connection and the statement calls made on it. Values always
// travel as bound parameters: `execute("UPDATE t SET a = ? WHERE id = ?", a, id)`.
// Connections are handed out by `sql::Database`; one is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Row.hpp>
#include <sql/Statement.hpp>
#include <sql/Value.hpp>

struct sqlite3;

namespace sql {

class Connection {
 public:
  enum class Mode { readWriteCreate, readWrite };

  // `filename` is a file path taken literally, or ":memory:".
  explicit Connection(const std::string& filename, Mode mode = Mode::readWriteCreate);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement prepare(std::string_view sql);

  // Runs one statement and returns the number of rows it changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    return executeArgs(sql, makeArguments(args...));
  }
  template <class... A>
  std::vector<Row> fetchAll(std::string_view sql, const A&... args) {
    return fetchAllArgs(sql, makeArguments(args...));
  }
  template <class... A>
  std::optional<Row> fetchOne(std::string_view sql, const A&... args) {
    return fetchOneArgs(sql, makeArguments(args...));
  }
  // The first column of the first row; RecordNotFound when there is no row.
  // Use an optional T for a value that may be NULL.
  template <class T, class... A>
  T fetchValue(std::string_view sql, const A&... args) {
    auto row = fetchOneArgs(sql, makeArguments(args...));
    if (!row) throw RecordNotFound("query result", "");
    return row->template get<T>(0);
  }

  // Runs a fixed script of several statements (schema changes). Scripts take
  // no parameters: one that has any is refused before it runs.
  void executeScript(std::string_view script);

  std::int64_t lastInsertRowID() const;
  // Rows changed by the most recent statement.
  std::int64_t changes() const;
  bool inTransaction() const;
  void setBusyTimeout(std::chrono::milliseconds timeout);
  sqlite3* handle() const noexcept { return db_; }

 private:
  std::int64_t executeArgs(std::string_view sql, const Arguments& args);
  std::vector<Row> fetchAllArgs(std::string_view sql, const Arguments& args);
  std::optional<Row> fetchOneArgs(std::string_view sql, const Arguments& args);

  sqlite3* db_ = nullptr;
};

// Quotes a table or column name written in code; values are never quoted, they are bound.
std::string quoteIdentifier(std::string_view name);

}  // namespace sql
