// The outermost middleware: stamps every answered reply with "x-request-id"
// and hands one RequestLogEntry per answered request to the application, once
// the reply is complete (for a streamed body without a declared length, when
// its last byte has been written), with one info line in the log.
#pragma once

#include <APIServerKit/core/RequestLogEntry.hpp>

#include <http/Router.hpp>
#include <sys/Log.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace APIServerKit {

// "1s 5ms", "250ms": seconds and milliseconds, zero units left out.
std::string latencyText(std::chrono::nanoseconds latency);

struct RequestLogMiddleware {
  std::optional<sys::Logger> logger;
  // Must return at once.
  std::function<void(const RequestLogEntry&)> sink;

  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
