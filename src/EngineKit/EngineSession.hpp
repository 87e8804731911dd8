// The connection budget every engine client shares: at most eight requests
// to one engine (scheme, host and port) are in flight at a time, so a burst
// of calls cannot open an unbounded number of sockets to a local engine.
// Callers past the budget wait in line until a request ends.
#pragma once

#include <http/Client.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace EngineKit {

class EngineSession {
 public:
  static constexpr int maxConnectionsPerHost = 8;

  // The one session of the process, made on first use.
  static EngineSession& shared();

  EngineSession() = default;
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Holds one connection of a host's budget until destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : session_(other.session_), host_(std::move(other.host_)) { other.session_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class EngineSession;
    Slot(EngineSession* session, std::string host) : session_(session), host_(std::move(host)) {}
    EngineSession* session_;
    std::string host_;
  };

  // Waits until a connection to the URL's engine is free. A cancelled
  // token ends the wait with ClientError (Cancelled).
  Slot acquire(std::string_view url, const http::CancelToken* cancel = nullptr);

  // Requests to the URL's engine in flight now.
  int inFlight(std::string_view url) const;

  // "http://127.0.0.1:8080/v1/x?y" -> "http://127.0.0.1:8080".
  static std::string hostKey(std::string_view url);

 private:
  void release(const std::string& host);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, int, std::less<>> used_;
};

}  // namespace EngineKit
