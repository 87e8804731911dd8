/*
 * Splits a streamed model reply into text to show, accepted tool calls and rejected ones. A chunk
 * passes the recovery scanner, if there is one, and then takes the tagged or the untagged path,
 * depending on whether the parser has a start tag. Undecided text waits in `toolCallBuffer_`, and
 * `state_` says what it is held as; once it is decided, the text after it is scanned again.
 * `process` hands results out in order through one queue, and `finish` has to follow the last
 * chunk to settle what is still held.
 */
#include <LMCommon/toolcalls/ToolCallProcessor.hpp>

#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolCallFrameEnd.hpp>
#include <jsontext/Parse.hpp>

#include <limits>
#include <random>
#include <utility>

namespace LMCommon {

namespace {

using Reason = RejectedToolCall::Reason;
using State = ToolCallProcessor::State;

constexpr std::string_view pythonTag = "<|python_tag|>";
constexpr std::string_view mistralTag = "[TOOL_CALLS]";

bool containsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool containsText(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

void removeAll(std::string& text, std::string_view part) {
  // An empty part would be found at the same place for ever without shortening the text.
  if (part.empty()) return;
  // The search goes on from where the erased part stood, so a marker that forms across that point
  // stays: removing "ab" from "aabb" leaves "ab".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// The quarantine state is left out: its held text was already rejected on entry, so there is
// nothing to flush.
bool isCollecting(State state) {
  return state == State::potentialToolCall || state == State::collectingToolCall ||
         state == State::collectingJSONToolCall;
}

// Leading characters of `text` from `at` that agree with `marker`, enough to
// count as a (near-miss) marker.
bool qualifiesAsMarker(std::string_view text, std::size_t at, std::string_view marker) {
  std::size_t count = 0;
  while (count < marker.size() && at + count < text.size() && text[at + count] == marker[count]) ++count;
  // A marker of four or more characters may lack its last two: "<tool_call>" has 11, so the 9 of
  // "<tool_cal" are enough. A shorter marker needs only its first character. A whole marker
  // qualifies too, so callers that care must test for it first.
  auto needed = marker.size() >= 4 ? marker.size() - 2 : 1;
  return count >= needed;
}

// The end of a near-miss marker starting at `at`: through the first ">",
// else the first "]", else the end of the text.
std::size_t markerSpanEnd(std::string_view text, std::size_t at) {
  auto close = text.find('>', at);
  if (close == std::string_view::npos) close = text.find(']', at);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// A text that begins with a near-miss of either tag whose span runs to the
// end of the text: where the span ends is not known before more text comes.
bool isUnterminatedNearMiss(std::string_view text, std::string_view startTag, std::string_view endTag) {
  // Once a ">" or "]" is there the span has an end, and the near miss can be judged at once.
  if (text.find_first_of(">]") != std::string_view::npos) return false;
  for (auto marker : {startTag, endTag})
    if (!marker.empty() && text.starts_with(marker.front()) && qualifiesAsMarker(text, 0, marker)) return true;
  return false;
}

// A fresh random version-4 UUID, as 32 upper-case hexadecimal digits.
std::string randomUUIDDigits() {
  // One generator for each thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = generator(), low = generator();
  // Sets the version: the digit at index 12 of the text becomes 4.
  high = (high & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
  // Sets the variant bits to binary 10, so the digit at index 16 is 8, 9, A or B.
  low = (low & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(32, '0');
  // Filled from the right: the lowest four bits of `high` go to index 15 and the highest to index
  // 0. The next loop does the same with `low` for indexes 16 to 31.
  for (int i = 0; i < 16; ++i) text[15 - i] = digits[(high >> (4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) text[31 - i] = digits[(low >> (4 * i)) & 0xF];
  return text;
}

std::string lowercasedASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A text that matches "<function\s*=\s*>".
bool hasNamelessFunctionHeader(std::string_view text) {
  constexpr std::string_view open = "<function";
  for (auto at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    auto rest = trimLeadingWhitespace(text.substr(at + open.size()));
    if (!rest.starts_with('=')) continue;
    rest = trimLeadingWhitespace(rest.substr(1));
    // A header with a name, such as "<function=add>", fails here and the search goes on to the
    // next one.
    if (rest.starts_with('>')) return true;
  }
  return false;
}

std::size_t graphemeCount(std::string_view text) { return graphemeClusterBoundaries(text).size() - 1; }

}  // namespace

// Gives "call_" and 32 digits, 37 characters in all. It is not checked against IDs already given
// out, as `withUniqueID` does.
std::string freshToolCallID() { return "call_" + lowercasedASCII(randomUUIDDigits()); }

// MARK: free functions

std::optional<MarkerSpan> malformedMarkerSpan(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  // Only the first place where the marker's opening character occurs is tested: for "<tool_call>",
  // the text "<b> <tool_cal>" gives no span, because "<b>" comes first.
  auto at = text.find(marker.front());
  if (at == std::string_view::npos || !qualifiesAsMarker(text, at, marker)) return std::nullopt;
  return MarkerSpan{at, markerSpanEnd(text, at) - at};
}

// Either text may be the shorter one, and an empty text agrees with anything.
bool sharesPrefix(std::string_view a, std::string_view b) { return a.starts_with(b) || b.starts_with(a); }

std::size_t firstJSONOpening(std::string_view text, std::size_t from, std::size_t to) {
  // `to` limits where the brace may stand, not how far the text after it is read. The clamp lets
  // callers pass npos for the end of the text.
  to = std::min(to, text.size());
  for (auto at = text.find('{', from); at != std::string_view::npos && at < to; at = text.find('{', at + 1))
    if (classifyJSONOpening(text, at) != JSONOpening::notAnObject) return at;
  return std::string_view::npos;
}

JSONOpening classifyJSONOpening(std::string_view text, std::size_t at) {
  // The clamp matters because `substr` throws for a start beyond the end of the text.
  auto rest = trimLeadingWhitespace(text.substr(std::min(at, text.size())));
  if (!rest.starts_with('{')) return JSONOpening::notAnObject;
  rest = trimLeadingWhitespace(rest.substr(1));
  if (rest.empty()) return JSONOpening::undecided;
  // In JSON only a key or the closing brace can follow the opening one. So "{" alone is undecided,
  // "{ \"a" is an object, and "{x" is not.
  if (rest.front() == '"' || rest.front() == '}') return JSONOpening::object;
  return JSONOpening::notAnObject;
}

namespace {

bool isJSONWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first "[" that may open a JSON array of objects: white space, then a
// "{" that may open an object, or nothing yet. npos when none.
std::size_t firstArrayOfObjectsOpening(std::string_view text) {
  for (auto at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    auto next = at + 1;
    while (next < text.size() && isJSONWhitespace(text[next])) ++next;
    // Only white space follows the bracket so far, so it may still open an array and has to be
    // held.
    if (next == text.size()) return at;
    if (text[next] == '{' && classifyJSONOpening(text, next) != JSONOpening::notAnObject) return at;
  }
  return std::string_view::npos;
}

// `undecided` asks for more text; `no` means the bracket can be given up at once.
enum class ArrayOfObjects { undecided, no, complete };

// Reads `text` (which starts with "[") as "[" object ("," object)* "]",
// counting braces only; `length` is the array's when complete.
ArrayOfObjects scanArrayOfObjects(std::string_view text, const JSONLeadingObjectScanner& objects, std::size_t& length) {
  // Starts past the "[". Each round reads one object and the separator after it, so "[{}," is
  // undecided, while "[]" and "[{},]" are no arrays of objects.
  std::size_t at = 1;
  auto skipWhitespace = [&] {
    while (at < text.size() && isJSONWhitespace(text[at])) ++at;
  };
  for (;;) {
    skipWhitespace();
    if (at == text.size()) return ArrayOfObjects::undecided;
    if (text[at] != '{') return ArrayOfObjects::no;
    switch (classifyJSONOpening(text, at)) {
      case JSONOpening::notAnObject: return ArrayOfObjects::no;
      case JSONOpening::undecided: return ArrayOfObjects::undecided;
      case JSONOpening::object: break;
    }
    auto object = objects.scan(text.substr(at));
    // The opening is already known to be an object's, so no match here is taken as an object that
    // has not closed yet.
    if (!object) return ArrayOfObjects::undecided;
    at += object->object.size();
    skipWhitespace();
    if (at == text.size()) return ArrayOfObjects::undecided;
    if (text[at] == ']') {
      // `at` stands on the "]", so one more gives the length with both brackets.
      length = at + 1;
      return ArrayOfObjects::complete;
    }
    if (text[at] != ',') return ArrayOfObjects::no;
    ++at;
  }
}

}  // namespace

// Treats nothing and empty text alike: the result holds a value only if it has at least one
// character.
std::optional<std::string> joinText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  std::string joined = a.value_or("") + b.value_or("");
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::set<std::string>> allowedToolNames(const ToolDeclarations& tools) {
  // No tool list means no restriction in `accept`. A list without a single usable name gives an
  // empty set instead, and then every call is refused as undeclared.
  if (!tools) return std::nullopt;
  std::set<std::string> names;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto name = function->find("name");
    if (name != function->end() && name->is_string()) names.insert(name->get<std::string>());
  }
  return names;
}

std::optional<std::set<std::string>> declaredToolNames(const ToolDeclarations& tools) {
  if (!tools) return std::nullopt;
  std::set<std::string> names;
  auto nonEmptyName = [](const PlainValue& map) -> std::optional<std::string> {
    auto name = map.find("name");
    if (name == map.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    return name->get<std::string>();
  };
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    std::optional<std::string> name;
    auto function = tool.find("function");
    if (function != tool.end() && function->is_object()) name = nonEmptyName(*function);
    // Unlike `allowedToolNames`, this falls back on a "name" beside or in place of "function", and
    // it skips empty names.
    if (!name) name = nonEmptyName(tool);
    if (name) names.insert(std::move(*name));
  }
  return names;
}

// MARK: construction

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, ToolDeclarations tools, ToolCallPolicy policy)
    : validationPolicy_(policy.validation),
      format_(format),
      parser_(makeParser(format)),
      tools_(std::move(tools)),
      allowedToolNames_(LMCommon::allowedToolNames(tools_)),
      supportsBareJSONFallback_(parser_->supportsBareJSON()),
      recoveryScanner_(TextToolCallRecoveryScanner::make(format, policy.recovery, tools_, allowedToolNames_,
                                                         recoveryBufferByteCount)) {}

// `toolCallFrameEnd` looks for exactly these two tags, so only a parser with this pair may use it;
// others get a plain search for their end tag.
bool ToolCallProcessor::usesToolCallFramePair() const {
  return parser_->startTag() == "<tool_call>" && parser_->endTag() == "</tool_call>";
}

// MARK: draining

std::vector<ToolCall> ToolCallProcessor::drainToolCalls() {
  std::vector<ToolCall> drained;
  // The swap hands over the stored vector and leaves an empty one, which then gets the old
  // capacity so that the next batch need not grow step by step.
  drained.swap(toolCalls);
  toolCalls.reserve(drained.capacity());
  return drained;
}

std::vector<RejectedToolCall> ToolCallProcessor::drainRejectedToolCalls() {
  std::vector<RejectedToolCall> drained;
  drained.swap(rejectedToolCalls_);
  rejectedToolCalls_.reserve(drained.capacity());
  return drained;
}

std::vector<ToolCallRecoveryEvent> ToolCallProcessor::drainRecoveryEvents() {
  std::vector<ToolCallRecoveryEvent> drained;
  drained.swap(recoveryEvents_);
  return drained;
}

std::vector<ToolCallProcessor::Output> ToolCallProcessor::drainQueue() {
  // With ordered output on, a call or rejection is stored in the queue and in its own list;
  // clearing the lists keeps it from being handed out twice. Recovery events are left alone and
  // are drained separately.
  toolCalls.clear();
  rejectedToolCalls_.clear();
  std::vector<Output> drained;
  drained.swap(orderedOutputQueue_);
  orderedOutputQueue_.reserve(drained.capacity());
  return drained;
}

// MARK: small steps

void ToolCallProcessor::enqueueResponse(std::string_view text) {
  // Without ordered output the text reaches the caller through return values, and queueing it
  // would only pile up copies.
  if (orderedOutputEnabled_ && !text.empty()) orderedOutputQueue_.push_back(Output::response(std::string(text)));
}

void ToolCallProcessor::emitRejection(Reason reason, std::optional<std::string> toolName,
                                      std::optional<std::string> callID, std::string_view rawText,
                                      std::optional<std::string> detail) {
  if (!detail) detail = std::string(RejectedToolCall::standardDetail(reason));
  RejectedToolCall rejection(reason, format_, std::move(toolName), std::move(callID), rawText, std::move(detail));
  // The counter stops at its largest value, since going past it would overflow a signed number.
  if (rejectedToolCallCount_ < std::numeric_limits<std::int64_t>::max()) ++rejectedToolCallCount_;
  // Copied into the queue before the next step moves the rejection away.
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::rejected(rejection));
  rejectedToolCalls_.push_back(std::move(rejection));
}

// Also forgets a "<|python_tag|>" seen earlier, so a caller that still needs that fact has to save
// it first, as `releaseArrayBracket` does.
void ToolCallProcessor::reset() {
  toolCallBuffer_.clear();
  state_ = State::normal;
  hasExplicitInlineMarker_ = false;
}

// A cheap test that may say yes needlessly but spares most plain text a second scan: the tag's
// first character, or a brace where bare JSON counts, is enough.
bool ToolCallProcessor::restNeedsProcessing(std::string_view rest) const {
  auto startTag = parser_->startTag();
  if (startTag && !startTag->empty() && containsText(rest, startTag->front())) return true;
  return supportsBareJSONFallback_ && containsText(rest, '{');
}

// One pass from left to right: text that closes up around a removed marker is
// not read again, so a stray beginning such as "</tool_cal" never joins the
// text after a removed tag into a marker that the same text, arriving in
// other pieces, would not have had.
std::string ToolCallProcessor::visibleText(std::string_view text) const {
  auto startTag = parser_->startTag();
  auto endTag = parser_->endTag();
  std::vector<std::pair<std::string, bool>> markers;  // marker, is the start tag
  if (startTag && !startTag->empty()) markers.emplace_back(*startTag, true);
  if (endTag && !endTag->empty()) markers.emplace_back(*endTag, false);
  if (format_ == ToolCallFormat::llama3) markers.emplace_back(std::string(pythonTag), false);
  // Where the marker at `at` ends (exact markers before near misses), or
  // `at` itself when none starts there.
  auto markupEnd = [&](std::size_t at) {
    for (const auto& [marker, isStart] : markers) {
      if (text.compare(at, marker.size(), marker) != 0) continue;
      auto end = at + marker.size();
      if (isStart && endTag && !endTag->empty()) {
        // A whole start tag takes everything through its end tag with it. If the end tag is
        // missing, only the start tag itself is removed and the text after it stays visible.
        auto close = text.find(*endTag, end);
        if (close != std::string_view::npos) end = close + endTag->size();
      }
      return end;
    }
    // A near miss ends at its first ">" or "]", as the processor decides it
    // while the text streams in (a later ">" is not waited for).
    for (const auto& [marker, isStart] : markers) {
      if (text[at] != marker.front() || !qualifiesAsMarker(text, at, marker)) continue;
      auto close = text.find_first_of(">]", at);
      return close == std::string_view::npos ? text.size() : close + 1;
    }
    return at;
  };
  std::string visible;
  visible.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // A result equal to `at` means plain text. Markers are never empty, so a match moves the loop
    // forward.
    const auto end = markupEnd(at);
    if (end > at) {
      at = end;
    } else {
      visible += text[at];
      ++at;
    }
  }
  return visible;
}

// MARK: accepting calls

ToolCall ToolCallProcessor::withUniqueID(ToolCall call) {
  // The model's own ID is kept when it is not empty and not yet used in this stream; the insertion
  // tests and records it in one step.
  if (call.id && !call.id->empty() && emittedToolCallIDs_.insert(*call.id).second) return call;
  for (;;) {
    auto digits = randomUUIDDigits();
    // Mistral calls get nine upper-case digits, the others "call_" and 32 lower-case ones. Nine
    // digits leave more room for a clash, which the loop settles by drawing again.
    auto candidate = format_ == ToolCallFormat::mistral ? digits.substr(0, 9) : "call_" + lowercasedASCII(digits);
    if (emittedToolCallIDs_.insert(candidate).second) {
      call.id = std::move(candidate);
      return call;
    }
  }
}

// The checks run in order: declared name, coercion, schema. The ID comes last, so a rejected call
// does not use one up. `rawText` serves only for the rejection record.
bool ToolCallProcessor::accept(const ToolCall& call, std::string_view rawText) {
  if (allowedToolNames_ && !allowedToolNames_->count(call.function.name)) {
    emitRejection(Reason::undeclaredTool, call.function.name, call.id, rawText);
    return false;
  }
  auto coerced = coerceToolCallArguments(call, tools_);
  // Strict validation judges the coerced arguments, not those the model wrote.
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(coerced.function.arguments, coerced.function.name, tools_);
    if (!result.violations.empty()) {
      emitRejection(Reason::invalidArguments, coerced.function.name, coerced.id, rawText,
                    ToolSchemaValidator::summary(result.violations, 3));
      return false;
    }
  }
  // From here the call is stored under an ID that may differ from the one the model gave.
  auto final = withUniqueID(std::move(coerced));
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::call(final));
  toolCalls.push_back(std::move(final));
  return true;
}

// Gives one answer for each call at the same index, which `keepRecoveryEvents` needs to pair
// answers with events.
std::vector<bool> ToolCallProcessor::acceptAll(const std::vector<ToolCall>& calls, std::string_view rawText) {
  std::vector<bool> answers;
  answers.reserve(calls.size());
  for (const auto& call : calls) answers.push_back(accept(call, rawText));
  return answers;
}

void ToolCallProcessor::keepRecoveryEvents(const std::vector<bool>& accepted) {
  if (!recoveryScanner_) return;
  // Takes the events away from the scanner in any case, so those of refused calls do not turn up
  // beside a later answer.
  auto pending = std::move(recoveryScanner_->events);
  recoveryScanner_->events.clear();
  // Paired by position: with two events and the answers true and false, the first is kept and the
  // second dropped. Events beyond the last answer are dropped too.
  for (std::size_t i = 0; i < pending.size() && i < accepted.size(); ++i) {
    if (!accepted[i]) continue;
    recoveryEvents_.push_back(std::move(pending[i]));
    if (recoveredToolCallCount_ < std::numeric_limits<std::int64_t>::max()) ++recoveredToolCallCount_;
  }
}

// MARK: judging payloads

std::optional<ToolCallProcessor::JSONToolIntent> ToolCallProcessor::jsonToolIntent(std::string_view payload) const {
  // Judges whether a payload that gave no call was still meant as one, and why it failed. Nothing
  // means that it shows no sign of a call and may be shown as text.
  std::string cleaned(payload);
  removeAll(cleaned, pythonTag);
  std::string_view text = trimWhitespace(cleaned);
  if (auto startTag = parser_->startTag(); startTag && !startTag->empty()) {
    if (auto at = text.find(*startTag); at != std::string_view::npos) text = text.substr(at + startTag->size());
  }
  if (auto endTag = parser_->endTag(); endTag && !endTag->empty()) {
    if (auto at = text.find(*endTag); at != std::string_view::npos) text = text.substr(0, at);
  }
  text = trimWhitespace(text);
  auto root = jsontext::parseOrderedOrDiscarded(text);
  // The text does not parse as an object, so the quoted key names are all there is to go by.
  // {"name": "add", "arguments": {"a": }} counts as a malformed call, {"a": } does not count at
  // all.
  if (!root.is_object()) {
    if (containsText(text, "\"name\"") && (containsText(text, "\"arguments\"") || containsText(text, "\"parameters\"")))
      return JSONToolIntent{Reason::malformedSyntax, std::nullopt, std::nullopt};
    return std::nullopt;
  }
  const PlainValue* container = &root;
  // Both {"name": ...} and {"function": {"name": ...}} are read; from here on `container` is the
  // object that should hold the name and arguments.
  if (auto function = root.find("function"); function != root.end() && function->is_object()) container = &*function;
  std::optional<std::string> name, id;
  if (auto n = container->find("name"); n != container->end() && n->is_string()) name = n->get<std::string>();
  // An ID at the top level wins over one inside "function".
  if (auto i = root.find("id"); i != root.end() && i->is_string())
    id = i->get<std::string>();
  else if (auto i2 = container->find("id"); i2 != container->end() && i2->is_string())
    id = i2->get<std::string>();
  const PlainValue* arguments = nullptr;
  if (auto a = container->find("arguments"); a != container->end())
    arguments = &*a;
  else if (auto p = container->find("parameters"); p != container->end())
    arguments = &*p;
  if (!arguments && !name) return std::nullopt;
  // Arguments without a name are a failed call, but a name without arguments is ordinary data:
  // {"name": "Ann"} gives nothing.
  if (arguments && (!name || name->empty())) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
  if (!arguments) return std::nullopt;
  // Arguments such as 5 or [1] are invalid in themselves. If they are an object, or a string that
  // holds one, the fault is not in their type and the call is reported as malformed.
  auto reason = Reason::invalidArguments;
  if (arguments->is_object()) {
    reason = Reason::malformedSyntax;
  } else if (arguments->is_string()) {
    const auto& inner = arguments->get_ref<const std::string&>();
    if (jsontext::parseOrderedOrDiscarded(inner).is_object()) reason = Reason::malformedSyntax;
  }
  return JSONToolIntent{reason, name, id};
}

// For payloads already known to be meant as calls. JSON is judged first; otherwise a function
// header without a name is told apart from other broken syntax.
Reason ToolCallProcessor::failureReason(std::string_view payload) const {
  if (auto intent = jsonToolIntent(payload)) return intent->reason;
  return hasNamelessFunctionHeader(payload) ? Reason::missingToolName : Reason::malformedSyntax;
}

// False leaves the payload to the caller, which then shows it as text.
bool ToolCallProcessor::rejectIfToolIntent(std::string_view payload) {
  auto intent = jsonToolIntent(payload);
  if (!intent) return false;
  emitRejection(intent->reason, intent->toolName, intent->callID, payload);
  return true;
}

// An explicit marker makes the payload a call whatever it holds, so it is rejected even when it
// shows no intent. Without the marker such an object is left as text.
bool ToolCallProcessor::rejectCompletePayload(std::string_view payload, bool hasExplicitMarker) {
  auto intent = jsonToolIntent(payload);
  if (!hasExplicitMarker && !intent) return false;
  if (intent)
    emitRejection(intent->reason, intent->toolName, intent->callID, payload);
  else
    emitRejection(failureReason(payload), std::nullopt, std::nullopt, payload);
  return true;
}

// The held text is rejected once as a whole. Text that later reaches the tagged or untagged path
// is dropped until the flush at the end of the stream resets the state.
void ToolCallProcessor::quarantineOversizedCall() {
  auto taken = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  state_ = State::quarantiningOversizedToolCall;
  hasExplicitInlineMarker_ = false;
  emitRejection(Reason::resourceLimitExceeded, std::nullopt, std::nullopt, taken);
}

// MARK: streaming

std::vector<ToolCallProcessor::Output> ToolCallProcessor::process(std::string_view chunk) {
  orderedOutputEnabled_ = true;
  // Most paths queue their text themselves. The returned text is queued only if the queue did not
  // grow, or it would appear twice.
  auto before = orderedOutputQueue_.size();
  auto text = processText(chunk);
  if (orderedOutputQueue_.size() == before && text) enqueueResponse(visibleText(*text));
  return drainQueue();
}

std::optional<std::string> ToolCallProcessor::processText(std::string_view chunk) {
  auto startTag = parser_->startTag();
  if (recoveryScanner_) {
    // Once the scanner takes a chunk, the text it gives back decides what is shown, and in which
    // order.
    if (!recoveryScanner_->canPassThrough(chunk)) return applyRecoveryOutputs(recoveryScanner_->consume(chunk));
    // In the normal state a chunk that the scanner lets through is shown as it stands, if the
    // parser has no start tag or one that begins with "<" or "[". A tag of another shape still has
    // to be looked for on the tagged path.
    if (state_ == State::normal && (!startTag || startTag->starts_with('<') || startTag->starts_with('['))) {
      enqueueResponse(chunk);
      return std::string(chunk);
    }
  }
  return startTag ? processTaggedText(chunk) : processUntaggedText(chunk);
}

// Plays the scanner's outputs back in order. Plain text still takes the ordinary path, since it
// may hold a call in the selected syntax, while protected text is shown untouched.
std::optional<std::string> ToolCallProcessor::applyRecoveryOutputs(
    std::vector<TextToolCallRecoveryScanner::Output> outputs) {
  using Kind = TextToolCallRecoveryScanner::Output::Kind;
  std::string result;
  std::vector<bool> answers;
  for (auto& output : outputs) {
    switch (output.kind) {
      case Kind::text: {
        auto shown = parser_->startTag() ? processTaggedText(output.text) : processUntaggedText(output.text);
        if (shown) result += *shown;
        break;
      }
      case Kind::protectedText:
        enqueueResponse(output.text);
        result += output.text;
        break;
      case Kind::toolCall:
        // Only calls add an answer, so the answers line up with the scanner's events even when
        // text or rejections lie between them.
        if (output.toolCall) answers.push_back(accept(*output.toolCall, output.text));
        break;
      case Kind::rejected: emitRejection(output.reason, output.toolName, std::nullopt, output.text); break;
    }
  }
  keepRecoveryEvents(answers);
  if (result.empty()) return std::nullopt;
  return result;
}

// With bare JSON allowed, whichever comes first decides. For a tag that begins with "<", the chunk
// `a {"b"} <x` gives `bareJSON` and `<x {"b"}` gives `tagged`.
ToolCallProcessor::Trigger ToolCallProcessor::classifyTrigger(std::string_view chunk, char trigger) const {
  auto tagAt = chunk.find(trigger);
  if (!supportsBareJSONFallback_) return tagAt == std::string_view::npos ? Trigger::none : Trigger::tagged;
  // Only a brace that may open an object counts: one that cannot is plain text
  // whether it arrives alone or with what follows it.
  auto braceAt = firstJSONOpening(chunk, 0, tagAt);
  if (braceAt != std::string_view::npos) return Trigger::bareJSON;
  return tagAt == std::string_view::npos ? Trigger::none : Trigger::tagged;
}

// Text in the normal state is shown up to the first trigger, and the rest is held. In the other
// states the chunk is added to what is held, and the handler of that state judges the whole again.
std::optional<std::string> ToolCallProcessor::processTaggedText(std::string_view chunk) {
  auto startTag = parser_->startTag().value_or("");
  if (startTag.empty()) return std::string(chunk);
  char trigger = startTag.front();
  if (state_ == State::quarantiningOversizedToolCall) return std::nullopt;
  auto trig = Trigger::none;
  if (state_ == State::normal) {
    trig = classifyTrigger(chunk, trigger);
    if (trig == Trigger::none) {
      enqueueResponse(chunk);
      return std::string(chunk);
    }
  }
  toolCallBuffer_.append(chunk);
  std::optional<std::string> prefix;
  switch (state_) {
    case State::normal: {
      // The buffer was empty in the normal state, so it now equals the chunk and the trigger just
      // classified is found again in the same place.
      auto split = trig == Trigger::tagged ? toolCallBuffer_.find(trigger)
                                           : firstJSONOpening(toolCallBuffer_, 0, std::string::npos);
      prefix = toolCallBuffer_.substr(0, split);
      toolCallBuffer_.erase(0, split);
      if (trig == Trigger::bareJSON) {
        state_ = State::collectingJSONToolCall;
        return resolveBareJSON(startTag, trigger, std::move(prefix));
      }
      state_ = State::potentialToolCall;
      break;
    }
    case State::potentialToolCall: break;
    case State::collectingToolCall: return collectTaggedCall(std::nullopt);
    case State::collectingJSONToolCall: return resolveBareJSON(startTag, trigger, std::nullopt);
    case State::quarantiningOversizedToolCall: return std::nullopt;
  }
  auto preText = resolvePotentialCall(startTag, trigger, std::move(prefix));
  // If the tag is not whole, the text was either released or is still waiting. If it is whole,
  // collecting starts in the same pass, so a call that arrives in one chunk is finished at once.
  if (!toolCallBuffer_.starts_with(startTag)) return preText;
  state_ = State::collectingToolCall;
  return collectTaggedCall(std::move(preText));
}

// Steps from one trigger character to the next: a candidate that may still become a tag is held, a
// near miss is rejected, and others are passed over. With "<tool_call>" as the tag, "< b <tool"
// releases "< b " and holds "<tool".
std::optional<std::string> ToolCallProcessor::resolvePotentialCall(const std::string& startTag, char trigger,
                                                                   std::optional<std::string> prefix) {
  std::string result;
  if (prefix) {
    enqueueResponse(*prefix);
    result += *prefix;
  }
  bool rejected = false;
  auto release = [&](std::string_view text) {
    // The queue gets text without markers. The returned text stays as written until a near miss
    // has been rejected, and from then on is cleaned as well.
    auto shown = visibleText(text);
    enqueueResponse(shown);
    result += rejected ? shown : std::string(text);
  };
  auto answer = [&]() -> std::optional<std::string> {
    if (result.empty()) return std::nullopt;
    return std::move(result);
  };
  const std::string& buffer = toolCallBuffer_;
  // Marks how far the buffer has been handed out or rejected; text between it and `at` is still
  // owed to the output.
  std::size_t released = 0;
  const auto endTag = parser_->endTag().value_or("");
  for (auto at = buffer.find(trigger); at != std::string::npos;) {
    std::string_view tail = std::string_view(buffer).substr(at);
    // A beginning of the end tag is held too: once whole it is markup and is
    // never shown, however the text was cut.
    if (tail.starts_with(startTag) || std::string_view(startTag).starts_with(tail) ||
        (tail.size() < endTag.size() && std::string_view(endTag).starts_with(tail)) ||
        (buffer.size() <= maximumToolCallBufferByteCount && isUnterminatedNearMiss(tail, startTag, endTag))) {
      // Releases what stands before the held tail and moves the tail to the front, where the next
      // chunk is added to it. A near miss without an end is held only up to the buffer limit.
      release(std::string_view(buffer).substr(released, at - released));
      toolCallBuffer_.erase(0, at);
      return answer();
    }
    auto next = buffer.find(trigger, at + 1);
    // The segment ends at the next trigger, so that a near miss cannot swallow a tag behind it: in
    // "<tool_cal <tool_call>" only "<tool_cal " is rejected.
    auto segment = std::string_view(buffer).substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::size_t scanFrom = at + 1;
    if (auto span = malformedMarkerSpan(segment, startTag)) {
      release(std::string_view(buffer).substr(released, at - released));
      emitRejection(Reason::malformedSyntax, std::nullopt, std::nullopt, segment.substr(span->start, span->length));
      rejected = true;
      // The search for a brace starts after the rejected span, so one inside the span does not
      // start a JSON call.
      released = at + span->start + span->length;
      scanFrom = released;
    }
    if (auto brace = supportsBareJSONFallback_ ? firstJSONOpening(buffer, scanFrom, next) : std::string::npos;
        brace != std::string::npos) {
      // The candidate is no call, but a bare JSON call may follow it in the same chunk: the
      // rest is scanned again, as it would be had the chunk ended before the brace.
      release(std::string_view(buffer).substr(released, brace - released));
      // Copied first, because `reset` clears the buffer that `buffer` refers to.
      std::string rest = buffer.substr(brace);
      reset();
      auto shown = processTaggedText(rest);
      if (shown) result += *shown;
      return answer();
    }
    at = next;
  }
  // No candidate is left to hold, so the remainder is plain text and the state returns to normal.
  release(std::string_view(buffer).substr(std::min(released, buffer.size())));
  reset();
  return answer();
}

// `preText` is what was shown before the call; it is returned in front of anything that follows
// the call.
std::optional<std::string> ToolCallProcessor::collectTaggedCall(std::optional<std::string> preText) {
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
    quarantineOversizedCall();
    return preText;
  }
  auto endTag = parser_->endTag();
  // Without an end tag nothing can close the call here, so it stays held until the end of the
  // stream.
  if (!endTag || endTag->empty()) return preText;
  std::optional<std::size_t> end;
  if (usesToolCallFramePair()) {
    // Needs more than a plain search, since "</tool_call>" may be written inside an argument.
    end = toolCallFrameEnd(toolCallBuffer_);
  } else if (auto at = toolCallBuffer_.find(*endTag); at != std::string::npos) {
    end = at + endTag->size();
  }
  if (!end) return preText;
  // Both parts are copied before `reset`, because scanning the rest fills the same buffer again.
  std::string payload = toolCallBuffer_.substr(0, *end);
  std::string rest = toolCallBuffer_.substr(*end);
  reset();
  // The selected syntax is tried first, then recovery from another syntax, and only then is the
  // payload rejected.
  if (auto call = parser_->parse(payload, tools_)) {
    accept(*call, payload);
  } else if (auto recovered = recoveryScanner_ ? recoveryScanner_->recoverCall(payload, false) : std::nullopt) {
    keepRecoveryEvents({accept(*recovered, payload)});
  } else {
    emitRejection(failureReason(payload), std::nullopt, std::nullopt, payload);
  }
  // The rest has already passed the recovery scanner, if there is one: it
  // goes on along the tagged path, never through the scanner again (which
  // would put it after text the scanner still holds).
  if (restNeedsProcessing(rest)) return joinText(preText, processTaggedText(rest));
  enqueueResponse(rest);
  return joinText(preText, rest);
}

std::optional<std::string> ToolCallProcessor::resolveBareJSON(const std::string&, char,
                                                              std::optional<std::string> prefix) {
  // Gives up on the held object: the prefix and all held text are shown, and the state returns to
  // normal.
  auto releaseAll = [&]() -> std::optional<std::string> {
    auto text = prefix.value_or("") + toolCallBuffer_;
    reset();
    enqueueResponse(visibleText(text));
    if (text.empty()) return std::nullopt;
    return text;
  };
  // The limit counts grapheme clusters. Each takes at least one byte, so the costly count is made
  // only when the byte length is already over the limit.
  if (toolCallBuffer_.size() > maxJSONFallbackBufferLength &&
      graphemeCount(toolCallBuffer_) > maxJSONFallbackBufferLength)
    return releaseAll();
  if (classifyJSONOpening(toolCallBuffer_, 0) == JSONOpening::notAnObject) {
    // The brace opens no object: it is text, and what follows it is scanned
    // again, as it would be had it arrived in a chunk of its own.
    auto text = prefix.value_or("") + toolCallBuffer_.substr(0, 1);
    auto former = toolCallBuffer_.substr(1);
    reset();
    enqueueResponse(visibleText(text));
    return joinText(text, processTaggedText(former));
  }
  auto match = jsonObjectScanner_.scan(toolCallBuffer_);
  // The prefix goes out at once, even if the object is still open; later chunks find only the
  // object in the buffer.
  if (prefix) enqueueResponse(*prefix);
  if (!match) return prefix && !prefix->empty() ? prefix : std::nullopt;
  // Copied, since `reset` clears the buffer that was scanned.
  std::string object(match->object), rest(match->rest);
  if (auto call = parser_->parse(object, tools_)) {
    accept(*call, object);
    reset();
    if (rest.empty()) return joinText(prefix, std::nullopt);
    if (restNeedsProcessing(rest)) return joinText(prefix, processTaggedText(rest));
    enqueueResponse(rest);
    return joinText(prefix, rest);
  }
  // An object that shows signs of a failed call is rejected and hidden; any other object is shown
  // as ordinary JSON.
  bool rejected = rejectIfToolIntent(object);
  reset();
  auto shownObject = rejected ? std::string() : object;
  if (restNeedsProcessing(rest)) {
    // Queued before the rest is scanned, so that the object stays ahead of any call found there.
    enqueueResponse(shownObject);
    return joinText(joinText(prefix, shownObject), processTaggedText(rest));
  }
  auto text = shownObject + rest;
  enqueueResponse(text);
  return joinText(prefix, text);
}

// Held untagged text (beginning with "{") is decided where its leading
// object closes, or, in the llama3 format, where the object after its first
// "<|python_tag|>" closes, since the parser reads the call from there: what
// follows either point cannot change the reading of the text before it.
// The earliest such end beyond `after`, if any.
std::optional<std::size_t> ToolCallProcessor::untaggedDecisionEnd(std::string_view held, std::size_t after) const {
  std::optional<std::size_t> end;
  auto consider = [&](std::string_view from) {
    auto match = jsonObjectScanner_.scan(from);
    if (!match) return;
    // Reckoned from the right, because `from` may begin after the tag: 20 characters held and 5
    // left over put the end at 15.
    const auto at = held.size() - match->rest.size();
    // An end at or before `after` lies in text that was held earlier, and is not a new decision.
    if (at > after && (!end || at < *end)) end = at;
  };
  consider(held);
  if (format_ == ToolCallFormat::llama3)
    if (auto tag = held.find(pythonTag); tag != std::string_view::npos) consider(held.substr(tag + pythonTag.size()));
  return end;
}

// Text before the first "{" is shown, and the rest is held until the parser finds a call or the
// leading object closes without being one.
std::optional<std::string> ToolCallProcessor::processUntaggedText(std::string_view chunk) {
  auto nothingIfEmpty = [](std::string text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return text;
  };
  switch (state_) {
    case State::normal: {
      auto brace = chunk.find('{');
      if (readsArraysOfCalls()) {
        // A JSON array of calls, held from its "[" until it is decided.
        auto open = firstArrayOfObjectsOpening(chunk);
        // The array counts only when its bracket comes before the first brace: `[{"a"` opens an
        // array, while `{"a": [{"b"` is an object that contains one.
        if (open != std::string_view::npos && (brace == std::string_view::npos || open < brace)) {
          std::string prefix(chunk.substr(0, open));
          if (containsText(prefix, pythonTag)) hasExplicitInlineMarker_ = true;
          removeAll(prefix, pythonTag);
          enqueueResponse(prefix);
          toolCallBuffer_ = std::string(chunk.substr(open));
          state_ = State::collectingToolCall;
          return joinText(nothingIfEmpty(std::move(prefix)), resolveBareArray());
        }
      }
      if (brace == std::string_view::npos) {
        // Remembered across chunks: JSON that follows the marker later is then rejected if it
        // fails, instead of being shown.
        if (containsText(chunk, pythonTag)) hasExplicitInlineMarker_ = true;
        enqueueResponse(visibleText(chunk));
        return std::string(chunk);
      }
      // Held text that is decided with text after it is read alone and the
      // rest scanned again, as when the two arrive apart.
      if (auto end = untaggedDecisionEnd(chunk.substr(brace), 0); end && brace + *end < chunk.size()) {
        // The head is handled in a statement of its own, because the state it leaves behind
        // governs the tail. Both parts are shorter than the chunk, so the recursion ends.
        auto head = processUntaggedText(chunk.substr(0, brace + *end));
        return joinText(head, processUntaggedText(chunk.substr(brace + *end)));
      }
      std::string prefix(chunk.substr(0, brace));
      toolCallBuffer_ = std::string(chunk.substr(brace));
      state_ = State::collectingToolCall;
      if (containsText(prefix, pythonTag)) hasExplicitInlineMarker_ = true;
      std::string shown = prefix;
      removeAll(shown, pythonTag);
      if (auto call = parser_->parse(toolCallBuffer_, tools_)) {
        // Queued before the call is accepted, so that the text in front of it also comes first in
        // the output.
        enqueueResponse(shown);
        // Includes the prefix, so a rejection record shows any marker that stood before the call.
        auto raw = prefix + toolCallBuffer_;
        reset();
        accept(*call, raw);
      } else if (jsonObjectScanner_.scan(toolCallBuffer_)) {
        // The object is closed but is no call, and more text would not change that, so it is
        // rejected or shown now.
        enqueueResponse(shown);
        auto payload = std::move(toolCallBuffer_);
        bool rejected = rejectCompletePayload(payload, hasExplicitInlineMarker_);
        reset();
        if (!rejected) {
          enqueueResponse(payload);
          shown += payload;
        }
      } else {
        // The object is still open: only the prefix goes out, and the state stays at collecting
        // for the next chunk.
        enqueueResponse(shown);
      }
      return nothingIfEmpty(std::move(shown));
    }
    case State::potentialToolCall:
    case State::collectingToolCall:
    case State::collectingJSONToolCall: {
      if (toolCallBuffer_.starts_with('[')) {
        toolCallBuffer_.append(chunk);
        return resolveBareArray();
      }
      if (toolCallBuffer_.starts_with('{')) {
        // The held text is decided inside this chunk: as in the normal state,
        // the text after that point is scanned again.
        const std::string combined = toolCallBuffer_ + std::string(chunk);
        if (auto end = untaggedDecisionEnd(combined, toolCallBuffer_.size()); end && *end < combined.size()) {
          // Turns a position in the combined text into one in the chunk: with 10 characters held
          // and an end at 14, the first 4 characters of the chunk complete the object.
          const auto cut = *end - toolCallBuffer_.size();
          auto head = processUntaggedText(chunk.substr(0, cut));
          return joinText(head, processUntaggedText(chunk.substr(cut)));
        }
      }
      toolCallBuffer_.append(chunk);
      // Checked before parsing, so that an object that never closes is neither held nor parsed
      // again without bound.
      if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
        quarantineOversizedCall();
        return std::nullopt;
      }
      if (auto call = parser_->parse(toolCallBuffer_, tools_)) {
        auto raw = std::move(toolCallBuffer_);
        reset();
        accept(*call, raw);
        return std::nullopt;
      }
      if (jsonObjectScanner_.scan(toolCallBuffer_)) {
        auto payload = std::move(toolCallBuffer_);
        // Has to come before `reset`, which clears the marker flag it is given.
        bool rejected = rejectCompletePayload(payload, hasExplicitInlineMarker_);
        reset();
        if (rejected) return std::nullopt;
        enqueueResponse(payload);
        return payload;
      }
      return std::nullopt;
    }
    case State::quarantiningOversizedToolCall: return std::nullopt;
  }
  return std::nullopt;
}

