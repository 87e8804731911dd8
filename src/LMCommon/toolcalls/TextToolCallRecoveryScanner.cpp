/*
 * Cuts streamed model output into plain text, protected text, recovered tool calls and rejected
 * candidates. consume appends a chunk to buffer_ and scan runs the handler for the current context
 * until one needs more input; finish then settles what is left and resets the stream state. In the
 * response context the earliest signal decides what follows, and bytes that might begin a signal
 * are held back. Text leaves the buffer through takeFront, which remembers the last character so
 * that later checks can look behind the buffer. recoverCall and recoverCalls work on complete text
 * instead and share the dialect parsers.
 */
#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/toolcalls/TextToolCallRecoveryScanner.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <utf8proc.h>

#include <algorithm>

namespace LMCommon {

namespace {

using Tag = TextToolCallRecoveryScanner::Kind::Tag;
using ContextTag = TextToolCallRecoveryScanner::Context::Tag;
using ExplicitKind = TextToolCallRecoveryScanner::ExplicitKind;
using Output = TextToolCallRecoveryScanner::Output;
using Reason = RejectedToolCall::Reason;
using Dialect = ToolCallRecoveryEvent::Dialect;
using Repair = ToolCallRecoveryEvent::Repair;

constexpr std::string_view recoveryFrameOpen = "<tool_call>", recoveryFrameClose = "</tool_call>";
constexpr std::string_view gemmaOpen = "<|tool_call>", gemmaClose = "<tool_call|>";
constexpr std::string_view recoveryFunctionOpen = "<function=", mistralOpen = "[TOOL_CALLS]";
constexpr std::string_view argsMarker = "[ARGS]", callIDMarker = "[CALL_ID]";
const std::string gemmaEscape = "<|\"|>";

// These bytes start the built-in signals. A chunk without them can still end in the first letters
// of a declared tool name, so callers also check pendingTailLength.
constexpr bool isSpecialByte(char c) { return c == '<' || c == '[' || c == '{' || c == '"' || c == '`' || c == '~'; }

bool hasSpecialBytes(std::string_view text) { return std::any_of(text.begin(), text.end(), isSpecialByte); }

Dialect dialectOf(ExplicitKind kind) {
  switch (kind) {
    case ExplicitKind::toolCallFrame: return Dialect::toolCallFrame;
    case ExplicitKind::gemma4: return Dialect::gemma4;
    case ExplicitKind::qwenFunction: return Dialect::qwenFunction;
    case ExplicitKind::mistral: return Dialect::mistral;
  }
  return Dialect::toolCallFrame;
}

std::string_view markerOf(ExplicitKind kind) {
  switch (kind) {
    case ExplicitKind::toolCallFrame: return recoveryFrameOpen;
    case ExplicitKind::gemma4: return gemmaOpen;
    case ExplicitKind::qwenFunction: return recoveryFunctionOpen;
    case ExplicitKind::mistral: return mistralOpen;
  }
  return recoveryFrameOpen;
}

// Returns 0 for empty text, which callers read as no character.
char32_t firstScalar(std::string_view text) {
  char32_t scalar = 0;
  if (!text.empty()) decodeUTF8Scalar(text, 0, scalar);
  return scalar;
}

// The first scalar of the character that ends just before `end`: combining
// marks are stepped over so that an accented letter counts as a letter.
char32_t scalarBefore(std::string_view text, std::size_t end) {
  char32_t scalar = 0;
  while (end > 0) {
    // Move back over UTF-8 continuation bytes, whose top two bits are 10, to reach the byte that
    // starts the scalar.
    auto start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    decodeUTF8Scalar(text, start, scalar);
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(scalar));
    bool mark =
        category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
    // A mark at the very start of the text has no base to step back to, so it is returned itself.
    if (!mark || start == 0) return scalar;
    end = start;
  }
  return scalar;
}

bool isNewline(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isLetterOrDigit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Decides whether a declared name is only the tail of a longer one: with the tool "search", the
// text "my.search[ARGS]" must not count as a call to it.
bool isNameCharacter(char32_t c) { return isLetterOrDigit(c) || c == U'_' || c == U'.' || c == U'-'; }

std::size_t trailingRun(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == c) ++n;
  return n;
}

std::string_view trimmed(std::string_view text) { return trimWhitespace(text); }

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

TextToolCallRecoveryScanner::TextToolCallRecoveryScanner(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                                                         ToolDeclarations tools, std::set<std::string> allowedToolNames,
                                                         std::size_t maximumBufferedByteCount)
    : primaryFormat_(primaryFormat),
      policy_(policy),
      tools_(std::move(tools)),
      allowedToolNames_(std::move(allowedToolNames)),
      maximumBufferedByteCount_(maximumBufferedByteCount),
      gemmaScanner_({U'"'}, gemmaEscape),
      framedParser_(std::string(recoveryFrameOpen), std::string(recoveryFrameClose)),
      gemmaParser_(std::string(gemmaOpen), std::string(gemmaClose), gemmaEscape) {
  // The order in which signals_ is filled matters, because firstSignal lets the earlier entry win
  // when two start at the same byte. Native tags come first, then recovery markers and reasoning
  // tags, and the one-character openers last; otherwise "[" would hide "[THINK]".
  auto parser = makeParser(primaryFormat);
  supportsBareJSON_ = parser->supportsBareJSON();

  // A start tag without a usable end tag means the native call runs to the end of the output, so
  // its context has no marker to look for.
  if (auto start = parser->startTag(); start && !start->empty()) {
    auto end = parser->endTag();
    if (end && !end->empty())
      signals_.push_back({*start, {Tag::nativeFrame, *end}});
    else
      signals_.push_back({*start, {Tag::nativeUntilEOS, ""}});
  }
  if (primaryFormat == ToolCallFormat::llama3) signals_.push_back({"<|python_tag|>", {Tag::nativeInlineJSON, ""}});
  if (policy != ToolCallRecoveryPolicy::disabled) {
    for (auto kind :
         {ExplicitKind::toolCallFrame, ExplicitKind::gemma4, ExplicitKind::qwenFunction, ExplicitKind::mistral}) {
      std::string text(markerOf(kind));
      // A marker that is already the native start tag keeps its native meaning and is not
      // registered a second time as a recovery candidate.
      bool taken = std::any_of(signals_.begin(), signals_.end(), [&](const Signal& s) { return s.text == text; });
      if (!taken) signals_.push_back({text, {Tag::explicitCall, "", kind}});
    }
  }
  signals_.push_back({"<thinking>", {Tag::reasoning, "</thinking>"}});
  signals_.push_back({"<think>", {Tag::reasoning, "</think>"}});
  signals_.push_back({"[THINK]", {Tag::reasoning, "[/THINK]"}});
  for (const char* opener : {"{", "[", "\""}) signals_.push_back({opener, {Tag::opaqueJSONValue, ""}});
  signals_.push_back({"`", {Tag::codeBacktick, ""}});
  signals_.push_back({"~", {Tag::codeTilde, ""}});

  allowedToolNamesByLength_.assign(allowedToolNames_.begin(), allowedToolNames_.end());
  // Longer names must be tried first. With "search" and "web_search" declared, the text
  // "web_search[ARGS]" also ends in "search"; picking that would leave "_" before it and
  // firstSignal would drop the match.
  std::stable_sort(allowedToolNamesByLength_.begin(), allowedToolNamesByLength_.end(),
                   [](const std::string& a, const std::string& b) {
                     return graphemeClusterCount(a) > graphemeClusterCount(b);
                   });
  for (const auto& name : allowedToolNames_) maximumNameBytes_ = std::max(maximumNameBytes_, name.size());

  // Stores the proper prefixes of a signal, cut at grapheme boundaries. For "<think>" these are
  // the six strings from "<" to "<think"; the complete text is left out because it is a signal,
  // not a possible beginning of one. The set of last bytes lets pendingTailLength dismiss most
  // endings without a lookup.
  auto addPrefixes = [&](const std::string& text) {
    auto boundaries = graphemeClusterBoundaries(text);
    auto characters = boundaries.size() - 1;
    for (std::size_t i = 1; i + 1 < boundaries.size(); ++i) {
      auto prefix = text.substr(0, boundaries[i]);
      potentialPrefixEndBytes_.set(static_cast<unsigned char>(prefix.back()));
      maximumPotentialSignalPrefixBytes_ = std::max(maximumPotentialSignalPrefixBytes_, prefix.size());
      potentialSignalPrefixes_.insert(std::move(prefix));
    }
    if (characters > 1)
      maximumPotentialSignalPrefixLength_ = std::max(maximumPotentialSignalPrefixLength_, characters - 1);
  };
  for (const auto& signal : signals_) addPrefixes(signal.text);
  // Names are signals only under the permissive policy. Under it, even a chunk that ends in the
  // first letter of a tool name has that letter held back.
  if (policy == ToolCallRecoveryPolicy::permissive)
    for (const auto& name : allowedToolNames_) addPrefixes(name + std::string(argsMarker));
}

std::optional<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy, const ToolDeclarations& tools,
    const std::optional<std::set<std::string>>& allowedToolNames, std::size_t maximumBufferedByteCount) {
  // Without tool declarations or allowed names there is nothing a call could be matched against,
  // so no scanner is made.
  if (!tools || !allowedToolNames || allowedToolNames->empty()) return std::nullopt;
  return TextToolCallRecoveryScanner(primaryFormat, policy, tools, *allowedToolNames, maximumBufferedByteCount);
}

