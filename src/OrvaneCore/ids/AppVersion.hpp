// The application's own version, fixed by the build (compared against the
// minimum application version that the catalogue and engine manifest demand).
#pragma once

#include <optional>
#include <string>

#include "OrvaneCore/ids/SemanticVersion.hpp"

namespace OrvaneCore::AppVersion {

// The build's version string read as a semantic version; 0.0.0 when the
// build gave none or it is not a version.
SemanticVersion current();

// The build's version text as given; nothing when the build gave none.
std::optional<std::string> buildText();
// The repository revision the build was made from; nothing for a build made
// outside a repository.
std::optional<std::string> buildID();

// How current() reads the build's string; null means the build gave none.
SemanticVersion fromBuildString(const char* text);

}  // namespace OrvaneCore::AppVersion
