/*
 * Limits the tokens a model spends on reasoning by steering its logits to a closing text once the
 * budget is used up. ThinkingBudgetPlan::make encodes delimiters and transition into a plan that
 * processors share. In ThinkingBudgetProcessor, prompt() sets the starting state, process() masks
 * logits for the current state, and didSample() queues sampled tokens for handle(), which moves
 * the state on. The path runs from observing, sometimes by way of completingUnicode, to forcing
 * and finished; standDown() cuts it short. applyingThinkingBudget adds the processor and a check
 * of maxTokens to a set of generation components.
 */
#include <LMCommon/reasoning/ThinkingBudget.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

namespace LMCommon {

namespace {

// The text in double quotes with quotes, backslashes and control characters
// escaped, as error messages show a text value.
std::string debugQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

constexpr TokenID largestTokenID = std::numeric_limits<std::int32_t>::max();

// Keeps ids within 0 to 2147483647 before they enter a plan, as restricted() later narrows them to
// 32 bits.
std::vector<TokenID> checkedIDs(std::vector<TokenID> ids) {
  for (auto id : ids)
    if (id < 0 || id > largestTokenID) throw ThinkingBudgetError::invalidTokenID(id);
  return ids;
}

std::vector<TokenID> encodeBoundary(const Tokenizer& tokenizer, const std::string& text) {
  auto ids = tokenizer.encode(text, false);
  // A boundary without tokens could never be recognised in the token stream, so it is refused when
  // the plan is made.
  if (ids.empty()) throw ThinkingBudgetError::unencodableBoundary(text);
  return checkedIDs(std::move(ids));
}

// The length k of the longest end of `pending` that is a proper beginning of
// one of the candidates.
std::size_t longestPendingPrefix(const std::vector<TokenID>& pending,
                                 const std::vector<std::vector<TokenID>>& candidates) {
  std::size_t longest = 0;
  for (const auto& c : candidates) longest = std::max(longest, c.size());
  // Without this return, longest - 1 below would wrap around.
  if (longest == 0) return 0;
  // Lengths are tried from the largest down, so the first hit is the longest. For pending 7, 5, 6
  // and the candidate 5, 6, 9 the result is 2.
  for (std::size_t k = std::min(longest - 1, pending.size()); k >= 1; --k)
    for (const auto& c : candidates)
      if (c.size() > k && std::equal(pending.end() - static_cast<std::ptrdiff_t>(k), pending.end(), c.begin()))
        return k;
  return 0;
}

void keepLast(std::vector<TokenID>& tokens, std::size_t count) {
  // count must not exceed the size; longestPendingPrefix, which supplies it, never returns more
  // than that.
  tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(count));
}

// The lowest finite value of a floating type.
arrays::Array lowestValue(arrays::Dtype dtype) {
  // The value depends on the type, as the lowest float would overflow to infinity in Float16.
  switch (dtype) {
    case arrays::Dtype::Float16: return arrays::Array::scalar(-65504.0, dtype);
    case arrays::Dtype::BFloat16:
      return arrays::Array::scalar(-static_cast<double>(arrays::bfloat16ToFloat(0x7F7F)), dtype);
    default: return arrays::Array::scalar(-static_cast<double>(std::numeric_limits<float>::max()), dtype);
  }
}

// The logits with every entry but `ids` (along the last axis, in every row)
// set to the lowest value; the kept entries become zero (`force`) or keep
// their values. Unchanged for no ids or an id outside the vocabulary.
arrays::Array restricted(const arrays::Array& logits, const std::vector<TokenID>& ids, bool force) {
  if (ids.empty() || logits.ndim() == 0) return logits;
  auto vocabulary = logits.shape().back();
  // One unusable id leaves all logits as they are. In the forcing state the model may then sample
  // something else, and handle() stands down.
  for (auto id : ids)
    if (id < 0 || id >= vocabulary) return logits;
  // The leading axes have size 1 and are left to broadcasting: for logits of shape [2, 100] and
  // three ids the index shape is [1, 3].
  arrays::Shape indexShape(static_cast<std::size_t>(logits.ndim()), 1);
  indexShape.back() = static_cast<std::int64_t>(ids.size());
  std::vector<std::uint32_t> values(ids.begin(), ids.end());
  arrays::Array indices(values, indexShape, arrays::Dtype::UInt32);
  arrays::Array kept = arrays::takeAlongAxis(logits, indices, -1);
  // Zero lies so far above the lowest value that the forced token wins however small its own logit
  // was.
  if (force) kept = arrays::zerosLike(kept);
  arrays::Array filled = arrays::full(logits.shape(), lowestValue(logits.dtype()), logits.dtype());
  return arrays::putAlongAxis(filled, indices, kept, -1);
}

}  // namespace

