// Streaming generation with a draft model: the same streams, tasks, loops
// and cancellation as the plain streaming entry points, over a speculative
// token iterator whose main model is the context's model.
#pragma once

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace LMCommon {

// Text and tool calls. Missing cache lists are made by each model. Every
// failure happens before the call returns (then no task is started),
// including the KVCacheError of caches at different positions or that
// cannot be trimmed.
conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                       const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                       std::optional<TokenIterator::Caches> draftCache, std::int64_t numDraftTokens,
                                       const GenerationComponents& components = {},
                                       const ToolDeclarations& tools = std::nullopt);

// Raw token ids; stop tokens are never delivered.
conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  std::shared_ptr<LanguageModel> draftModel,
                                                  std::optional<TokenIterator::Caches> draftCache,
                                                  std::int64_t numDraftTokens,
                                                  const GenerationComponents& components = {});

}  // namespace LMCommon
