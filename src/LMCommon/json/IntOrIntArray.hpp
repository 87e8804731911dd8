// An integer list read from either one JSON integer or a JSON array of
// integers, as configuration files write end-of-sequence ids.
#pragma once

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace LMCommon {

struct IntOrIntArray {
  std::vector<std::int64_t> values;

  IntOrIntArray() = default;
  explicit IntOrIntArray(std::vector<std::int64_t> values) : values(std::move(values)) {}
  explicit IntOrIntArray(std::int64_t value) : values{value} {}

  // One value stands for every layer; otherwise the value of layer i.
  std::int64_t operator[](std::size_t i) const { return values.size() == 1 ? values.front() : values.at(i); }

  // Anything but an integer or an array of integers is a typeMismatch
  // described "Expected Int or [Int]".
  static IntOrIntArray decode(const PlainValue& json, const std::vector<std::string>& codingPath);
  // One value as a plain integer, otherwise a list (an empty one included).
  PlainValue encode() const;

  friend bool operator==(const IntOrIntArray&, const IntOrIntArray&) = default;
};

}  // namespace LMCommon
