/*
 * Checks route matching, middleware order and event framing in memory, by handing a RequestContext
 * straight to Router::handle without a socket. A match returns the handler's Response, while an
 * unknown path, a wrong method or a bad escape leaves the router as an HttpError. Middleware wraps
 * that whole process, so it can see, reshape or prevent the outcome. The routing tests share one
 * table of routes; the middleware tests build their own routers.
 */
#include <http/HttpError.hpp>
#include <http/Router.hpp>

#include <gtest/gtest.h>

using namespace http;

namespace {

// The parameter route is added before "list", and the "**" route before "status", so a router that
// took the first match would fail the precedence cases. Two patterns lack the leading slash on
// purpose: they must match the same paths as if they had it.
Router makeRouter() {
  Router r;
  r.get("/health", [](RequestContext&) { return Response::text(200, "health"); });
  r.get("v1/models", [](RequestContext&) { return Response::text(200, "models"); });
  r.get("/v1/models/:id", [](RequestContext& c) { return Response::text(200, "model:" + c.param("id")); });
  r.get("/v1/models/list", [](RequestContext&) { return Response::text(200, "list"); });
  r.post("/v1/chat/completions", [](RequestContext&) { return Response::text(200, "chat"); });
  r.add("DELETE", "/v1/models/:id", [](RequestContext& c) { return Response::text(200, "deleted:" + c.param("id")); });
  r.post("tokenize", [](RequestContext&) { return Response::text(200, "tokenize"); });
  r.post("/admin/models/**", [](RequestContext& c) { return Response::text(200, "rest:" + c.path); });
  r.post("/admin/models/status", [](RequestContext&) { return Response::text(200, "status"); });
  return r;
}

struct Outcome {
  unsigned status;
  std::string body;
  std::string allow;
};

// Turns both ways a request can end into one comparable value. A thrown HttpError leaves the body
// empty, and its Allow header becomes "" when absent, so a table row can state that no such header
// is expected.
Outcome run(const Router& router, const std::string& method, const std::string& path) {
  RequestContext c;
  c.method = method;
  c.path = path;
  try {
    auto r = router.handle(c);
    return {r.status, r.body, ""};
  } catch (const HttpError& e) {
    return {e.status, "", e.headers.get("Allow").value_or("")};
  }
}

}  // namespace

TEST(Router, RoutesByMethodAndPathWith404And405) {
  const Router router = makeRouter();
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body, allow;
  };
  // Segments are split before they are decoded: "org%2FQwen3-4B" stays one segment and reaches the
  // handler as "org/Qwen3-4B", whereas "a/b" is two and finds no route. Extra slashes are ignored
  // but letter case counts. A path known under other methods gives 405 with those methods in
  // alphabetical order, so "DELETE, GET" although GET was added first.
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"GET", "//health/", 200, "health", ""},
      {"GET", "/v1/models", 200, "models", ""},
      {"GET", "/v1/models/org%2FQwen3-4B", 200, "model:org/Qwen3-4B", ""},
      {"GET", "/v1/models/list", 200, "list", ""},  // a literal segment beats a parameter
      {"DELETE", "/v1/models/m1", 200, "deleted:m1", ""},
      {"POST", "/tokenize", 200, "tokenize", ""},
      {"POST", "/v1/chat/completions", 200, "chat", ""},
      {"GET", "/nope", 404, "", ""},
      {"GET", "/v1/models/a/b", 404, "", ""},
      {"GET", "/Health", 404, "", ""},
      {"POST", "/health", 405, "", "GET"},
      {"GET", "/v1/chat/completions", 405, "", "POST"},
      {"PUT", "/v1/models/m1", 405, "", "DELETE, GET"},
      {"GET", "/v1/models/%zz", 400, "", ""},
      // "**" takes one or more segments; literal routes still win.
      {"POST", "/admin/models/a/b%2Fc/load", 200, "rest:/admin/models/a/b%2Fc/load", ""},
      {"POST", "/admin/models/load", 200, "rest:/admin/models/load", ""},
      {"POST", "/admin/models/status", 200, "status", ""},
      {"POST", "/admin/models", 404, "", ""},
      {"GET", "/admin/models/x", 405, "", "POST"},
  };
  for (const auto& c : cases) {
    auto o = run(router, c.method, c.path);
    EXPECT_EQ(o.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(o.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(o.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, MiddlewareRunsInOrderAndSeesResponsesAndErrors) {
  Router router;
  std::vector<std::string> log;
  router.use([&](RequestContext& c, const Next& next) {
    log.push_back("outer in");
    try {
      // Errors from the inner middleware, the route lookup and the handler all surface here as
      // exceptions, so the try block must enclose this call.
      Response r = next(c);
      r.headers.set("x-stamp", "1");
      log.push_back("outer out " + std::to_string(r.status));
      return r;
    } catch (const HttpError& e) {
      log.push_back("outer error " + std::to_string(e.status));
      Response r = Response::text(e.status, "shaped: " + e.reason);
      r.headers.set("x-stamp", "1");
      return r;
    }
  });
  router.use([&](RequestContext& c, const Next& next) {
    log.push_back("inner in");
    // Locals carry values from middleware to the handler within one context; the handler's
    // any_cast needs exactly std::string, hence the explicit conversion from the literal.
    c.locals["user"] = std::string("alice");
    return next(c);
  });
  router.get("/who",
             [](RequestContext& c) { return Response::text(200, std::any_cast<std::string>(c.locals.at("user"))); });
  router.get("/teapot", [](RequestContext&) -> Response { throw HttpError(418, "short and stout"); });

  RequestContext c;
  c.method = "GET";
  c.path = "/who";
  auto r = router.handle(c);
  EXPECT_EQ(r.body, "alice");
  EXPECT_EQ(r.headers.get("x-stamp"), "1");
  EXPECT_EQ(log, (std::vector<std::string>{"outer in", "inner in", "outer out 200"}));

  log.clear();
  c.path = "/missing";
  r = router.handle(c);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "shaped: Not Found");
  // "inner in" appears although no route matches: the lookup happens at the end of the chain,
  // after both middlewares have been entered.
  EXPECT_EQ(log, (std::vector<std::string>{"outer in", "inner in", "outer error 404"}));

  c.path = "/teapot";
  r = router.handle(c);
  EXPECT_EQ(r.status, 418u);
}

TEST(Router, MiddlewareCanAnswerWithoutCallingNext) {
  Router router;
  router.use([](RequestContext& c, const Next& next) {
    if (!c.header("Authorization")) return Response::text(401, "no key");
    return next(c);
  });
  bool reached = false;
  router.get("/x", [&](RequestContext&) {
    reached = true;
    return Response::text(200, "x");
  });
  RequestContext c;
  c.method = "GET";
  c.path = "/x";
  EXPECT_EQ(router.handle(c).status, 401u);
  EXPECT_FALSE(reached);
  // Set in lower case but looked up as "Authorization", so this also relies on header names
  // ignoring case.
  c.headers.set("authorization", "Bearer k");
  EXPECT_EQ(router.handle(c).status, 200u);
  EXPECT_TRUE(reached);
}

TEST(Response, ServerSentEventFraming) {
  EXPECT_EQ(sseEvent("{\"a\":1}"), "data: {\"a\":1}\n\n");
  // A line break inside the data would end the field early, so each line gets its own "data:"
  // prefix, and "\r\n" counts as one break. Empty data still produces one data line.
  EXPECT_EQ(sseEvent("line1\nline2\r\nline3", "update"), "event: update\ndata: line1\ndata: line2\ndata: line3\n\n");
  EXPECT_EQ(sseEvent(""), "data: \n\n");
}