// MARK: end of stream

std::vector<ToolCallProcessor::Output> ToolCallProcessor::finish() {
  orderedOutputEnabled_ = true;
  // The scanner goes first, since the text it still holds may complete or extend what is in the
  // buffer.
  if (recoveryScanner_) (void)applyRecoveryOutputs(recoveryScanner_->finish());
  // These two formats can settle several held calls one by one. They give nothing when no text is
  // held, and then the general flush below runs.
  if (format_ == ToolCallFormat::lfm2) {
    if (auto outputs = finishPythonicCalls()) return std::move(*outputs);
  } else if (format_ == ToolCallFormat::mistral) {
    if (auto outputs = finishMistralCalls()) return std::move(*outputs);
  }
  auto before = orderedOutputQueue_.size();
  auto text = flushPendingCall(true);
  // As in `process`, returned text is queued only if nothing else was. A call that was opened and
  // not closed is cut off first, so its contents are not shown.
  if (orderedOutputQueue_.size() == before && text) enqueueResponse(visibleText(cutAtFirstUnterminatedStartTag(*text)));
  return drainQueue();
}

// The counterpart of `finish` for callers that use return values. With `emitUnparsedText` false,
// held text that is neither a call nor rejected is dropped.
std::optional<std::string> ToolCallProcessor::finishText(bool emitUnparsedText) {
  std::optional<std::string> recovered;
  if (recoveryScanner_) recovered = applyRecoveryOutputs(recoveryScanner_->finish());
  return joinText(recovered, flushPendingCall(emitUnparsedText));
}

