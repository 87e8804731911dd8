#include <DownloadKit/FileDownload.hpp>

#include <conc/Sleep.hpp>

#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadLimits.hpp>

namespace DownloadKit {

namespace {

using OrvaneCore::TransferError;

// What a refused range says about the partial file.
enum class RangeOutcome { none, restart, whole };

// A reply that started elsewhere than the partial file's end, or a server
// whose copy is shorter than the partial file, starts the file over (once);
// a server that has nothing past a partial file of its own full size means
// the file is whole, unless the download expects more than the server has.
RangeOutcome rangeOutcome(const TransferError& error, const DownloadFile& file, std::uint64_t have) {
  if (error.kind() == TransferError::Case::unexpectedRange)
    return error.askedStart() > 0 ? RangeOutcome::restart : RangeOutcome::none;
  if (error.kind() != TransferError::Case::rangeNotSatisfiable || !error.serverSize()) return RangeOutcome::none;
  const std::uint64_t total = *error.serverSize();
  if (total < have) return RangeOutcome::restart;
  if (total == have && total > 0) {
    if (file.sizeBytes != 0 && file.sizeBytes != total) throw DownloadFailure::smallerOnServer(total, file.sizeBytes);
    return RangeOutcome::whole;
  }
  return RangeOutcome::none;
}

}  // namespace

conc::Task<std::uint64_t> downloadFile(DownloadFile file, std::filesystem::path partialFile, FileAttempts attempts) {
  DownloadRetry retry(attempts.retryDelays);
  bool restarted = false;
  while (true) {
    const std::uint64_t before = DownloadLimits::fileSize(partialFile);
    std::exception_ptr failure;
    RangeOutcome range = RangeOutcome::none;
    try {
      auto headers = attempts.headers ? attempts.headers() : std::map<std::string, std::string>{};
      std::uint64_t written = co_await OrvaneCore::FileTransfer::run(
          file.url, partialFile, file.sizeBytes, std::move(headers), attempts.configuration, attempts.onProgress);
      if (file.sizeBytes != 0 && written != file.sizeBytes) throw DownloadFailure::endedEarly(written, file.sizeBytes);
      co_return written;
    } catch (const TransferError& e) {
      failure = std::current_exception();
      try {
        range = rangeOutcome(e, file, before);
      } catch (...) {
        failure = std::current_exception();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (range == RangeOutcome::whole) co_return before;
    if (range == RangeOutcome::restart && !restarted) {
      restarted = true;
      std::error_code ec;
      std::filesystem::resize_file(partialFile, 0, ec);
      if (!ec) continue;
    }
    const bool madeProgress = DownloadLimits::fileSize(partialFile) > before;
    auto wait = retry.next(failure, madeProgress);
    if (!wait) std::rethrow_exception(failure);
    if (attempts.onRetry) attempts.onRetry(retry.note(*wait), failure);
    co_await conc::sleepFor(std::chrono::duration_cast<conc::Duration>(*wait), *attempts.clock);
  }
}

}  // namespace DownloadKit
