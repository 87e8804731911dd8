// The working state of one running chat turn and its steps, one function per
// step: preparing the first request, sending, taking each chunk, the end of a
// stream, finishing the reply, and the failure handling. The thinking budget
// and runaway stops, compaction, retries and web search rounds act at the
// hooks named below.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/turn/ChatSession.hpp>
#include <ChatKit/turn/RunawayGuard.hpp>

namespace ChatKit {

class TurnRunner {
 public:
  TurnRunner(const ChatSession& session, StoredMessage userMessage, ChatThread thread, GenerationSettings settings,
             TurnStream::Continuation continuation, std::vector<MessagePart::Variant> variants,
             std::optional<StoredMessage> continuing, std::vector<StoredMessage> replaced);

  conc::Task<void> run();

  // The text put between a continued reply and its first new piece: one
  // space after , . ; : ! ? before a letter or digit, nothing after a full
  // stop before a digit, and nothing otherwise or when either text is empty.
  static std::string separator(std::string_view previous, std::string_view piece);

  // Ends the reasoning where the engine honours a budget; its trimmed
  // sentence in the reasoning tells that the budget ran out.
  static constexpr std::string_view budgetMessage = "\n\nI have thought about this enough. Time to write the answer.\n";
  static constexpr std::string_view answerNowInstruction = "Answer now, directly and concisely. Do not think out loud.";
  // The reasoning allowance once the answer-now request was sent.
  static constexpr std::int64_t answerNowLimit = 512;
  // The budget sent to the engine: the settings' budget, within half the room
  // the prompt leaves in the context but at least 128; unchanged without a
  // known context length.
  static std::int64_t thinkingBudgetTokens(std::int64_t budget, std::int64_t contextLength,
                                           std::int64_t promptEstimate);
  // The allowance of the turn's own check: a quarter more and 64 for
  // llama.cpp, which counts its reasoning differently; the budget otherwise.
  static std::int64_t localReasoningLimit(std::int64_t budget, OrvaneCore::EngineID engine);

  // Past the search round limit the tool leaves the request, yet a model
  // that still calls it is answered: at most this many more rounds, then
  // further calls are ignored and the reply ends, so that a model that
  // never stops calling cannot hold the turn for ever.
  static constexpr std::int64_t roundsPastLimit = 3;
  static constexpr std::string_view missingQueryText = "web_search needs a query.";
  // The answer to a call of a tool the turn does not have.
  static std::string unknownToolText(std::string_view name);

 private:
  // Why a stream was stopped before its end.
  struct EndReason {
    enum class Kind { thinkingLoop, thinkingBudget, replyLoop };
    Kind kind;
    std::optional<RunawayGuard::Kind> found;  // the loops only
  };

  // What reading one engine stream came to.
  struct StreamEnd {
    std::exception_ptr error;  // set when reading (or a write while reading) failed
  };

  // Preparation, before the first request.
  conc::Task<void> prepare();
  ChatSession::RequestMessages buildRequestMessages() const;
  // Sends the request in its current form and reads its chunks until the
  // stream ends, a check stops it, or it fails.
  conc::Task<StreamEnd> send();
  // One chunk; true when a check stopped the stream.
  conc::Task<bool> takeChunk(const EngineKit::ChatChunk& chunk);
  void flushIfDue();
  // The reply is done: deletes what it replaces, stores it with its numbers
  // and reports it.
  conc::Task<void> finishReply();
  TurnStats statistics() const;
  // Retries or fails; returns when the request should be sent again.
  conc::Task<void> handleFailure(std::exception_ptr error);
  conc::Task<void> failureFinishing();
  conc::Task<void> reportTimings();
  void yieldTexts();
  void yield(TurnUpdate update);
  std::int64_t millisecondsSince(conc::Instant start) const;

  // The thinking budget and runaway stops.
  void applyThinkingBudget();
  // After a reasoning piece was appended and counted; true stops the stream.
  bool reasoningCheck(const std::string& piece);
  // After a reply piece was appended; true stops the stream.
  bool replyCheck(const std::string& piece);
  // With an end reason set: true when the answer-now request was made ready.
  conc::Task<bool> stopDecision();
  // Sets the finish reason a stop calls for and trims a looping text.
  void applyFinishReason();
  // Compaction. Before the first request, when the prompt is about to
  // overflow; true when the history was compacted.
  conc::Task<bool> compactAhead();
  // After the engine refused the prompt as too long; true when the request
  // now holds the compacted history.
  conc::Task<bool> compactOnOverflow(std::exception_ptr error);
  // Folds the older messages into a marker (a summary, or excerpts), puts
  // the reply behind it and rebuilds the request. Never throws; false leaves
  // the store and the turn as they were.
  conc::Task<bool> compactHistory(bool ahead, bool excerptsOnly);
  // The summary the engine writes of `older`; empty when it fails.
  conc::Task<std::string> summary(const std::vector<StoredMessage>& older);
  // Web search rounds. Offers the tool when the turn may use it.
  void offerWebSearch();
  void gatherToolCalls(const EngineKit::ChatChunk& chunk);
  // The stream ended with tool calls that a round answers.
  bool roundDue() const;
  // Answers the calls, records the hits as citations and makes the request
  // ready to be sent again. Store failures and a cancellation during the
  // calls are thrown for the failure handling.
  conc::Task<void> searchRound();
  void resetRunawayGuards(bool reply, bool reasoning);

  const ChatSession& session_;
  ChatStore& store_;
  conc::Clock& clock_;
  TurnStream::Continuation continuation_;

  // Arguments of the turn.
  StoredMessage userMessage_;
  ChatThread thread_;
  GenerationSettings settings_;
  std::vector<MessagePart::Variant> variants_;
  std::optional<StoredMessage> continued_;
  std::vector<StoredMessage> replaced_;
  std::set<UUID> replacedIDs_;

  // Working state.
  EngineKit::ChatRequest request_;
  std::int64_t extraCount_ = 0;
  std::vector<EngineKit::ChatMessage> extraMessages_;
  StoredMessage assistant_;
  std::string replyText_;
  std::string reasoningText_;
  std::vector<MessagePart::Citation> retrievalCitations_;
  std::vector<MessagePart::Citation> webCitations_;
  std::size_t retryCount_ = 0;
  bool compacted_ = false;
  bool overflowLimit_ = false;
  bool continuingFlag_ = false;
  bool webSearchOffered_ = false;
  std::optional<ChatWebSearch> webSearch_;
  PendingToolCalls pendingCalls_;
  std::int64_t rounds_ = 0;
  std::optional<std::string> webSearchAddition_;
  std::optional<ReasoningLevel> reasoningLevel_;
  bool replacePending_ = false;
  bool joinNextPiece_ = false;
  bool firstSend_ = true;
  conc::Instant streamStart_{};
  conc::Instant lastFlush_{};
  std::optional<std::int64_t> firstTokenMs_;
  std::optional<conc::Instant> reasoningStart_;
  std::optional<conc::Instant> reasoningEnd_;
  std::optional<EngineKit::EngineTimings> lastTimings_;
  std::optional<EngineKit::ChatUsage> lastUsage_;
  std::optional<std::string> finishReason_;
  std::optional<EndReason> endReason_;
  std::optional<EndReason> savedEndReason_;
  bool answerNowSent_ = false;
  bool budgetActive_ = false;
  std::int64_t localLimit_ = 0;
  RunawayGuard reasoningGuard_;
  RunawayGuard replyGuard_;
  std::int64_t reasoningPieces_ = 0;
  std::int64_t reasoningBytes_ = 0;
};

}  // namespace ChatKit
