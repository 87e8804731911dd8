/*
 * Converts setting values between kinds and to and from their JSON form. The readings look at
 * which alternative the variant holds and give nothing where no conversion is defined. toJSON and
 * fromJSON mirror each other and recurse through arrays and dictionaries, with tagged one-key
 * objects for the kinds JSON lacks. Dates pass through a pair of helpers that must agree on one
 * text format, so a change to either side needs the same change in the other.
 */
#include <sys/SettingValue.hpp>

#include <textcoding/Base64.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace sys {

namespace {

std::string formatDate(Date date) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(date.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000, which become -1 and 500000000 and
  // print as 1969-12-31T23:59:59.500000000Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buffer;
}

std::optional<Date> parseDate(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  // %n stores how many characters were read but does not add to the result, hence 6 for seven
  // targets. The fraction or the Z is looked for at that offset.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
    return std::nullopt;
  long long frac = 0;
  size_t i = static_cast<size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    int digits = 0;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Digits past the ninth are skipped, not rounded, since the value is kept in nanoseconds.
      if (digits < 9) {
        frac = frac * 10 + (text[i] - '0');
        ++digits;
      }
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" gives frac 25 with two digits, and seven
    // more factors of ten make 250000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  // The Z must be the very last character. At the end of the text the size test fails first, so
  // text[i] is not compared.
  if (i + 1 != text.size() || text[i] != 'Z') return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Reads the fields as UTC, matching gmtime_r in formatDate; mktime would shift them by the local
  // zone.
  auto secs = timegm(&tm);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

}  // namespace

SettingValue::SettingValue(const StringList& v) {
  Array items;
  items.reserve(v.size());
  for (const auto& s : v) items.emplace_back(s);
  value_ = std::move(items);
}

std::optional<StringList> SettingValue::asStringList() const {
  const Array* items = asArray();
  if (!items) return std::nullopt;
  StringList out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const std::string* s = item.asString();
    // One element of another kind voids the whole list, whereas an empty array gives an empty
    // list.
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::optional<bool> SettingValue::asBool() const {
  if (auto b = std::get_if<bool>(&value_)) return *b;
  if (auto i = std::get_if<std::int64_t>(&value_)) return *i != 0;
  // Tests the real itself, not its integer reading: 0.5 is true here although asInteger gives 0.
  if (auto r = std::get_if<double>(&value_)) return *r != 0;
  return std::nullopt;
}

std::optional<std::int64_t> SettingValue::asInteger() const {
  if (auto i = std::get_if<std::int64_t>(&value_)) return *i;
  if (auto b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
  if (auto r = std::get_if<double>(&value_)) {
    // Truncated toward zero; a value out of range or not a number reads as
    // no integer rather than as an undefined conversion.
    if (!std::isfinite(*r) || *r >= 9223372036854775808.0 || *r < -9223372036854775808.0) return std::nullopt;
    // 2.7 becomes 2 and -2.7 becomes -2. The bounds above are uneven because -2^63 fits the type
    // and 2^63 does not.
    return static_cast<std::int64_t>(*r);
  }
  return std::nullopt;
}

std::optional<double> SettingValue::asDouble() const {
  if (auto r = std::get_if<double>(&value_)) return *r;
  // Beyond 2^53 a double cannot hold every integer, so 9007199254740993 reads as 9007199254740992.
  if (auto i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  if (auto b = std::get_if<bool>(&value_)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// Kinds must match as well as contents: integer 1 differs from true and from 1.0, despite the
// readings between them.
bool SettingValue::operator==(const SettingValue& other) const { return value_ == other.value_; }

bool SettingValue::isStorable() const {
  if (auto r = std::get_if<double>(&value_)) return std::isfinite(*r);
  if (auto items = std::get_if<Array>(&value_)) {
    for (const auto& item : *items)
      if (!item.isStorable()) return false;
  }
  if (auto dict = std::get_if<Dictionary>(&value_)) {
    for (const auto& [k, v] : *dict)
      if (!v.isStorable()) return false;
  }
  return true;
}

nlohmann::json SettingValue::toJSON() const {
  using nlohmann::json;
  switch (kind()) {
    case Kind::boolean: return std::get<bool>(value_);
    case Kind::integer: return std::get<std::int64_t>(value_);
    case Kind::real: return std::get<double>(value_);
    case Kind::string: return std::get<std::string>(value_);
    case Kind::array: {
      // Starting from an explicit array keeps an empty one as [] instead of null.
      json items = json::array();
      for (const auto& item : std::get<Array>(value_)) items.push_back(item.toJSON());
      return items;
    }
    case Kind::dictionary: {
      json inner = json::object();
      for (const auto& [k, v] : std::get<Dictionary>(value_)) inner[k] = v.toJSON();
      // The wrapper keeps a dictionary that has a key such as "$data" from being read back as a
      // tagged value.
      return json{{"$dict", inner}};
    }
    case Kind::data: return json{{"$data", textcoding::base64Encode(std::get<Data>(value_))}};
    case Kind::date: return json{{"$date", formatDate(std::get<Date>(value_))}};
  }
  return nullptr;
}

std::optional<SettingValue> SettingValue::fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return SettingValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return SettingValue(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // An integer above the signed maximum is kept as a double, at reduced precision, rather than
      // wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return SettingValue(static_cast<double>(u));
      return SettingValue(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return SettingValue(j.get<double>());
    case nlohmann::json::value_t::string: return SettingValue(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array items;
      for (const auto& e : j) {
        auto item = fromJSON(e);
        // A single unreadable element fails the entire array, so no shortened array is passed off
        // as the stored one.
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return SettingValue(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      // Also keeps begin() from being dereferenced on an empty object.
      if (j.size() != 1) return std::nullopt;
      auto only = j.begin();
      const std::string& tag = only.key();
      const nlohmann::json& inner = only.value();
      if (tag == "$dict" && inner.is_object()) {
        Dictionary dict;
        for (const auto& [k, v] : inner.items()) {
          auto value = fromJSON(v);
          // As with arrays, the failure travels up through every enclosing level to the outermost
          // call.
          if (!value) return std::nullopt;
          dict.emplace(k, std::move(*value));
        }
        return SettingValue(std::move(dict));
      }
      if (tag == "$data" && inner.is_string()) {
        auto bytes = textcoding::base64Decode(inner.get<std::string>());
        if (!bytes) return std::nullopt;
        return SettingValue(std::move(*bytes));
      }
      if (tag == "$date" && inner.is_string()) {
        auto date = parseDate(inner.get<std::string>());
        if (!date) return std::nullopt;
        return SettingValue(*date);
      }
      // Reached by an unknown tag, or a known one whose content has the wrong JSON type.
      return std::nullopt;
    }
    // Null ends here, as no kind of setting stands for it.
    default: return std::nullopt;
  }
}

}  // namespace sys