// MARK: shared rules

std::size_t TextToolCallRecoveryScanner::pendingTailLength(std::string_view text) const {
  // Counts the bytes at the end of `text` that cannot be judged yet. Trying the longest prefix
  // first matters: "ok <thi" must hold 4 bytes. Runs of backticks or tildes are held whole because
  // their final length decides between span, fence and plain text.
  std::size_t signalTail = 0;
  if (!text.empty() && potentialPrefixEndBytes_.test(static_cast<unsigned char>(text.back()))) {
    for (auto length = std::min(maximumPotentialSignalPrefixBytes_, text.size()); length > 0; --length) {
      if (potentialSignalPrefixes_.count(std::string(text.substr(text.size() - length)))) {
        signalTail = length;
        break;
      }
    }
  }
  return std::max({signalTail, trailingRun(text, '`'), trailingRun(text, '~')});
}

std::optional<TextToolCallRecoveryScanner::Match> TextToolCallRecoveryScanner::firstSignal(
    std::string_view text) const {
  // Finds the signal that starts earliest. With a best start of 10, the window for the 7-byte
  // "<think>" is 16 bytes, so only starts up to 9 are searched.
  std::optional<Match> best;
  for (const auto& signal : signals_) {
    // Only an occurrence that starts before the best one so far can win.
    auto window = best ? text.substr(0, std::min(text.size(), best->start + signal.text.size() - 1)) : text;
    auto at = window.find(signal.text);
    if (at == std::string_view::npos || (best && at >= best->start)) continue;
    best = Match{at, at + signal.text.size(), signal.kind};
  }
  if (policy_ != ToolCallRecoveryPolicy::permissive) return best;

  // A declared call starts at its name, before "[ARGS]". In "search[ARGS]{}" the opener "["
  // already matched at 6, yet the name starts at 0 and has to win, so the search goes on past the
  // best start by the longest name length.
  for (auto args = text.find(argsMarker); args != std::string_view::npos; args = text.find(argsMarker, args + 1)) {
    // Any name found later would start after the best signal, which wins.
    if (best && args > best->start + maximumNameBytes_) break;
    auto before = text.substr(0, args);
    auto name = std::find_if(allowedToolNamesByLength_.begin(), allowedToolNamesByLength_.end(),
                             [&](const std::string& n) { return before.ends_with(n); });
    if (name == allowedToolNamesByLength_.end()) continue;
    auto nameStart = args - name->size();
    // A name directly after "[TOOL_CALLS]" belongs to that marker's own call and is not taken as a
    // separate one.
    if (text.substr(0, nameStart).ends_with(mistralOpen)) continue;
    // When the name opens the buffer, the character before it has already been handed out, so the
    // remembered one is used. Without it, "re" in one chunk and "search[ARGS]" in the next would
    // look like a call to "search".
    char32_t previous = 0;
    if (nameStart > 0)
      previous = scalarBefore(text, nameStart);
    else if (previousSourceCharacter_)
      previous = firstScalar(*previousSourceCharacter_);
    if (previous && isNameCharacter(previous)) continue;
    // On a tie the registered signal wins, as it does among the signals themselves.
    if (best && best->start <= nameStart) return best;
    return Match{nameStart, args + argsMarker.size(), {Tag::declaredArgs, *name}};
  }
  return best;
}

