/*
 * Judges how a model's step ended and supplies the texts and limits for carrying on. The reply
 * checks fold the text to lower case with plain apostrophes and then look for fixed English
 * phrases, so they are heuristics on wording, not on meaning. The error helpers build on one
 * another: classify sorts an exception, message turns it into a sentence, and
 * isToolCallParseFailure searches that sentence. The rest is arithmetic on context length, prompt
 * size and text length. Nothing is remembered between calls.
 */
#include <AgentKit/context/ContextTrimmer.hpp>
#include <AgentKit/session/AgentSessionConfiguration.hpp>
#include <AgentKit/session/TurnRecovery.hpp>

#include <ChatKit/turn/ChatRetry.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <cmath>

namespace AgentKit::TurnRecovery {

namespace {

constexpr std::array<std::string_view, 10> announcementVetoes{
    "if you", "let me know", "would you", "do you", "should i", "shall i", "feel free", "you can", "you may", "please"};
// Matched at the very start of the last sentence, whereas the vetoes may stand anywhere in it.
constexpr std::array<std::string_view, 18> announcementOpenings{
    "i will now",     "i'll now",     "now i will",    "now i'll",    "next, i will",      "next, i'll",
    "next i will",    "next i'll",    "let me now",    "now let me",  "i am now going to", "i'm now going to",
    "i will proceed", "i'll proceed", "proceeding to", "now, i will", "now, i'll",         "now, let me"};
constexpr std::array<std::string_view, 3> commitClaims{"committed", "commit was made", "commit has been made"};
constexpr std::array<std::string_view, 4> commitContext{"git", "repository", "commit message", "with the message"};
// The searches are for substrings, so "not committed" also contains the claim "committed". This
// list cancels such a match.
constexpr std::array<std::string_view, 9> commitNegations{
    "not committed", "n't committed", "not been committed", "nothing was committed", "no commit", "n't commit",
    "not commit",    "if you",        "would you"};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text is found at every position.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Lower-cased, with the typographic apostrophe written plainly.
std::string foldedForMatching(std::string_view text) {
  return replacingAll(OrvaneCore::TextUnits::lowercased(text), "\u2019", "'");
}

// The byte length of the line break that starts at `at`, or 0.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  // These breaks lie outside ASCII: in UTF-8, U+0085 takes two bytes, U+2028 and U+2029 three.
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\u0085")) return 2;
  if (rest.starts_with("\u2028") || rest.starts_with("\u2029")) return 3;
  return 0;
}

// The views point into `text`, which must outlive them. The result has at least one entry, even
// for an empty text, and "\r\n" counts as two breaks with an empty line between them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = lineBreakAt(text, i)) {
      lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string_view afterLast(std::string_view text, std::string_view separator) {
  auto at = text.rfind(separator);
  return at == text.npos ? text : text.substr(at + separator.size());
}

// Works on whole characters from both ends. A character made of several code points stops the
// stripping even when its first code point is in the set, so no character is cut apart.
std::string_view trimmedOf(std::string_view text, std::u32string_view characters) {
  auto strip = [&](bool fromEnd) {
    while (!text.empty()) {
      auto pieces = OrvaneCore::TextUnits::characters(text);
      std::string_view piece = fromEnd ? pieces.back() : pieces.front();
      auto points = OrvaneCore::TextUnits::codePoints(piece);
      if (points.size() != 1 || characters.find(points[0]) == std::u32string_view::npos) break;
      text = fromEnd ? text.substr(0, text.size() - piece.size()) : text.substr(piece.size());
    }
  };
  strip(false);
  strip(true);
  return text;
}

}  // namespace

bool isNudge(std::string_view text) { return std::find(nudges.begin(), nudges.end(), text) != nudges.end(); }

bool announcesAction(std::string_view reply) {
  const std::string_view text = OrvaneCore::TextUnits::trimmed(reply);
  // A reply that ends in a question waits for an answer, so it does not count as an announcement.
  if (text.empty() || text.ends_with("?")) return false;
  std::string_view last;
  for (std::string_view line : splitLines(text)) {
    if (line.find_first_not_of(" \t") != line.npos) last = line;
  }
  last = afterLast(afterLast(afterLast(last, ". "), "! "), "? ");
  const std::string folded = foldedForMatching(last);
  const std::string_view sentence = trimmedOf(folded, U" *_`#>-:.!\u2026");
  if (containsAny(sentence, announcementVetoes)) return false;
  return std::any_of(announcementOpenings.begin(), announcementOpenings.end(),
                     [&](std::string_view opening) { return sentence.starts_with(opening); });
}

