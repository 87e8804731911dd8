// Appends an engine's output to a daily log file per engine kind, rotating the
// file by size and pruning old files by age. One writer per file for the life
// of the process; none of its operations reports an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

class EngineLogWriter {
 public:
  struct Policy {
    std::uint64_t maxBytes = 10'485'760;   // the live file is rotated at this size or more
    std::int64_t keep = 5;                 // rotated copies kept beside the live file
    std::uint64_t checkEvery = 1'048'576;  // bytes written between two size checks
    double maxAge = 1'209'600;             // seconds before a log file is pruned

    static Policy standard() { return {}; }
    bool operator==(const Policy&) const = default;
  };

  using Date = std::chrono::system_clock::time_point;

  // The writer of `file`, created and opened on first use. A writer already
  // registered for the file keeps its own policy.
  static std::shared_ptr<EngineLogWriter> shared(const std::filesystem::path& file,
                                                 const Policy& policy = Policy::standard());
  // The writer of today's (the date's) file of an engine kind in `folder`.
  static std::shared_ptr<EngineLogWriter> shared(const std::filesystem::path& folder, std::string_view engine,
                                                 Date date, const Policy& policy = Policy::standard());
  // "<engine>-YYYY-MM-DD.log", the date taken in the local time zone.
  static std::string fileName(std::string_view engine, Date date);
  // Deletes log files (any entry whose name contains ".log") in `directory`
  // modified more than `maxAge` seconds before `now`; gives the ones deleted.
  static std::vector<std::filesystem::path> prune(const std::filesystem::path& directory, Date now,
                                                  double maxAge = Policy::standard().maxAge);

  ~EngineLogWriter();
  EngineLogWriter(const EngineLogWriter&) = delete;
  EngineLogWriter& operator=(const EngineLogWriter&) = delete;

  const std::filesystem::path& url() const { return url_; }
  const Policy& policy() const { return policy_; }

  // Appends raw bytes as the engine printed them.
  void write(std::string_view data);
  // Appends one line, adding a newline unless the text ends with one.
  void writeLine(std::string_view line);
  // Up to the last `lines` lines of the live file, read from at most its
  // last 262,144 bytes (a line cut by that limit is left out).
  std::vector<std::string> tail(std::int64_t lines);

  static constexpr std::uint64_t tailReadLimit = 262'144;

 private:
  EngineLogWriter(std::filesystem::path url, Policy policy);
  void open();            // caller holds mutex_
  void rotateIfNeeded();  // caller holds mutex_
  void closeHandle();     // caller holds mutex_

  const std::filesystem::path url_;
  const Policy policy_;

  std::mutex mutex_;
  int handle_ = -1;  // -1 when opening failed
  std::uint64_t sinceCheck_ = 0;
};

}  // namespace EngineKit
