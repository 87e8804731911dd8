/*
 * Builds the router and holds the pieces its routes share: the two middlewares, the error replies
 * and the texts for decoding errors. A request passes the middlewares and then a handler; health,
 * model list, metrics and shutdown are answered here, while the routes that reach the model live
 * in `Routes`. Handlers share one HelperState, which tells them what has been loaded, and hold
 * copies of the configuration. Failures end as JSON error bodies, whether a handler returns them
 * or an exception reaches `engineAPIMiddleware`.
 */
#include "MLXHelperCore/HelperRouter.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include <http/HttpError.hpp>

#include "MLXHelperCore/StatusDTO.hpp"

namespace MLXHelperCore {

namespace {

std::string quoted(const CodingPath& path) { return "`" + codingPathText(path) + "`"; }

// An empty path points at the top of the JSON, which has no field name to quote.
std::string fieldReference(const CodingPath& path) { return path.empty() ? "The request body" : quoted(path); }

std::string expectedKindText(ExpectedType type) {
  switch (type) {
    case ExpectedType::string: return "a string";
    case ExpectedType::boolean: return "true or false";
    case ExpectedType::int64: return "a whole number";
    case ExpectedType::double_: return "a number";
    case ExpectedType::array: return "an array";
    default: return "an object";
  }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

constexpr std::string_view bodyMustBeObject = "Invalid request: the body must be a JSON object.";
constexpr std::string_view roles = " must be \"system\", \"user\", \"assistant\", \"tool\" or \"developer\".";

// The host part of a "Host" header: "[::1]:80" is "::1", "a:80" is "a".
std::string_view hostName(std::string_view header) {
  // An IPv6 address contains colons itself, so the brackets must be handled before the search for
  // the port's colon. A header whose bracket is not closed comes back whole.
  if (!header.empty() && header.front() == '[') {
    auto close = header.find(']');
    return close == std::string_view::npos ? header : header.substr(1, close - 1);
  }
  auto colon = header.find(':');
  return colon == std::string_view::npos ? header : header.substr(0, colon);
}

http::Response health(const HelperState& state) {
  if (state.isReady()) return jsonResponse(200, "OK", StatusDTO{"ok"});
  return jsonResponse(503, "Service Unavailable", StatusDTO{"loading"});
}

http::Response modelList(const HelperConfiguration& configuration) {
  ModelListDTO list;
  ModelListDTO::Model model;
  model.id = configuration.alias;
  model.created = configuration.created;
  list.data.push_back(model);
  return jsonResponse(200, "OK", list);
}

// Speeds and used context stay unset until a generation has recorded its statistics; the context
// length comes from the configuration and is always given.
http::Response metrics(const HelperState& state, const HelperConfiguration& configuration) {
  auto stats = state.lastStats();
  auto backend = state.backend();
  auto embedder = state.embedder();
  MetricsDTO dto;
  if (stats) {
    dto.tokensPerSecond = stats->tokensPerSecond();
    dto.promptTokensPerSecond = stats->promptTokensPerSecond();
    dto.contextUsed = stats->contextUsed();
  }
  dto.contextTotal = configuration.contextLength;
  if (backend) dto.memoryBytes = backend->memoryBytes();
  // The embedder's figure is used when the backend is absent or reports none.
  if (!dto.memoryBytes && embedder) dto.memoryBytes = embedder->memoryBytes();
  return jsonResponse(200, "OK", dto);
}

http::Response shutdown(const HelperConfiguration& configuration) {
  // The reply goes out first; the stop begins a moment later.
  std::thread([action = configuration.shutdown] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (action) action();
  }).detach();
  return jsonResponse(200, "OK", StatusDTO{"shutting_down"});
}

}  // namespace

http::Router HelperRouter::make(std::shared_ptr<HelperState> state, HelperConfiguration configuration) {
  http::Router router;
  // Registered ahead of the origin guard. The handlers below capture `state` and `configuration`
  // by value, so the router does not depend on this function's parameters after it returns.
  router.use(engineAPIMiddleware);
  router.use(requestOriginGuard(configuration.host));
  router.get("health", [state](http::RequestContext&) { return health(*state); });
  router.get("v1/models", [configuration](http::RequestContext&) { return modelList(configuration); });
  router.get("orvane/metrics",
             [state, configuration](http::RequestContext&) { return metrics(*state, configuration); });
  router.post("orvane/shutdown", [configuration](http::RequestContext&) { return shutdown(configuration); });
  router.post("v1/chat/completions", [state, configuration](http::RequestContext& context) {
    return Routes::chatCompletion(context, state, configuration);
  });
  router.post("v1/completions", [state, configuration](http::RequestContext& context) {
    return Routes::completion(context, state, configuration);
  });
  router.post("v1/embeddings", [state, configuration](http::RequestContext& context) {
    return Routes::embeddings(context, state, configuration);
  });
  router.post("tokenize", [state](http::RequestContext& context) { return Routes::tokenize(context, state); });
  return router;
}

// Both handlers turn the exception into a response, so the API version header is set on error
// replies as well. An HttpError keeps its own status, with its reason as the message if it has no
// body; other exceptions become a 500.
http::Response engineAPIMiddleware(http::RequestContext& context, const http::Next& next) {
  http::Response response;
  try {
    response = next(context);
  } catch (const http::HttpError& error) {
    response =
        errorResponse(error.status, error.reason, error.body ? *error.body : error.reason, "invalid_request_error");
  } catch (...) {
    response = errorResponse(500, "Internal Server Error", describe(std::current_exception()), "server_error");
  }
  response.headers.set(orvaneEngineAPI, std::to_string(engineAPIVersion));
  return response;
}

// Decides from the text alone, without a name lookup, so apart from "localhost" a name does not
// count even if it resolves to a loopback address. Brackets around an IPv6 address are dropped
// first.
bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (http::equalsIgnoreCase(host, "localhost") || host == "::1") return true;
  std::string text(host);
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  in6_addr address6{};
  if (inet_pton(AF_INET6, text.c_str(), &address6) == 1) return IN6_IS_ADDR_LOOPBACK(&address6);
  return false;
}

