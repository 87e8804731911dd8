#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace jsontext {

namespace {

// The offset at which nesting passes `limit`, if it does.
std::optional<std::size_t> tooDeepAt(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

void refuseDeepNesting(std::string_view text) {
  if (auto at = tooDeepAt(text, maximumDepth))
    throw nlohmann::json::parse_error::create(
        101, *at + 1, "arrays and objects are nested more than " + std::to_string(maximumDepth) + " levels deep",
        nullptr);
}

// Builds an ordered document. nlohmann's own parser looks every key up
// linearly in the object being built, so an object of n members costs n²
// comparisons; here each open object keeps a hash index of its keys. A key
// that appears twice keeps its first place and takes the last value, as
// nlohmann's parser does.
class OrderedBuilder : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  explicit OrderedBuilder(nlohmann::ordered_json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(nlohmann::ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    open_.push_back({place(nlohmann::ordered_json::object()), {}, nullptr});
    return true;
  }
  bool key(string_t& name) override {
    Open& object = open_.back();
    auto& members = *object.value->get_ptr<nlohmann::ordered_json::object_t*>();
    auto [at, added] = object.index.try_emplace(name, members.size());
    if (added) members.emplace_back(std::move(name), nullptr);
    object.slot = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back({place(nlohmann::ordered_json::array()), {}, nullptr});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // Rethrows the concrete error, as nlohmann's own parser does.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (e.id / 100 == 4) throw *static_cast<const nlohmann::json::out_of_range*>(&e);
    throw *static_cast<const nlohmann::json::parse_error*>(&e);
  }

 private:
  struct Open {
    nlohmann::ordered_json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only
    nlohmann::ordered_json* slot;                        // the member the last key named
  };

  // Stores a value where the document expects the next one and returns it.
  // Only the innermost open container grows, so pointers into the outer ones
  // stay valid.
  nlohmann::ordered_json* place(nlohmann::ordered_json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& container = open_.back();
    if (container.value->is_array()) {
      container.value->push_back(std::move(value));
      return &container.value->back();
    }
    *container.slot = std::move(value);
    return container.slot;
  }
  bool put(nlohmann::ordered_json value) {
    place(std::move(value));
    return true;
  }

  nlohmann::ordered_json& root_;
  std::vector<Open> open_;
};

}  // namespace

bool nestsDeeperThan(std::string_view text, std::size_t limit) { return tooDeepAt(text, limit).has_value(); }

nlohmann::json parse(std::string_view text) {
  refuseDeepNesting(text);
  return nlohmann::json::parse(text.begin(), text.end());
}

nlohmann::ordered_json parseOrdered(std::string_view text) {
  refuseDeepNesting(text);
  nlohmann::ordered_json document;
  OrderedBuilder builder(document);
  nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
  return document;
}

std::optional<nlohmann::json> tryParse(std::string_view text) {
  if (nestsDeeperThan(text)) return std::nullopt;
  auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

std::optional<nlohmann::ordered_json> tryParseOrdered(std::string_view text) {
  try {
    return parseOrdered(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

nlohmann::json parseOrDiscarded(std::string_view text) {
  if (auto document = tryParse(text)) return std::move(*document);
  return nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::ordered_json parseOrderedOrDiscarded(std::string_view text) {
  if (auto document = tryParseOrdered(text)) return std::move(*document);
  return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

}  // namespace jsontext
