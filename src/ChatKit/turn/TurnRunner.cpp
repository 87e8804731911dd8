/*
 * Carries one chat turn from the stored user message to a finished reply. run() calls prepare()
 * once, then loops: send() streams the request, takeChunk() folds each chunk into replyText_ and
 * reasoningText_, and the outcome leads to another send or to finishReply(). handleFailure()
 * either readies request_ for another send or cleans up and throws. Progress goes to the consumer
 * through yield() and to the store through finishMessage(). Messages being replaced stay stored
 * while replacePending_ is set, so a turn that fails early leaves the old reply in place.
 */
#include <ChatKit/turn/TurnRunner.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include <conc/Sleep.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/turn/ChatRetry.hpp>

namespace ChatKit {

namespace {

namespace TU = OrvaneCore::TextUnits;

// Empty text counts as blank too.
bool isBlankText(std::string_view text) {
  for (char32_t c : TU::codePoints(text))
    if (!TU::isWhiteSpace(c)) return false;
  return true;
}

}  // namespace

// assistant_ begins as a copy of the user message only to hold some value; prepare() overwrites it
// before the first request. Members initialise in declaration order, so userMessage_ must be
// declared ahead of assistant_.
TurnRunner::TurnRunner(const ChatSession& session, StoredMessage userMessage, ChatThread thread,
                       GenerationSettings settings, TurnStream::Continuation continuation,
                       std::vector<MessagePart::Variant> variants, std::optional<StoredMessage> continuing,
                       std::vector<StoredMessage> replaced)
    : session_(session),
      store_(*session.store_),
      clock_(session.clock()),
      continuation_(std::move(continuation)),
      userMessage_(std::move(userMessage)),
      thread_(std::move(thread)),
      settings_(std::move(settings)),
      variants_(std::move(variants)),
      continued_(std::move(continuing)),
      replaced_(std::move(replaced)),
      assistant_(userMessage_) {
  for (const auto& m : replaced_) replacedIDs_.insert(m.id);
}

// Chooses what goes between kept text and the first piece of a resumed stream. "Hello," and
// "world" get a space, "3." and "14" get none so that the number stays whole, and "Hel" and "lo"
// get none because the break may fall inside a word.
std::string TurnRunner::separator(std::string_view previous, std::string_view piece) {
  if (previous.empty() || piece.empty()) return {};
  const char last = previous.back();
  const char32_t first = TU::firstCodePoint(TU::characters(piece).front());
  if (last == '.' && TU::isNumeric(first)) return {};
  if (std::string_view(",.;:!?").find(last) != std::string_view::npos && (TU::isLetter(first) || TU::isNumeric(first)))
    return " ";
  return {};
}

void TurnRunner::yield(TurnUpdate update) { continuation_.yield(std::move(update)); }

void TurnRunner::yieldTexts() { yield(TurnUpdate::content(replyText_, reasoningText_)); }

std::int64_t TurnRunner::millisecondsSince(conc::Instant start) const {
  const double ms = std::chrono::duration<double, std::milli>(clock_.now() - start).count();
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::round(ms)));
}

conc::Task<void> TurnRunner::run() {
  co_await prepare();
  for (;;) {
    StreamEnd end = co_await send();
    if (end.error) {
      co_await handleFailure(end.error);  // returns only when the request goes again
      continue;
    }
    if (endReason_) {
      // True sends the request again; false falls through to finishReply().
      if (co_await stopDecision()) continue;
    } else if (webSearchOffered_ && !(co_await conc::isCancelled()) && roundDue()) {
      // co_await is not allowed inside a catch handler, so the exception is carried out of it and
      // handled below. The same pattern recurs in handleFailure().
      std::exception_ptr failed;
      try {
        co_await searchRound();
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) co_await handleFailure(failed);  // returns only when the request goes again
      continue;
    }
    co_await finishReply();
    co_return;
  }
}

ChatSession::RequestMessages TurnRunner::buildRequestMessages() const {
  return session_.requestMessages(assistant_, continuingFlag_, replacedIDs_, thread_, webSearchAddition_);
}