bool TextToolCallRecoveryScanner::isLineStart(std::size_t position) const {
  // Up to three spaces of indentation still count as the start of a line; a fourth ends the test
  // with false. When the spaces reach the front of the buffer, the answer rests on the one
  // remembered character. A space there is accepted too, because what preceded it is no longer
  // known.
  std::size_t spaces = 0;
  while (position > 0) {
    char c = buffer_[position - 1];
    if (c == ' ') {
      if (++spaces > 3) return false;
      --position;
      continue;
    }
    return c == '\n' || c == '\r';
  }
  if (!previousSourceCharacter_) return true;
  auto c = firstScalar(*previousSourceCharacter_);
  return isNewline(c) || c == U' ';
}

// Removes bytes from the front and records their last grapheme cluster for isLineStart,
// firstSignal and the quote test. Erasing invalidates views into buffer_, so names and calls must
// be extracted as owned values beforehand. A count beyond the buffer is cut to its size.
std::string TextToolCallRecoveryScanner::takeFront(std::size_t byteCount) {
  byteCount = std::min(byteCount, buffer_.size());
  std::string front = buffer_.substr(0, byteCount);
  buffer_.erase(0, byteCount);
  if (!front.empty()) previousSourceCharacter_ = std::string(lastGraphemeCluster(front));
  return front;
}

// Empty text pieces are dropped here, so handlers may pass zero-length fronts without checking.
// Calls and rejections go through regardless.
void TextToolCallRecoveryScanner::handOut(std::vector<Output>& outputs, Output output) {
  if ((output.kind == Output::Kind::text || output.kind == Output::Kind::protectedText) && output.text.empty()) return;
  outputs.push_back(std::move(output));
}

void TextToolCallRecoveryScanner::recordEvent(const ToolCall& call, Dialect dialect, Repair repair,
                                              bool wasIncompleteAtEOS) {
  events.push_back({call.function.name, call.id, primaryFormat_, dialect, repair, wasIncompleteAtEOS});
}

// Returns the offset just past the object, measured from the start of `text` and not from `open`.
// The pointer subtraction relies on the match being a view into `text`.
std::optional<std::size_t> TextToolCallRecoveryScanner::objectEnd(std::string_view text, std::size_t open) const {
  auto match = jsonScanner_.scan(text.substr(open));
  if (!match) return std::nullopt;
  return static_cast<std::size_t>(match->object.data() - text.data()) + match->object.size();
}

void TextToolCallRecoveryScanner::overflowToOpaque(std::vector<Output>& outputs, bool asRejection,
                                                   std::optional<std::string> toolName) {
  // Gives up on the whole buffer. The opaque context then passes later input through as protected
  // text until finish resets it, so the rest of an oversized candidate is not searched for calls.
  auto whole = takeFront(buffer_.size());
  if (asRejection)
    handOut(outputs, Output::rejected(std::move(whole), Reason::resourceLimitExceeded, std::move(toolName)));
  else
    handOut(outputs, Output::protectedText(std::move(whole)));
  context_ = {ContextTag::opaqueUntilEOS, "", 0, 0};
}

// MARK: streaming

bool TextToolCallRecoveryScanner::canPassThrough(std::string_view chunk) {
  // True means the chunk needs no buffering and holds nothing to examine, so it bypasses
  // takeFront. The last character must therefore be recorded here, or the next chunk's line-start
  // and name checks would look at older text. On false no state has changed.
  if (!buffer_.empty() || context_.tag != ContextTag::response || hasSpecialBytes(chunk) ||
      pendingTailLength(chunk) != 0)
    return false;
  if (!chunk.empty()) previousSourceCharacter_ = std::string(lastGraphemeCluster(chunk));
  return true;
}

std::vector<Output> TextToolCallRecoveryScanner::consume(std::string_view chunk) {
  std::vector<Output> outputs;
  if (pendingCandidate_) {
    buffer_.append(chunk);
    // An incomplete candidate is not parsed again for each chunk. Declared-args and Mistral
    // candidates end with a JSON object and so need '}'; the others end in a tag and need '>'. A
    // chunk without that byte can only lengthen the candidate, unless it pushes the buffer over
    // the limit.
    char terminator = pendingCandidate_->isDeclaredArgs || pendingCandidate_->kind == ExplicitKind::mistral ? '}' : '>';
    if (buffer_.size() <= maximumBufferedByteCount_ && chunk.find(terminator) == std::string_view::npos) return outputs;
    // The scan below sets this again if the candidate is still incomplete.
    pendingCandidate_.reset();
  } else if (buffer_.empty() && context_.tag == ContextTag::response && !hasSpecialBytes(chunk)) {
    // Shortcut for ordinary prose: only an unfinished tail stays in the buffer. The chunk still
    // goes through the buffer so that takeFront records its last character.
    auto tail = pendingTailLength(chunk);
    buffer_.assign(chunk);
    handOut(outputs, Output::plain(takeFront(chunk.size() - tail)));
    return outputs;
  } else {
    buffer_.append(chunk);
  }
  scan(outputs);
  return outputs;
}

void TextToolCallRecoveryScanner::scan(std::vector<Output>& outputs) {
  // A handler returns true after taking input or changing context, which calls for another round,
  // and false when it must wait. Returning true without doing either would loop forever.
  while (!buffer_.empty()) {
    bool goOn = false;
    switch (context_.tag) {
      case ContextTag::response: goOn = handleResponse(outputs); break;
      case ContextTag::reasoning: goOn = handleReasoning(outputs); break;
      case ContextTag::codeFence: goOn = handleCodeFence(outputs); break;
      case ContextTag::codeSpan: goOn = handleCodeSpan(outputs); break;
      case ContextTag::nativeFrame: goOn = handleNativeFrame(outputs); break;
      case ContextTag::jsonValue: goOn = handleJSONValue(outputs); break;
      case ContextTag::nativeUntilEOS:
        // Nothing is handed out here while the text fits the limit; finish releases it whole.
        if (buffer_.size() > maximumBufferedByteCount_) overflowToOpaque(outputs, true);
        goOn = false;
        break;
      case ContextTag::opaqueUntilEOS:
        handOut(outputs, Output::protectedText(takeFront(buffer_.size())));
        goOn = false;
        break;
    }
    if (!goOn) return;
  }
}

