// The retry policy of a chat turn's engine requests: which failures are
// passing trouble worth another attempt, how long to wait before each one,
// and the notice shown while a retry waits. The coding agent's turn recovery
// uses the same test of errors.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <conc/Clock.hpp>

namespace ChatKit {

struct ChatRetry {
  ChatRetry() = delete;

  // 1 and 4 seconds: a turn retries at most twice.
  static const std::vector<conc::Duration>& delays();

  // Engine errors: never a context overflow; HTTP 408, 429 and anything above
  // 499; the engine's own failures and unreadable chunks. Transport failures:
  // a lost connection, a time-out, a refused or unknown host, no network, a
  // reply that is not HTTP. Nothing else, a cancellation included.
  static bool isRetryable(const std::exception_ptr& error);

  // "The engine didn't answer. Trying again (attempt <attempt + 1>)…": it
  // names the attempt about to be made.
  static std::string notice(std::int64_t attempt);
};

}  // namespace ChatKit