// Decides whether `processUntaggedText` looks for a "[" at all.
bool ToolCallProcessor::readsArraysOfCalls() const { return format_ == ToolCallFormat::llama3; }

// The held text starts with "[". A complete array whose every element is a
// call gives those calls, and the text after it is read again; anything that
// cannot become one (or grows too large) leaves its "[" as text and the rest
// is read again, as if no array had been considered.
std::optional<std::string> ToolCallProcessor::resolveBareArray() {
  std::size_t length = 0;
  const auto scanned = scanArrayOfObjects(toolCallBuffer_, jsonObjectScanner_, length);
  // An array over the size limit does not wait any longer; it falls through and gives up its
  // bracket.
  if (scanned == ArrayOfObjects::undecided && toolCallBuffer_.size() <= maximumToolCallBufferByteCount)
    return std::nullopt;
  if (scanned == ArrayOfObjects::complete) {
    std::string array = toolCallBuffer_.substr(0, length);
    auto calls = parser_->parseAll(array, tools_);
    if (!calls.empty()) {
      // Taken before `reset` empties the buffer. It is scanned only after the calls are accepted,
      // which keeps the output in text order.
      std::string rest = toolCallBuffer_.substr(length);
      reset();
      (void)acceptAll(calls, array);
      if (rest.empty()) return std::nullopt;
      return processUntaggedText(rest);
    }
  }
  return releaseArrayBracket();
}