bool TextToolCallRecoveryScanner::handleResponse(std::vector<Output>& outputs) {
  // The tail check comes before acting on a signal because a complete signal may be the start of a
  // longer one. For "x[" the tail is 1 and the "[" signal sits at 1, so "x" goes out and "["
  // waits: the next chunk may turn it into "[THINK]".
  auto tail = pendingTailLength(buffer_);
  auto held = buffer_.size() - tail;
  auto signal = firstSignal(buffer_);
  if (tail > 0 && signal && signal->start >= held) {
    if (held > 0) handOut(outputs, Output::plain(takeFront(held)));
    return false;
  }
  if (!signal) {
    handOut(outputs, Output::plain(takeFront(held)));
    return false;
  }
  // Text ahead of the signal leaves first and the loop comes round again. The code below, and the
  // handlers it calls, therefore find the candidate at offset 0 with the character before it in
  // previousSourceCharacter_.
  if (signal->start > 0) {
    handOut(outputs, Output::plain(takeFront(signal->start)));
    return true;
  }

  const auto& kind = signal->kind;
  switch (kind.tag) {
    // Native contexts leave the start tag in the buffer, so the frame can later be handed out in
    // one piece.
    case Tag::nativeFrame: context_ = {ContextTag::nativeFrame, kind.text, 0, 0}; return true;
    case Tag::nativeUntilEOS: context_ = {ContextTag::nativeUntilEOS, "", 0, 0}; return true;
    case Tag::reasoning:
      handOut(outputs, Output::protectedText(takeFront(signal->end)));
      context_ = {ContextTag::reasoning, kind.text, 0, 0};
      return true;
    case Tag::explicitCall: return handleExplicit(kind.explicitKind, outputs);
    case Tag::declaredArgs: return handleDeclaredArgs(kind.text, outputs);
    // The tag and its JSON object go out together as plain text once the object closes. Until then
    // the buffer grows up to the limit.
    case Tag::nativeInlineJSON: {
      auto open = buffer_.find('{');
      auto end = open == std::string::npos ? std::nullopt : objectEnd(buffer_, open);
      if (end) {
        auto frame = takeFront(*end);
        if (frame.size() > maximumBufferedByteCount_)
          handOut(outputs, Output::rejected(std::move(frame), Reason::resourceLimitExceeded, std::nullopt));
        else
          handOut(outputs, Output::plain(std::move(frame)));
        return true;
      }
      if (buffer_.size() > maximumBufferedByteCount_) overflowToOpaque(outputs, true);
      return false;
    }
    case Tag::opaqueJSONValue:
      // A double quote straight after a letter or digit, as in 6" or at the end of a quoted word,
      // does not open a JSON string. Taking it as one would swallow the prose after it up to the
      // next quote.
      if (buffer_.front() == '"' && previousSourceCharacter_ &&
          isLetterOrDigit(firstScalar(*previousSourceCharacter_))) {
        handOut(outputs, Output::plain(takeFront(1)));
        return true;
      }
      // Start from a new scanner so that no state from an earlier value carries over.
      jsonPrefixScanner_ = JSONPrefixScanner();
      context_ = {ContextTag::jsonValue, "", 0, 0};
      return true;
    case Tag::codeBacktick:
    case Tag::codeTilde: {
      char c = kind.tag == Tag::codeBacktick ? '`' : '~';
      std::size_t run = 0;
      while (run < buffer_.size() && buffer_[run] == c) ++run;
      if (run == buffer_.size()) return false;
      // Three or more characters at a line start open a fence, and the run length is stored
      // because the closing run is compared with it. Shorter tilde runs mean nothing and go out as
      // plain text, while backticks of any length open a span.
      bool fence = run >= 3 && isLineStart(0);
      if (c == '~' && !fence) {
        handOut(outputs, Output::plain(takeFront(run)));
        return true;
      }
      handOut(outputs, Output::protectedText(takeFront(run)));
      if (fence)
        context_ = {ContextTag::codeFence, "", c, run};
      else
        context_ = {ContextTag::codeSpan, "", 0, run};
      return true;
    }
  }
  return false;
}

// Judges a candidate whose marker stands at the front of the buffer. Incomplete ones wait,
// malformed ones are rejected, and complete ones become a call only if they parse and name a
// declared tool.
bool TextToolCallRecoveryScanner::handleExplicit(ExplicitKind kind, std::vector<Output>& outputs) {
  auto end = explicitCandidateEnd(kind, buffer_);
  auto reject = [&](std::string candidate) {
    auto name = candidateToolName(candidate, kind);
    // A readable but unknown name is reported as undeclared; an unreadable or declared name means
    // the syntax was at fault. The name is an owned string, read before the candidate is moved
    // into the output.
    auto reason = name && !isDeclared(*name) ? Reason::undeclaredTool : Reason::malformedSyntax;
    handOut(outputs, Output::rejected(std::move(candidate), reason, std::move(name)));
  };
  switch (end.status) {
    case CandidateStatus::incomplete:
      if (buffer_.size() > maximumBufferedByteCount_) {
        // Read the name now, because overflowToOpaque empties the buffer.
        auto name = candidateToolName(buffer_, kind);
        overflowToOpaque(outputs, true, std::move(name));
      } else {
        pendingCandidate_ = PendingCandidate{false, kind, ""};
      }
      return false;
    case CandidateStatus::malformed:
      // A candidate always owns at least its marker, so the scan moves on.
      reject(takeFront(std::max(end.position, markerOf(kind).size())));
      return true;
    case CandidateStatus::complete: {
      auto candidate = takeFront(std::max(end.position, markerOf(kind).size()));
      // A candidate can arrive complete in one large chunk, so the limit is checked here as well
      // as while waiting.
      if (candidate.size() > maximumBufferedByteCount_) {
        auto name = candidateToolName(candidate, kind);
        handOut(outputs, Output::rejected(std::move(candidate), Reason::resourceLimitExceeded, std::move(name)));
        return true;
      }
      // Mid-stream the closing marker is required. Only finish may accept a candidate without it.
      if (auto call = parseExplicitCandidate(candidate, kind, false)) {
        recordEvent(*call, dialectOf(kind), Repair::alternateDialect, false);
        handOut(outputs, Output::call(std::move(*call), std::move(candidate)));
      } else {
        reject(std::move(candidate));
      }
      return true;
    }
  }
  return false;
}

