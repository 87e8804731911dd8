#include <http/Response.hpp>

namespace http {

Response Response::text(unsigned status, std::string body, std::string_view contentType) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

Response Response::streamed(unsigned status, std::string_view contentType, BodyFunction body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", contentType);
  r.stream = std::move(body);
  return r;
}

std::string sseEvent(std::string_view data, std::string_view event) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // A line break inside the data would end the field early; each line of the
  // data gets its own "data:" field, which the reader joins with "\n".
  std::size_t start = 0;
  while (true) {
    auto end = data.find('\n', start);
    auto line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

Response eventStream(BodyFunction body) {
  Response r = Response::streamed(200, "text/event-stream", std::move(body));
  r.headers.set("Cache-Control", "no-cache");
  return r;
}

}  // namespace http
