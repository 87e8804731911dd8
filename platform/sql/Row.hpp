// One result row, copied out of a statement so that it stays valid after the
// statement moves on. Columns are read by position or by name as C++ types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Value.hpp>

namespace sql {

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  const std::vector<Value>& values() const noexcept { return values_; }

  // Throws DecodeError for an index or a name the row does not have.
  const Value& value(std::size_t index) const;
  const Value& value(std::string_view column) const;

  // Throws DecodeError naming the column when its value is not a T.
  template <class T>
  T get(std::size_t index) const {
    return convert<T>(value(index), index);
  }
  template <class T>
  T get(std::string_view column) const {
    return convert<T>(value(column), indexOf(column));
  }

 private:
  std::size_t indexOf(std::string_view column) const;
  [[noreturn]] void rethrowFor(std::size_t index, const DecodeError& error) const;

  template <class T>
  T convert(const Value& v, std::size_t index) const {
    try {
      return fromValue<T>(v);
    } catch (const DecodeError& e) {
      rethrowFor(index, e);
    }
  }

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

}  // namespace sql