// MARK: errors and configuration

ThinkingBudgetError ThinkingBudgetError::invalidMaximumTokenCount(std::int64_t count) {
  return {Kind::invalidMaximumTokenCount,
          "Thinking budget maximumTokenCount must be non-negative; received " + std::to_string(count) + ".", count};
}
ThinkingBudgetError ThinkingBudgetError::invalidMinimumAnswerTokenCount(std::int64_t count) {
  return {Kind::invalidMinimumAnswerTokenCount,
          "Thinking budget minimumAnswerTokenCount must be non-negative; received " + std::to_string(count) + ".",
          count};
}
ThinkingBudgetError ThinkingBudgetError::unencodableBoundary(std::string text) {
  // Braced initialisers are evaluated from left to right, so the message is built before the text
  // is moved away.
  return {Kind::unencodableBoundary, "The tokenizer could not encode reasoning boundary " + debugQuoted(text) + ".", 0,
          0, std::move(text)};
}
ThinkingBudgetError ThinkingBudgetError::unencodableTransition(std::string text) {
  return {Kind::unencodableTransition,
          "The tokenizer could not encode thinking-budget transition " + debugQuoted(text) + ".", 0, 0,
          std::move(text)};
}
ThinkingBudgetError ThinkingBudgetError::invalidTokenID(std::int64_t id) {
  return {Kind::invalidTokenID, "The tokenizer produced invalid thinking-budget token ID " + std::to_string(id) + ".",
          id};
}
ThinkingBudgetError ThinkingBudgetError::insufficientGenerationTokenLimit(std::int64_t required, std::int64_t actual) {
  return {Kind::insufficientGenerationTokenLimit,
          "Thinking budget requires maxTokens >= " + std::to_string(required) +
              " to leave room for the budget, Unicode/protocol headroom and answer reserve; received " +
              std::to_string(actual) + ".",
          required, actual};
}
ThinkingBudgetError ThinkingBudgetError::unsupportedReasoningProtocol() {
  return {Kind::unsupportedReasoningProtocol,
          "This model's reasoning protocol does not declare a safe budget transition. Supply "
          "ThinkingBudgetConfiguration.transitionOverride to opt in explicitly."};
}
ThinkingBudgetError ThinkingBudgetError::generationTokenRequirementOverflow() {
  return {Kind::generationTokenRequirementOverflow,
          "Thinking budget, protocol headroom and answer reserve exceed the supported token count."};
}

ThinkingBudgetConfiguration::ThinkingBudgetConfiguration(std::int64_t maximumTokenCount_,
                                                         std::int64_t minimumAnswerTokenCount_,
                                                         std::optional<ReasoningBudgetTransition> transitionOverride_)
    : maximumTokenCount(maximumTokenCount_),
      minimumAnswerTokenCount(minimumAnswerTokenCount_),
      transitionOverride(std::move(transitionOverride_)) {
  // Zero is allowed for both counts; a budget of zero closes reasoning as soon as it opens.
  if (maximumTokenCount < 0) throw ThinkingBudgetError::invalidMaximumTokenCount(maximumTokenCount);
  if (minimumAnswerTokenCount < 0) throw ThinkingBudgetError::invalidMinimumAnswerTokenCount(minimumAnswerTokenCount);
}