bool claimsCommit(std::string_view reply, const std::vector<EngineKit::ChatMessage>& messages) {
  // A commit call in the messages settles the question before the wording is looked at. The call
  // alone counts; its result is not examined.
  for (const auto& message : messages) {
    for (const auto& call : message.toolCalls.value_or(std::vector<EngineKit::ChatToolCall>{})) {
      if (call.function.name == "git_commit") return false;
      if (call.function.name == "run_command" && call.function.arguments.find("git commit") != std::string::npos)
        return false;
    }
  }
  const std::string folded = foldedForMatching(reply);
  std::size_t start = 0;
  // Claim, context and absence of a negation must meet in one piece. "Done. Committed to the
  // repository." gives "done" and " committed to the repository", and the second matches. At the
  // end of the text `start` becomes size + 1, which ends the loop.
  while (start <= folded.size()) {
    std::size_t end = folded.find_first_of(".!?\n", start);
    if (end == std::string::npos) end = folded.size();
    const std::string_view piece = std::string_view(folded).substr(start, end - start);
    if (containsAny(piece, commitClaims) && containsAny(piece, commitContext) && !containsAny(piece, commitNegations))
      return true;
    start = end + 1;
  }
  return false;
}

std::int64_t toolResultLimit(std::int64_t contextLength) {
  return AgentSessionConfiguration::toolResultCharacters(contextLength);
}

std::int64_t replyTokenLimit(std::int64_t contextLength) {
  // Half of 4,096 is 2,048 too, so the limit does not jump at this border. From 65,536 upwards it
  // stays at 32,768.
  if (contextLength <= 4095) return 2048;
  return std::min<std::int64_t>(contextLength / 2, 32768);
}

std::optional<std::int64_t> projectedPromptTokens(std::optional<std::int64_t> measured,
                                                  const std::vector<EngineKit::ChatMessage>& added, double scale) {
  if (!measured) return std::nullopt;
  // Rounded up, so a fraction counts as a whole token: 1,000 measured, an estimate of 101 and a
  // scale of 1.5 give 1,000 + 152.
  const double estimate = scale * static_cast<double>(ContextTrimmer::estimatedTokens(added));
  return *measured + static_cast<std::int64_t>(std::ceil(estimate));
}

Failure classify(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind the pointer is found. A null pointer must not be rethrown,
    // so it goes straight to the retry check, as does each error other than an overflow.
    if (error) std::rethrow_exception(error);
  } catch (const EngineKit::EngineClientError& e) {
    if (e.isContextOverflow()) return Failure::contextOverflow;
  } catch (...) {}
  return ChatKit::ChatRetry::isRetryable(error) ? Failure::transient : Failure::fatal;
}

std::string message(const std::exception_ptr& error) {
  // Overflow comes first, so the user reads what to do about it instead of the engine's own text.
  if (classify(error) == Failure::contextOverflow) {
    return "This conversation no longer fits in the model's context, even after summarising it. Start a new "
           "session, or load the model with a larger context.";
  }
  try {
    if (error) std::rethrow_exception(error);
  } catch (const EngineKit::EngineClientError& e) {
    switch (e.errorCase()) {
      case EngineKit::EngineClientError::Case::http:
        if (e.message()) return *e.message() + " (HTTP " + std::to_string(e.status()) + ")";
        return "The engine answered with HTTP " + std::to_string(e.status()) + ".";
      case EngineKit::EngineClientError::Case::server: return e.message().value_or("");
      case EngineKit::EngineClientError::Case::malformedChunk: return "The engine sent a reply that could not be read.";
    }
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}
  // Reached for a null pointer and for thrown objects that do not derive from std::exception.
  return "Unknown error.";
}

bool isToolCallParseFailure(const std::exception_ptr& error) {
  // Searches the sentence from message(), so changing the wording there can change the outcome
  // here. The phrases must be lower case.
  const std::string text = OrvaneCore::TextUnits::lowercased(message(error));
  if (text.find("failed to parse tool call") != std::string::npos) return true;
  return text.find("does not match the expected") != std::string::npos && text.find("format") != std::string::npos;
}

std::string truncated(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return std::string(text);
  const auto characters = OrvaneCore::TextUnits::characters(text);
  const auto n = static_cast<std::int64_t>(characters.size());
  if (n <= limit) return std::string(text);
  // With a limit of 10 and 25 characters, the tail is 2 and the head 8, and the note reports 15
  // left out. The note comes on top of the limit, so the result is longer than `limit` characters.
  const std::int64_t tail = limit / 5;
  const std::int64_t head = limit - tail;
  // Turns a character index into a byte offset, which works because the pieces are views into
  // `text`. An index of n has no piece to read: it occurs when the limit is below 5 and the tail
  // is therefore 0.
  auto offset = [&](std::int64_t index) {
    return index >= n ? text.size() : static_cast<std::size_t>(characters[index].data() - text.data());
  };
  std::string out(text.substr(0, offset(head)));
  out += "\n\u2026 [" + std::to_string(n - limit) +
         " characters left out to fit the model's context. Ask for a smaller part: a line range, a narrower search "
         "or a filter.] \u2026\n";
  out += text.substr(offset(n - tail));
  return out;
}

}  // namespace AgentKit::TurnRecovery
