// One download in the queue and the row of table `download`; the live
// progress of a running job; what the download manager publishes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/LocalModel.hpp>
#include <sql/Row.hpp>
#include <sql/Value.hpp>

#include <DownloadKit/DownloadRequest.hpp>

namespace DownloadKit {

using Date = std::chrono::system_clock::time_point;

enum class DownloadState { queued, running, paused, verifying, done, failed };

// The six states in order.
inline constexpr std::array<DownloadState, 6> allDownloadStates{DownloadState::queued, DownloadState::running,
                                                                DownloadState::paused, DownloadState::verifying,
                                                                DownloadState::done,   DownloadState::failed};

std::string_view rawValue(DownloadState state);
// Case-sensitive: "Queued" is no state.
std::optional<DownloadState> downloadState(std::string_view text);
// Running or verifying: a task works on the job.
inline bool isActive(DownloadState s) { return s == DownloadState::running || s == DownloadState::verifying; }
inline bool isFinished(DownloadState s) { return s == DownloadState::done; }

struct DownloadJob {
  std::string id;  // upper-case UUID
  std::string localModelID;
  std::string url;                             // the primary file's address
  std::string destPath;                        // the primary file's final path
  std::optional<std::uint64_t> expectedBytes;  // every file's size summed; absent when 0
  std::uint64_t receivedBytes = 0;             // finished files plus the bytes of the current one
  std::optional<std::string> sha256;           // the primary file's digest
  DownloadState state = DownloadState::queued;
  std::optional<std::string> error;     // failure text, or the retry note while waiting
  std::optional<sql::Blob> resumeData;  // always absent: transfers resume from the partial file
  Date createdAt;
  Date updatedAt;
  DownloadRequest request;
  std::int64_t currentFile = 0;  // index of the file being transferred; files.size() once all are

  DownloadJob() = default;
  // A new queued job for a request with at least one file. The primary file
  // is the request's first non-projector file, else its first file.
  DownloadJob(DownloadRequest request, Date now);

  bool operator==(const DownloadJob&) const = default;

  const std::string& displayName() const { return request.displayName; }
  // receivedBytes / expectedBytes capped at 1; absent without an expected size.
  std::optional<double> fraction() const;

  static constexpr std::string_view tableName = "download";
  static constexpr std::array<std::string_view, 14> columns{
      "id",    "local_model_id", "url",         "dest_path",  "expected_bytes", "received_bytes", "sha256",
      "state", "error",          "resume_data", "created_at", "updated_at",     "request_json",   "current_file"};
  std::vector<sql::Value> rowValues() const;
  // An unknown state or a request_json that is not a request throws sql::DecodeError.
  static DownloadJob fromRow(const sql::Row& row);
};

struct DownloadProgress {
  std::string jobID;
  std::uint64_t receivedBytes = 0;
  std::optional<std::uint64_t> expectedBytes;
  std::optional<double> bytesPerSecond;    // smoothed; absent until known
  std::optional<std::string> currentFile;  // relativePath of the file in transfer

  bool operator==(const DownloadProgress&) const = default;

  std::optional<double> fraction() const;
  // Bytes left over the speed; absent without both, at a speed of 0 or below,
  // or when more arrived than expected.
  std::optional<double> secondsRemaining() const;
};

struct DownloadEvent {
  struct Changed {
    DownloadJob job;
  };
  struct Removed {
    std::string id;
  };
  struct Progress {
    DownloadProgress progress;
  };
  struct Completed {
    DownloadJob job;
    StorageKit::LocalModel model;
  };
  struct Failed {
    DownloadJob job;
    OrvaneCore::UserFacingError error;
  };
  // A row of the table that could not be read was set aside (its id as
  // stored, possibly empty); the other downloads go on.
  struct SetAside {
    std::string id;
    std::string reason;
  };
  std::variant<Changed, Removed, Progress, Completed, Failed, SetAside> value;
};

}  // namespace DownloadKit