bool TextToolCallRecoveryScanner::handleDeclaredArgs(const std::string& name, std::vector<Output>& outputs) {
  // Unlike explicit markers, a failed name[ARGS] match is never a rejection: it goes back out as
  // text. For "search[ARGS] then {}", the head in front of the brace is not the bare name, so
  // parsing fails and the text is handed out plain.
  auto open = buffer_.find('{');
  auto end = open == std::string::npos ? std::nullopt : objectEnd(buffer_, open);
  if (!end) {
    if (buffer_.size() > maximumBufferedByteCount_)
      overflowToOpaque(outputs, false);
    else
      pendingCandidate_ = PendingCandidate{true, ExplicitKind::toolCallFrame, name};
    return false;
  }
  auto candidate = takeFront(*end);
  if (candidate.size() > maximumBufferedByteCount_) {
    handOut(outputs, Output::protectedText(std::move(candidate)));
  } else if (auto call = parseDeclaredArgsCandidate(candidate, name)) {
    recordEvent(*call, Dialect::declaredArgs, Repair::alternateDialect, false);
    handOut(outputs, Output::call(std::move(*call), std::move(candidate)));
  } else {
    handOut(outputs, Output::plain(std::move(candidate)));
  }
  return true;
}

bool TextToolCallRecoveryScanner::handleReasoning(std::vector<Output>& outputs) {
  // This refers into context_, so it must not be used once the context has been reset.
  const auto& close = context_.marker;
  if (auto at = buffer_.find(close); at != std::string::npos) {
    handOut(outputs, Output::protectedText(takeFront(at + close.size())));
    context_ = {};
    return true;
  }
  // Hold the longest ending that could begin the closing marker. With "</think>" and a buffer
  // ending in "so</th", 4 bytes stay and the rest goes out, so a marker split across chunks is
  // still found.
  std::size_t hold = 0;
  for (auto length = std::min(close.size() - 1, buffer_.size()); length > 0; --length)
    if (std::string_view(buffer_).ends_with(std::string_view(close).substr(0, length))) {
      hold = length;
      break;
    }
  handOut(outputs, Output::protectedText(takeFront(buffer_.size() - hold)));
  return false;
}

// Looks for a closing run of the fence character, at least as long as the opening one and indented
// by at most three spaces. A run of three cannot close a fence opened with four, so shorter fences
// may sit inside.
bool TextToolCallRecoveryScanner::handleCodeFence(std::vector<Output>& outputs) {
  char c = context_.character;
  auto n = context_.count;
  std::optional<std::size_t> closingEnd;
  for (std::size_t lineStart = 0; lineStart <= buffer_.size();) {
    // The buffer may begin in the middle of a line whose start was already handed out, so its
    // first line needs the look-behind test. Later lines follow a newline by construction.
    bool candidateLine = lineStart > 0 || isLineStart(0);
    if (candidateLine) {
      auto at = lineStart;
      std::size_t spaces = 0;
      while (at < buffer_.size() && buffer_[at] == ' ' && spaces < 4) ++at, ++spaces;
      if (spaces <= 3) {
        std::size_t run = 0;
        while (at + run < buffer_.size() && buffer_[at + run] == c) ++run;
        if (run >= n) {
          if (at + run == buffer_.size()) break;  // the run may still grow
          closingEnd = at + run;
          break;
        }
      }
    }
    auto newline = buffer_.find('\n', lineStart);
    if (newline == std::string::npos) break;
    lineStart = newline + 1;
  }
  if (closingEnd) {
    handOut(outputs, Output::protectedText(takeFront(*closingEnd)));
    context_ = {};
    return true;
  }

  // No close yet. Keep the last line only if it could still become one, meaning up to three spaces
  // and then nothing but fence characters. For "x = 1\n  ``" the final 4 bytes stay. They must
  // stay together, since the next call has to see the line from its beginning to count its
  // indentation.
  std::size_t hold = 0;
  auto newline = buffer_.rfind('\n');
  std::optional<std::size_t> lastLine;
  if (newline != std::string::npos)
    lastLine = newline + 1;
  else if (isLineStart(0))
    lastLine = 0;
  if (lastLine) {
    auto at = *lastLine;
    std::size_t spaces = 0;
    while (at < buffer_.size() && buffer_[at] == ' ') ++at, ++spaces;
    if (spaces <= 3 &&
        std::all_of(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end(), [c](char x) { return x == c; }))
      hold = buffer_.size() - *lastLine;
  }
  handOut(outputs, Output::protectedText(takeFront(buffer_.size() - hold)));
  return false;
}

// A span closes only on a run of exactly the opening length. After "``", the text "a`b``" skips
// the single backtick and closes on the pair.
bool TextToolCallRecoveryScanner::handleCodeSpan(std::vector<Output>& outputs) {
  for (std::size_t at = 0; at < buffer_.size();) {
    if (buffer_[at] != '`') {
      ++at;
      continue;
    }
    std::size_t run = 0;
    while (at + run < buffer_.size() && buffer_[at + run] == '`') ++run;
    // The run touches the end of the buffer and may still grow, so its length cannot be compared
    // yet. It is held below.
    if (at + run == buffer_.size()) break;
    if (run == context_.count) {
      handOut(outputs, Output::protectedText(takeFront(at + run)));
      context_ = {};
      return true;
    }
    // Skip the whole run; moving on by one would let the tail of a longer run pass as a match.
    at += run;
  }
  handOut(outputs, Output::protectedText(takeFront(buffer_.size() - trailingRun(buffer_, '`'))));
  return false;
}

bool TextToolCallRecoveryScanner::handleNativeFrame(std::vector<Output>& outputs) {
  const auto& endMarker = context_.marker;
  std::optional<std::size_t> end;
  // For this marker the end comes from the Qwen payload scanner; other end markers are taken at
  // their first occurrence.
  if (endMarker == recoveryFrameClose) {
    end = QwenXMLPayloadScanner::toolCallEnd(buffer_);
  } else if (auto at = buffer_.find(endMarker); at != std::string::npos) {
    end = at + endMarker.size();
  }
  if (!end) {
    if (buffer_.size() > maximumBufferedByteCount_) overflowToOpaque(outputs, true);
    return false;
  }
  // The frame goes out unparsed as plain text with both tags in place, unless it exceeds the
  // limit.
  auto frame = takeFront(*end);
  context_ = {};
  if (frame.size() > maximumBufferedByteCount_)
    handOut(outputs, Output::rejected(std::move(frame), Reason::resourceLimitExceeded, std::nullopt));
  else
    handOut(outputs, Output::plain(std::move(frame)));
  return true;
}

