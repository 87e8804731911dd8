/*
 * Decides what text may leave in a usage event. Each rule trims its input, answers "none" when
 * nothing remains, and then returns either the text itself or a fixed marker word. Versions build
 * on the identifier rule, which combines a length limit, a character test and a search for secrets
 * and file names. Catalogue model identifiers take a separate path that shares the last of these
 * tests.
 */
#include "TelemetryKit/TelemetrySanitizer.hpp"

#include <textcoding/AsciiText.hpp>

#include <algorithm>

#include <OrvaneCore/net/DeepLink.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include "TelemetryKit/TextRules.hpp"

namespace TelemetryKit {

namespace TelemetrySanitizer {

namespace {

using Set = std::set<std::string, std::less<>>;
using OrvaneCore::TextUnits::trimmed;

// Plain comparisons keep the test independent of the locale and valid for negative char values.
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Whole-value shapes of the short-number and chip rules, compiled once.
const icu::RegexPattern& shortNumberShape() {
  static const auto pattern = compilePattern(u"[0-9]{1,4}");
  return *pattern;
}

const icu::RegexPattern& chipShape() {
  // Accepts "M1", "Apple M4 Max" and "M12 Pro", but not "M0" or "M100". The pattern has no anchors
  // because the caller matches the whole value.
  static const auto pattern = compilePattern(u"(Apple )?M[1-9][0-9]?( (Pro|Max|Ultra))?");
  return *pattern;
}

}  // namespace

const Set& useCases() {
  static const Set set{"chat", "coding", "both"};
  return set;
}
const Set& kvQuantValues() {
  static const Set set{"f16", "q8_0", "q4_0"};
  return set;
}
const Set& fitLabels() {
  static const Set set{"runs_great", "runs_ok", "tight", "too_big"};
  return set;
}
const Set& permissionModes() {
  static const Set set{"ask", "auto", "model_decides"};
  return set;
}

std::string identifier(std::string_view value) {
  std::string_view t = trimmed(value);
  if (t.empty()) return "none";
  // The limit counts bytes after trimming: 40 pass, 41 are redacted. An inner space is foreign
  // too, so "build 7" is redacted.
  if (t.size() > maxIdentifierBytes || hasForeignCharacter(t) || looksLikeToken(t)) return "redacted";
  return std::string(t);
}

std::string version(std::string_view value) {
  std::string id = identifier(value);
  // Marker words must return here, since "none" has no digit and would otherwise turn into
  // "redacted". Past this point "b4521" passes and "nightly" is redacted.
  if (id == "none" || id == "redacted") return id;
  // Only ASCII remains after the identifier rule, so an ASCII digit test is
  // the numeric-character test.
  return std::any_of(id.begin(), id.end(), isASCIIDigit) ? id : "redacted";
}

std::string oneOf(std::string_view value, const Set& allowed) {
  std::string_view t = trimmed(value);
  if (t.empty()) return "none";
  // The set's std::less<> allows a lookup by string_view without building a string. Case matters:
  // "Chat" gives "other".
  return allowed.contains(t) ? std::string(t) : "other";
}

std::string shortNumber(std::string_view value) {
  std::string_view t = trimmed(value);
  if (t.empty()) return "none";
  return matchesWhole(shortNumberShape(), t) ? std::string(t) : "other";
}

std::string chip(std::string_view value) {
  std::string_view t = trimmed(value);
  if (t.empty()) return "none";
  return matchesWhole(chipShape(), t) ? std::string(t) : "other";
}

bool hasForeignCharacter(std::string_view value) {
  // A byte test: every byte of a non-ASCII character is foreign.
  return std::any_of(value.begin(), value.end(), [](char c) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isASCIIDigit(c) || c == '+' || c == '-' || c == '.' ||
              c == '_';
    return !ok;
  });
}

bool looksSensitive(std::string_view value) {
  // Lowercasing first lets one spelling catch all, such as "HF_" or "GGUF". Prefixes count at the
  // start alone, parts anywhere.
  std::string lower = textcoding::asciiLowercased(value);
  for (std::string_view prefix : {"hf_", "sk-", "sk_", "bearer"})
    if (lower.starts_with(prefix)) return true;
  for (std::string_view part : {"..", "gguf", "safetensors", ".bin", ".json", "mlx-community", "unsloth"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

bool looksLikeToken(std::string_view value) {
  if (looksSensitive(value)) return true;
  std::size_t longest = 0, run = 0;
  for (char c : value) {
    // A separator ends the current run, so ordinary versions stay short: "1.2.3-beta" has a
    // longest run of 4. A run of 24 characters passes and 25 counts as a token, which catches a
    // 32-digit hash.
    if (c == '.' || c == '_' || c == '+' || c == '-') {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return longest > 24;
}

// Allows longer text than the identifier rule and applies no run-length test, so a long catalogue
// name can pass.
bool isShareableModelID(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '.'; })) return false;
  if (looksSensitive(value)) return false;
  return !OrvaneCore::containsNonSlugCharacter(value);
}

}  // namespace TelemetrySanitizer

std::string ModelRef::telemetryValue() const {
  switch (kind) {
    case Kind::hfBrowse: return "hf_browse";
    case Kind::local: return "local";
    // A refused identifier is reported just like a local model, so the two cannot be told apart in
    // the data.
    case Kind::catalogue: return TelemetrySanitizer::isShareableModelID(id) ? id : "local";
  }
  // Reached if kind holds a value outside the enumerators; it then gives the least revealing
  // answer.
  return "local";
}

}  // namespace TelemetryKit
