/*
 * Connects a speculative iterator to the shared generation tasks and returns their streams. Both
 * functions first build the iterator, which prepares the prompt in both models, and then hand its
 * ownership to a task that pulls tokens from it. They differ in the task they start: one is given
 * the tool declarations, the other a raw token handler.
 */
#include <LMCommon/speculative/SpeculativeGenerationEntryPoints.hpp>

#include <utility>

namespace LMCommon {

conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                       const ModelContext& context, std::shared_ptr<LanguageModel> draftModel,
                                       std::optional<TokenIterator::Caches> draftCache, std::int64_t numDraftTokens,
                                       const GenerationComponents& components, const ToolDeclarations& tools) {
  // The constructor runs the prompt on the calling thread, so its exceptions leave this function
  // before generateTask is reached.
  auto iterator = std::make_unique<SpeculativeTokenIterator>(input, context.model, std::move(draftModel),
                                                             std::move(cache), std::move(draftCache), std::move(state),
                                                             parameters, numDraftTokens, components);
  // The size passed is that of the whole prompt, even though the iterator has already prepared it.
  return generateTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator), tools)
      .stream;
}

conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  std::shared_ptr<LanguageModel> draftModel,
                                                  std::optional<TokenIterator::Caches> draftCache,
                                                  std::int64_t numDraftTokens, const GenerationComponents& components) {
  // The caches, state and draft model are moved into the iterator, which owns them for the whole
  // run.
  auto iterator = std::make_unique<SpeculativeTokenIterator>(input, context.model, std::move(draftModel),
                                                             std::move(cache), std::move(draftCache), std::move(state),
                                                             parameters, numDraftTokens, components);
  return generateTokenTask(input.text.tokens.size(), context.configuration, context.tokenizer, std::move(iterator),
                           RawTokenLoopHandler{}, false)
      .stream;
}

}  // namespace LMCommon
