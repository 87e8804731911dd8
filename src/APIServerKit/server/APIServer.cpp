/*
 * Starts, stops and restarts the local HTTP server and turns start failures into errors with a
 * text for the user. A start reads the settings, picks the listen address, checks the port, has
 * APIRouter::build make a fresh router and then binds; the outcome lands in state_, either the
 * running address or the error that is also thrown. One mutex guards state_ and server_: the
 * public methods that touch them take it, and those ending in Locked expect it to be held already.
 */
#include <APIServerKit/server/APIServer.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/middleware/AuthMiddleware.hpp>
#include <APIServerKit/middleware/CORSMiddleware.hpp>
#include <APIServerKit/middleware/ErrorShapeMiddleware.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>
#include <APIServerKit/middleware/RequestGuards.hpp>
#include <APIServerKit/middleware/RequestLogMiddleware.hpp>

#include <http/Server.hpp>

#include <boost/system/system_error.hpp>

#include <cerrno>

namespace APIServerKit {

// Reads keys and settings afresh at each call; an unset keys reader counts as an empty key list.
Authenticator RouteEnvironment::authenticator() const {
  return Authenticator{keys ? keys() : std::vector<APIKeyRecord>{}, settings().requiresKey()};
}

APIServerError::APIServerError(Kind kind, std::int64_t port, std::string text)
    : kind(kind), port(port), text(std::move(text)) {
  switch (kind) {
    case Kind::portInUse:
      description_ = "Port " + std::to_string(port) +
                     " is already in use by another app. Quit it or choose another port in Settings → Developer.";
      break;
    // The parameter of the same name was moved from in the initialiser list, so the text has to
    // come from the member.
    case Kind::bindFailed: description_ = "The API server couldn't start: " + this->text; break;
    case Kind::keyRequired:
      description_ = "Create an API key before allowing other devices on the network to connect.";
      break;
  }
}

APIServerError APIServerError::portInUse(std::int64_t port) { return {Kind::portInUse, port, {}}; }
APIServerError APIServerError::bindFailed(std::string text) { return {Kind::bindFailed, 0, std::move(text)}; }
APIServerError APIServerError::keyRequired() { return {Kind::keyRequired, 0, {}}; }
std::string APIServerError::description() const { return description_; }

// Tries the most exact evidence first: an APIServerError passes through unchanged, then the system
// error code decides, then the message text, which still catches an address in use when the
// exception carries no such code. What is left becomes bindFailed with the original message.
APIServerError mapStartError(const std::exception& error, std::int64_t port) {
  if (auto* own = dynamic_cast<const APIServerError*>(&error)) return *own;
  // EADDRINUSE is 98 on Linux (48 is the number on other systems).
  if (auto* system = dynamic_cast<const boost::system::system_error*>(&error);
      system && system->code().value() == EADDRINUSE)
    return APIServerError::portInUse(port);
  std::string text = error.what();
  if (text.find("Address already in use") != std::string::npos) return APIServerError::portInUse(port);
  return APIServerError::bindFailed(text);
}

namespace APIRouter {

http::Router build(const RouteEnvironment& environment, const ServerObservers& observers,
                   const std::optional<sys::Logger>& logger,
                   const std::function<void(http::Router&, const RouteEnvironment&)>& extraRoutes) {
  http::Router router;
  const auto origins = environment.settings().corsOrigins;  // read once: a change needs a restart

  router.use(RequestLogMiddleware{logger, observers.request});
  if (!origins.empty()) router.use(AllowListCORSMiddleware(origins));
  router.use(ErrorShapeMiddleware{});
  router.use(RequestGuardMiddleware{environment.settings});
  // The lambdas capture the environment by value, so they don't depend on the caller's reference,
  // and they read keys and limits per call, unlike the origins above.
  router.use(AuthMiddleware{[environment] { return environment.authenticator(); }, observers.keyUsed,
                            environment.authFailures});
  router.use(OriginGuardMiddleware{environment.settings});
  router.use(RateLimitMiddleware{environment.rateLimiter, [environment] { return environment.requestLimit(); }});

  static constexpr RouteGroup groups[] = {managementRoutes, openAIRoutes, anthropicRoutes,
                                          responsesRoutes,  ollamaRoutes, headlessAgentRoutes};
  for (auto group : groups) group(router, environment);
  if (extraRoutes) extraRoutes(router, environment);
  return router;
}

}  // namespace APIRouter

APIServer::APIServer(RouteEnvironment environment, ServerObservers observers, std::optional<sys::Logger> logger,
                     Timeouts timeouts)
    : environment_(std::move(environment)),
      observers_(std::move(observers)),
      logger_(std::move(logger)),
      timeouts_(timeouts) {
  if (!environment_.logger) environment_.logger = logger_;
}

APIServer::~APIServer() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

std::string APIServer::listenHost(const ServerSettings& settings, const std::vector<APIKeyRecord>& keys) {
  if (settings.bind == BindMode::allInterfaces && keys.empty()) throw APIServerError::keyRequired();
  return std::string(bindHost(settings.bind));
}

APIServer::State APIServer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::int64_t APIServer::start() {
  std::lock_guard lock(mutex_);
  return startLocked();
}

std::int64_t APIServer::startLocked() {
  // A running server keeps the port and address it started with; new values take effect through
  // restart.
  if (auto* running = std::get_if<Running>(&state_)) return running->port;

  const ServerSettings settings = environment_.settings();
  std::string host;
  try {
    host = listenHost(settings, settings.bind == BindMode::allInterfaces && environment_.keys
                                    ? environment_.keys()
                                    : std::vector<APIKeyRecord>{});
  } catch (const APIServerError& error) {
    state_ = error;
    throw;
  }
  // Checked before the cast to 16 bits, where 65536 would wrap to 0. Port 0 is let through, and
  // the port reported afterwards is read back from the started server.
  if (settings.port < 0 || settings.port > 65535) {
    auto error =
        APIServerError::bindFailed("The port " + std::to_string(settings.port) + " is not between 0 and 65535.");
    state_ = error;
    throw error;
  }

  http::ServerConfig config;
  config.host = host;
  config.port = static_cast<std::uint16_t>(settings.port);
  config.serverName = "ORVANE";
  config.backlog = 256;
  config.maxHeaderBytes = 81920;
  config.maxHeaderFields = 1000;
  config.headerTimeout = timeouts_.header;
  config.bodyTimeout = timeouts_.body;
  config.maxBodyBytes = APIRequestContext::maxUploadBytes;

  server_.reset();
  auto server =
      std::make_unique<http::Server>(APIRouter::build(environment_, observers_, logger_, extraRoutes), config);
  // The new server stays local until start succeeds, so a failure destroys it and leaves server_
  // empty, with the error kept in state_.
  try {
    server->start();
  } catch (const std::exception& e) {
    auto error = mapStartError(e, settings.port);
    state_ = error;
    throw error;
  }
  const std::int64_t port = server->port();
  server_ = std::move(server);
  state_ = Running{host, port};
  return port;
}

void APIServer::stop() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

void APIServer::stopLocked() {
  if (server_) {
    server_->stop(std::chrono::seconds(5));
    server_.reset();
  }
  // Also clears the error of an earlier failed start.
  state_ = Stopped{};
}

// Holds the lock across both steps, so no other start or stop comes between. It must call the
// Locked versions, as one thread can't lock a std::mutex twice. If the new start fails, the old
// server is already gone.
std::int64_t APIServer::restart() {
  std::lock_guard lock(mutex_);
  stopLocked();
  return startLocked();
}

}  // namespace APIServerKit