// Gives up only the bracket, so an object behind it can still be read as a call of its own. The
// text is one character shorter each time, so this cannot go on for ever.
std::optional<std::string> ToolCallProcessor::releaseArrayBracket() {
  std::string rest = toolCallBuffer_.substr(1);
  // A "<|python_tag|>" seen before still counts for what follows, as it
  // would have without the array.
  const bool marker = hasExplicitInlineMarker_;
  reset();
  hasExplicitInlineMarker_ = marker;
  enqueueResponse("[");
  return joinText(std::string("["), rest.empty() ? std::nullopt : processUntaggedText(rest));
}

std::optional<std::string> ToolCallProcessor::flushPendingCall(bool emitUnparsedText) {
  if (state_ == State::collectingToolCall && toolCallBuffer_.starts_with('[')) {
    // An array that never closed: read as if none had been considered.
    auto shown = releaseArrayBracket();
    // Scanning the rest may have left an unfinished object in the buffer, and that needs a flush
    // too.
    auto flushed = flushPendingCall(emitUnparsedText);
    // Queued here, because the bracket has already made the queue grow and `finish` then ignores
    // the returned text.
    if (flushed) enqueueResponse(visibleText(cutAtFirstUnterminatedStartTag(*flushed)));
    return joinText(shown, flushed);
  }
  if (!isCollecting(state_) || toolCallBuffer_.empty()) {
    reset();
    return std::nullopt;
  }
  auto buffer = std::move(toolCallBuffer_);
  // The buffer is emptied but `state_` is kept, since `unfinishedReason` still needs it; `reset`
  // follows at the end.
  toolCallBuffer_.clear();
  bool found = false;
  // The whole held text is read for several calls, as the parser may accept one that never got its
  // end tag.
  auto calls = parser_->parseAll(buffer, tools_);
  if (!calls.empty()) {
    found = true;
    (void)acceptAll(calls, buffer);
  } else if (recoveryScanner_) {
    auto recovered = recoveryScanner_->recoverCalls(buffer);
    if (!recovered.empty()) {
      found = true;
      keepRecoveryEvents(acceptAll(recovered, buffer));
    }
  }
  bool rejected = false;
  if (!found) {
    // Nothing here means that the text only looked like the start of a call; it is then returned
    // rather than rejected.
    if (auto reason = unfinishedReason(buffer, state_, hasExplicitInlineMarker_)) {
      emitRejection(*reason, std::nullopt, std::nullopt, buffer);
      rejected = true;
    }
  }
  reset();
  if (emitUnparsedText && !found && !rejected) return buffer;
  return std::nullopt;
}

