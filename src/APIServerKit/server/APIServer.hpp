// The local HTTP server of the application: builds the middleware chain and
// the route groups, binds 127.0.0.1 or 0.0.0.0 on the configured port, and
// keeps the small state (running, failed, stopped) the settings screen shows.
#pragma once

#include <APIServerKit/server/RouteEnvironment.hpp>

#include <http/Router.hpp>
#include <sys/Log.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace http {
class Server;
}

namespace APIServerKit {

class APIServerError : public std::exception {
 public:
  enum class Kind { portInUse, bindFailed, keyRequired };

  static APIServerError portInUse(std::int64_t port);
  static APIServerError bindFailed(std::string text);
  static APIServerError keyRequired();

  Kind kind;
  std::int64_t port = 0;  // portInUse
  std::string text;       // bindFailed

  // The text shown by the settings screen.
  std::string description() const;
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const APIServerError& o) const { return kind == o.kind && port == o.port && text == o.text; }

 private:
  APIServerError(Kind kind, std::int64_t port, std::string text);
  std::string description_;
};

// The error that ended a start, as the settings screen reports it.
APIServerError mapStartError(const std::exception& error, std::int64_t port);

namespace APIRouter {

// The route groups, mounted in this order after the middleware; each dialect
// fills its own.
using RouteGroup = void (*)(http::Router&, const RouteEnvironment&);
void managementRoutes(http::Router&, const RouteEnvironment&);
void openAIRoutes(http::Router&, const RouteEnvironment&);
void anthropicRoutes(http::Router&, const RouteEnvironment&);
void responsesRoutes(http::Router&, const RouteEnvironment&);
void ollamaRoutes(http::Router&, const RouteEnvironment&);
void headlessAgentRoutes(http::Router&, const RouteEnvironment&);

// The chain, outermost first: request log, cross-origin headers (only when
// origins are listed), error shapes, request guards, authentication, origin
// guard, rate limit; then the route groups. `extraRoutes` (tests) are
// mounted last.
http::Router build(const RouteEnvironment& environment, const ServerObservers& observers,
                   const std::optional<sys::Logger>& logger,
                   const std::function<void(http::Router&, const RouteEnvironment&)>& extraRoutes = {});

}  // namespace APIRouter

// Connection time limits: the request head within `header` of the
// connection's start or the previous reply's end, the rest within `body`.
struct ServerTimeouts {
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  std::chrono::milliseconds body{std::chrono::seconds(60)};
};

class APIServer {
 public:
  struct Running {
    std::string host;
    std::int64_t port = 0;
    bool operator==(const Running&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  using State = std::variant<Stopped, Running, APIServerError>;

  using Timeouts = ServerTimeouts;

  APIServer(RouteEnvironment environment, ServerObservers observers, std::optional<sys::Logger> logger,
            Timeouts timeouts = ServerTimeouts());
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // The listen address for these settings: "127.0.0.1", or "0.0.0.0" when
  // every interface is asked for and a key exists; throws keyRequired when
  // none does.
  static std::string listenHost(const ServerSettings& settings, const std::vector<APIKeyRecord>& keys);

  State state() const;
  // The bound port; throws APIServerError. A running server returns its port.
  std::int64_t start();
  // Always ends stopped; in-flight requests get 5 s to finish.
  void stop();
  std::int64_t restart();

  // Routes mounted after the route groups (tests).
  std::function<void(http::Router&, const RouteEnvironment&)> extraRoutes;

 private:
  std::int64_t startLocked();
  void stopLocked();

  RouteEnvironment environment_;
  ServerObservers observers_;
  std::optional<sys::Logger> logger_;
  Timeouts timeouts_;
  mutable std::mutex mutex_;  // serialises start and stop
  State state_ = Stopped{};
  std::unique_ptr<http::Server> server_;
};

}  // namespace APIServerKit
