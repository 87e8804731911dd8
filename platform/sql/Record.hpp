// Whole-record reads and writes for value types that map to one table row.
// A record type names its table and columns (the key column first), turns
// itself into the values of those columns, and is built back from a row:
//
//   struct Note {
//     static constexpr std::string_view tableName = "note";
//     static constexpr std::array<std::string_view, 2> columns{"id", "body"};
//     std::vector<sql::Value> rowValues() const;
//     static Note fromRow(const sql::Row& row);
//   };
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Connection.hpp>

namespace sql {

template <class R>
concept Record = requires(const R& record, const Row& row) {
  { R::tableName } -> std::convertible_to<std::string_view>;
  {std::span<const std::string_view>(R::columns)};
  { record.rowValues() } -> std::same_as<std::vector<Value>>;
  { R::fromRow(row) } -> std::same_as<R>;
};

namespace detail {
std::string insertSQL(std::string_view table, std::span<const std::string_view> columns);
std::string updateSQL(std::string_view table, std::span<const std::string_view> columns);
std::string selectSQL(std::string_view table, std::span<const std::string_view> columns);
std::string describeKey(const Value& key);
void checkWidth(std::string_view table, std::size_t columns, std::size_t values);
}  // namespace detail

// INSERT of every column; a key, unique or foreign-key conflict throws ConstraintError.
template <Record R>
void insertRecord(Connection& c, const R& record) {
  auto values = record.rowValues();
  detail::checkWidth(R::tableName, R::columns.size(), values.size());
  auto statement = c.prepare(detail::insertSQL(R::tableName, R::columns));
  statement.bindAll(values);
  while (statement.step()) {}
}

// UPDATE of every column keyed by the first one; RecordNotFound when no row has the key.
template <Record R>
void updateRecord(Connection& c, const R& record) {
  auto values = record.rowValues();
  detail::checkWidth(R::tableName, R::columns.size(), values.size());
  // The statement binds the non-key columns first and the key last.
  Arguments args(values.begin() + 1, values.end());
  args.push_back(values.front());
  auto statement = c.prepare(detail::updateSQL(R::tableName, R::columns));
  statement.bindAll(args);
  while (statement.step()) {}
  if (c.changes() == 0) throw RecordNotFound(std::string(R::tableName), detail::describeKey(values.front()));
}

// UPDATE by key when a row has the record's key, INSERT otherwise.
template <Record R>
void saveRecord(Connection& c, const R& record) {
  try {
    updateRecord(c, record);
  } catch (const RecordNotFound&) {
    insertRecord(c, record);
  }
}

// The record whose key column equals `key`, or none.
template <Record R, class K>
std::optional<R> fetchRecord(Connection& c, const K& key) {
  std::string text = detail::selectSQL(R::tableName, R::columns) + " WHERE " + quoteIdentifier(R::columns[0]) + " = ?";
  auto row = c.fetchOne(text, key);
  if (!row) return std::nullopt;
  return R::fromRow(*row);
}

// The record's columns of the rows selected by a fixed clause written in code
// ("WHERE thread_id = ? ORDER BY seq"), with its values bound.
template <Record R, class... A>
std::vector<Row> fetchRows(Connection& c, std::string_view clause, const A&... args) {
  std::string text = detail::selectSQL(R::tableName, R::columns);
  if (!clause.empty()) text += " " + std::string(clause);
  return c.fetchAll(text, args...);
}

// The same rows as records. A row that does not decode throws DecodeError;
// callers that skip such rows decode the rows of fetchRows one by one.
template <Record R, class... A>
std::vector<R> fetchRecords(Connection& c, std::string_view clause, const A&... args) {
  std::vector<R> out;
  for (const Row& row : fetchRows<R>(c, clause, args...)) out.push_back(R::fromRow(row));
  return out;
}

}  // namespace sql
