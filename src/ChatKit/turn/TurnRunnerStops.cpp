// The thinking budget and the runaway stops of a chat turn: the budget fields
// of the request, the checks on each reasoning and reply piece, the one
// answer-now request after a stop, and the finish reason a stop leaves.
#include <ChatKit/turn/TurnRunner.hpp>

#include <algorithm>

#include <conc/Task.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/turn/ChatOverflow.hpp>

namespace ChatKit {

namespace {

// White space alone does not count as a reply, so line feeds sent ahead of the answer do not
// switch off the budget stop or the answer-now request.
bool isBlank(std::string_view text) { return OrvaneCore::TextUnits::trimmed(text).empty(); }

}  // namespace

std::int64_t TurnRunner::thinkingBudgetTokens(std::int64_t budget, std::int64_t contextLength,
                                              std::int64_t promptEstimate) {
  if (contextLength < 1) return budget;
  // With a budget of 4096, a context of 8192 and a prompt of 6000, the result is 1096. A prompt
  // larger than the context makes the half negative, and 128 is used.
  return std::max<std::int64_t>(128, std::min(budget, (contextLength - promptEstimate) / 2));
}

std::int64_t TurnRunner::localReasoningLimit(std::int64_t budget, OrvaneCore::EngineID engine) {
  // A llama.cpp budget of 1024 gives 1024 + 256 + 64 = 1344.
  return engine == OrvaneCore::EngineID::llamaCpp ? budget + budget / 4 + 64 : budget;
}

void TurnRunner::applyThinkingBudget() {
  budgetActive_ = false;
  // An unset reasoning level does not stand in the way; only a level that does not think does. The
  // flag was cleared first, so returning here leaves the local check off.
  if (!settings_.thinkingBudget || (reasoningLevel_ && !OrvaneCore::thinks(*reasoningLevel_))) return;
  const std::int64_t budget = thinkingBudgetTokens(*settings_.thinkingBudget, session_.model_.request.contextLength,
                                                   ChatOverflow::estimatedTokens(request_.messages));
  request_.thinkingBudgetTokens = budget;
  request_.reasoningBudgetMessage = std::string(budgetMessage);
  localLimit_ = localReasoningLimit(budget, session_.model_.engine.id);
  budgetActive_ = true;
}

bool TurnRunner::reasoningCheck(const std::string& piece) {
  // The loop guard is fed first and on every piece, so it works without a budget too.
  if (reasoningGuard_.feed(piece)) {
    endReason_ = EndReason{EndReason::Kind::thinkingLoop, reasoningGuard_.found};
    reasoningEnd_ = clock_.now();
    return true;
  }
  if (!budgetActive_ && !answerNowSent_) return false;
  const std::int64_t limit = answerNowSent_ ? answerNowLimit : localLimit_;
  // The larger of two measures counts, since an engine may pack much text into few pieces: a limit
  // of 1344 is reached at 1344 pieces or 5376 bytes. Once visible reply text exists, the budget no
  // longer stops the stream.
  if (std::max(reasoningPieces_, reasoningBytes_ / 4) < limit || !isBlank(replyText_)) return false;
  endReason_ = EndReason{EndReason::Kind::thinkingBudget, std::nullopt};
  reasoningEnd_ = clock_.now();
  return true;
}

bool TurnRunner::replyCheck(const std::string& piece) {
  if (!replyGuard_.feed(piece)) return false;
  endReason_ = EndReason{EndReason::Kind::replyLoop, replyGuard_.found};
  return true;
}

void TurnRunner::resetRunawayGuards(bool reply, bool reasoning) {
  if (reply) replyGuard_ = RunawayGuard();
  if (reasoning) reasoningGuard_ = RunawayGuard();
}

conc::Task<bool> TurnRunner::stopDecision() {
  // Answer-now is sent at most once, and only while there is no visible reply. Needs endReason_ to
  // be set.
  if (endReason_->kind == EndReason::Kind::replyLoop || answerNowSent_ || !isBlank(replyText_)) co_return false;
  if (co_await conc::isCancelled()) co_return false;

  if (endReason_->kind == EndReason::Kind::thinkingLoop && endReason_->found)
    reasoningText_ = RunawayGuard::trimmed(reasoningText_, *endReason_->found);
  // Replaces the whole map, so template arguments set earlier are gone from the request.
  request_.chatTemplateKwargs =
      std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(false)}};
  request_.thinkingBudgetTokens = 0;
  request_.reasoningEffort.reset();
  request_.reasoningBudgetMessage.reset();
  // After a search round the last message is a tool result, and the request then goes out without
  // the instruction.
  if (!request_.messages.empty() && request_.messages.back().role == EngineKit::ChatRole::user) {
    EngineKit::ChatMessage& last = request_.messages.back();
    if (last.parts) {
      last.parts->push_back(EngineKit::ChatContentPart::text(std::string(answerNowInstruction)));
      // The content stays the text parts joined with a line feed.
      if (!last.content.empty()) last.content += '\n';
      last.content += answerNowInstruction;
    } else {
      last.content += "\n\n";
      last.content += answerNowInstruction;
    }
  }
  // The reply guard keeps its state; the reasoning guard starts afresh for the new stream.
  resetRunawayGuards(false, true);
  finishReason_.reset();
  yieldTexts();
  answerNowSent_ = true;
  // Saved before it is cleared: the checks of the next stream need an empty endReason_, while the
  // finish reason may still have to name this first stop.
  savedEndReason_ = endReason_;
  endReason_.reset();
  co_return true;
}

void TurnRunner::applyFinishReason() {
  // A stop in the latest stream wins over the saved one, so a reply loop after an answer-now
  // request is reported as reply_loop.
  const std::optional<EndReason>& reason = endReason_ ? endReason_ : savedEndReason_;
  bool changed = true;
  if (reason) {
    switch (reason->kind) {
      case EndReason::Kind::thinkingLoop:
        // A saved loop was trimmed when the answer-now request went out;
        // cutting again would take the last period off sound text.
        if (endReason_ && reason->found) reasoningText_ = RunawayGuard::trimmed(reasoningText_, *reason->found);
        finishReason_ = "thinking_loop";
        break;
      case EndReason::Kind::thinkingBudget: finishReason_ = "thinking_budget"; break;
      case EndReason::Kind::replyLoop: {
        // Only the text of this turn is trimmed; a continued reply's stored
        // text stays as it was.
        const std::string prefix = continued_ ? continued_->content : "";
        // If the reply does not begin with the stored text, nothing is held back and the whole
        // reply is open to trimming.
        const std::size_t kept = replyText_.starts_with(prefix) ? prefix.size() : 0;
        if (reason->found)
          replyText_ = replyText_.substr(0, kept) +
                       RunawayGuard::trimmed(std::string_view(replyText_).substr(kept), *reason->found);
        finishReason_ = "reply_loop";
        break;
      }
    }
  } else if (budgetActive_ && reasoningText_.find(OrvaneCore::TextUnits::trimmed(budgetMessage)) != std::string::npos) {
    // No check of the turn fired here. The budget message found in the reasoning shows that the
    // engine ended the thinking itself.
    finishReason_ = "thinking_budget";
  } else {
    // No stop took place: the finish reason stays as it was and no further content update is sent.
    changed = false;
  }
  if (changed) yieldTexts();
}

}  // namespace ChatKit
