#include <DownloadKit/FileDownload.hpp>

#include <conc/Sleep.hpp>

#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadLimits.hpp>

namespace DownloadKit {

conc::Task<std::uint64_t> downloadFile(DownloadFile file, std::filesystem::path partialFile, FileAttempts attempts) {
  DownloadRetry retry(attempts.retryDelays);
  while (true) {
    const std::uint64_t before = DownloadLimits::fileSize(partialFile);
    std::exception_ptr failure;
    try {
      auto headers = attempts.headers ? attempts.headers() : std::map<std::string, std::string>{};
      std::uint64_t written = co_await OrvaneCore::FileTransfer::run(
          file.url, partialFile, file.sizeBytes, std::move(headers), attempts.configuration, attempts.onProgress);
      if (file.sizeBytes != 0 && written != file.sizeBytes) throw DownloadFailure::endedEarly(written, file.sizeBytes);
      co_return written;
    } catch (...) {
      failure = std::current_exception();
    }
    const bool madeProgress = DownloadLimits::fileSize(partialFile) > before;
    auto wait = retry.next(failure, madeProgress);
    if (!wait) std::rethrow_exception(failure);
    if (attempts.onRetry) attempts.onRetry(retry.note(*wait), failure);
    co_await conc::sleepFor(std::chrono::duration_cast<conc::Duration>(*wait), *attempts.clock);
  }
}

}  // namespace DownloadKit
