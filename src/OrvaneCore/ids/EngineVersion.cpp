/*
 * Reads, writes, orders and hashes engine versions. Parsing strips the shipped mark, tries the
 * bare build form, then falls back to a semantic version with an optional build number. The text
 * functions rebuild those forms, and the folder form swaps dots for underscores so that the same
 * parser can read it back. Ordering and hashing look at the value and leave the mark out.
 */
#include "OrvaneCore/ids/EngineVersion.hpp"

#include <algorithm>

namespace OrvaneCore {

namespace {

constexpr std::string_view bundledPrefix = "bundled-";

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<EngineVersion> EngineVersion::parse(std::string_view text) {
  text = trimWhitespaceAndNewlines(text);
  bool bundled = text.starts_with(bundledPrefix);
  if (bundled) text.remove_prefix(bundledPrefix.size());

  // A "b" with no valid number after it falls through and is then refused below, because the first
  // piece of a semantic version must be a number.
  if (text.starts_with('b')) {
    if (auto n = versioning::parseNonNegative(text.substr(1))) return EngineVersion(Value::build(*n), bundled);
  }

  std::string_view core = text;
  std::optional<std::int64_t> build;
  // Splits at the first plus: "1.2.0+7" gives the core "1.2.0" and build 7, while "1.2.0+" is
  // refused because an empty number does not parse.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = versioning::parseNonNegative(text.substr(plus + 1));
    if (!build) return std::nullopt;
    core = text.substr(0, plus);
  }
  auto version = SemanticVersion::parse(core);
  if (!version) return std::nullopt;
  return EngineVersion(Value::semantic(std::move(*version), build), bundled);
}

std::optional<EngineVersion> EngineVersion::fromDirectoryName(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', '.');
  auto v = parse(text);
  // Clears the mark that parse sets when the name itself begins with "bundled-".
  if (v) v->isBundled = false;
  return v;
}

std::string EngineVersion::versionText() const {
  // Built by appending: "literal" + std::string draws a spurious -Wrestrict
  // from g++ 12 in optimised builds.
  if (value.kind == Value::Kind::build) {
    std::string text(1, 'b');
    text += std::to_string(value.number);
    return text;
  }
  std::string text = value.version.description();
  if (value.buildNumber) {
    text += '+';
    text += std::to_string(*value.buildNumber);
  }
  return text;
}

std::string EngineVersion::description() const {
  if (!isBundled) return versionText();
  std::string text(bundledPrefix);
  text += versionText();
  return text;
}

std::string EngineVersion::directoryName() const {
  std::string text = versionText();
  std::replace(text.begin(), text.end(), '.', '_');
  return text;
}

bool operator<(const EngineVersion& a, const EngineVersion& b) {
  using Kind = EngineVersion::Value::Kind;
  const auto& x = a.value;
  const auto& y = b.value;
  if (x.kind == Kind::build && y.kind == Kind::build) return x.number < y.number;
  if (x.kind == Kind::build) return true;
  if (y.kind == Kind::build) return false;
  const auto& xv = x.version;
  const auto& yv = y.version;
  // Tested before xv < yv, which knows nothing of build numbers and would find neither side
  // smaller: 1.2.0 counts as +0 here and so precedes 1.2.0+7.
  if (xv.major == yv.major && xv.minor == yv.minor && xv.patch == yv.patch && xv.prerelease == yv.prerelease)
    return x.buildNumber.value_or(0) < y.buildNumber.value_or(0);
  return xv < yv;
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::EngineVersion::Value>::operator()(
    const OrvaneCore::EngineVersion::Value& value) const noexcept {
  if (value.kind == OrvaneCore::EngineVersion::Value::Kind::build)
    return std::hash<std::int64_t>{}(value.number) ^ 0x6275696c64ULL;
  std::size_t h = std::hash<OrvaneCore::SemanticVersion>{}(value.version);
  // The added 1 sets a present build number apart from an absent one, which contributes 0, since
  // 1.2.0+0 and 1.2.0 are unequal.
  std::size_t x = value.buildNumber ? std::hash<std::int64_t>{}(*value.buildNumber) + 1 : 0;
  return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
