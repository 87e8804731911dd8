/*
 * Runs a real server with two routes whose work goes through runWatchingClientClose(), once with
 * true and once with false as its second argument. With true, both the finished reply and the
 * error thrown by the work must carry "Connection: close"; with false, the thrown error must not.
 * The error shapes are the one middleware, so the thrown errors arrive as JSON bodies.
 */
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/middleware/ErrorShapeMiddleware.hpp>
#include <APIServerKit/models/ClientClose.hpp>

#include <http/Client.hpp>
#include <http/RequestContext.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

using namespace APIServerKit;
using namespace std::chrono_literals;

TEST(ClientClose, ConnectionCloseOnWholeRepliesAndTheirErrorsOnly) {
  http::Router router;
  router.use(ErrorShapeMiddleware{});
  router.get("/v1/whole", [](http::RequestContext& request) {
    bool fail = request.header("x-fail").has_value();
    return runWatchingClientClose(request, true, [&] {
      if (fail) throw APIError::modelUnavailable("busy", 5);
      return jsonReply(OrvaneCore::JSON{{"b", "x/y"}, {"a", 1}});
    });
  });
  router.get("/v1/streamed", [](http::RequestContext& request) {
    return runWatchingClientClose(request, false,
                                  []() -> http::Response { throw APIError::modelUnavailable("busy", 5); });
  });
  http::Server server(std::move(router));
  server.start();
  auto get = [&](const std::string& path, http::Headers headers = {}) {
    http::ClientRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    request.headers = std::move(headers);
    return http::Client().send(request);
  };

  auto whole = get("/v1/whole");
  EXPECT_EQ(whole.status, 200);
  // The keys come out sorted although "b" was given first, and the slash stays unescaped.
  EXPECT_EQ(whole.body, R"({"a":1,"b":"x/y"})");
  EXPECT_EQ(whole.header("Content-Type"), "application/json");
  EXPECT_EQ(whole.header("Connection"), "close");

  auto failed = get("/v1/whole", {{"x-fail", "1"}});
  EXPECT_EQ(failed.status, 503);
  // The 5 is the delay given to modelUnavailable().
  EXPECT_EQ(failed.header("Retry-After"), "5");
  EXPECT_EQ(failed.header("Connection"), "close");
  EXPECT_EQ(failed.body, R"({"error":{"code":"model_unavailable","message":"busy","type":"server_unavailable"}})");

  auto streamed = get("/v1/streamed");
  EXPECT_EQ(streamed.status, 503);
  EXPECT_NE(streamed.header("Connection"), "close");
  server.stop(1s);
}
