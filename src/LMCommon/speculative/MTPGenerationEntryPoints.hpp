// Streaming generation with a multi-token-prediction drafter: the same
// streams, tasks, loops and cancellation as the plain streaming entry
// points, over an MTP speculative token iterator whose main model is the
// context's model.
#pragma once

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace LMCommon {

// Text and tool calls. A missing cache list is made by the context's model.
// Every failure of the iterator's creation happens before the call returns
// (then no task is started).
conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       const GenerateParameters& parameters, const ModelContext& context,
                                       std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                       const GenerationComponents& components = {},
                                       const ToolDeclarations& tools = std::nullopt);

// Raw token ids; stop tokens are never delivered.
conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                                  const GenerationComponents& components = {});

}  // namespace LMCommon
