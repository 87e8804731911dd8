// A prepared SQL statement: exactly one statement of fixed text whose values
// are bound as parameters ("?", "?NNN", ":name"), never spliced into the SQL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Row.hpp>
#include <sql/Value.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace sql {

class Statement {
 public:
  // Throws Error when the text does not hold exactly one statement.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameterCount() const;
  // Parameters are numbered from 1, as in SQLite.
  void bind(int index, const Value& value);
  void bind(std::string_view name, const Value& value);
  // Binds every parameter in order; the count must match exactly, so that a
  // forgotten argument cannot silently become NULL.
  void bindAll(const Arguments& args);

  // Runs to the next row; false once the statement is done.
  bool step();
  // The current row (valid after step() returned true).
  Row row() const;
  std::vector<Row> fetchAll();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int columnCount() const;
  std::string sql() const;
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  void check(int rc) const;
  const std::shared_ptr<const std::vector<std::string>>& columnNames() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::shared_ptr<const std::vector<std::string>> columns_;
};

}  // namespace sql
