// A multi-turn chat over one loaded model that keeps the conversation and,
// between turns, the model's KV cache, so that a new turn only processes the
// tokens the cache does not hold yet. Turns and cache operations run one at
// a time, in the order they asked for the session's cache.
#pragma once

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/session/ChatSessionError.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/Generation.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/models/LMOutput.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>
#include <LMCommon/speculative/SpeculativeDecodingConfig.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace LMCommon {

class ChatSession {
 public:
  // Runs one tool call and gives its result text; may suspend and fail.
  using ToolDispatch = std::function<conc::Task<std::string>(ToolCall)>;

  // The settings after the model, instructions and starting state.
  struct Options {
    std::optional<SpeculativeDecodingConfig> speculativeDecoding;
    GenerateParameters generateParameters;
    GenerationComponents components;
    UserInput::Processing processing;
    std::optional<PlainValue> additionalContext;
    ToolDeclarations tools;
    ToolDispatch toolDispatch;
  };

  // The transcript the caches cover and its token bookkeeping: the ids whose
  // keys and values `main` holds, then the generated ids not yet fed back.
  struct Conversation {
    std::vector<Chat::Message> messages;
    std::vector<TokenID> cachedTokens;
    std::vector<TokenID> uncommittedTokens;
  };

  struct RealizedCache {
    std::shared_ptr<KVCacheStorage> main;
    std::shared_ptr<KVCacheStorage> draft;
    std::optional<LMOutput::State> state;
    std::optional<Conversation> conversation;
  };

  // The retained state: nothing, a transcript without caches, or caches.
  struct Cache {
    std::variant<std::monostate, std::vector<Chat::Message>, RealizedCache> value;

    static Cache empty() { return {}; }
    static Cache history(std::vector<Chat::Message> messages) { return {std::move(messages)}; }
    static Cache kvcache(RealizedCache realized) { return {std::move(realized)}; }

    bool isEmpty() const { return std::holds_alternative<std::monostate>(value); }
    const std::vector<Chat::Message>* historyMessages() const {
      return std::get_if<std::vector<Chat::Message>>(&value);
    }
    const RealizedCache* realized() const { return std::get_if<RealizedCache>(&value); }
    RealizedCache* realized() { return std::get_if<RealizedCache>(&value); }
  };

  // What one generation pass produced, as the commit reads it.
  struct PassOutcome {
    std::string text;
    std::vector<ToolCall> toolCalls;
    std::vector<RejectedToolCall> rejectedToolCalls;
    std::optional<GenerateStopReason> stopReason;
    bool stoppedEarly = false;
  };

