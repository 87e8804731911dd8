/*
 * Decides whether a failed transfer attempt deserves another try, and after what wait. The caller
 * passes the caught exception to next(), which classifies it through isPassing() and uses up one
 * entry of the delay list. note() words the wait from the count that next() has just advanced, so
 * it belongs after that call.
 */
#include <DownloadKit/DownloadRetry.hpp>

#include <http/NetworkError.hpp>

#include <DownloadKit/DownloadFailure.hpp>
#include <OrvaneCore/net/FileTransfer.hpp>

namespace DownloadKit {
namespace {

bool passingNetworkKind(http::NetworkErrorKind kind) {
  using K = http::NetworkErrorKind;
  switch (kind) {
    case K::networkConnectionLost:
    case K::timedOut:
    case K::cannotConnectToHost:
    case K::cannotFindHost:
    case K::dnsLookupFailed:
    case K::secureConnectionFailed:
    case K::badServerResponse: return true;
    default: return false;
  }
}

}  // namespace

const std::vector<DownloadRetry::Duration>& DownloadRetry::standardDelays() {
  static const std::vector<Duration> delays{Duration(2), Duration(8), Duration(30), Duration(60)};
  return delays;
}

std::optional<DownloadRetry::Duration> DownloadRetry::next(const std::exception_ptr& error, bool madeProgress) {
  if (!isPassing(error)) return std::nullopt;
  // The reset comes before the lookup, so a failure after new bytes starts the list again: with 2,
  // 8, 30 and 60, a third fruitless failure waits 30 s, but 2 s if bytes had arrived.
  if (madeProgress) attempt_ = 0;
  if (attempt_ < delays_.size()) return delays_[attempt_++];
  return std::nullopt;
}

std::string DownloadRetry::note(Duration wait) const {
  // The cast drops fractions: 2.9 is shown as 2, and 0.4 becomes 0 and is raised to 1.
  auto seconds = static_cast<long long>(wait.count());
  if (seconds <= 0) seconds = 1;
  return "Connection problem. Trying again in " + std::to_string(seconds) + " s (try " + std::to_string(attempt_) +
         " of " + std::to_string(delays_.size()) + ")";
}

bool DownloadRetry::isPassing(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OrvaneCore::TransferError& e) {
    switch (e.kind()) {
      case OrvaneCore::TransferError::Case::http: {
        int s = e.status();
        return s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599);
      }
      case OrvaneCore::TransferError::Case::network:
        return passingNetworkKind(http::networkErrorKind(e.code(), e.osErrno()));
      default: return false;
    }
  } catch (const DownloadFailure& e) {
    return e.kind() == DownloadFailure::Case::endedEarly;
  } catch (...) {
    return false;
  }
}

}  // namespace DownloadKit
