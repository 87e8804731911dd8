// The engines manifest: for each engine kind the application can install,
// the downloadable builds with their version, channel, requirements and
// archive. Plain values compared member by member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/ids/SemanticVersion.hpp>

namespace UpdaterKit {

struct EngineManifest {
  static constexpr std::int64_t supportedSchemaVersion = 1;

  // A release channel; any text is a channel and stays exactly as written.
  struct Channel {
    std::string rawValue;

    static Channel stable() { return {"stable"}; }
    static Channel beta() { return {"beta"}; }
    // The channels a user on this channel accepts: beta takes stable builds
    // too; any other channel only itself.
    std::set<std::string> acceptedChannels() const;

    auto operator<=>(const Channel&) const = default;
  };

  struct Archive {
    std::string url;  // a gzip-compressed tar archive
    std::uint64_t sizeBytes = 0;
    std::string sha256;  // hexadecimal
    bool operator==(const Archive&) const = default;
  };

  struct Release {
    OrvaneCore::EngineVersion version;
    std::optional<std::string> releasedAt;
    std::optional<OrvaneCore::SemanticVersion> minAppVersion;
    std::optional<OrvaneCore::SemanticVersion> minMacOS;
    Channel channel;
    Archive archive;
    std::optional<std::string> executable;
    std::optional<std::string> notes;
    std::optional<std::vector<std::string>> supportsArchitectures;
    bool operator==(const Release&) const = default;
  };

  struct Engine {
    std::string displayName;
    std::int64_t engineAPI = 0;
    std::vector<Release> releases;  // in document order
    bool operator==(const Engine&) const = default;
  };

  std::int64_t schemaVersion = supportedSchemaVersion;
  OrvaneCore::Date generatedAt;
  // Keyed by the engine's raw value: "llama.cpp" or "mlx".
  std::map<std::string, Engine> engines;

  const Engine* engine(OrvaneCore::EngineID id) const;

  // Reads the document: every key converted from snake_case before it is
  // matched ("engineAPI" and "minMacOS" only as written), engines other than
  // "llama.cpp" and "mlx" skipped unread. Throws OrvaneCore::DecodingError;
  // the schema version is the caller's to check.
  static EngineManifest decode(std::string_view json);

  bool operator==(const EngineManifest&) const = default;
};

}  // namespace UpdaterKit