bool TextToolCallRecoveryScanner::handleJSONValue(std::vector<Output>& outputs) {
  auto result = jsonPrefixScanner_.consume(buffer_);
  switch (result.kind) {
    case JSONPrefixScanResult::Kind::complete: {
      auto value = takeFront(result.endOffset);
      context_ = {};
      // Only an object can be a bare call, and only when the primary format's parser accepts bare
      // JSON. Arrays, strings and oversized objects go out protected.
      if (value.size() <= maximumBufferedByteCount_ && supportsBareJSON_ && value.starts_with('{'))
        handOut(outputs, Output::plain(std::move(value)));
      else
        handOut(outputs, Output::protectedText(std::move(value)));
      return true;
    }
    case JSONPrefixScanResult::Kind::invalid: {
      // Only the first character is given up, so scanning resumes right behind it: in
      // "{<tool_call>" the brace goes out as plain text and the frame is still found. Boundaries
      // are computed over at most 64 bytes, which avoids segmenting a long buffer for one
      // character.
      auto first =
          graphemeClusterBoundaries(std::string_view(buffer_).substr(0, std::min<std::size_t>(buffer_.size(), 64)));
      handOut(outputs, Output::plain(takeFront(first[1])));
      context_ = {};
      return true;
    }
    case JSONPrefixScanResult::Kind::needsMoreInput:
      if (buffer_.size() <= maximumBufferedByteCount_) return false;
      // Oversized or too deeply nested JSON is treated as ordinary content, so it becomes
      // protected text and not a rejection.
      overflowToOpaque(outputs, false);
      return false;
    case JSONPrefixScanResult::Kind::tooDeep: overflowToOpaque(outputs, false); return false;
  }
  return false;
}

std::vector<Output> TextToolCallRecoveryScanner::finish() {
  // Empty input lets scan settle whatever it can. A waiting candidate within the limit returns at
  // once and is decided below, where missing input can no longer arrive.
  auto outputs = consume("");
  if (!buffer_.empty()) {
    switch (context_.tag) {
      case ContextTag::response: {
        auto signal = firstSignal(buffer_);
        if (signal && signal->start == 0 && signal->kind.tag == Tag::declaredArgs) {
          const auto& name = signal->kind.text;
          std::optional<ToolCall> call;
          // The buffer has to open with exactly this name and marker, and the parser checks the
          // name again.
          if (std::string_view(buffer_).starts_with(name + std::string(argsMarker)))
            call = parseMistralCall(buffer_, name);
          if (call) {
            recordEvent(*call, Dialect::declaredArgs, Repair::alternateDialect, true);
            auto raw = takeFront(buffer_.size());
            handOut(outputs, Output::call(std::move(*call), std::move(raw)));
          } else {
            handOut(outputs, Output::plain(takeFront(buffer_.size())));
          }
        } else if (signal && signal->start == 0 && signal->kind.tag == Tag::explicitCall) {
          auto kind = signal->kind.explicitKind;
          // Only the permissive policy accepts a call whose outer close never came, and its event
          // then records that repair. Otherwise the candidate must parse as it stands or is
          // rejected as incomplete.
          bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
          if (auto call = parseExplicitCandidate(buffer_, kind, permissive)) {
            recordEvent(*call, dialectOf(kind), permissive ? Repair::missingOuterClose : Repair::alternateDialect,
                        true);
            auto raw = takeFront(buffer_.size());
            handOut(outputs, Output::call(std::move(*call), std::move(raw)));
          } else {
            auto name = candidateToolName(buffer_, kind);
            handOut(outputs, Output::rejected(takeFront(buffer_.size()), Reason::incompleteOutput, std::move(name)));
          }
        } else {
          handOut(outputs, Output::plain(takeFront(buffer_.size())));
        }
        break;
      }
      case ContextTag::nativeFrame:
      // Unfinished native output stays plain text, start tag included, just like a finished frame.
      case ContextTag::nativeUntilEOS: handOut(outputs, Output::plain(takeFront(buffer_.size()))); break;
      default: handOut(outputs, Output::protectedText(takeFront(buffer_.size()))); break;
    }
  }
  // Return to the starting state so the next stream does not inherit context or a remembered
  // character. The collected events are kept.
  buffer_.clear();
  context_ = {};
  previousSourceCharacter_.reset();
  pendingCandidate_.reset();
  jsonPrefixScanner_ = JSONPrefixScanner();
  return outputs;
}

// MARK: dialects

