/*
 * Looks up values by position or name and turns a failed lookup or conversion into a DecodeError
 * that says which column was asked for.
 */
#include <sql/Row.hpp>

namespace sql {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::value(std::size_t index) const {
  if (index >= values_.size())
    throw DecodeError("column index " + std::to_string(index) + " is out of range (row has " +
                      std::to_string(values_.size()) + " columns)");
  return values_[index];
}

// indexOf searches the names, so this unchecked access needs as many values as names.
const Value& Row::value(std::string_view column) const { return values_[indexOf(column)]; }

// Matches case-sensitively; with duplicate names, as a join can give, the leftmost column wins.
std::size_t Row::indexOf(std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return i;
  throw DecodeError("row has no column \"" + std::string(column) + "\"");
}

void Row::rethrowFor(std::size_t index, const DecodeError& error) const {
  std::string name = index < columns_->size() ? (*columns_)[index] : std::to_string(index);
  throw DecodeError("column \"" + name + "\": " + error.what());
}

}  // namespace sql
