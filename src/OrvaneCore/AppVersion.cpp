/*
 * Turns the version text set at build time into a `SemanticVersion`, with a default-constructed
 * one when it is absent or does not parse.
 */
#include "OrvaneCore/AppVersion.hpp"

namespace OrvaneCore::AppVersion {

SemanticVersion fromBuildString(const char* text) {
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

}  // namespace OrvaneCore::AppVersion
