/*
 * Builds the SQL text and does the checks behind the record templates; table and column names go
 * through quoteIdentifier, while values appear only as placeholders to be bound.
 */
#include <sql/Record.hpp>

namespace sql::detail {
namespace {

std::string columnList(std::span<const std::string_view> columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoteIdentifier(columns[i]);
  }
  return out;
}

}  // namespace

std::string insertSQL(std::string_view table, std::span<const std::string_view> columns) {
  return "INSERT INTO " + quoteIdentifier(table) + " (" + columnList(columns) + ") VALUES (" +
         placeholders(columns.size()) + ")";
}

// Starts at column 1 because column 0 is the key: for id, title, body the parameters run title,
// body, id, the order in which updateRecord binds them.
std::string updateSQL(std::string_view table, std::span<const std::string_view> columns) {
  std::string out = "UPDATE " + quoteIdentifier(table) + " SET ";
  for (std::size_t i = 1; i < columns.size(); ++i) {
    if (i > 1) out += ", ";
    out += quoteIdentifier(columns[i]) + " = ?";
  }
  return out + " WHERE " + quoteIdentifier(columns[0]) + " = ?";
}

std::string selectSQL(std::string_view table, std::span<const std::string_view> columns) {
  return "SELECT " + columnList(columns) + " FROM " + quoteIdentifier(table);
}

// Integer and text keys are shown by value; a blob key gives just "a blob".
std::string describeKey(const Value& key) {
  switch (key.index()) {
    case 1: return std::to_string(std::get<std::int64_t>(key));
    case 3: return std::get<std::string>(key);
    default: return std::string(storageClassName(key));
  }
}

void checkWidth(std::string_view table, std::size_t columns, std::size_t values) {
  // Zero columns are refused too, since updateRecord takes the first value and updateSQL reads
  // columns[0].
  if (columns == 0 || columns != values)
    throw Error("record of " + std::string(table) + " has " + std::to_string(values) + " values for " +
                std::to_string(columns) + " columns");
}

}  // namespace sql::detail
