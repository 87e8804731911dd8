// The members of a JSON object in the order they were read or added. Values
// pass through a program unchanged this way: a chat template that writes a
// tool's schema or a call's arguments writes them as their author did.
// Equality ignores the order, as JSON's does.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <iterator>
#include <string>
#include <tuple>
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
  // A key given twice keeps its first value, as a sorted map's list does.
  OrderedMembers(std::initializer_list<typename Base::value_type> members) {
    this->reserve(members.size());
    for (const auto& member : members) Base::insert(member);
  }

  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::key_type;

  using Base::emplace;
  // Adds a copy of `value` under `key` unless the key is there already.
  std::pair<iterator, bool> emplace(const key_type& key, const Value& value) {
    return Base::emplace(key, Value(value));
  }

  // Adds a member built from `arguments` unless the key is there already.
  template <class... Arguments>
  std::pair<iterator, bool> try_emplace(const key_type& key, Arguments&&... arguments) {
    if (auto found = this->find(key); found != this->end()) return {found, false};
    this->emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(std::forward<Arguments>(arguments)...));
    return {std::prev(this->end()), true};
  }

  // Replaces the value of a member that is there, else adds it at the end.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, V&& value) {
    if (auto found = this->find(key); found != this->end()) {
      found->second = std::forward<V>(value);
      return {found, false};
    }
    this->emplace_back(key, std::forward<V>(value));
    return {std::prev(this->end()), true};
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(key_type&& key, V&& value) {
    if (auto found = this->find(key); found != this->end()) {
      found->second = std::forward<V>(value);
      return {found, false};
    }
    this->emplace_back(std::move(key), std::forward<V>(value));
    return {std::prev(this->end()), true};
  }

  template <class K>
  bool contains(const K& key) const {
    for (const auto& member : *this)
      if (member.first == key) return true;
    return false;
  }

  using Base::erase;
  iterator erase(const_iterator at) { return Base::erase(this->begin() + (at - this->cbegin())); }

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
