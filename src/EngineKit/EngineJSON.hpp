// How EngineKit's records meet the JSON of engines: the engine decoder's
// snake_case-to-camelCase key rule, member lookup under that rule, decoding
// errors that name the key path, and the refusal of non-finite numbers.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace EngineKit {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;
using OrvaneCore::JSONDecoder;
using OrvaneCore::JSONEncoder;

// Raised when a value cannot be written as JSON: a NaN or infinite number.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key an engine's wire key is matched under: split at underscores, every
// word after the first gets an upper-case first letter, words joined.
// Underscores at the start or end stay. "prompt_tokens" -> "promptTokens",
// "draft_n_accepted" -> "draftNAccepted", "promptTokens" unchanged.
std::string camelCaseKey(std::string_view wireKey);

// A DecodingError that also carries where it happened: the keys (and array
// indices) from the document's root. Its description is the inner one.
class KeyedDecodingError : public DecodingError {
 public:
  KeyedDecodingError(const DecodingError& inner, std::vector<std::string> codingPath)
      : DecodingError(inner.kind(), inner.description()), codingPath_(std::move(codingPath)) {}
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  // "choices.0.delta.content"
  std::string keyPath() const;

 private:
  std::vector<std::string> codingPath_;
};

// Runs `read`; a DecodingError it throws gets `key` put in front of its path.
template <class F>
auto atKey(std::string_view key, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const KeyedDecodingError& e) {
    std::vector<std::string> path{std::string(key)};
    path.insert(path.end(), e.codingPath().begin(), e.codingPath().end());
    throw KeyedDecodingError(e, std::move(path));
  } catch (const DecodingError& e) {
    throw KeyedDecodingError(e, {std::string(key)});
  }
}

// The member of a record's object that the declared name `name` matches: with
// a snake-case decoder, the first member whose key converts to `name` by
// camelCaseKey; with a plain decoder, the member named `name`. Null when there
// is none; typeMismatch when `object` is not an object.
const JSON* findMember(const JSONDecoder& d, const JSON& object, std::string_view name);

// The same lookup, also giving the member's key as written in the document.
struct FoundMember {
  const JSON* value = nullptr;
  std::string_view key;
};
FoundMember lookupMember(const JSONDecoder& d, const JSON& object, std::string_view name);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Integer fields take whole numbers within range, also when written with a
// fraction part or exponent ("5.0", "1e3").
template <class T>
T wholeNumber(const JSON& j) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if (std::in_range<T>(s)) return static_cast<T>(s);
  } else if (j.is_number_float()) {
    double v = j.get<double>();
    if (std::trunc(v) != v) throw DecodingError::dataCorrupted("Number is not a whole number.");
    // 2^63 and 2^64 are exact doubles; the bounds below are exclusive.
    constexpr double limit = std::is_signed_v<T> ? 9223372036854775808.0 : 18446744073709551616.0;
    if (v >= -limit && v < limit && (std::is_signed_v<T> || v >= 0)) {
      if constexpr (std::is_signed_v<T>) {
        auto s = static_cast<std::int64_t>(v);
        if (std::in_range<T>(s)) return static_cast<T>(s);
      } else {
        auto u = static_cast<std::uint64_t>(v);
        if (std::in_range<T>(u)) return static_cast<T>(u);
      }
    }
  } else {
    throw DecodingError::typeMismatch("Expected an integer.");
  }
  throw DecodingError::dataCorrupted("Number does not fit.");
}
}  // namespace detail

// One value as EngineKit's records read it: lists element by element with
// their index in the error path, integers as whole numbers, records through
// their fromJSON, everything else as the decoder reads it.
template <class T>
T readValue(const JSONDecoder& d, const JSON& j) {
  if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) return T{};
    return T{readValue<typename T::value_type>(d, j)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) throw DecodingError::typeMismatch("Expected an array.");
    T out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i)
      out.push_back(atKey(std::to_string(i), [&] { return readValue<typename T::value_type>(d, j[i]); }));
    return out;
  } else if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    return detail::wholeNumber<T>(j);
  } else {
    return d.value<T>(j);
  }
}

// A required member: keyNotFound when missing, valueNotFound when null.
template <class T>
T requiredMember(const JSONDecoder& d, const JSON& object, std::string_view name) {
  auto [j, key] = lookupMember(d, object, name);
  if (j == nullptr) throw DecodingError::keyNotFound(d.key(name));
  if (j->is_null()) throw KeyedDecodingError(DecodingError::valueNotFound(d.key(name)), {std::string(key)});
  return atKey(key, [&d, j = j] { return readValue<T>(d, *j); });
}

// An optional member: nothing when missing or null.
template <class T>
std::optional<T> optionalMember(const JSONDecoder& d, const JSON& object, std::string_view name) {
  auto [j, key] = lookupMember(d, object, name);
  if (j == nullptr || j->is_null()) return std::nullopt;
  return atKey(key, [&d, j = j] { return readValue<T>(d, *j); });
}

// `v` itself, or EncodingError when it is not finite.
double finiteNumber(double v);

}  // namespace EngineKit
