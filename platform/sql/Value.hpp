// Values exchanged with SQLite: the five storage classes as one variant, and
// the conversions of C++ types to a bound parameter and from a column.
// Reading is strict: a column is only read as a type that holds it unchanged.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sql/Error.hpp>

namespace sql {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
// Positional arguments built at run time (for instance one per "?" of an IN list).
using Arguments = std::vector<Value>;
// Points in time are stored as REAL seconds since 1970-01-01 00:00:00 UTC.
using Date = std::chrono::system_clock::time_point;

// Name of the storage class a value holds, for error messages.
std::string_view storageClassName(const Value& value);

template <class T>
struct ValueTraits;  // specialised below for every supported type

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] inline void mismatch(std::string_view wanted, const Value& value) {
  throw DecodeError("expected " + std::string(wanted) + ", found " + std::string(storageClassName(value)));
}
}  // namespace detail

template <class T>
Value toValue(const T& value) {
  return ValueTraits<std::remove_cvref_t<T>>::toValue(value);
}

inline Value toValue(const char* text) { return text == nullptr ? Value(nullptr) : Value(std::string(text)); }

template <class T>
T fromValue(const Value& value) {
  return ValueTraits<T>::fromValue(value);
}

template <>
struct ValueTraits<Value> {
  static Value toValue(const Value& v) { return v; }
  static Value fromValue(const Value& v) { return v; }
};

template <>
struct ValueTraits<std::nullptr_t> {
  static Value toValue(std::nullptr_t) { return nullptr; }
};

template <>
struct ValueTraits<std::nullopt_t> {
  static Value toValue(std::nullopt_t) { return nullptr; }
};

template <>
struct ValueTraits<bool> {
  static Value toValue(bool b) { return std::int64_t{b ? 1 : 0}; }
  static bool fromValue(const Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    detail::mismatch("an integer (Boolean)", v);
  }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct ValueTraits<T> {
  static Value toValue(T n) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (n > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw Error("integer " + std::to_string(n) + " does not fit SQLite's 64-bit signed range");
    }
    return static_cast<std::int64_t>(n);
  }
  static T fromValue(const Value& v) {
    auto* i = std::get_if<std::int64_t>(&v);
    if (i == nullptr) detail::mismatch("an integer", v);
    if (!std::in_range<T>(*i))
      throw DecodeError("integer " + std::to_string(*i) + " is out of range for the column's type");
    return static_cast<T>(*i);
  }
};

template <std::floating_point T>
struct ValueTraits<T> {
  static Value toValue(T x) {
    // SQLite would store NaN as NULL without a word; refuse it instead.
    if (std::isnan(x)) throw Error("NaN cannot be stored");
    return static_cast<double>(x);
  }
  static T fromValue(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) return static_cast<T>(*d);
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<T>(*i);
    detail::mismatch("a number", v);
  }
};

template <>
struct ValueTraits<std::string> {
  static Value toValue(const std::string& s) { return s; }
  static std::string fromValue(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    detail::mismatch("text", v);
  }
};

template <>
struct ValueTraits<std::string_view> {
  static Value toValue(std::string_view s) { return std::string(s); }
};

template <std::size_t N>
struct ValueTraits<char[N]> {
  static Value toValue(const char (&s)[N]) { return std::string(s); }
};

template <>
struct ValueTraits<Blob> {
  static Value toValue(const Blob& b) { return b; }
  static Blob fromValue(const Value& v) {
    if (auto* b = std::get_if<Blob>(&v)) return *b;
    detail::mismatch("a blob", v);
  }
};

template <>
struct ValueTraits<Date> {
  static Value toValue(Date d) { return std::chrono::duration<double>(d.time_since_epoch()).count(); }
  static Date fromValue(const Value& v) {
    double seconds = ValueTraits<double>::fromValue(v);
    // Beyond about 292 years from 1970 the clock's nanosecond count overflows.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9)
      throw DecodeError("date is out of range: " + std::to_string(seconds) + " seconds");
    return Date(std::chrono::round<Date::duration>(std::chrono::duration<double>(seconds)));
  }
};

template <class T>
struct ValueTraits<std::optional<T>> {
  static Value toValue(const std::optional<T>& o) { return o ? ValueTraits<T>::toValue(*o) : Value(nullptr); }
  static std::optional<T> fromValue(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    return ValueTraits<T>::fromValue(v);
  }
};

// Appends the arguments of a statement call; an `Arguments` list is spread.
inline void appendArgument(Arguments& out, const Arguments& list) { out.insert(out.end(), list.begin(), list.end()); }
template <class T>
void appendArgument(Arguments& out, const T& value) {
  out.push_back(toValue(value));
}
template <class... A>
Arguments makeArguments(const A&... args) {
  Arguments out;
  out.reserve(sizeof...(A));
  (appendArgument(out, args), ...);
  return out;
}

// "?, ?, ?": the placeholders of an IN list of `count` bound values.
std::string placeholders(std::size_t count);

}  // namespace sql