std::optional<Reason> ToolCallProcessor::unfinishedReason(std::string_view buffer, State state,
                                                          bool hasExplicitMarker) const {
  auto startTag = parser_->startTag();
  // A closed object failed because of its content, while an open one was cut off by the end of the
  // stream.
  auto jsonTest = [&]() { return jsonObjectScanner_.scan(buffer) ? failureReason(buffer) : Reason::incompleteOutput; };
  switch (state) {
    case State::potentialToolCall:
      // With "<tool_call>" as the tag, "<tool_cal" is incomplete and "<tool_calx" malformed, while
      // "<tool" is too short to count and goes back as text.
      if (startTag && malformedMarkerSpan(buffer, *startTag))
        return sharesPrefix(buffer, *startTag) ? Reason::incompleteOutput : Reason::malformedSyntax;
      return std::nullopt;
    case State::collectingToolCall:
      if (startTag) {
        auto endTag = parser_->endTag();
        // A held frame can contain its end tag and still not count as closed, when other text
        // follows its object; it is then judged by its content, not as cut off.
        if (endTag && containsText(buffer, *endTag)) return failureReason(buffer);
        return Reason::incompleteOutput;
      }
      // After an explicit marker the text is rejected without looking for intent. Without one it
      // goes on to the test for bare JSON.
      if (hasExplicitMarker) return jsonTest();
      [[fallthrough]];
    case State::collectingJSONToolCall:
      // `{"a": 1` shows no intent and stays text, whereas `{"name": "add", "arguments": {` is
      // reported as incomplete.
      if (!jsonToolIntent(buffer)) return std::nullopt;
      return jsonTest();
    case State::quarantiningOversizedToolCall: return Reason::resourceLimitExceeded;
    case State::normal: return std::nullopt;
  }
  return std::nullopt;
}