conc::Task<void> TurnRunner::prepare() {
  const std::string modelID = session_.model_.request.modelID.rawValue();
  if (thread_.modelID != modelID) store_.setModel(thread_.id, modelID);

  // Must be set before buildRequestMessages(), which passes it on.
  continuingFlag_ = continued_.has_value();
  if (continued_) {
    assistant_ = *continued_;
  } else {
    std::vector<MessagePart> parts;
    for (const auto& v : variants_) parts.push_back(MessagePart::variant(v));
    assistant_ =
        store_.appendMessage(EngineKit::ChatRole::assistant, "", thread_.id, modelID, session_.model_.engine, parts);
  }
  yield(TurnUpdate::started(userMessage_, assistant_));

  offerWebSearch();

  auto built = buildRequestMessages();
  // A continued reply keeps the citations it already has, and those built here are dropped. For a
  // new reply partsJSON is taken back from the store so that the copy in memory matches the saved
  // row.
  if (!continued_) {
    retrievalCitations_ = std::move(built.citations);
    if (!retrievalCitations_.empty()) assistant_.partsJSON = store_.setCitations(retrievalCitations_, assistant_);
  }

  // The level in the turn's settings wins over the one saved with the thread. Without either,
  // effort and kwargs both stay unset.
  reasoningLevel_ = settings_.reasoningLevel;
  if (!reasoningLevel_ && thread_.reasoningLevel)
    reasoningLevel_ = OrvaneCore::fromRawValue<ReasoningLevel>(*thread_.reasoningLevel);
  std::optional<std::string> effort;
  std::optional<std::map<std::string, EngineKit::JSONValue>> kwargs;
  if (reasoningLevel_) {
    // A level may have no effort value; enable_thinking is sent for it all the same.
    if (auto e = OrvaneCore::effort(*reasoningLevel_)) effort = std::string(*e);
    kwargs = std::map<std::string, EngineKit::JSONValue>{
        {"enable_thinking", EngineKit::JSONValue(OrvaneCore::thinks(*reasoningLevel_))}};
  }
  request_ = EngineKit::ChatRequest(session_.model_.modelID().rawValue(), std::move(built.messages),
                                    settings_.temperature, settings_.topP, settings_.maxTokens, std::nullopt,
                                    std::nullopt, settings_.responseFormat, std::move(effort), std::move(kwargs));
  request_.topK = settings_.topK;
  request_.minP = settings_.minP;
  request_.presencePenalty = settings_.presencePenalty;
  request_.repeatPenalty = settings_.repeatPenalty;
  if (webSearchOffered_) request_.tools = ChatWebSearch::tools();
  applyThinkingBudget();

  // Starting from the existing texts lets new pieces simply be appended, and gives the consumer
  // the whole reply rather than just its continuation.
  if (continued_) {
    replyText_ = continued_->content;
    reasoningText_ = continued_->reasoning.value_or("");
    yieldTexts();
  }
  // handleFailure() does not restart this clock, so a first token that arrives after a retry also
  // counts the failed attempt and the wait.
  streamStart_ = lastFlush_ = clock_.now();

  if (session_.options_.summarisesAhead && !(co_await conc::isCancelled())) {
    compacted_ = co_await compactAhead();
    if (compacted_ && continued_) yieldTexts();
  }
  overflowLimit_ = false;
  retryCount_ = 0;
}

conc::Task<TurnRunner::StreamEnd> TurnRunner::send() {
  reasoningPieces_ = 0;
  reasoningBytes_ = 0;
  pendingCalls_ = {};
  // Armed for the first send only: once the replaced messages are deleted, a later send must not
  // set replacePending_ again. If the first send fails before any reply text, the flag stays set
  // for the next one.
  if (firstSend_) {
    firstSend_ = false;
    joinNextPiece_ = continued_.has_value();
    replacePending_ = !replaced_.empty();
  }
  StreamEnd end;
  // Released at the end of this function, which ends the engine request.
  auto stream = session_.client_->streamChat(request_);
  try {
    while (auto chunk = co_await stream.next())
      if (co_await takeChunk(*chunk)) break;
  } catch (...) {
    // Errors from the stream and from store writes in takeChunk() both end up here, and run()
    // hands them to handleFailure().
    end.error = std::current_exception();
  }
  co_return end;
}

