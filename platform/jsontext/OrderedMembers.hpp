// The members of a JSON object in the order they were read or added. Values
// pass through a program unchanged this way: a chat template that writes a
// tool's schema or a call's arguments writes them as their author did.
// Equality ignores the order, as JSON's does.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace jsontext {

template <class Value>
class OrderedMembers : public nlohmann::ordered_map<std::string, Value> {
  using Base = nlohmann::ordered_map<std::string, Value>;

 public:
  using Base::Base;
  OrderedMembers() = default;
  OrderedMembers(const OrderedMembers&) = default;
  OrderedMembers(OrderedMembers&&) noexcept = default;
  // The members are pairs with a constant key: a copy is made and swapped in
  // rather than assigned member by member.
  OrderedMembers& operator=(const OrderedMembers& other) {
    if (this != &other) {
      OrderedMembers copy(other);
      this->swap(copy);
    }
    return *this;
  }
  OrderedMembers& operator=(OrderedMembers&&) noexcept = default;

  // Adds a member whose key is known not to be there yet (the keys of a
  // parsed document are unique), without looking through the others.
  void appendNew(std::string key, Value value) { this->emplace_back(std::move(key), std::move(value)); }

  // Same keys with equal values, in any order.
  friend bool operator==(const OrderedMembers& a, const OrderedMembers& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      auto found = b.find(key);
      if (found == b.end() || !(found->second == value)) return false;
    }
    return true;
  }
};

}  // namespace jsontext
