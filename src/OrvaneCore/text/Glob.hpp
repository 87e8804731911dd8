// Shell-style patterns for file paths and names: "*", "?", "[a-z]" classes,
// "\" escapes and the component wildcard "**". Matching ignores letter case
// and Unicode normalisation and works one path component at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneCore {

class Glob {
 public:
  explicit Glob(std::string pattern);

  // NFC, then lower case.
  static std::string normalize(std::string_view text);

  const std::string& pattern() const { return pattern_; }
  // The normalised pattern's components, empty ones dropped.
  const std::vector<std::string>& parts() const { return parts_; }
  // A pattern without "/" is meant for file names.
  bool isNamePattern() const { return pattern_.find('/') == std::string::npos; }

  bool matchesPath(std::string_view path) const;
  // Only a one-part pattern matches a name; the name is not split.
  bool matchesName(std::string_view name) const;

  bool operator==(const Glob&) const = default;

 private:
  std::string pattern_;
  std::vector<std::string> parts_;
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::Glob> {
  std::size_t operator()(const OrvaneCore::Glob& g) const noexcept;
};
