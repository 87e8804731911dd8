// The record protocol of the chat records: each record is one row of its table,
// read and written whole (sql::Record), under shared storage rules: UUIDs as
// upper-case text, dates as REAL seconds since 1970, Booleans as 0 and 1, unset
// values as NULL, and a nested structure as JSON text with sorted keys and
// dates in milliseconds since 1970. Also the helpers that the records share
// for their JSON forms and their hashing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sql/Record.hpp>
#include <sql/Row.hpp>
#include <sql/Value.hpp>

#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

using Date = sql::Date;
using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;
using OrvaneCore::JSONEncoder;

// A chat record: names its table and columns (the key column `id` first), gives
// its row's values and is built back from a row.
template <class R>
concept OrvaneRecord = sql::Record<R>;

namespace RecordCoding {

// A column that the row may lack altogether (a partial select) or hold NULL.
template <class T>
std::optional<T> optionalColumn(const sql::Row& row, std::string_view name) {
  for (const auto& column : row.columns())
    if (column == name) return row.get<std::optional<T>>(name);
  return std::nullopt;
}

// The text of a structure kept in one column: compact, keys sorted. A number
// that is not finite cannot be written and throws sql::Error.
std::string columnJSONText(const JSON& tree);

// Dates inside JSON texts as plain numbers: milliseconds since 1970 (nested
// structures of a row), seconds since 2001-01-01 (message parts).
double millisecondsSince1970(Date date);
Date dateFromMillisecondsSince1970(double milliseconds);
double secondsSince2001(Date date);
Date dateFromSecondsSince2001(double seconds);

// Record members under their keys exactly as given, whatever the coder's key
// style; an unset optional is left out.
template <class T>
void put(JSON& object, std::string_view key, const T& value, const JSONEncoder& e) {
  if constexpr (OrvaneCore::detail::IsOptional<T>::value) {
    if (!value) return;
  }
  object[std::string(key)] = e.value(value);
}

inline const JSON* member(const JSON& object, std::string_view key) {
  if (!object.is_object()) throw OrvaneCore::DecodingError::typeMismatch("Expected an object.");
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A required member: missing or null fails.
template <class T>
T required(const JSON& object, std::string_view key, const JSONDecoder& d) {
  const JSON* j = member(object, key);
  if (j == nullptr) throw OrvaneCore::DecodingError::keyNotFound(std::string(key));
  if (j->is_null()) throw OrvaneCore::DecodingError::valueNotFound(std::string(key));
  return d.value<T>(*j);
}

// An optional member: missing or null gives nothing; a value of the wrong type fails.
template <class T>
std::optional<T> optional(const JSON& object, std::string_view key, const JSONDecoder& d) {
  const JSON* j = member(object, key);
  if (j == nullptr || j->is_null()) return std::nullopt;
  return d.value<T>(*j);
}

// Hashing that agrees with member-wise equality.
using OrvaneCore::hashCombine;
using OrvaneCore::hashFields;
template <class T>
std::size_t hashValue(const T& v) {
  return OrvaneCore::hashOf(v);
}

}  // namespace RecordCoding
}  // namespace ChatKit
