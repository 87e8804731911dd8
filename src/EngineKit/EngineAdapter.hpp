// Turns a load request into an engine program's command line, descriptor and
// launch. One adapter per engine kind: the llama.cpp server and the MLX helper
// program; EngineAdapters picks the one that fits an installed build.
#pragma once

#include "EngineKit/EngineDescriptor.hpp"
#include "EngineKit/EngineInstall.hpp"
#include "EngineKit/EngineLaunch.hpp"
#include "EngineKit/LoadRequest.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

// No usable engine build for a load: none installed, too old, or of the wrong
// version form. what() is the text the user sees.
class EngineMissingError : public std::runtime_error {
 public:
  static constexpr std::string_view message =
      "The AI engine is missing from this copy of the app. Please reinstall Orvane.";
  EngineMissingError() : std::runtime_error(std::string(message)) {}
};

class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;

  virtual OrvaneCore::EngineID engineID() const = 0;
  // True for the helper program's adapter.
  bool isHelperProgram() const { return engineID() == OrvaneCore::EngineID::mlx; }
  // The Engine API version the engine must report in its "orvane-engine-api"
  // reply header; none means it is not checked.
  virtual std::optional<std::int64_t> expectedEngineAPI() const = 0;
  // Whether the engine answers the "orvane/metrics" route.
  virtual bool servesMetrics() const = 0;
  virtual std::vector<std::string> arguments(const LoadRequest& request, int port,
                                             const std::optional<std::filesystem::path>& logFile) const = 0;
  std::vector<std::string> arguments(const LoadRequest& request, int port) const {
    return arguments(request, port, std::nullopt);
  }
  virtual EngineDescriptor descriptor(const std::filesystem::path& executableURL) const = 0;

  // The install's program with the request's arguments and no log file: the
  // engine process captures the output itself. Nothing else is set.
  EngineLaunch launch(const LoadRequest& request, const EngineInstall& install, int port) const {
    return EngineLaunch{install.executableURL, arguments(request, port, std::nullopt), {}, {}, {}};
  }
};

class LlamaServerAdapter final : public EngineAdapter {
 public:
  // The command-line dialect of a range of llama.cpp builds.
  struct FlagSet {
    std::int64_t minBuild = 0;
    bool flashAttnTakesValue = false;   // "-fa on|off" rather than a bare "--flash-attn"
    std::string disableWebUI;           // the one argument that turns the web page off
    bool hasFit = false;                // automatic fitting exists and is switched off
    bool needsExplicitJinja = false;    // "--jinja" must be given
    bool hasPromptCacheLimits = false;  // context checkpoints and cache memory limits
    bool operator==(const FlagSet&) const = default;
  };

  // The oldest llama.cpp build the application drives.
  static constexpr std::int64_t minimumBuild = 12451;
  // The known dialects, newest first; built once.
  static const std::vector<FlagSet>& dialects();

  // Throws EngineMissingError for a build older than every dialect.
  explicit LlamaServerAdapter(std::int64_t build);

  std::int64_t build() const { return build_; }
  const FlagSet& flags() const { return flags_; }

  OrvaneCore::EngineID engineID() const override { return OrvaneCore::EngineID::llamaCpp; }
  std::optional<std::int64_t> expectedEngineAPI() const override { return std::nullopt; }
  bool servesMetrics() const override { return false; }
  using EngineAdapter::arguments;
  std::vector<std::string> arguments(const LoadRequest& request, int port,
                                     const std::optional<std::filesystem::path>& logFile) const override;
  EngineDescriptor descriptor(const std::filesystem::path& executableURL) const override;

  // The build number in a program's version output: "12451", "b12451", or
  // the digits after the first "build " ("llama.cpp build 12451 (abc)").
  static std::optional<std::int64_t> parseBuild(std::string_view versionText);

  bool operator==(const LlamaServerAdapter& o) const { return build_ == o.build_ && flags_ == o.flags_; }

 private:
  std::int64_t build_;
  FlagSet flags_;
};

class MLXHelperAdapter final : public EngineAdapter {
 public:
  explicit MLXHelperAdapter(OrvaneCore::EngineVersion version) : version_(std::move(version)) {}

  const OrvaneCore::EngineVersion& version() const { return version_; }

  OrvaneCore::EngineID engineID() const override { return OrvaneCore::EngineID::mlx; }
  std::optional<std::int64_t> expectedEngineAPI() const override { return 1; }
  bool servesMetrics() const override { return true; }
  using EngineAdapter::arguments;
  std::vector<std::string> arguments(const LoadRequest& request, int port,
                                     const std::optional<std::filesystem::path>& logFile) const override;
  EngineDescriptor descriptor(const std::filesystem::path& executableURL) const override;

  // The capability words of the helper's version record as a set; chat and
  // tools are always in it, unknown words are ignored.
  static EngineCapabilities capabilities(const std::optional<std::vector<std::string>>& words);

  bool operator==(const MLXHelperAdapter& o) const { return version_ == o.version_; }

 private:
  OrvaneCore::EngineVersion version_;
};

namespace EngineAdapters {
// The adapter for an install: the helper for an MLX build with a semantic
// version, the llama.cpp server for a build number. Any other pairing, or a
// llama.cpp build too old to drive, throws EngineMissingError.
std::unique_ptr<EngineAdapter> adapter(const EngineInstall& install);
}  // namespace EngineAdapters

}  // namespace EngineKit
