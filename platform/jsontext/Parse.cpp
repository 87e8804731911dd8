#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <string>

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

template <class Document>
Document parseChecked(std::string_view text) {
  if (auto at = tooDeepAt(text, maximumDepth))
    throw nlohmann::json::parse_error::create(
        101, *at + 1, "arrays and objects are nested more than " + std::to_string(maximumDepth) + " levels deep",
        nullptr);
  return Document::parse(text.begin(), text.end());
}

}  // namespace

bool nestsDeeperThan(std::string_view text, std::size_t limit) { return tooDeepAt(text, limit).has_value(); }

nlohmann::json parse(std::string_view text) { return parseChecked<nlohmann::json>(text); }

nlohmann::ordered_json parseOrdered(std::string_view text) { return parseChecked<nlohmann::ordered_json>(text); }

std::optional<nlohmann::json> tryParse(std::string_view text) {
  if (nestsDeeperThan(text)) return std::nullopt;
  auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

}  // namespace jsontext
