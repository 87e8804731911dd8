/*
 * Reads an Apple chip's generation and variant out of a CPU brand string and converts the result
 * to names and JSON. parse splits the string into words, takes the first that is an M followed by
 * an integer, and checks the next word for a variant. shortName builds the text that the bandwidth
 * table uses as its key, so a change to its format breaks those lookups.
 */
#include <HardwareKit/ChipFamily.hpp>

#include <textcoding/AsciiText.hpp>

#include <charconv>
#include <vector>

#include <OrvaneCore/coding/Hashing.hpp>

namespace HardwareKit {

namespace {

// A fixed ASCII set, so the split does not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal integer with an optional sign, ASCII digits only, fitting 64 bits.
std::optional<std::int64_t> signedInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also catches a lone sign. A second sign is refused further down, as from_chars accepts none
  // for an unsigned type.
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so that single value is returned
    // directly; casting and negating it would overflow.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<ChipFamily> ChipFamily::parse(std::string_view brandString) {
  std::string text(brandString);
  // Removed before splitting, so that a mark glued to a word, as in "M3(TM) Pro", does not spoil
  // the number.
  for (auto at = text.find("(TM)"); at != std::string::npos; at = text.find("(TM)", at)) text.erase(at, 4);

  std::vector<std::string_view> tokens;
  // The tokens are views into text, which must stay unchanged from here on.
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t b = 0;
    while (b < rest.size() && isSpace(rest[b])) ++b;
    std::size_t e = b;
    while (e < rest.size() && !isSpace(rest[e])) ++e;
    if (e > b) tokens.push_back(rest.substr(b, e - b));
    rest = rest.substr(e);
  }

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (token.size() < 2 || token[0] != 'M') continue;
    auto number = signedInteger(token.substr(1));
    // Words such as "Model" land here, and the search goes on with the next word.
    if (!number) continue;
    // A number below 1, as in "M0", ends the search with no chip; later words are not tried.
    if (*number < 1) return std::nullopt;
    ChipFamily chip{*number, Variant::base};
    if (i + 1 < tokens.size()) {
      // The base variant is not in the list since its raw value is empty. Another following word
      // leaves the chip at base, so "Apple M3 chip" is a plain M3.
      for (auto v : {Variant::pro, Variant::max, Variant::ultra})
        if (textcoding::equalsIgnoringASCIICase(tokens[i + 1], OrvaneCore::rawValue(v))) {
          chip.variant = v;
          break;
        }
    }
    return chip;
  }
  return std::nullopt;
}

std::string ChipFamily::shortName() const {
  std::string name = "M" + std::to_string(generation);
  // Skipping base avoids a trailing space: "M1 " would miss the table key "M1".
  if (variant != Variant::base) name += " " + std::string(OrvaneCore::rawValue(variant));
  return name;
}

std::string ChipFamily::description() const { return "Apple " + shortName(); }

OrvaneCore::JSON toJSON(const ChipFamily& chip, const OrvaneCore::JSONEncoder& encoder) {
  OrvaneCore::JSON object = OrvaneCore::JSON::object();
  encoder.put(object, "generation", chip.generation);
  object[encoder.key("variant")] = std::string(OrvaneCore::rawValue(chip.variant));
  return object;
}

void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, ChipFamily& chip) {
  auto generation = decoder.field<std::int64_t>(json, "generation");
  auto variantText = decoder.field<std::string>(json, "variant");
  auto variant = OrvaneCore::fromRawValue<ChipFamily::Variant>(variantText);
  if (!variant)
    throw OrvaneCore::DecodingError::dataCorrupted("Cannot initialize Variant from invalid String value " +
                                                   variantText);
  // Assigned after both fields were read, so a throw above leaves chip untouched.
  chip = {generation, *variant};
}

}  // namespace HardwareKit

std::size_t std::hash<HardwareKit::ChipFamily>::operator()(const HardwareKit::ChipFamily& c) const noexcept {
  return OrvaneCore::hashFields(c.generation, c.variant);
}