ThinkingBudgetPlan ThinkingBudgetPlan::make(const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning,
                                            std::shared_ptr<const Tokenizer> tokenizer) {
  // The caller's override goes before the model's own transition. With neither, the plan is
  // refused before anything is encoded.
  const auto& transition =
      configuration.transitionOverride ? configuration.transitionOverride : reasoning.budgetTransition;
  if (!transition) throw ThinkingBudgetError::unsupportedReasoningProtocol();

  ThinkingBudgetPlan plan{configuration, tokenizer, {}, {}, {}, 5};
  plan.startTokenIDs = encodeBoundary(*tokenizer, reasoning.startDelimiter);
  std::vector<std::string> ends = {reasoning.endDelimiter};
  ends.insert(ends.end(), reasoning.implicitEndDelimiters.begin(), reasoning.implicitEndDelimiters.end());
  for (const auto& end : ends) {
    // Different texts can encode to the same tokens, so duplicates are dropped by ids, not by
    // text.
    auto ids = encodeBoundary(*tokenizer, end);
    if (std::find(plan.endTokenSequences.begin(), plan.endTokenSequences.end(), ids) == plan.endTokenSequences.end())
      plan.endTokenSequences.push_back(std::move(ids));
  }

  // The three parts are encoded as one string, since a tokenizer may merge characters across the
  // joins. The forced ids can therefore differ from those of the parts encoded one by one.
  auto text = transition->beforeEndDelimiter + reasoning.endDelimiter + transition->afterEndDelimiter;
  auto forced = tokenizer->encode(text, false);
  if (forced.empty()) throw ThinkingBudgetError::unencodableTransition(text);
  plan.forcedTransitionTokenIDs = checkedIDs(std::move(forced));

  std::size_t longest = 1;
  if (!plan.endTokenSequences.empty()) {
    longest = 0;
    for (const auto& sequence : plan.endTokenSequences) longest = std::max(longest, sequence.size());
  }
  // A longest end of 1 token gives a window of 5, one of 3 tokens gives 7. Closer to the budget
  // than this, tokens are read without delay and fed to the detokenizer.
  plan.exactTrackingWindow = static_cast<std::int64_t>(longest) + 4;
  return plan;
}

// MARK: boundary tracking

ThinkingBudgetProcessor::BoundaryTracker::Observation ThinkingBudgetProcessor::BoundaryTracker::observe(TokenID token) {
  Observation observation;
  pending.push_back(token);
  if (isInsideReasoning) {
    // pending holds just the beginning of an end kept from earlier plus the new token, so a
    // finished end equals it as a whole. The tokens of a recognised end are not reported as
    // released.
    if (std::find(ends.begin(), ends.end(), pending) != ends.end()) {
      pending.clear();
      isInsideReasoning = false;
      observation.closed = true;
      return observation;
    }
    auto keep = longestPendingPrefix(pending, ends);
    // Tokens that can no longer belong to an end are released and count as reasoning. With the end
    // 5, 6: token 5 is held and releases 0; a following 7 releases 2, a following 6 closes.
    observation.released = static_cast<std::int64_t>(pending.size() - keep);
    keepLast(pending, keep);
    return observation;
  }
  if (pending == start) {
    pending.clear();
    isInsideReasoning = true;
    observation.opened = true;
    return observation;
  }
  // Outside reasoning nothing is counted, so only a possible beginning of the start sequence is
  // kept.
  keepLast(pending, longestPendingPrefix(pending, {start}));
  return observation;
}

void ThinkingBudgetProcessor::BoundaryTracker::reset() {
  pending.clear();
  isInsideReasoning = false;
}

// MARK: processor

ThinkingBudgetProcessor::ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration,
                                                 const ReasoningConfig& reasoning,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 ThinkingBudgetDiagnosticHandler diagnosticHandler)
    : ThinkingBudgetProcessor(
          std::make_shared<const ThinkingBudgetPlan>(ThinkingBudgetPlan::make(configuration, reasoning, tokenizer)),
          std::move(diagnosticHandler)) {}

// The other members are filled from plan_, so it must not be null and must be declared before them
// in the class.
ThinkingBudgetProcessor::ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                                                 ThinkingBudgetDiagnosticHandler diagnosticHandler)
    : plan_(std::move(plan)),
      boundaries_{plan_->startTokenIDs, plan_->endTokenSequences, {}, false},
      detokenizer_(plan_->tokenizer),
      diagnosticHandler_(std::move(diagnosticHandler)) {}

std::unique_ptr<LogitProcessor> ThinkingBudgetProcessor::copy() const {
  return std::make_unique<ThinkingBudgetProcessor>(*this);
}

void ThinkingBudgetProcessor::prompt(const arrays::Array& tokens) {
  boundaries_.reset();
  // Replaying the prompt finds out whether it ends inside an open reasoning block. Its tokens are
  // not charged to the budget.
  for (auto token : arrays::flatten(tokens).toVector<std::int64_t>()) boundaries_.observe(token);
  detokenizer_ = NaiveStreamingDetokenizer(plan_->tokenizer);
  deferredTokens_.clear();
  reasoningTokenCount_ = 0;
  // With a zero budget and reasoning already open, the very first sampled token must belong to the
  // transition.
  if (boundaries_.isInsideReasoning && plan_->configuration.maximumTokenCount == 0)
    enter(State::forcing, 0);
  else
    enter(State::observing);
}

