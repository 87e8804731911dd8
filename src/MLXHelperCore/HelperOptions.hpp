// The helper program's whole configuration: its command-line options with
// their defaults and help texts, the parsing and the check that run before
// the program starts, the values derived from the options, and VersionInfo,
// the record that `--version` prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "MLXHelperCore/PromptCacheStore.hpp"

namespace MLXHelperCore {

// A rejected command line. The program writes "Error: ", the message and the
// usage text to standard error and exits with status 64.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shortest context the helper serves.
inline constexpr std::int64_t minimumContextLength = 256;

struct HelperOptions {
  std::optional<std::string> model;
  std::int64_t context = 4096;
  std::string host = "127.0.0.1";
  std::int64_t port = 8080;
  std::optional<std::string> alias;
  std::optional<std::string> logFile;
  std::optional<std::string> promptCacheDir;
  std::int64_t promptCacheMaxMB = 2048;
  std::optional<std::string> draftModel;
  std::int64_t draftTokens = 2;
  bool embeddings = false;
  bool printVersion = false;

  // Throws OptionError with the first fault found, in a fixed order; no
  // check runs with `--version`.
  void validate() const;

  std::optional<std::filesystem::path> modelURL() const;
  std::optional<std::filesystem::path> draftModelURL() const;
  std::optional<PromptCacheStore> promptCacheStore() const;
  // The model identifier that the model list reports.
  std::string resolvedAlias() const;
};

// The command line as the argument parser reads it: the options, or a request
// for the help text ("-h" or "--help" anywhere).
struct HelperCommandLine {
  bool showHelp = false;
  HelperOptions options;

  // Parses the arguments after the program name; does not validate. Throws
  // OptionError for unknown options, missing values and values that are not
  // whole numbers.
  static HelperCommandLine parse(const std::vector<std::string>& arguments);
  // "Usage: " and the synopsis, then where to find help; ends with a newline.
  static std::string usage(std::string_view commandName);
  // The whole help text, starting with the abstract; ends with a newline.
  static std::string help(std::string_view commandName, std::string_view abstract);
};

// Expands a leading "~" or "~user" to the home folder and makes a relative
// path absolute against the current working folder. Nothing else changes.
std::filesystem::path expandUserPath(std::string_view path);

struct VersionInfo {
  std::string version;
  std::int64_t engineAPI = 0;
  std::string runtimeVersion;
  std::vector<std::string> modelTypes;
  std::vector<std::string> capabilities;

  // The key under which the language-model runtime's version is written.
  static constexpr std::string_view runtimeVersionKey = "lm_runtime_version";

  // One line of JSON, keys sorted, "/" not escaped; "" if it cannot be encoded.
  std::string json() const;
  // Requires all five keys with values of their types; throws std::runtime_error otherwise.
  static VersionInfo decode(std::string_view text);

  bool operator==(const VersionInfo&) const = default;
};

}  // namespace MLXHelperCore