// Returns true to stop reading the stream. A stop from either check returns at once, so timings,
// usage, finish reason and tool calls in that same chunk are not taken.
conc::Task<bool> TurnRunner::takeChunk(const EngineKit::ChatChunk& chunk) {
  if (chunk.promptProgress) yield(TurnUpdate::progress(*chunk.promptProgress));
  if (!firstTokenMs_ && (!chunk.content.empty() || !chunk.reasoning.empty()))
    firstTokenMs_ = millisecondsSince(streamStart_);

  if (!chunk.reasoning.empty()) {
    if (!reasoningStart_) reasoningStart_ = clock_.now();
    reasoningText_ += chunk.reasoning;
    reasoningPieces_ += 1;
    reasoningBytes_ += static_cast<std::int64_t>(chunk.reasoning.size());
    if (reasoningCheck(chunk.reasoning)) co_return true;
  }

  if (!chunk.content.empty()) {
    bool replacedNow = false;
    // Deletion waits for the first reply text; reasoning alone does not trigger it.
    if (replacePending_) {
      store_.deleteMessages(std::vector<UUID>(replacedIDs_.begin(), replacedIDs_.end()), thread_.id);
      replacePending_ = false;
      replacedNow = true;
    }
    // The first reply text closes the reasoning time; reasoning that arrives later does not move
    // the end.
    if (reasoningStart_ && !reasoningEnd_) reasoningEnd_ = clock_.now();
    if (joinNextPiece_) {
      replyText_ += separator(replyText_, chunk.content);
      joinNextPiece_ = false;
    }
    replyText_ += chunk.content;
    if (replacedNow) {
      // The old reply is gone from the store: the new text goes in at once,
      // not at the next flush, so that a crash in between loses neither.
      // The consumer hears of the replacement once that write is done.
      std::exception_ptr failed;
      try {
        lastFlush_ = clock_.now();
        store_.finishMessage(assistant_.id, thread_.id, replyText_, std::nullopt);
      } catch (...) {
        failed = std::current_exception();
      }
      // The deletion has already happened, so the consumer is told even when the write failed;
      // only then does the error go on to send().
      yield(TurnUpdate::replaced());
      if (failed) std::rethrow_exception(failed);
    }
    if (replyCheck(chunk.content)) co_return true;
  }

  // Chunks without these values leave the earlier ones standing, so the last reported value
  // counts.
  if (chunk.timings) lastTimings_ = chunk.timings;
  if (chunk.usage) lastUsage_ = chunk.usage;
  if (chunk.finishReason) finishReason_ = chunk.finishReason;
  if (webSearchOffered_ && !chunk.toolCalls.empty()) gatherToolCalls(chunk);
  if (!chunk.reasoning.empty() || !chunk.content.empty()) yieldTexts();
  flushIfDue();
  co_return false;
}

void TurnRunner::flushIfDue() {
  const conc::Instant now = clock_.now();
  if (now - lastFlush_ < session_.options_.flushInterval) return;
  // Moved forward before the write, so a write that throws is not repeated at the very next chunk.
  lastFlush_ = now;
  store_.finishMessage(assistant_.id, thread_.id, replyText_, std::nullopt);
}

// Token counts come from usage where it has them, otherwise from the engine's timings; the speed
// comes from timings alone.
TurnStats TurnRunner::statistics() const {
  TurnStats s;
  if (lastUsage_ && lastUsage_->promptTokens)
    s.tokensIn = lastUsage_->promptTokens;
  else if (lastTimings_)
    s.tokensIn = lastTimings_->promptN;
  if (lastUsage_ && lastUsage_->completionTokens)
    s.tokensOut = lastUsage_->completionTokens;
  else if (lastTimings_)
    s.tokensOut = lastTimings_->predictedN;
  // Output tokens cover the whole reply: 120 from the earlier part and 80 now give 200. If the new
  // count is unknown the total stays unknown, and input tokens are not added up.
  if (s.tokensOut && continued_ && continued_->tokensOut) *s.tokensOut += *continued_->tokensOut;
  if (lastTimings_) s.tokPerS = lastTimings_->predictedPerSecond;
  if (!reasoningText_.empty()) {
    s.reasoning = reasoningText_;
    // Without a start time, a continued reply's reasoning all comes from the earlier part, so its
    // stored duration is reused. Reasoning that never led to reply text is timed up to now.
    if (reasoningStart_) {
      const conc::Instant end = reasoningEnd_ ? *reasoningEnd_ : clock_.now();
      const double ms = std::chrono::duration<double, std::milli>(end - *reasoningStart_).count();
      s.reasoningMs = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::round(ms)));
    } else if (continued_) {
      s.reasoningMs = continued_->reasoningMs;
    }
  }
  s.firstTokenMs = continued_ && continued_->firstTokenMs ? continued_->firstTokenMs : firstTokenMs_;
  s.finishReason = finishReason_;
  return s;
}

conc::Task<void> TurnRunner::finishReply() {
  applyFinishReason();
  // Still pending here means that no reply text arrived. A cancelled turn then keeps the old
  // messages and drops the new one; otherwise the replacement goes ahead.
  if (replacePending_) {
    if (co_await conc::isCancelled()) {
      co_await failureFinishing();
      throw conc::CancellationError{};
    }
    store_.deleteMessages(std::vector<UUID>(replacedIDs_.begin(), replacedIDs_.end()), thread_.id);
    replacePending_ = false;
    yield(TurnUpdate::replaced());
  }
  // Computed once for both the store and the update: statistics() may read the clock, so a second
  // call could give a different duration.
  const TurnStats stats = statistics();
  store_.finishMessage(assistant_.id, thread_.id, replyText_, stats);
  co_await reportTimings();

  // Built from memory rather than read back, so a statistic added to the stored message must be
  // copied here as well.
  StoredMessage message = assistant_;
  message.content = replyText_;
  message.tokensIn = stats.tokensIn;
  message.tokensOut = stats.tokensOut;
  message.tokPerS = stats.tokPerS;
  message.reasoning = stats.reasoning;
  message.reasoningMs = stats.reasoningMs;
  message.firstTokenMs = stats.firstTokenMs;
  yield(TurnUpdate::finished(std::move(message), stats));
}

