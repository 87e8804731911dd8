// libFuzzer target for the server's request path: bytes from a client go
// through the request parser with the server's limits (head first, then the
// body, in pieces as a socket delivers them, several requests in a row), and
// each complete request through target splitting, the router with path
// parameters, and query and body access.
//
// Build (clang only, by hand):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DORVANE_BUILD_FUZZ=ON
//   cmake --build build/fuzz --target http_request_fuzz
// Run for a minute:
//   mkdir -p /tmp/http-corpus && build/fuzz/tests/http/fuzz/http_request_fuzz -max_total_time=60 -max_len=4096 /tmp/http-corpus tests/http/fuzz/seeds
// (the first byte of each seed is the read size; the rest is the bytes on the wire)

#include <http/HttpError.hpp>
#include <http/RequestTarget.hpp>
#include <http/Router.hpp>

#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bhttp = boost::beast::http;

namespace {

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    r.get("/health", [](http::RequestContext&) { return http::Response::text(200, "ok"); });
    r.get("/v1/models/:id", [](http::RequestContext& c) { return http::Response::text(200, c.param("id")); });
    r.post("/v1/chat/completions", [](http::RequestContext& c) {
      return http::Response::text(200, c.body() + c.queryParam("stream").value_or(""));
    });
    r.add("DELETE", "/v1/models/:id/files/:name",
          [](http::RequestContext& c) { return http::Response::text(200, c.param("name")); });
    return r;
  }();
  return r;
}

void serve(bhttp::request<bhttp::string_body>& request, bool bodyTooLarge) {
  auto target = http::parseTarget(std::string_view(request.target().data(), request.target().size()));
  if (!target) return;
  http::RequestContext context;
  context.method = std::string(request.method_string());
  context.path = target->path;
  context.query = target->query;
  for (const auto& field : request) context.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (bodyTooLarge)
    context.markBodyTooLarge();
  else
    context.setBody(std::move(request.body()));
  try {
    auto response = router().handle(context);
    (void)response;
  } catch (const http::HttpError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read of the socket delivers.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string buffer;
  std::size_t offset = 0;
  auto readMore = [&] {
    if (offset >= input.size()) return false;
    auto n = std::min(piece, input.size() - offset);
    buffer.append(input.substr(offset, n));
    offset += n;
    return true;
  };

  for (int requests = 0; requests < 16; ++requests) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1024);
    parser.body_limit(512);
    boost::beast::error_code ec;
    bool headDone = false, ended = false;
    while (!parser.is_done()) {
      if (!headDone && parser.is_header_done()) {
        headDone = true;
        parser.eager(true);
      }
      std::size_t used = buffer.empty() ? 0 : parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) break;
      if (parser.is_done()) break;
      if (used == 0 && !readMore()) {
        parser.put_eof(ec);
        ended = true;
        break;
      }
    }
    if (ec == bhttp::error::body_limit) {
      serve(parser.get(), true);
      return 0;  // the server closes the connection here
    }
    if (ec || ended || !parser.is_done()) return 0;
    bool keepAlive = parser.get().keep_alive();
    serve(parser.get(), false);
    if (!keepAlive) return 0;
  }
  return 0;
}
