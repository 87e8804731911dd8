// Ends engine processes left over from an earlier run of the application: the
// engines named by record files ("engine-<pid>.json") whose owner has gone,
// and orphaned engine programs under the helper folders. Also writes and
// removes those records for the engines this run starts.
#pragma once

#include "EngineKit/ProcessIdentity.hpp"

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

// The record of one started engine.
struct TrackedHelper {
  ProcessIdentity process;
  std::int32_t pgid = 0;
  ProcessIdentity owner;
  std::string executablePath;  // for diagnosis only

  // One compact JSON object, keys in declared order.
  std::string encode() const;
  // None unless every key is present with the right type.
  static std::optional<TrackedHelper> decode(std::string_view json);

  bool operator==(const TrackedHelper&) const = default;
};

namespace EngineReaper {

// Stops what earlier runs left behind; gives the ids stopped, in order.
// Never throws.
conc::Task<std::vector<std::int32_t>> reapOrphans(std::optional<std::filesystem::path> recordsDirectory,
                                                  std::vector<std::filesystem::path> helperDirectories,
                                                  conc::Duration grace);

// "<folder>/engine-<pid>.json"
std::filesystem::path recordURL(std::int32_t pid, const std::filesystem::path& folder);

// Writes the record of a just-started engine, owned by this process. Any
// failure leaves no record and reports nothing.
void record(std::int32_t pid, std::int32_t pgid, const std::filesystem::path& executable,
            const std::filesystem::path& folder);
// Removes the record; failures are ignored.
void forget(std::int32_t pid, const std::filesystem::path& folder);

// SIGTERM to the group (`pgid` when 2 or more, else `pid`), SIGKILL once
// `grace` has passed while `pid` still runs.
conc::Task<void> terminate(std::int32_t pid, std::int32_t pgid, conc::Duration grace);

std::vector<std::int32_t> allProcessIDs();
std::optional<std::string> executablePath(std::int32_t pid);
// `path` lies under one of the prefixes and is named like an engine program.
bool isEngineExecutable(std::string_view path, const std::vector<std::string>& prefixes);
// The folder with symbolic links resolved and a trailing "/".
std::string folderPrefix(const std::filesystem::path& folder);

}  // namespace EngineReaper

}  // namespace EngineKit