TextToolCallRecoveryScanner::CandidateEnd TextToolCallRecoveryScanner::explicitCandidateEnd(
    ExplicitKind kind, std::string_view text) const {
  // Finds where a candidate ends without building the call. Positions are byte offsets from the
  // start of `text`, and for an incomplete result the position carries no meaning.
  constexpr auto incomplete = CandidateEnd{0, CandidateStatus::incomplete};
  // A close that has not arrived makes the candidate incomplete, whatever status was asked for.
  // Broken input is thus declared malformed only once its end is known.
  auto closeFrom = [&](std::string_view close, std::size_t from, CandidateStatus found) {
    auto at = text.find(close, from);
    return at == std::string_view::npos ? incomplete : CandidateEnd{at + close.size(), found};
  };
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      auto at = skipWhitespace(text, recoveryFrameOpen.size());
      if (at >= text.size()) return incomplete;
      auto rest = text.substr(at);
      // Only whitespace may stand between payload and close; anything else makes the frame
      // malformed up to the next close. Searching from the payload's end keeps a "</tool_call>"
      // inside a JSON string from ending the frame. A partial close such as "</tool" comes out as
      // incomplete.
      auto afterPayload = [&](std::size_t payloadEnd) {
        auto next = skipWhitespace(text, payloadEnd);
        if (next >= text.size()) return incomplete;
        if (text.substr(next).starts_with(recoveryFrameClose))
          return CandidateEnd{next + recoveryFrameClose.size(), CandidateStatus::complete};
        return closeFrom(recoveryFrameClose, next, CandidateStatus::malformed);
      };
      if (rest.starts_with('{')) {
        auto end = objectEnd(text, at);
        return end ? afterPayload(*end) : incomplete;
      }
      if (rest.starts_with(recoveryFunctionOpen)) {
        auto result = QwenXMLPayloadScanner::scan(rest, false);
        // The scan saw only `rest`, so `at` is added to turn its offsets into positions in `text`.
        if (auto* malformed = std::get_if<QwenXMLPayloadScanner::Malformed>(&result))
          return {at + malformed->consumed, CandidateStatus::malformed};
        if (auto* payload = std::get_if<QwenXMLPayloadScanner::Payload>(&result))
          return afterPayload(at + payload->end);
        return incomplete;
      }
      // The text so far, for example "<func", may still grow into "<function=".
      if (recoveryFunctionOpen.starts_with(rest)) return incomplete;
      return closeFrom(recoveryFrameClose, at, CandidateStatus::malformed);
    }
    case ExplicitKind::gemma4: {
      // The brace search skips quoted strings and escape spans, and the close is sought after the
      // matching brace. A close marker inside an argument therefore does not cut the call short.
      auto open = gemmaScanner_.firstUnquotedIndex(U'{', text);
      std::optional<std::size_t> close;
      if (open) close = gemmaScanner_.matchingCloseIndex(*open, text);
      if (open && close) return closeFrom(gemmaClose, *close + 1, CandidateStatus::complete);
      return closeFrom(gemmaClose, 0, CandidateStatus::malformed);
    }
    case ExplicitKind::qwenFunction: {
      auto result = QwenXMLPayloadScanner::scan(text, false);
      if (auto* payload = std::get_if<QwenXMLPayloadScanner::Payload>(&result))
        return {payload->end, CandidateStatus::complete};
      if (auto* malformed = std::get_if<QwenXMLPayloadScanner::Malformed>(&result))
        return {malformed->consumed, CandidateStatus::malformed};
      return incomplete;
    }
    case ExplicitKind::mistral: {
      // This dialect has no closing marker, so the candidate ends with its JSON object.
      auto open = text.find('{');
      auto end = open == std::string_view::npos ? std::nullopt : objectEnd(text, open);
      return end ? CandidateEnd{*end, CandidateStatus::complete} : incomplete;
    }
  }
  return incomplete;
}