conc::Task<void> TurnRunner::reportTimings() {
  if (lastTimings_ && session_.options_.onTimings) co_await session_.options_.onTimings(*lastTimings_);
}

// Returning means that run() sends again; every other outcome throws. Compaction is tried before a
// plain retry, and uses up neither a delay nor a retry.
conc::Task<void> TurnRunner::handleFailure(std::exception_ptr error) {
  if (session_.options_.summarisesOnOverflow && !overflowLimit_ && !(co_await conc::isCancelled())) {
    if (co_await compactOnOverflow(error)) {
      if (continued_) yieldTexts();
      // Order matters, since the limit takes the old value of compacted_. If nothing was compacted
      // before, the first pass leaves the limit false and the second sets it; after an early
      // compaction in prepare(), the first pass already sets it.
      overflowLimit_ = compacted_;
      compacted_ = true;
      co_return;
    }
  }

  const auto& delays = session_.options_.retryDelays;
  // The number of delays is also the number of retries: with two entries, retryCount_ 0 and 1 go
  // again and 2 fails.
  if (ChatRetry::isRetryable(error) && !(co_await conc::isCancelled()) && retryCount_ < delays.size()) {
    const conc::Duration delay = delays[retryCount_];
    std::exception_ptr failed;
    if (!isBlankText(replyText_) && extraMessages_.empty()) {
      // Keep what was written and ask the model to go on from there.
      try {
        store_.finishMessage(assistant_.id, thread_.id, replyText_, std::nullopt);
        // Set before the rebuild so that the new messages ask for a continuation. Only the
        // messages change; sampling settings and tools in request_ stay as they were.
        continuingFlag_ = true;
        auto rebuilt = buildRequestMessages();
        request_.messages = std::move(rebuilt.messages);
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        co_await failureFinishing();
        std::rethrow_exception(failed);
      }
      // Figures from the failed attempt must not reach statistics(). The first-token and reasoning
      // times stay, because the text they describe is kept.
      lastTimings_.reset();
      lastUsage_.reset();
      finishReason_.reset();
      resetRunawayGuards(true, false);
      yield(TurnUpdate::retrying(static_cast<std::int64_t>(retryCount_) + 1));
      yieldTexts();
      // Lets takeChunk() put a space between the kept text and the next piece where separator()
      // calls for one.
      joinNextPiece_ = true;
    } else {
      // Starts over: a new reply goes back to empty, a continued one to the text it had when the
      // turn began.
      replyText_ = continued_ ? continued_->content : "";
      reasoningText_ = continued_ ? continued_->reasoning.value_or("") : "";
      reasoningStart_.reset();
      reasoningEnd_.reset();
      firstTokenMs_.reset();
      lastTimings_.reset();
      lastUsage_.reset();
      finishReason_.reset();
      resetRunawayGuards(true, true);
      yield(TurnUpdate::retrying(static_cast<std::int64_t>(retryCount_) + 1));
    }
    try {
      co_await conc::sleepFor(delay, clock_);
    } catch (...) {
      failed = std::current_exception();
    }
    // If the wait is broken off, the turn ends with the error of the wait, not the one that caused
    // the retry.
    if (failed) {
      co_await failureFinishing();
      std::rethrow_exception(failed);
    }
    // Raised only after the wait, which is why the updates above add 1 to report the first retry
    // as 1.
    retryCount_ += 1;
    co_return;
  }

  co_await failureFinishing();
  std::rethrow_exception(error);
}

// Settles the store before an error leaves the turn; the callers throw afterwards.
conc::Task<void> TurnRunner::failureFinishing() {
  if (replacePending_) {
    // The replaced messages still stand: the chat is left as it was. A
    // failure here would hide the turn's own error.
    try {
      store_.deleteMessages(std::vector<UUID>{assistant_.id}, thread_.id);
    } catch (const std::exception&) {}
    co_return;
  }
  bool written = false;
  try {
    // Saves the partial reply with its statistics, so what was streamed before the failure is
    // kept.
    store_.finishMessage(assistant_.id, thread_.id, replyText_, statistics());
    written = true;
  } catch (const std::exception&) {
    // The turn already fails with its own error; this one would hide it.
  }
  // Timings are reported only for a reply that was actually saved.
  if (written) co_await reportTimings();
}

}  // namespace ChatKit
