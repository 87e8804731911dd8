/*
 * Builds JSON trees from parsed documents and walks them to write, convert, compare and hash them.
 * Text passes through parseJSONDocument into fromDocument, which recurses with a growing coding
 * path. Output goes through encode, which drives a JSONWriter and sorts keys, while sendableValue
 * keeps the stored member order. Equality and hash both disregard member order and must change
 * together, or equal values could land on different hashes.
 */
#include "MLXHelperCore/JSON.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

namespace {

std::size_t mix(std::size_t seed, std::size_t v) {
  // Shifting the seed makes the result depend on the order of calls, which suits arrays: [1,2] and
  // [2,1] are different values.
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

void writeSorted(const JSON& j, JSONWriter& w) { j.encode(w); }

}  // namespace

std::optional<JSON::Object> JSON::objectValue() const {
  if (auto o = get<Object>()) return *o;
  return std::nullopt;
}

std::string JSON::serialized() const {
  // One non-finite double at any depth discards the whole text: {"a":1,"b":NaN} gives null, not a
  // partial object.
  try {
    JSONWriter w;
    writeSorted(*this, w);
    return w.take();
  } catch (const EncodingError&) {
    return "null";
  }
}

JSON JSON::parse(std::string_view text) { return fromDocument(parseJSONDocument(text)); }

JSON JSON::fromDocument(const Document& v, const CodingPath& path) {
  using T = Document::value_t;
  switch (v.type()) {
    case T::null: return JSON(nullptr);
    case T::boolean: return JSON(v.get<bool>());
    case T::number_integer: return JSON(v.get<std::int64_t>());
    case T::number_unsigned: {
      // A whole number beyond the signed range is kept as a double.
      auto u = v.get<std::uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a double.
      // Above that limit low digits can be lost: 18446744073709551615 is rounded to
      // 18446744073709551616.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return JSON(static_cast<std::int64_t>(u));
      return JSON(static_cast<double>(u));
    }
    case T::number_float: return JSON(v.get<double>());
    case T::string: return JSON(v.get<std::string>());
    case T::array: {
      Array a;
      a.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        a.push_back(fromDocument(v[i], appended(path, CodingKey::at(static_cast<std::int64_t>(i)))));
      return JSON(std::move(a));
    }
    case T::object: {
      Object o;
      // A parsed document's keys are unique.
      for (auto it = v.begin(); it != v.end(); ++it)
        o.appendNew(it.key(), fromDocument(it.value(), appended(path, CodingKey::named(it.key()))));
      return JSON(std::move(o));
    }
    // Reached by document types that have no JSON counterpart, such as binary or discarded values.
    default: throw DecodingError::dataCorrupted(path, "Not a JSON value");
  }
}

SendableValue JSON::sendableValue() const {
  return std::visit(
      [](const auto& x) -> SendableValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>)
          return nullptr;
        else if constexpr (std::is_same_v<X, Array>) {
          // Started as an explicit array, because a default-constructed value is null and an empty
          // array would then turn into null.
          SendableValue a = SendableValue::array();
          for (const auto& e : x) a.push_back(e.sendableValue());
          return a;
        } else if constexpr (std::is_same_v<X, Object>) {
          SendableValue o = SendableValue::object();
          auto& members = o.get_ref<SendableValue::object_t&>();
          // Appends straight to the underlying member list, which keeps the order and skips the
          // search for an existing key. This relies on the keys of x being distinct.
          for (const auto& [k, e] : x) members.emplace_back(k, e.sendableValue());
          return o;
        } else
          return SendableValue(x);
      },
      v_);
}

void JSON::encode(JSONWriter& w) const {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>)
          w.null();
        else if constexpr (std::is_same_v<X, Array>) {
          w.beginArray();
          for (const auto& e : x) e.encode(w);
          w.endArray();
        } else if constexpr (std::is_same_v<X, Object>) {
          // Keys in byte order, whatever order the members were added in.
          std::vector<const Object::value_type*> members;
          members.reserve(x.size());
          for (const auto& member : x) members.push_back(&member);
          // Pointers are sorted instead of members, since x is const and its stored order is still
          // needed by sendableValue.
          std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
          w.beginObject();
          for (const auto* member : members) {
            w.key(member->first);
            member->second.encode(w);
          }
          w.endObject();
        } else
          w.value(x);
      },
      v_);
}

bool operator==(const JSON& a, const JSON& b) {
  // Doubles compare as numbers (NaN equals nothing, 0.0 equals -0.0); the
  // object map compares keys and values whatever the insertion order.
  return a.v_ == b.v_;
}

std::size_t JSON::hash() const {
  // Starting from the alternative's index matches equality, which treats the integer 1 and the
  // double 1.0 as different values.
  std::size_t h = std::hash<std::size_t>{}(v_.index());
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Null>) {
        } else if constexpr (std::is_same_v<X, double>) {
          // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
          h = mix(h, std::hash<double>{}(x == 0.0 ? 0.0 : x));
        } else if constexpr (std::is_same_v<X, Array>) {
          for (const auto& e : x) h = mix(h, e.hash());
        } else if constexpr (std::is_same_v<X, Object>) {
          // The members' hashes are added, so their order does not matter.
          std::size_t sum = 0;
          // Key and value are mixed before the sum, so that swapping the values of two keys still
          // changes what is added.
          for (const auto& [k, e] : x) sum += mix(std::hash<std::string>{}(k), e.hash());
          h = mix(h, sum);
        } else {
          h = mix(h, std::hash<X>{}(x));
        }
      },
      v_);
  return h;
}

}  // namespace MLXHelperCore
