// One file of a download job fetched into its partial file: resumed from the
// bytes already there, checked for length, and tried again on the retry
// schedule while the failures are passing ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <OrvaneCore/net/FileTransfer.hpp>
#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <DownloadKit/DownloadRequest.hpp>
#include <DownloadKit/DownloadRetry.hpp>

namespace DownloadKit {

struct FileAttempts {
  // Extra request headers, asked again for every attempt (a token entered
  // meanwhile is used).
  std::function<std::map<std::string, std::string>()> headers;
  std::vector<DownloadRetry::Duration> retryDelays = DownloadRetry::standardDelays();
  // The clock the waits between attempts run on.
  conc::Clock* clock = &conc::systemClock();
  // Before each wait: the note for the downloads list and the error that
  // caused it.
  std::function<void(const std::string& note, const std::exception_ptr& error)> onRetry;
  // The bytes now in the partial file, on the transfer's thread.
  OrvaneCore::FileTransfer::Progress onProgress;
  OrvaneCore::TransferConfiguration configuration;
};

// The partial file's byte count once the file is complete. A file with a
// known size that ends short is DownloadFailure::endedEarly. A resumed reply
// that starts elsewhere than the partial file's end, or a partial file longer
// than the server's, starts the file over once; a server that has nothing
// past a partial file of its full size completes it, unless the file should
// be larger (DownloadFailure::smallerOnServer). The error of the last attempt
// is thrown when the schedule gives up; cancellation ends a transfer or a
// wait at once with conc::CancellationError.
conc::Task<std::uint64_t> downloadFile(DownloadFile file, std::filesystem::path partialFile, FileAttempts attempts);

}  // namespace DownloadKit
