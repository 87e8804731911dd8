/*
 * Cuts streamed text into reasoning and response segments at the configured delimiters. process()
 * joins the text held back last time with the new chunk, emits everything up to each delimiter it
 * finds, flips the inside state, and holds back an end that might begin a delimiter. emit() labels
 * a piece by the current state and trims whitespace next to delimiters; finalize() releases what
 * is still held when the stream ends.
 */
#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <algorithm>

namespace LMCommon {

namespace {

// The longest end of `buffer` (shorter than the candidate) that begins a
// candidate; such text may become a delimiter once the next chunk arrives.
std::size_t holdBackLength(std::string_view buffer, const std::vector<const std::string*>& candidates) {
  std::size_t longest = 0;
  for (const auto* candidate : candidates) {
    // Candidates must not be empty, or size() - 1 would wrap; process() filters empty ones out. A
    // full delimiter is not looked for, as process() has already searched for it.
    std::size_t limit = std::min(candidate->size() - 1, buffer.size());
    // For the buffer "hi </th" and the candidate "</think>", k = 4 matches and "</th" is held.
    // Stopping at longest means a later candidate can only lengthen the hold.
    for (std::size_t k = limit; k > longest; --k)
      if (buffer.substr(buffer.size() - k) == std::string_view(*candidate).substr(0, k)) {
        longest = k;
        break;
      }
  }
  return longest;
}

}  // namespace

ReasoningEventEmitter::ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside)
    : startDelimiter_(config.startDelimiter), endDelimiter_(config.endDelimiter), inside_(primedInside) {
  // The explicit end goes first because process() settles ties by this order.
  endDelimiters_.push_back(config.endDelimiter);
  for (const auto& implicit : config.implicitEndDelimiters)
    if (implicit != config.endDelimiter) endDelimiters_.push_back(implicit);
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::process(std::string_view chunk) {
  std::string buffer = std::move(pendingPrefix_);
  // A moved-from string has unspecified content, so it is emptied by hand.
  pendingPrefix_.clear();
  buffer.append(chunk);
  std::vector<Segment> out;

  while (true) {
    std::vector<const std::string*> candidates;
    if (inside_) {
      for (const auto& end : endDelimiters_)
        if (!end.empty()) candidates.push_back(&end);
    } else if (!startDelimiter_.empty()) {
      candidates.push_back(&startDelimiter_);
    }

    // Earliest occurrence; at equal starts the earlier candidate wins, so the
    // explicit end delimiter beats an implicit one.
    std::size_t matchStart = std::string::npos;
    const std::string* matched = nullptr;
    for (const auto* candidate : candidates) {
      auto at = buffer.find(*candidate);
      if (at != std::string::npos && at < matchStart) {
        matchStart = at;
        matched = candidate;
      }
    }

    if (!matched) {
      std::size_t hold = holdBackLength(buffer, candidates);
      // No trailing trim here, since more text may follow. Whitespace sent out now stays in its
      // segment even if the next chunk starts with a delimiter.
      emit(std::string_view(buffer).substr(0, buffer.size() - hold), false, out);
      pendingPrefix_ = buffer.substr(buffer.size() - hold);
      return out;
    }

    // Must run before inside_ changes, because emit() labels the piece by it.
    emit(std::string_view(buffer).substr(0, matchStart), true, out);
    std::size_t matchEnd = matchStart + matched->size();
    if (!inside_) {
      inside_ = true;
      pendingLeadingTrim_ = true;
      buffer.erase(0, matchEnd);
    } else {
      hasClosedReasoning_ = true;
      inside_ = false;
      // Inside reasoning, "a</think> b" gives reasoning "a" and response "b". An implicit end is
      // left in the buffer, which cannot loop on it, as only the start delimiter is searched for
      // once inside_ is false.
      if (*matched == endDelimiter_) {
        buffer.erase(0, matchEnd);
        pendingLeadingTrim_ = true;
      } else {
        // An implicit end delimiter stays in the text and opens the response.
        buffer.erase(0, matchStart);
      }
    }
  }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::finalize() {
  std::vector<Segment> out;
  if (!pendingPrefix_.empty()) {
    std::string pending = std::move(pendingPrefix_);
    pendingPrefix_.clear();
    // The held text never grew into a delimiter, so it goes out as ordinary text of the current
    // side.
    emit(pending, true, out);
  }
  return out;
}

void ReasoningEventEmitter::emit(std::string_view piece, bool trimTrailing, std::vector<Segment>& out) {
  if (piece.empty()) return;
  if (pendingLeadingTrim_) piece = trimLeadingWhitespace(piece);
  if (trimTrailing) piece = trimTrailingWhitespace(piece);
  // An all-whitespace piece keeps the leading trim armed until real text comes.
  if (piece.empty()) return;
  pendingLeadingTrim_ = false;
  out.push_back(inside_ ? Segment::reasoning(std::string(piece)) : Segment::response(std::string(piece)));
}

bool ReasoningEventEmitter::promptEndsInsideReasoning(std::string_view renderedPromptTail,
                                                      const ReasoningConfig& config) {
  if (config.startDelimiter.empty()) return false;
  auto prompt = trimTrailingWhitespace(renderedPromptTail);
  // Only the last start delimiter counts, so earlier closed turns in the prompt do not matter. A
  // tail of "<think>" and a newline gives true, "<think></think>" gives false.
  auto start = prompt.rfind(config.startDelimiter);
  if (start == std::string_view::npos) return false;
  auto after = prompt.substr(start + config.startDelimiter.size());
  if (!config.endDelimiter.empty() && after.find(config.endDelimiter) != std::string_view::npos) return false;
  for (const auto& implicit : config.implicitEndDelimiters)
    if (!implicit.empty() && after.find(implicit) != std::string_view::npos) return false;
  return true;
}

}  // namespace LMCommon