std::vector<TokenID> ThinkingBudgetProcessor::allowedContinuations() const {
  const auto& pending = boundaries_.pending;
  // The limit applies only when an end has begun and its held tokens would use up what remains.
  // Until then the model may still turn away from the end.
  if (!boundaries_.isInsideReasoning || pending.empty() || static_cast<std::int64_t>(pending.size()) < remaining())
    return {};
  // The set merges ends that continue alike. With 5, 6 pending and the ends 5, 6, 8 and 5, 6, 9,
  // the result is 8 and 9.
  std::set<TokenID> next;
  for (const auto& end : boundaries_.ends)
    if (end.size() > pending.size() && std::equal(pending.begin(), pending.end(), end.begin()))
      next.insert(end[pending.size()]);
  return {next.begin(), next.end()};
}

arrays::Array ThinkingBudgetProcessor::process(const arrays::Array& logits) const {
  // Only masks and never advances the state; didSample() does that, so the two have to alternate
  // for step_ to match the token being sampled.
  switch (state_) {
    case State::forcing:
      return restricted(logits, {plan_->forcedTransitionTokenIDs[static_cast<std::size_t>(step_)]}, true);
    // An empty list leaves the logits unchanged, which is the usual case while observing.
    case State::observing: return restricted(logits, allowedContinuations(), false);
    case State::completingUnicode:
    case State::finished: return logits;
  }
  return logits;
}

void ThinkingBudgetProcessor::didSample(const arrays::Array& token) {
  if (state_ == State::finished) return;
  deferredTokens_.push_back(token);
  while (true) {
    auto n = static_cast<std::int64_t>(deferredTokens_.size());
    // Far from the budget the newest token stays unread one step, so reading
    // it back never waits for the step that produced it.
    bool far = state_ == State::observing && remaining() > n + plan_->exactTrackingWindow;
    // Far from the budget one token stays queued; otherwise the queue is emptied, so the next
    // process() sees an up-to-date state. With a window of 5 and one token queued, far needs
    // remaining() above 6. It is worked out anew each round, as handle() can change both state and
    // count.
    if (far ? n < 2 : n == 0) break;
    auto oldest = std::move(deferredTokens_.front());
    deferredTokens_.pop_front();
    handle(arrays::flatten(oldest).toVector<std::int64_t>().at(0));
    if (state_ == State::finished) {
      deferredTokens_.clear();
      break;
    }
  }
}

bool ThinkingBudgetProcessor::feedDetokenizer(TokenID token) {
  // Decoding is skipped far from the budget. The false returned goes unused there: one token
  // releases at most as many tokens as the longest end has, fewer than the window, so the budget
  // cannot run out on it.
  if (state_ == State::observing && remaining() > plan_->exactTrackingWindow) return false;
  detokenizer_.append(token);
  // The detokenizer yields text only when the characters are complete, so no text means that a
  // character may still be split between tokens.
  return detokenizer_.next().has_value();
}

