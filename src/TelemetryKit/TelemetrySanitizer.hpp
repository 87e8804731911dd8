// What may leave the computer in a usage event: free text is reduced to the
// value itself when it is safe, or to "none" (empty), "redacted" (free text
// that fails the safety tests) or "other" (outside a closed set or shape).
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace TelemetryKit {

namespace TelemetrySanitizer {

inline constexpr std::size_t maxIdentifierBytes = 40;

const std::set<std::string, std::less<>>& useCases();         // "chat", "coding", "both"
const std::set<std::string, std::less<>>& kvQuantValues();    // "f16", "q8_0", "q4_0"
const std::set<std::string, std::less<>>& fitLabels();        // "runs_great", "runs_ok", "tight", "too_big"
const std::set<std::string, std::less<>>& permissionModes();  // "ask", "auto", "model_decides"

std::string identifier(std::string_view value);
std::string version(std::string_view value);
std::string oneOf(std::string_view value, const std::set<std::string, std::less<>>& allowed);
std::string shortNumber(std::string_view value);
std::string chip(std::string_view value);

bool isShareableModelID(std::string_view value);
bool looksSensitive(std::string_view value);
bool hasForeignCharacter(std::string_view value);
bool looksLikeToken(std::string_view value);

}  // namespace TelemetrySanitizer

// The model an event is about, named without revealing models outside the
// application's catalogue.
struct ModelRef {
  enum class Kind { catalogue, hfBrowse, local };
  Kind kind = Kind::local;
  std::string id;  // the catalogue identifier; empty for the other kinds

  static ModelRef catalogue(std::string id) { return {Kind::catalogue, std::move(id)}; }
  static ModelRef hfBrowse() { return {Kind::hfBrowse, {}}; }
  static ModelRef local() { return {Kind::local, {}}; }

  // "hf_browse", "local", or a shareable catalogue identifier ("local" when it
  // is not shareable).
  std::string telemetryValue() const;

  bool operator==(const ModelRef&) const = default;
};

}  // namespace TelemetryKit
