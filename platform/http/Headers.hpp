#pragma once
// An ordered list of HTTP header fields with case-insensitive lookup by name.
// Used for requests and responses on both the server and the client side.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the named field, if present.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping any of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
