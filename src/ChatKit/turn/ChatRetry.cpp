/*
 * Sorts the failures of an engine request into passing and lasting ones by rethrowing the captured
 * exception and matching its type, and supplies the waits and the notice that go with a retry.
 */
#include <ChatKit/turn/ChatRetry.hpp>

#include <chrono>

#include <EngineKit/EngineClientError.hpp>
#include <http/Client.hpp>
#include <http/NetworkError.hpp>

namespace ChatKit {

const std::vector<conc::Duration>& ChatRetry::delays() {
  static const std::vector<conc::Duration> values{std::chrono::seconds(1), std::chrono::seconds(4)};
  return values;
}

bool ChatRetry::isRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const EngineKit::EngineClientError& e) {
    // Tested before the status, since an overflow reported with a status such as 500 would
    // otherwise count as retryable, and the same prompt would not fit any better the second time.
    if (e.isContextOverflow()) return false;
    switch (e.errorCase()) {
      case EngineKit::EngineClientError::Case::http: return e.status() == 408 || e.status() == 429 || e.status() > 499;
      case EngineKit::EngineClientError::Case::server:
      case EngineKit::EngineClientError::Case::malformedChunk: return true;
    }
    // Cases of the engine error that the switch doesn't list end up here and are final.
    return false;
  } catch (const http::ClientError& e) {
    using K = http::NetworkErrorKind;
    switch (http::networkErrorKind(e)) {
      case K::networkConnectionLost:
      case K::timedOut:
      case K::cannotConnectToHost:
      case K::cannotFindHost:
      case K::notConnectedToInternet:
      case K::badServerResponse: return true;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

// An `attempt` of 1 gives "(attempt 2)".
std::string ChatRetry::notice(std::int64_t attempt) {
  return "The engine didn't answer. Trying again (attempt " + std::to_string(attempt + 1) + ")\u2026";
}

}  // namespace ChatKit