  // A generation in progress: its events and the task that drives it, whose
  // value is the ids the pass generated.
  struct GenerationRun {
    conc::AsyncStream<Generation> stream;
    conc::TaskHandle<std::vector<std::int64_t>> task;
  };

  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions = std::nullopt,
              Options options = {});
  ChatSession(ModelContext model, std::optional<std::string> instructions = std::nullopt, Options options = {});
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, Options options = {});
  ChatSession(ModelContext model, std::optional<std::string> instructions, std::vector<Chat::Message> history,
              Options options = {});
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions, KVCacheList cache,
              std::optional<LMOutput::State> state, Options options = {});
  ChatSession(ModelContext model, std::optional<std::string> instructions, KVCacheList cache,
              std::optional<LMOutput::State> state, Options options = {});
  // The snapshot's metadata is not used.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              PromptCacheSnapshot snapshot, Options options = {});
  ChatSession(ModelContext model, std::optional<std::string> instructions, PromptCacheSnapshot snapshot,
              Options options = {});

  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // Replies. The stream forms return at once; the turn runs in a task of its
  // own and fails through the stream. `respond` collects the text stream.
  conc::Task<std::string> respond(std::string prompt, Chat::Message::Role role = Chat::Message::Role::user,
                                  std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {},
                                  std::vector<UserInputAudio> audios = {});
  conc::Task<std::string> respond(std::string prompt, Chat::Message::Role role, std::optional<UserInputImage> image,
                                  std::optional<UserInputVideo> video, std::optional<UserInputAudio> audio);
  conc::Task<std::string> respond(std::vector<Chat::Message> messages);
  conc::AsyncStream<std::string> streamResponse(std::string prompt, Chat::Message::Role role,
                                                std::vector<UserInputImage> images = {},
                                                std::vector<UserInputVideo> videos = {},
                                                std::vector<UserInputAudio> audios = {});
  conc::AsyncStream<std::string> streamResponse(std::string prompt, std::optional<UserInputImage> image = std::nullopt,
                                                std::optional<UserInputVideo> video = std::nullopt,
                                                std::optional<UserInputAudio> audio = std::nullopt);
  conc::AsyncStream<std::string> streamResponse(std::vector<Chat::Message> messages);
  conc::AsyncStream<Generation> streamGenerationEvents(std::string prompt, Chat::Message::Role role,
                                                       std::vector<UserInputImage> images = {},
                                                       std::vector<UserInputVideo> videos = {},
                                                       std::vector<UserInputAudio> audios = {});
  conc::AsyncStream<Generation> streamGenerationEvents(std::vector<Chat::Message> messages);

  // Cache operations; each waits for the cache.
  conc::Task<void> clear();
  conc::Task<void> waitUntilIdle();
  conc::Task<KVCacheStatus> kvCacheStatus();
  conc::Task<std::optional<KVCacheRuntimeReport>> kvCacheRuntimeReport();
  // Throws noCacheAvailable without a realized cache; the writer's errors
  // pass through unchanged.
  conc::Task<void> saveCache(std::filesystem::path url);

  // A copy of the retained state, taken under the cache's lock.
  conc::Task<Cache> cacheSnapshot();
  // The draft container held for speculative decoding (null when none).
  conc::Task<std::shared_ptr<ModelContainer>> loadedDraftModelSnapshot();

  // Throws kvCacheConfigurationChanged when `requested` differs from the
  // plan of `main`, or of `draft` when there is one.
  static void ensureCachePlanMatches(const KVCachePlan& requested, const KVCacheStorage& main,
                                     const KVCacheStorage* draft);
  // Writes a finished pass into `conversation`; whether it was committed.
  static bool commitTurn(const PassOutcome& outcome, const std::vector<std::int64_t>& tokens,
                         std::int64_t processedTokenCount, Conversation& conversation);
  // Starts the token loop of one pass over a prepared iterator.
  static GenerationRun makeGenerationRun(std::int64_t promptTokenCount, const ModelConfiguration& configuration,
                                         std::shared_ptr<Tokenizer> tokenizer,
                                         std::unique_ptr<TokenIteratorProtocol> iterator, const ToolDeclarations& tools,
                                         ToolCallPolicy toolCallPolicy);

  const std::shared_ptr<ModelContainer>& model() const { return model_; }
  const std::optional<SpeculativeDecodingConfig>& speculativeDecoding() const { return speculativeDecoding_; }

  // Settings read by each turn when it starts; they may change between turns.
  std::optional<std::string> instructions;
  UserInput::Processing processing;
  GenerateParameters generateParameters;
  GenerationComponents components;
  std::optional<PlainValue> additionalContext;
  ToolDeclarations tools;
  ToolDispatch toolDispatch;

  // The values one turn works with, copied when the reply operation starts.
  struct TurnSnapshot;

 private:
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions, Cache initial,
              Options options, bool);
  static Cache startingCache(KVCacheList cache, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters);
  TurnSnapshot snapshot(bool rejectedCallsFail) const;

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<SerialAccessContainer<Cache>> cache_;
  std::shared_ptr<SerialAccessContainer<std::shared_ptr<ModelContainer>>> loadedDraftModel_;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding_;
};

}  // namespace LMCommon
