/*
 * Decodes a loosely typed configuration value into one of six cases and reads it back as a number
 * or a list of numbers. decode tries strict readers in a fixed order, with list applying the same
 * readers to each element; the typed readings then convert between cases and give nullopt where no
 * conversion is offered. The map functions run decode and encode over the members of an object.
 * Payloads are fetched by variant index, so the numbers in std::get must stay in step with the
 * order of Kind.
 */
#include <LMCommon/json/StringOrNumber.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace LMCommon {

namespace {

// Integers as written in the file; 16.0 is a float here, unlike the general
// integer reader, so that [16.0, 24.0] stays a list of floats.
std::optional<std::int64_t> strictInt(const PlainValue& json) {
  // nlohmann's is_number_integer is also true for unsigned values, so these are tested first;
  // otherwise 2^63 would wrap to a negative number. Refused here, it goes on to strictFloat in
  // decode.
  if (json.is_number_unsigned()) {
    auto u = json.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::nullopt;
}

// Any number that a 32-bit float holds; finite values beyond its range do
// not fit. NaN and the infinities (JSON5) are kept as they are.
std::optional<float> strictFloat(const PlainValue& json) {
  if (!json.is_number()) return std::nullopt;
  double d = json.get<double>();
  // Converting a finite double beyond the float range would be undefined, so 1e39 is refused. Lost
  // precision is accepted.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
  return static_cast<float>(d);
}

// One refused element refuses the whole list: [1, 2.5] fails as integers and then succeeds as the
// floats 1.0 and 2.5. An empty array succeeds with whichever reader comes first, so decode makes
// it an integer list.
template <class T, class Read>
std::optional<std::vector<T>> list(const PlainValue& json, Read read) {
  if (!json.is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(json.size());
  for (const auto& element : json) {
    auto v = read(element);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// The shortest decimal that reads back as the same float, so 0.1f is
// written 0.1 rather than 0.10000000149011612.
PlainValue floatJSON(float value) {
  if (!std::isfinite(value)) return PlainValue(static_cast<double>(value));
  // A float's shortest form has at most nine significant digits plus sign, point and exponent,
  // which leaves room for the terminator that strtod needs and to_chars does not write.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  *result.ptr = '\0';
  return PlainValue(std::strtod(buffer, nullptr));
}

}  // namespace

std::optional<std::int64_t> StringOrNumber::asInt() const {
  switch (kind()) {
    case Kind::int_: return std::get<1>(value_);
    case Kind::ints: {
      const auto& v = std::get<3>(value_);
      // A list of one counts as a single value: [8] reads as 8, while [8, 16] gives nothing.
      if (v.size() == 1) return v.front();
      return std::nullopt;
    }
    case Kind::bool_: return std::get<5>(value_) ? 1 : 0;
    // Floats have no integer reading, not even 16.0.
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::int64_t>> StringOrNumber::asInts() const {
  switch (kind()) {
    case Kind::int_: return std::vector<std::int64_t>{std::get<1>(value_)};
    case Kind::ints: return std::get<3>(value_);
    // A Boolean has no reading as an integer list, although asInt and asFloats accept one.
    default: return std::nullopt;
  }
}

std::optional<float> StringOrNumber::asFloat() const {
  switch (kind()) {
    // Integers beyond 2^24 may be rounded: 16777217 reads as 16777216.
    case Kind::int_: return static_cast<float>(std::get<1>(value_));
    case Kind::float_: return std::get<2>(value_);
    case Kind::ints: {
      const auto& v = std::get<3>(value_);
      if (v.size() == 1) return static_cast<float>(v.front());
      return std::nullopt;
    }
    case Kind::floats: {
      const auto& v = std::get<4>(value_);
      if (v.size() == 1) return v.front();
      return std::nullopt;
    }
    case Kind::bool_: return std::get<5>(value_) ? 1.0f : 0.0f;
    default: return std::nullopt;
  }
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  switch (kind()) {
    case Kind::int_: return std::vector<float>{static_cast<float>(std::get<1>(value_))};
    case Kind::float_: return std::vector<float>{std::get<2>(value_)};
    case Kind::ints: {
      // An empty integer list gives an empty float list, not nullopt.
      std::vector<float> out;
      for (auto v : std::get<3>(value_)) out.push_back(static_cast<float>(v));
      return out;
    }
    case Kind::floats: return std::get<4>(value_);
    case Kind::bool_: return std::vector<float>{std::get<5>(value_) ? 1.0f : 0.0f};
    default: return std::nullopt;
  }
}

StringOrNumber StringOrNumber::decode(const PlainValue& json, const std::vector<std::string>& codingPath) {
  // Integers go before floats, for single values and for lists, because strictFloat accepts
  // integers too; the other way round 4 would be stored as 4.0.
  if (auto v = strictInt(json)) return integer(*v);
  if (auto v = strictFloat(json)) return floating(*v);
  if (auto v = list<std::int64_t>(json, strictInt)) return ints(std::move(*v));
  if (auto v = list<float>(json, strictFloat)) return floats(std::move(*v));
  if (json.is_boolean()) return boolean(json.get<bool>());
  return string(ConfigurationDecoding::readString(json, codingPath));
}

PlainValue StringOrNumber::encode() const {
  switch (kind()) {
    case Kind::string: return PlainValue(std::get<0>(value_));
    case Kind::int_: return PlainValue(std::get<1>(value_));
    case Kind::float_: return floatJSON(std::get<2>(value_));
    case Kind::ints: {
      PlainValue out = PlainValue::array();
      for (auto v : std::get<3>(value_)) out.push_back(v);
      return out;
    }
    case Kind::floats: {
      PlainValue out = PlainValue::array();
      for (auto v : std::get<4>(value_)) out.push_back(floatJSON(v));
      return out;
    }
    case Kind::bool_: return PlainValue(std::get<5>(value_));
  }
  return PlainValue();
}

std::map<std::string, StringOrNumber> decodeStringOrNumberMap(const PlainValue& json,
                                                              const std::vector<std::string>& codingPath) {
  ConfigurationDecoding::requireObject(json, codingPath);
  // std::map sorts by key, so encoding the result again writes the members in key order and not in
  // the document's.
  std::map<std::string, StringOrNumber> out;
  for (auto it = json.begin(); it != json.end(); ++it)
    out.emplace(it.key(), StringOrNumber::decode(it.value(), ConfigurationDecoding::appending(codingPath, it.key())));
  return out;
}

PlainValue encodeStringOrNumberMap(const std::map<std::string, StringOrNumber>& map) {
  PlainValue json = PlainValue::object();
  for (const auto& [key, value] : map) json[key] = value.encode();
  return json;
}

}  // namespace LMCommon
