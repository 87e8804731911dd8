#pragma once
// A handler's reply: whole (status, headers, body) or streamed, where a body
// function writes the body piece by piece through a BodyWriter (chunked on
// HTTP/1.1), for example as server-sent events.

#include <http/Headers.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace http {

// Writes a streamed body. `write` blocks until the piece has been handed to the
// connection (so a slow reader slows the writer down) and returns false once
// the client has gone, a write has failed or timed out, or the server has
// cancelled the request; every later write then fails too. Safe to call from
// any thread while the body function runs, one write at a time.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool cancelled() const = 0;
};

// Runs off the event loop once the status and headers have been sent; the
// request's context stays valid until it returns. Returning ends the body
// properly; throwing ends the connection without the end of the body, so the
// client sees an incomplete reply.
using BodyFunction = std::function<void(BodyWriter&)>;

struct Response {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  Headers headers;
  std::string body;  // the whole body, unless `stream` is set
  BodyFunction stream;

  static Response text(unsigned status, std::string body, std::string_view contentType = "text/plain; charset=utf-8");
  static Response streamed(unsigned status, std::string_view contentType, BodyFunction body);
};

// One server-sent event: an "event:" line when `event` is given, one "data:"
// line per line of `data`, then the blank line.
std::string sseEvent(std::string_view data, std::string_view event = {});

// A 200 reply of content type "text/event-stream" with "Cache-Control"
// "no-cache", whose body `body` writes (for example with sseEvent).
Response eventStream(BodyFunction body);

}  // namespace http