http::Middleware requestOriginGuard(std::string boundHost) {
  // Worked out once, when the router is built. A server bound to another address is reached under
  // names that are not loopback, so the Host check applies to loopback binding alone.
  bool checkHost = isLoopbackHost(boundHost);
  return [checkHost](http::RequestContext& context, const http::Next& next) {
    // The presence of the header is enough for a refusal; its value is not looked at.
    if (context.header("Origin"))
      return errorResponse(403, "Forbidden", "Requests from web pages are not accepted.", "invalid_request_error");
    if (checkHost) {
      auto host = context.header("Host");
      // A request without a Host header passes. The port is cut off first, so "localhost:8080" is
      // compared as "localhost".
      if (host && !isLoopbackHost(hostName(*host)))
        return errorResponse(403, "Forbidden", "The Host header must name a loopback address.",
                             "invalid_request_error");
    }
    return next(context);
  };
}

http::Response errorResponse(unsigned status, std::string_view reason, std::string_view message,
                             std::string_view type) {
  return jsonResponse(status, reason, ErrorDTO(std::string(message), std::string(type)));
}

http::Response badRequest(std::string_view message) {
  return errorResponse(400, "Bad Request", message, "invalid_request_error");
}

http::Response serverError(std::string_view message) {
  return errorResponse(500, "Internal Server Error", message, "server_error");
}

// With an embedder loaded, completions will not become available, so the answer is a 400 that says
// so. Otherwise the model is still loading and the 503 invites another try.
http::Response notReadyResponse(const HelperState& state) {
  if (state.embedder()) return badRequest(embeddingsOnlyMessage);
  return errorResponse(503, "Service Unavailable", "Loading model", "unavailable_error");
}

http::Response closingConnection(http::Response response) {
  response.headers.set("Connection", "close");
  return response;
}

// Rethrows to reach the exception's text; something thrown that is not a std::exception gets a
// fixed message. `error` must not be null.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

// Joins field names and list positions with dots: "messages", index 0, "content" gives
// "messages.0.content".
std::string codingPathText(const CodingPath& path) {
  std::string text;
  for (const auto& key : path) {
    if (!text.empty()) text += '.';
    text += key.index ? std::to_string(*key.index) : key.name;
  }
  return text;
}

// Words a decoding failure for the client by its kind and the field it happened at. The path
// matters more than the decoder's own text, which is used for corrupted data alone, and then just
// when it was not one of the general descriptions.
std::string decodingErrorMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DecodingError& e) {
    const auto& path = e.codingPath();
    const auto& description = e.description();
    switch (e.kind()) {
      case DecodingError::Kind::keyNotFound: return "Invalid request: " + quoted(path) + " is required.";
      case DecodingError::Kind::typeMismatch:
        return "Invalid request: " + fieldReference(path) + " must be " + expectedKindText(e.expectedType()) + ".";
      case DecodingError::Kind::valueNotFound:
        return "Invalid request: " + fieldReference(path) + " must be " + expectedKindText(e.expectedType()) +
               ", not null.";
      case DecodingError::Kind::dataCorrupted:
        if (path.empty()) return std::string(bodyMustBeObject);
        // Tested before the description, so a wrong role is answered with the list of accepted
        // ones whatever the decoder said.
        if (path.back().name == "role") return "Invalid request: " + quoted(path) + std::string(roles);
        // Descriptions with these openings are replaced by the "is not valid" sentence that names
        // the field. Other texts are passed on after the prefix.
        if (!description.empty() && !startsWith(description, "Cannot ") && !startsWith(description, "The given data") &&
            !startsWith(description, "Expected ") && !startsWith(description, "Invalid "))
          return "Invalid request: " + description;
        return "Invalid request: " + fieldReference(path) + " is not valid.";
    }
  } catch (...) {}
  // An exception that is not a DecodingError ends here and is reported as a body that is not a
  // JSON object.
  return std::string(bodyMustBeObject);
}

bool noDiskCacheRequested(const http::RequestContext& context) {
  auto value = context.header(orvaneNoDiskCache);
  if (!value) return false;
  std::string_view v(*value);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Being present is a yes unless the trimmed value is "0" or "false" in any letter case: "1" and
  // "yes" turn the cache off, " False " does not.
  return !(v == "0" || http::equalsIgnoreCase(v, "false"));
}

std::string sseErrorEvent(std::string_view message, std::string_view type) {
  // The empty line ends the event. A line break inside the message is escaped by the JSON
  // encoding, so it cannot end the event early.
  return "data: " + sharedJSONEncoder.encode(ErrorDTO(std::string(message), std::string(type))) + "\n\n";
}

// The returned token and the copy in the callback stand for the same cancellation, so a caller can
// pass its token to the gate and still see a later cancel on it.
conc::CancellationToken tokenFor(const http::RequestContext& context) {
  conc::CancellationToken token;
  context.cancellation()->onCancel([token] { token.cancel(); });
  return token;
}

}  // namespace MLXHelperCore
