/*
 * Starts streaming generation with a drafter, either as text and tool calls or as raw token ids.
 * Both functions build a speculative iterator over the context's model, give it to the matching
 * task starter and return that task's stream.
 */
#include <LMCommon/speculative/MTPGenerationEntryPoints.hpp>

#include <utility>

namespace LMCommon {

conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       const GenerateParameters& parameters, const ModelContext& context,
                                       std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                       const GenerationComponents& components, const ToolDeclarations& tools) {
  // The iterator's constructor runs the whole prompt and samples the first token, so that work is
  // done on the calling thread and its errors are thrown from here, before a task exists.
  auto iterator = std::make_unique<MTPSpeculativeTokenIterator>(input, context.model, std::move(mtpDrafter),
                                                                std::move(cache), parameters, blockSize, components);
  return generateTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator), tools)
      .stream;
}

conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  std::shared_ptr<MTPDrafterModel> mtpDrafter, std::int64_t blockSize,
                                                  const GenerationComponents& components) {
  auto iterator = std::make_unique<MTPSpeculativeTokenIterator>(input, context.model, std::move(mtpDrafter),
                                                                std::move(cache), parameters, blockSize, components);
  // The prompt size is taken from the input, because the iterator being moved in has already
  // consumed the prompt.
  return generateTokenTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator),
                           RawTokenLoopHandler{}, false)
      .stream;
}

}  // namespace LMCommon
