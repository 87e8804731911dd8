// Relays an engine's streamed reply to a client and ends it when the engine
// stays silent for too long (300 s by default). The upstream runs on its own
// thread; the consumer (a streamed body) takes chunks with `next()`, which
// waits at most until the last sign of life plus the limit, on the boot-time
// clock. A consumer that goes away cancels the upstream, which then stops
// reading the engine.
#pragma once

#include <http/RequestContext.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace APIServerKit {

class RelayedStream;

struct StreamIdleTimeout {
  static constexpr std::chrono::seconds defaultLimit{300};

  // The limit passed without a chunk from the upstream.
  struct Expired : std::runtime_error {
    Expired() : std::runtime_error("the stream sent nothing for the whole idle limit") {}
  };

  // Hands each chunk to `yield` until it ends (returns) or fails (throws).
  // `yield` returns false once the relay is cancelled; the upstream must then
  // stop soon, and may register on `cancellation` to interrupt a blocked
  // read.
  using Upstream = std::function<void(const std::function<bool(std::string)>& yield, http::Cancellation& cancellation)>;

  // Starts relaying at once; the start counts as the first sign of life.
  static std::unique_ptr<RelayedStream> relay(Upstream upstream, std::chrono::nanoseconds limit = defaultLimit);
};

class RelayedStream {
 public:
  ~RelayedStream();  // cancels the upstream and waits for its thread
  RelayedStream(const RelayedStream&) = delete;
  RelayedStream& operator=(const RelayedStream&) = delete;

  // The next chunk, or nothing at the upstream's end. Throws
  // StreamIdleTimeout::Expired (the upstream is then cancelled) or the
  // upstream's own error.
  std::optional<std::string> next();
  void cancel();

  struct State;

 private:
  friend struct StreamIdleTimeout;
  RelayedStream() = default;

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace APIServerKit