void ThinkingBudgetProcessor::handle(TokenID token) {
  const auto& plan = *plan_;
  switch (state_) {
    case State::forcing: {
      auto expected = plan.forcedTransitionTokenIDs[static_cast<std::size_t>(step_)];
      // The mask may not have held, for instance for an id outside the vocabulary. Going on would
      // leave a broken closing text, so enforcement ends instead.
      if (token != expected) return standDown(ThinkingBudgetDiagnostic::enforcementDisabled({expected}, token));
      // With three forced tokens, steps 0 and 1 move on to the next and step 2 finishes.
      if (step_ + 1 == static_cast<std::int64_t>(plan.forcedTransitionTokenIDs.size()))
        enter(State::finished);
      else
        enter(State::forcing, step_ + 1);
      return;
    }
    case State::observing: {
      // Read before observe() changes it, so that the token which opens reasoning is not charged
      // to the budget.
      bool wasInside = boundaries_.isInsideReasoning;
      // Must come before observe() too: it rebuilds the set that process() used as a mask for this
      // same token.
      auto allowed = allowedContinuations();
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), token) == allowed.end())
        return standDown(ThinkingBudgetDiagnostic::enforcementDisabled(std::move(allowed), token));
      auto observation = boundaries_.observe(token);
      bool whole = feedDetokenizer(token);
      // The model closed its reasoning by itself, so nothing is left to enforce, even if another
      // block opens later.
      if (observation.closed) return enter(State::finished);
      if (!wasInside) {
        if (observation.opened && plan.configuration.maximumTokenCount == 0) enter(State::forcing, 0);
        return;
      }
      reasoningTokenCount_ += observation.released;
      if (reasoningTokenCount_ < plan.configuration.maximumTokenCount) return;
      // Forcing now would cut into an end that may be half written. Staying in observing lets
      // allowedContinuations() narrow the next token to one that carries this end on.
      if (boundaries_.isInsideReasoning && !boundaries_.pending.empty()) return;  // an end may be under way
      // At a budget of 3, the third released token starts the transition at once if it completes
      // its character; otherwise the character gets a few more tokens first.
      return whole ? enter(State::forcing, 0) : enter(State::completingUnicode, 0);
    }
    case State::completingUnicode: {
      auto observation = boundaries_.observe(token);
      bool whole = feedDetokenizer(token);
      if (observation.closed) return enter(State::finished);
      if (!whole) {
        // Steps 0 and 1 allow another token; a third one that still completes no character gives
        // up and reports 3.
        if (step_ + 1 < 3) return enter(State::completingUnicode, step_ + 1);
        return standDown(ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(step_ + 1));
      }
      // An end began while the character was being completed. Back in observing, the spent budget
      // restricts the next token to that end's continuations.
      if (boundaries_.isInsideReasoning && !boundaries_.pending.empty()) return enter(State::observing);
      return enter(State::forcing, 0);
    }
    case State::finished: return;
  }
}

void ThinkingBudgetProcessor::standDown(ThinkingBudgetDiagnostic diagnostic) {
  didStandDown_ = true;
  // The state is finished before the handler runs, so a handler that throws still leaves the
  // logits unrestricted from then on.
  enter(State::finished);
  deferredTokens_.clear();
  if (diagnosticHandler_) diagnosticHandler_(diagnostic);
}

// MARK: components

GenerationComponents applyingThinkingBudget(const GenerationComponents& components,
                                            const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning,
                                            std::shared_ptr<const Tokenizer> tokenizer,
                                            ThinkingBudgetDiagnosticHandler diagnosticHandler) {
  // Making the plan here brings encoding errors out at once, and the processors created later
  // share it without encoding again.
  auto plan = std::make_shared<const ThinkingBudgetPlan>(ThinkingBudgetPlan::make(configuration, reasoning, tokenizer));

  std::int64_t longestEnd = 0;
  for (const auto& end : plan->endTokenSequences)
    longestEnd = std::max(longestEnd, static_cast<std::int64_t>(end.size()));
  // Room after the budget goes either to the forced transition or to the rest of an end the model
  // has begun, so the larger of the two is reserved.
  std::int64_t protocolHeadroom =
      std::max(static_cast<std::int64_t>(plan->forcedTransitionTokenIDs.size()), longestEnd - 1);
  std::int64_t required = 0;
  // The 3 covers the tokens completingUnicode may take. A budget of 100, a headroom of 20 and an
  // answer reserve of 50 require 173. The builtin returns true on overflow, and the chain stops at
  // the first one.
  if (__builtin_add_overflow(configuration.maximumTokenCount, std::int64_t{3}, &required) ||
      __builtin_add_overflow(required, protocolHeadroom, &required) ||
      __builtin_add_overflow(required, configuration.minimumAnswerTokenCount, &required))
    throw ThinkingBudgetError::generationTokenRequirementOverflow();

  // Each call of the factory makes a new processor, so generations share the constant plan but not
  // their counts and states.
  auto result = components.appendingLogitProcessor([plan, diagnosticHandler]() -> std::unique_ptr<LogitProcessor> {
    return std::make_unique<ThinkingBudgetProcessor>(plan, diagnosticHandler);
  });
  return result.appendingParameterValidator([required](const GenerateParameters& parameters) {
    // A request without maxTokens has no limit to compare and passes; a limit equal to required is
    // enough.
    if (parameters.maxTokens && *parameters.maxTokens < required)
      throw ThinkingBudgetError::insufficientGenerationTokenLimit(required, *parameters.maxTokens);
  });
}

}  // namespace LMCommon