// Steps over finished pairs and cuts at the first start tag that has no end. "a
// <tool_call>x</tool_call> b <tool_call>c" becomes "a <tool_call>x</tool_call> b "; removing the
// finished pair is left to `visibleText`.
std::string ToolCallProcessor::cutAtFirstUnterminatedStartTag(std::string_view text) const {
  auto startTag = parser_->startTag();
  if (!startTag || startTag->empty()) return std::string(text);
  auto endTag = parser_->endTag();
  for (std::size_t from = 0;;) {
    auto open = text.find(*startTag, from);
    if (open == std::string_view::npos) return std::string(text);
    // With no end tag to look for, the first start tag already counts as unfinished.
    if (!endTag || endTag->empty()) return std::string(text.substr(0, open));
    auto close = text.find(*endTag, open + startTag->size());
    if (close == std::string_view::npos) return std::string(text.substr(0, open));
    from = close + endTag->size();
  }
}

void ToolCallProcessor::emitTrailingText(std::string_view text) {
  auto startTag = parser_->startTag();
  if (!startTag || startTag->empty()) {
    enqueueResponse(visibleText(text));
    return;
  }
  for (;;) {
    // Each round queues the text before a near miss, rejects the near miss and goes on behind it,
    // so the output keeps the order of the text. The span is never empty, so the loop ends.
    auto span = malformedMarkerSpan(text, *startTag);
    if (!span) {
      enqueueResponse(visibleText(cutAtFirstUnterminatedStartTag(text)));
      return;
    }
    enqueueResponse(visibleText(cutAtFirstUnterminatedStartTag(text.substr(0, span->start))));
    emitRejection(Reason::malformedSyntax, std::nullopt, std::nullopt, text.substr(span->start, span->length));
    text = text.substr(span->start + span->length);
  }
}

