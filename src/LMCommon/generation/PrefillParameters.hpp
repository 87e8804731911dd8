// How a prompt is pushed through the model before the first token is drawn:
// in chunks of a step size, cut in one of three ways, with progress reports.
#pragma once

#include <conc/CancellationToken.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace LMCommon {

struct TokenRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

struct PrefillParameters {
  enum class Chunking { balanced, remainder, unchunked };

  static constexpr std::int64_t defaultStepSize = 512;

  std::optional<std::int64_t> stepSize;
  Chunking chunking = Chunking::balanced;
  // (tokens done, total tokens), after every chunk; callable from any thread.
  std::function<void(std::int64_t, std::int64_t)> progress;

  std::int64_t resolvedStepSize(std::int64_t defaultStep, std::optional<std::int64_t> maximumStep = std::nullopt) const;

  std::optional<std::int64_t> chunkLength(std::int64_t count, std::int64_t defaultStep,
                                          std::optional<std::int64_t> maximumStep = std::nullopt) const;

  // Runs body over consecutive token ranges of [0, total), leaving at least
  // `reserving` tokens (and with a reserve, always the last token) for the
  // first generation step. Returns the number of tokens processed.
  // `checkCancellation` runs before every chunk and throws to stop.
  std::int64_t forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                            std::optional<std::int64_t> maximumStep, const std::function<void(TokenRange)>& body,
                            const std::function<void()>& checkCancellation = {}) const;

  // The same, stopping with conc::CancellationError before the next chunk
  // once `cancellation` is cancelled (a task's token, from conc::currentToken).
  std::int64_t forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                            std::optional<std::int64_t> maximumStep, const std::function<void(TokenRange)>& body,
                            const conc::CancellationToken& cancellation) const {
    return forEachChunk(total, reserving, defaultStep, maximumStep, body,
                        [&cancellation] { cancellation.throwIfCancelled(); });
  }
};

}  // namespace LMCommon
