// One engine build on disk: its kind, version, program and whether it came
// with the application, was downloaded and activated later, or is one the
// user installed on the search path.
#pragma once

#include "OrvaneCore/ids/EngineID.hpp"
#include "OrvaneCore/ids/EngineVersion.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace EngineKit {

struct EngineInstall {
  enum class Source { bundled, installed, system };

  OrvaneCore::EngineID id = OrvaneCore::EngineID::llamaCpp;
  OrvaneCore::EngineVersion version;  // equality ignores its shipped mark
  std::filesystem::path executableURL;
  Source source = Source::bundled;

  // "bundled" and "installed"; any other text gives nothing.
  static std::optional<Source> sourceFromText(std::string_view text) {
    if (text == "bundled") return Source::bundled;
    if (text == "installed") return Source::installed;
    if (text == "system") return Source::system;
    return std::nullopt;
  }
  static std::string_view text(Source s) {
    switch (s) {
      case Source::bundled: return "bundled";
      case Source::installed: return "installed";
      case Source::system: return "system";
    }
    return "bundled";
  }

  bool operator==(const EngineInstall&) const = default;
};

}  // namespace EngineKit
