#include "EngineKit/EngineSession.hpp"

#include <chrono>

namespace EngineKit {

EngineSession& EngineSession::shared() {
  // Never destroyed: requests still running on the engine traffic pool's
  // threads while the process exits give their slots back to it.
  static EngineSession* const session = new EngineSession();
  return *session;
}

std::string EngineSession::hostKey(std::string_view url) {
  auto scheme = url.find("://");
  auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  return std::string(url.substr(0, end));
}

EngineSession::Slot EngineSession::acquire(std::string_view url, const http::CancelToken* cancel) {
  std::string host = hostKey(url);
  std::unique_lock lock(mutex_);
  // The token has no way to wake this wait, so the wait looks at it often.
  while (used_[host] >= maxConnectionsPerHost) {
    if (cancel && cancel->cancelled()) throw http::ClientError(http::ClientError::Kind::Cancelled, "request cancelled");
    freed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  ++used_[host];
  return Slot(this, std::move(host));
}

int EngineSession::inFlight(std::string_view url) const {
  std::lock_guard lock(mutex_);
  auto it = used_.find(hostKey(url));
  return it == used_.end() ? 0 : it->second;
}

void EngineSession::release(const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    if (--used_[host] == 0) used_.erase(host);
  }
  freed_.notify_all();
}

EngineSession::Slot::~Slot() {
  if (session_) session_->release(host_);
}

}  // namespace EngineKit
