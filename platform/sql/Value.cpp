/*
 * Names a value's storage class by its variant index, so the cases depend on the order of
 * alternatives in Value, and builds placeholder lists.
 */
#include <sql/Value.hpp>

namespace sql {

std::string_view storageClassName(const Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return "an integer";
    case 2: return "a real";
    case 3: return "text";
    default: return "a blob";
  }
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace sql
