/*
 * Measures how long a request takes and reports its outcome through one completion step, a lambda
 * that owns the half-filled entry. The rest of the chain runs first and settles the status; the
 * step then adds the latency and the annotations. For a streamed body without a declared length
 * the step moves into a wrapper around the stream and waits for it to end; otherwise it runs just
 * before the reply is returned.
 */
#include <APIServerKit/middleware/RequestLogMiddleware.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>

#include <conc/Clock.hpp>
#include <http/RequestContext.hpp>

#include <memory>

namespace APIServerKit {

std::string latencyText(std::chrono::nanoseconds latency) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
  auto seconds = ms / 1000;
  ms %= 1000;
  std::string out;
  if (seconds > 0) out = std::to_string(seconds) + "s";
  // The test for zero seconds keeps the text from being empty: 400 microseconds are cut to 0 and
  // give "0ms", while 2000 ms give "2s" alone.
  if (ms > 0 || seconds == 0) out += (out.empty() ? "" : " ") + std::to_string(ms) + "ms";
  return out;
}

http::Response RequestLogMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  auto& context = APIRequestContext::of(request);
  const conc::Instant start = conc::BootClock::now();
  RequestLogEntry entry;
  entry.date = std::chrono::system_clock::now();

  http::Response response = next(request);  // a throw passes on: no entry, no line, no header

  response.headers.set(HeaderName::requestID, context.requestID);
  entry.id = context.requestID;
  entry.client = clientText(context.remoteAddress);
  entry.method = request.method;
  entry.path = request.path.empty() ? "/" : request.path;
  entry.status = static_cast<int>(response.status);

  // Holds its own copies because it may run after this call has returned, when the locals here are
  // gone.
  auto complete = [logger = logger, sink = sink, annotations = context.annotations, start,
                   entry = std::move(entry)]() mutable {
    entry.latency = conc::BootClock::now() - start;
    if (logger)
      logger->info(entry.method + " " + entry.path + " " + std::to_string(entry.status) + " " +
                   latencyText(entry.latency) + " request_id=" + entry.id);
    entry.modelID = annotations->modelID();
    entry.apiKeyID = annotations->apiKeyID();
    entry.tokens = annotations->tokens();
    if (sink) sink(entry);
  };

  if (response.stream && !response.headers.contains("Content-Length")) {
    response.stream = [body = std::move(response.stream),
                       complete = std::move(complete)](http::BodyWriter& writer) mutable {
      try {
        body(writer);
      } catch (...) {
        // A body that breaks off is reported as well, before its exception goes on to the caller.
        complete();
        throw;
      }
      complete();
    };
    return response;
  }
  complete();
  return response;
}

}  // namespace APIServerKit
