// One engine build on disk: its kind, version, program and whether it came
// with the application or was downloaded and activated later.
#pragma once

#include "OrvaneCore/ids/EngineID.hpp"
#include "OrvaneCore/ids/EngineVersion.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace EngineKit {

struct EngineInstall {
  enum class Source { bundled, installed };

  OrvaneCore::EngineID id = OrvaneCore::EngineID::llamaCpp;
  OrvaneCore::EngineVersion version;  // equality ignores its shipped mark
  std::filesystem::path executableURL;
  Source source = Source::bundled;

  // "bundled" and "installed"; any other text gives nothing.
  static std::optional<Source> sourceFromText(std::string_view text) {
    if (text == "bundled") return Source::bundled;
    if (text == "installed") return Source::installed;
    return std::nullopt;
  }
  static std::string_view text(Source s) { return s == Source::bundled ? "bundled" : "installed"; }

  bool operator==(const EngineInstall&) const = default;
};

}  // namespace EngineKit