std::optional<std::vector<ToolCallProcessor::Output>> ToolCallProcessor::finishMistralCalls() {
  if (!isCollecting(state_) || toolCallBuffer_.empty()) return std::nullopt;
  // `buffer` owns the characters that `work` points into, so it has to stay unchanged until the
  // function returns.
  std::string buffer = std::move(toolCallBuffer_);
  std::string_view work = buffer;
  // Calls may stand back to back, each with its own tag. A call ends where its first JSON object
  // closes, as in `[TOOL_CALLS]add{"a": 1}`.
  while (work.starts_with(mistralTag)) {
    auto open = work.find('{');
    std::optional<JSONLeadingObjectScanner::Match> match;
    if (open != std::string_view::npos) match = jsonObjectScanner_.scan(work.substr(open));
    if (!match) {
      // Without a closed object there is no telling where the next call would begin, so all that
      // is left is rejected as one piece.
      emitRejection(Reason::incompleteOutput, std::nullopt, std::nullopt, work);
      work = {};
      break;
    }
    auto end = open + match->object.size();
    auto payload = work.substr(0, end);
    if (auto call = parser_->parse(payload, tools_)) {
      keepRecoveryEvents({accept(*call, payload)});
    } else if (auto recovered = recoveryScanner_ ? recoveryScanner_->recoverCall(payload, false) : std::nullopt) {
      keepRecoveryEvents({accept(*recovered, payload)});
    } else {
      emitRejection(failureReason(payload), std::nullopt, std::nullopt, payload);
    }
    work = work.substr(end);
  }
  reset();
  // What follows the last call is text, though it may still contain broken markers.
  if (!work.empty()) emitTrailingText(work);
  return drainQueue();
}

