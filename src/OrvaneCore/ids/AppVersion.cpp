/*
 * Turns the optional build macros into values. Which branch each accessor takes is settled when
 * this is compiled, and the parsed version goes through one reader whether or not a text was
 * given.
 */
#include "OrvaneCore/ids/AppVersion.hpp"

namespace OrvaneCore::AppVersion {

SemanticVersion fromBuildString(const char* text) {
  // Checked before parse, which takes a string_view: building one from a null pointer is
  // undefined.
  if (text == nullptr) return {};
  return SemanticVersion::parse(text).value_or(SemanticVersion{});
}

SemanticVersion current() {
#ifdef ORVANE_APP_VERSION
  return fromBuildString(ORVANE_APP_VERSION);
#else
  return fromBuildString(nullptr);
#endif
}

std::optional<std::string> buildText() {
#ifdef ORVANE_APP_VERSION
  return std::string(ORVANE_APP_VERSION);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> buildID() {
#ifdef ORVANE_BUILD_ID
  return std::string(ORVANE_BUILD_ID);
#else
  return std::nullopt;
#endif
}

}  // namespace OrvaneCore::AppVersion
