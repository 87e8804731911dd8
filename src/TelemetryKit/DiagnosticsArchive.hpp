// The diagnostics archive the user saves and attaches by hand: a folder of
// redacted files (hardware summary, filtered settings, engine versions,
// loaded models, recent log lines and the log files), zipped to the place the
// user chose. It never sends anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TelemetryKit/Redactor.hpp"

namespace TelemetryKit {

// The zip program failed: "zip exited with <status>", or why it did not run.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DiagnosticsArchive {
 public:
  static constexpr std::size_t maxLogFileLines = 5000;
  static constexpr std::size_t maxAppLogLines = 200;

  struct Inputs {
    std::optional<std::filesystem::path> logsDirectory;  // only its direct entries are looked at
    std::string hardwareJSON;                            // written redacted, not parsed
    std::map<std::string, std::string> settings;         // key to value as text
    std::map<std::string, std::string> engineVersions;   // "mlx" / "llama.cpp" to a version description
    std::vector<std::string> loadedModels;
    std::vector<std::string> appLogLines;  // oldest first
    std::string appVersion;
  };

  explicit DiagnosticsArchive(Redactor redactor) : redactor_(std::move(redactor)) {}

  // Writes the files into `folder` (made when missing) and returns their
  // relative names in the order written. Throws the file system's error.
  std::vector<std::string> writeFolder(const Inputs& inputs, const std::filesystem::path& folder) const;

  // Stages the folder under the temporary folder, zips it to `destination`
  // as the single top-level folder `folderName`, and removes the staging
  // folder in every case. Blocks until the zip program has finished.
  void exportArchive(const Inputs& inputs, const std::filesystem::path& destination, const std::string& folderName,
                     const std::filesystem::path& zipProgram = "/usr/bin/zip") const;

  static const std::set<std::string, std::less<>>& allowedSettingKeys();
  static bool isSafeSetting(std::string_view key, std::string_view value,
                            const std::set<std::string, std::less<>>& allowed);
  static std::string sanitizedLogFileName(std::string_view name);

  // The last `maxLines` lines of the file (split at every line feed, so a
  // final line feed gives an empty last line), read from its end so that
  // memory stays bounded by the lines kept; nothing when the file cannot be
  // read or that tail is not UTF-8.
  static std::optional<std::vector<std::string>> tailLines(const std::filesystem::path& file, std::size_t maxLines);

 private:
  Redactor redactor_;
};

}  // namespace TelemetryKit