std::optional<std::vector<ToolCallProcessor::Output>> ToolCallProcessor::finishPythonicCalls() {
  auto startTag = parser_->startTag();
  if (!isCollecting(state_) || toolCallBuffer_.empty() || !startTag || startTag->empty()) return std::nullopt;
  // Brackets inside either kind of quotes are skipped, so the "]" in 'a]b' does not close the list
  // of calls.
  static const StructuredTextScanner scanner({U'\'', U'"'});
  std::string buffer = std::move(toolCallBuffer_);
  std::string_view work = buffer;
  for (;;) {
    auto tagAt = work.find(*startTag);
    if (tagAt == std::string_view::npos) break;
    // Text before the first tag or between two calls is queued before the call that follows it.
    emitTrailingText(work.substr(0, tagAt));
    auto afterTag = tagAt + startTag->size();
    auto open = scanner.firstUnquotedIndex(U'[', work.substr(afterTag));
    std::optional<std::size_t> close;
    if (open) close = scanner.matchingCloseIndex(*open, work.substr(afterTag));
    // The list never opened or never closed, so everything from the tag onward is rejected as
    // unfinished.
    if (!open || !close) {
      emitRejection(Reason::incompleteOutput, std::nullopt, std::nullopt, work.substr(tagAt));
      work = {};
      break;
    }
    // `*close` counts from behind the tag: with a tag of 5 characters at 0 and `*close` at 10, the
    // payload ends at 16, just past the bracket.
    auto end = afterTag + *close + 1;
    auto payload = work.substr(tagAt, end - tagAt);
    if (auto call = parser_->parse(payload, tools_))
      accept(*call, payload);
    else
      emitRejection(failureReason(payload), std::nullopt, std::nullopt, payload);
    work = work.substr(end);
  }
  reset();
  if (!work.empty()) emitTrailingText(work);
  return drainQueue();
}

}  // namespace LMCommon