// Takes the text between "<function=" and the next '>', so "<function=search>" gives "search". An
// empty name or one with whitespace gives no result.
std::optional<std::string> TextToolCallRecoveryScanner::functionName(std::string_view text) {
  auto at = text.find(recoveryFunctionOpen);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + recoveryFunctionOpen.size();
  auto close = text.find('>', start);
  if (close == std::string_view::npos) return std::nullopt;
  auto name = text.substr(start, close - start);
  if (name.empty() || containsWhitespace(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> TextToolCallRecoveryScanner::candidateToolName(std::string_view text,
                                                                          ExplicitKind kind) const {
  auto nonEmpty = [](std::string_view name) -> std::optional<std::string> {
    name = trimmed(name);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  };
  switch (kind) {
    case ExplicitKind::qwenFunction: return functionName(text);
    case ExplicitKind::mistral: {
      auto body = trimmed(text);
      if (body.starts_with(mistralOpen)) body = trimmed(body.substr(mistralOpen.size()));
      for (std::string_view marker : {argsMarker, std::string_view("{"), callIDMarker})
        if (auto at = body.find(marker); at != std::string_view::npos) return nonEmpty(body.substr(0, at));
      return nonEmpty(body);
    }
    case ExplicitKind::gemma4: {
      auto call = text.find("call:");
      if (call == std::string_view::npos) return std::nullopt;
      // Skip the five bytes of "call:"; in "call:search{" the name is what lies between them and
      // the brace.
      auto open = text.find('{', call + 5);
      if (open == std::string_view::npos) return std::nullopt;
      return nonEmpty(text.substr(call + 5, open - call - 5));
    }
    case ExplicitKind::toolCallFrame: {
      // The min guards against text shorter than the marker, where substr would throw.
      auto rest = trimmed(text.substr(std::min(text.size(), recoveryFrameOpen.size())));
      if (rest.starts_with('{')) {
        auto match = jsonScanner_.scan(rest);
        if (!match) return std::nullopt;
        auto object = readJSONContainer(match->object);
        if (!object || !object->is_object()) return std::nullopt;
        auto name = object->find("name");
        if (name == object->end() || !name->is_string()) return std::nullopt;
        return name->get<std::string>();
      }
      if (rest.starts_with(recoveryFunctionOpen)) return functionName(rest);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Strict mode wants the closing marker present before the framed and Gemma parsers are asked. The
// Mistral form ignores the flag because it has no outer close. Whatever the dialect, a call to an
// undeclared tool is dropped at the end.
std::optional<ToolCall> TextToolCallRecoveryScanner::parseExplicitCandidate(std::string_view text, ExplicitKind kind,
                                                                            bool allowMissingClose) const {
  std::optional<ToolCall> call;
  switch (kind) {
    case ExplicitKind::qwenFunction: call = QwenXMLPayloadScanner::toolCall(text, tools_, allowMissingClose); break;
    case ExplicitKind::mistral: call = parseMistralCall(text, std::nullopt); break;
    case ExplicitKind::gemma4:
      if (allowMissingClose || contains(text, gemmaClose)) call = gemmaParser_.parse(text, tools_);
      break;
    case ExplicitKind::toolCallFrame:
      if (allowMissingClose || contains(text, recoveryFrameClose)) call = framedParser_.parse(text, tools_);
      break;
  }
  if (call && !isDeclared(call->function.name)) return std::nullopt;
  return call;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::parseMistralCall(
    std::string_view text, const std::optional<std::string>& expectedName) const {
  // Reads name, optional id and arguments. From "[TOOL_CALLS]search[CALL_ID]a1[ARGS]{}" the head
  // before the brace is "search[CALL_ID]a1[ARGS]"; removing the args marker and splitting at the
  // id marker leaves "search" and "a1". Both inner markers may be absent, and a blank id counts as
  // none.
  auto body = trimmed(text);
  if (body.starts_with(mistralOpen)) body = trimmed(body.substr(mistralOpen.size()));
  auto open = body.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto head = trimmed(body.substr(0, open));
  if (head.ends_with(argsMarker)) head = trimmed(head.substr(0, head.size() - argsMarker.size()));
  std::string name;
  std::optional<std::string> id;
  if (auto at = head.find(callIDMarker); at != std::string_view::npos) {
    name = std::string(trimmed(head.substr(0, at)));
    auto idText = trimmed(head.substr(at + callIDMarker.size()));
    if (!idText.empty()) id = std::string(idText);
  } else {
    name = std::string(head);
  }
  // The declared check sits here as well because some callers use the result directly.
  if (name.empty() || (expectedName && name != *expectedName) || !isDeclared(name)) return std::nullopt;
  auto arguments = readJSONContainer(body.substr(open));
  if (!arguments || !arguments->is_object()) return std::nullopt;
  return makePlainToolCall(std::move(name), *arguments, std::move(id));
}

std::optional<ToolCall> TextToolCallRecoveryScanner::parseDeclaredArgsCandidate(std::string_view text,
                                                                                const std::string& name) const {
  // parseMistralCall treats "[ARGS]" as optional, so without this test a bare "search{}" would
  // pass as a declared-args call.
  if (!text.starts_with(name + std::string(argsMarker))) return std::nullopt;
  return parseMistralCall(text, name);
}

// Tries the dialects whose marker occurs in the text and returns the first call that parses and
// names a declared tool. A failed attempt falls through to the next one, and only a success is
// recorded as an event.
std::optional<ToolCall> TextToolCallRecoveryScanner::recoverCall(std::string_view text, bool wasIncompleteAtEOS) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return std::nullopt;
  bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  auto declared = [&](std::optional<ToolCall> call) -> std::optional<ToolCall> {
    if (call && !isDeclared(call->function.name)) return std::nullopt;
    return call;
  };

  auto frameCall = [&]() -> std::optional<ToolCall> {
    auto body = trimmed(text);
    if (body.starts_with(recoveryFrameOpen)) body = trimmed(body.substr(recoveryFrameOpen.size()));
    // The close must end the text. One in the middle means something follows the frame, and the
    // attempt is dropped.
    if (body.ends_with(recoveryFrameClose))
      body = trimmed(body.substr(0, body.size() - recoveryFrameClose.size()));
    else if (contains(body, recoveryFrameClose))
      return std::nullopt;
    std::optional<ToolCall> call;
    if (body.starts_with(recoveryFunctionOpen)) {
      call = QwenXMLPayloadScanner::toolCall(body, tools_, false);
    } else if (body.starts_with('{')) {
      call = decodeJSONToolCall(body);
      if (!call && body.starts_with("{{")) {
        // A call wrapped in doubled braces, as template source escapes them.
        auto inner = body.substr(1);
        // For {{"name":"f","arguments":{}}} the first brace is cut off, the object scan stops
        // after its own last brace, and "}" remains. Other leftovers mean the text is not a
        // wrapped call.
        if (auto match = jsonScanner_.scan(inner)) {
          auto rest = trimmed(match->rest);
          if (rest == "}" || rest == "}}") call = decodeJSONToolCall(match->object);
        }
      }
    }
    if (!call) return std::nullopt;
    // An empty tool list skips this check, but the result still passes through the `declared`
    // filter below.
    if (tools_ && !tools_->empty()) {
      bool named = std::any_of(tools_->begin(), tools_->end(),
                               [&](const ToolDeclaration& tool) { return toolName(tool) == call->function.name; });
      if (!named) return std::nullopt;
    }
    return call;
  };

  struct Attempt {
    std::string_view marker;
    Dialect dialect;
  };
  // The frame comes before the bare function form because a frame may contain "<function=" and
  // would match both. If the frame attempt fails, the function inside it still gets its own try.
  for (auto attempt : {Attempt{recoveryFrameOpen, Dialect::toolCallFrame}, Attempt{gemmaOpen, Dialect::gemma4},
                       Attempt{recoveryFunctionOpen, Dialect::qwenFunction}, Attempt{mistralOpen, Dialect::mistral}}) {
    if (!contains(text, attempt.marker)) continue;
    std::optional<ToolCall> call;
    switch (attempt.dialect) {
      case Dialect::mistral: call = parseMistralCall(text, std::nullopt); break;
      case Dialect::qwenFunction: call = QwenXMLPayloadScanner::toolCall(text, tools_, permissive); break;
      case Dialect::gemma4:
        if (permissive || contains(text, gemmaClose)) call = gemmaParser_.parse(text, tools_);
        break;
      case Dialect::toolCallFrame:
        if (permissive || contains(text, recoveryFrameClose)) call = frameCall();
        break;
      default: break;
    }
    call = declared(std::move(call));
    if (!call) continue;
    recordEvent(*call, attempt.dialect, Repair::alternateDialect, wasIncompleteAtEOS);
    return call;
  }
  return std::nullopt;
}

std::vector<ToolCall> TextToolCallRecoveryScanner::recoverCalls(std::string_view text) {
  std::vector<ToolCall> calls;
  if (policy_ == ToolCallRecoveryPolicy::disabled) return calls;
  // Without a Mistral marker at most one call is recovered. With one, any text ahead of the first
  // marker is ignored and each stretch between markers may yield a call.
  auto first = text.find(mistralOpen);
  if (first == std::string_view::npos) {
    if (auto call = recoverCall(text, true)) calls.push_back(std::move(*call));
    return calls;
  }
  auto rest = text.substr(first);
  std::size_t from = 0;
  // For "[TOOL_CALLS]a{}[TOOL_CALLS]b{}" the pieces are "", "a{}" and "b{}", and the blank one is
  // skipped. A piece that fails to parse does not stop the later ones. The <= admits a marker at
  // the very end, where `from` equals the size and the piece is empty.
  while (from <= rest.size()) {
    auto at = rest.find(mistralOpen, from);
    auto piece = rest.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (!trimmed(piece).empty()) {
      if (auto call = parseMistralCall(std::string(mistralOpen) + std::string(piece), std::nullopt)) {
        recordEvent(*call, Dialect::mistral, Repair::alternateDialect, true);
        calls.push_back(std::move(*call));
      }
    }
    if (at == std::string_view::npos) break;
    from = at + mistralOpen.size();
  }
  return calls;
}

}  // namespace LMCommon
