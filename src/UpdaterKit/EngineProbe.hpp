// What an installed engine build can do, found without loading a model: the
// helper's version line names the model types it loads and its capability
// words; the engines manifest may list the architectures of a build.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <EngineKit/EngineDescriptor.hpp>
#include <EngineKit/EngineInstall.hpp>

#include "UpdaterKit/EngineManifest.hpp"

namespace UpdaterKit::EngineProbe {

struct Report {
  std::optional<std::set<std::string>> modelTypes;  // absent when the engine named none
  EngineKit::EngineCapabilities capabilities;
  bool operator==(const Report&) const = default;
};

// Runs an MLX helper build with "--version" and reads its last JSON line.
// Nothing for any other engine (nothing is started), a program that cannot
// start, fails or outruns the limit, or output without a readable line.
// Blocks the calling thread; never throws.
std::optional<Report> report(const EngineKit::EngineInstall& install, double timeoutSeconds);
std::optional<std::set<std::string>> modelTypes(const EngineKit::EngineInstall& install, double timeoutSeconds);

// The report in a build's output: the last line that begins with "{".
std::optional<Report> parse(std::string_view output);

// The architectures the manifest lists for the installed release: the first
// release of the install's version decides; a missing or empty list gives
// nothing.
std::optional<std::set<std::string>> manifestArchitectures(const EngineKit::EngineInstall& install,
                                                          const std::optional<EngineManifest>& manifest);

}  // namespace UpdaterKit::EngineProbe
