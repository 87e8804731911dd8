// The public ways to run a generation over a loaded model: synchronous forms
// that drive the loop on the caller's thread with a per-token callback, and
// streaming forms that return an event stream at once and run the loop in a
// task of its own on a generation worker created for it.
#pragma once

#include <LMCommon/generation/GenerateResult.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/generation/TokenLoop.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

using TokenListCallback = std::function<GenerateDisposition(const std::vector<std::int64_t>&)>;
using TokenCallback = std::function<GenerateDisposition(std::int64_t)>;

// A stream together with the task that feeds it; awaiting the task tells that
// the loop, its clean-up and the stream's finish are over.
template <class Event>
struct GenerationTask {
  conc::AsyncStream<Event> stream;
  conc::TaskHandle<void> task;
};

// Synchronous forms. Those that take parameters build a TokenIterator over
// the context's model with new caches; their failures are the iterator's.
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const TokenListCallback& didGenerate);
GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                                const TokenCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                const TokenCallback& didGenerate);
// Bare prompt tokens over a bare model, under a stand-in configuration.
GenerateResult generate(const std::vector<std::int64_t>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const TokenListCallback& didGenerate);

// Streaming text and tool calls. Every failure happens before the call
// returns; then no task is started.
conc::AsyncStream<Generation> generate(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                       std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                       const ModelContext& context, const GenerationComponents& components = {},
                                       const ToolDeclarations& tools = std::nullopt);
conc::AsyncStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator);
GenerationTask<Generation> generateTask(std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
                                        std::shared_ptr<Tokenizer> tokenizer,
                                        std::unique_ptr<TokenIteratorProtocol> iterator,
                                        const ToolDeclarations& tools = std::nullopt,
                                        ToolCallPolicy toolCallPolicy = {});

// Streaming raw token ids.
conc::AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken = false,
                                                  const GenerationComponents& components = {});
GenerationTask<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<TokenIterator::Caches> cache,
                                                   std::optional<LMOutput::State> state,
                                                   const GenerateParameters& parameters, const ModelContext& context,
                                                   bool includeStopToken = false,
                                                   const GenerationComponents& components = {});
GenerationTask<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                  const ModelConfiguration& modelConfiguration,
                                                  std::shared_ptr<Tokenizer> tokenizer, TokenIterator iterator,
                                                  bool includeStopToken = false);
// The same over any iterator, with the raw handler's stop ids and delivery.
GenerationTask<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                  const ModelConfiguration& modelConfiguration,
                                                  std::shared_ptr<Tokenizer> tokenizer,
                                                  std::unique_ptr<TokenIteratorProtocol> iterator,
                                                  RawTokenLoopHandler handler, bool includeStopToken = false);
// The decoder, when given, supplies the extra stop ids and whether stop
// tokens are delivered.
GenerationTask<TokenGeneration> generateProtocolTokensTask(
    const LMInput& input, std::optional<TokenIterator::Caches> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context, const TokenStreamDecoder* decoder = nullptr,
    const GenerationComponents& components = {});

// The body of a text generation's task that records the generated tokens
// (starting from `initialTokens`) and returns them: what the chat session
// runs. It creates the generation worker and runs the loop there.
conc::Task<std::vector<std::int64_t>> runTokenLoopTask(
    std::unique_ptr<TokenIteratorProtocol> iterator, TextToolTokenLoopHandler handler, ModelConfiguration configuration,
    std::shared_ptr<Tokenizer> tokenizer, GenerationContinuation continuation, std::int64_t promptTokenCount,
    std::vector<std::int64_t> initialTokens);

// The decoder a text generation uses under this configuration.
TextToolTokenLoopHandler makeTextLoopHandler(const ModelConfiguration& configuration,
                                             std::shared_ptr<const Tokenizer> tokenizer, const ToolDeclarations& tools,
                                             ToolCallPolicy policy);

}  // namespace LMCommon
