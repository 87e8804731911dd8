// One generation of the helper's backend, from a prepared request to the
// Engine API's events: the runtime's settings for the request, the prompt
// progress figures, and the driver that turns the runtime's stream of text,
// tool calls and completion information into events and statistics.
#pragma once

#include <MLXHelperEngine/MLXPrepared.hpp>
#include <MLXHelperEngine/PromptCacheEntry.hpp>
#include <MLXHelperEngine/TextSplitter.hpp>

#include <MLXHelperCore/GenerationEvent.hpp>
#include <MLXHelperCore/GenerationHandle.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/Generation.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace MLXHelperEngine {

using RunLog = std::function<void(std::string_view line)>;

// Sampling and penalties from the request, the runtime's defaults for the
// rest; no progress callback (the run adds one when progress is reported).
LMCommon::GenerateParameters makeGenerateParameters(const MLXPrepared& prepared);

// The progress of a prompt of `promptLength` tokens of which `cached` came
// from a cache, while the remaining `total` are evaluated and `processed` of
// them are done.
MLXHelperCore::PromptProgress promptProgress(std::int64_t processed, std::int64_t total, std::int64_t promptLength,
                                             std::int64_t cached, double timeMs);

// What a started run reads from: the runtime's stream, the task that feeds
// it (absent for a scripted stream), how many prompt tokens came from a
// cache and the prompt-cache entry the run generates into (text runs).
struct GenerationRun {
  conc::AsyncStream<LMCommon::Generation> stream;
  std::optional<conc::TaskHandle<void>> task;
  std::int64_t cachedTokens = 0;
  std::shared_ptr<PromptCacheEntry> entry;
};

// Reads the stream to its end, to the first stop string or to the task's
// cancellation, and pushes the events it gives. Gives the statistics when
// they became known: from the completion information, or from the run's own
// counts when a stop string ended the answer. Rejected tool calls are only
// logged. An error of the stream passes to the caller. `answered`, when
// given, becomes true once the stream has given text or a tool call.
conc::Task<std::optional<MLXHelperCore::GenerationStats>> streamGeneration(
    conc::AsyncStream<LMCommon::Generation>& stream, TextSplitter& splitter,
    const MLXHelperCore::GenerationEventSink& sink, std::int64_t promptTokens, std::int64_t cachedTokens, RunLog log,
    bool* answered = nullptr);

}  // namespace MLXHelperEngine
