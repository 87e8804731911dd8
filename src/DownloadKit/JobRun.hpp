// The body of one download job: its files one after another into the job's
// partial folder (free space checked before each, progress reported at a
// bounded rate, transient failures retried), each checked against its
// digest, then moved into place and registered. Every outcome is written to
// the job's row and announced.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/Task.hpp>

#include <DownloadKit/DownloadJob.hpp>
#include <DownloadKit/DownloadStore.hpp>
#include <DownloadKit/FileDownload.hpp>

namespace DownloadKit {

struct JobEnvironment {
  const DownloadStore* store = nullptr;
  StorageKit::ModelLibrary* library = nullptr;
  std::function<void(const DownloadEvent&)> emit;
  // Free bytes of the volume that holds a folder; nothing when unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace;
  // Bytes that other running jobs still have to write on the folder's volume.
  std::function<std::uint64_t(const std::filesystem::path&, const std::string& jobID)> reservedBytes;
  // Extra headers for a file's URL (the hub token rule).
  std::function<std::map<std::string, std::string>(const std::string& url)> headers;
  // Whether the job's task was cancelled to remove it (else it is paused).
  std::function<bool(const std::string& jobID)> cancelRequested;
  std::vector<DownloadRetry::Duration> retryDelays = DownloadRetry::standardDelays();
  conc::Clock* clock = &conc::systemClock();
  std::chrono::duration<double> progressInterval{0.25};
};

// Runs the job with this id to its end: done, failed, paused or removed.
// Never throws; a missing row ends it without a word.
conc::Task<void> runJob(std::string id, JobEnvironment environment);

// Deletes a job's partial folder and then its row, announcing `removed`. The
// folder is deleted only when it is the job's own folder: an id with "/",
// a symbolic link on the way or a folder that is not where it should be
// leaves the files alone and deletes only the row.
void removeJob(const DownloadJob& job, const JobEnvironment& environment);

}  // namespace DownloadKit
