/*
 * Carries tool calls as plain text, for models that are not given a structured call format.
 * promptSection teaches the <tool_call> form, grammar can constrain output to it, textHistory
 * rewrites earlier calls and results into it, and parse turns a reply back into structured calls.
 * Because models drift into other notations, parse tries several dialects in a fixed order, and
 * each stage removes what it recognised before the next one looks. StreamFilter works beside parse
 * and keeps call markup from being shown while a reply is still arriving. Apart from the filter's
 * buffer, the only lasting state is the shared set of compiled patterns.
 */
#include <AgentKit/session/TextToolCalls.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

namespace AgentKit::TextToolCalls {

namespace {

using Json = nlohmann::json;  // objects keep their keys sorted
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::JSONValue;

std::string textTrimmed(std::string_view text) { return std::string(OrvaneCore::TextUnits::trimmed(text)); }

// The result is a view into the argument and must not outlive it.
std::string_view spacesAndTabsTrimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Compact, keys sorted, "/" unescaped; "{}" when the value cannot be written.
std::string encodedArguments(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return "{}";
  }
}

void eraseAll(std::string& text, std::string_view piece) {
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos))
    text.erase(pos, piece.size());
}

// --- Regular expressions over UTF-8 text, bounded in time -----------------

struct TextMatch {
  // Byte offsets into the searched text, with end one past the match. A group that took no part is
  // stored as nullopt, and group() turns that or an index out of range into an empty string.
  std::size_t start = 0, end = 0;
  std::vector<std::optional<std::string>> groups;  // 0 is the whole match
  std::string group(std::size_t i) const { return i < groups.size() && groups[i] ? *groups[i] : std::string(); }
};

class TextPattern {
 public:
  // Roughly milliseconds of matching before a search gives up.
  static constexpr int32_t matchTimeLimit = 500;

  explicit TextPattern(const char* source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, error, status));
    // A source that does not compile leaves the pattern null, and search then finds nothing
    // instead of failing.
    if (U_FAILURE(status)) pattern_.reset();
  }

  std::optional<TextMatch> find(std::string_view text, std::size_t from = 0) const {
    auto all = search(text, from, 1);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }
  std::vector<TextMatch> findAll(std::string_view text) const { return search(text, 0, SIZE_MAX); }
  // Copies the stretches between matches and then the rest after the last one, so text without a
  // match comes back unchanged.
  std::string removingAll(std::string_view text) const {
    std::string out;
    std::size_t at = 0;
    for (const auto& m : findAll(text)) {
      out.append(text.substr(at, m.start - at));
      at = m.end;
    }
    out.append(text.substr(at));
    return out;
  }

 private:
  // The shared loop behind find and findAll: collects matches from byte `from` on until the limit,
  // the end of the text or an error.
  std::vector<TextMatch> search(std::string_view text, std::size_t from, std::size_t limit) const {
    std::vector<TextMatch> found;
    if (!pattern_) return found;
    UErrorCode status = U_ZERO_ERROR;
    // Searching through a UText over the UTF-8 bytes makes ICU report byte offsets, which is what
    // lets callers cut and erase their own strings with them. A UnicodeString would give UTF-16
    // positions.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
    if (U_FAILURE(status) || !matcher) return found;
    matcher->reset(utext.get());
    matcher->setTimeLimit(matchTimeLimit, status);
    int64_t start = static_cast<int64_t>(from);
    while (found.size() < limit && start <= static_cast<int64_t>(text.size())) {
      status = U_ZERO_ERROR;
      // Running out of time shows up as a failed status and ends the loop; matches found before
      // that are still returned.
      if (!matcher->find(start, status) || U_FAILURE(status)) break;
      TextMatch m;
      for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
        int64_t s = matcher->start64(g, status), e = matcher->end64(g, status);
        // ICU gives -1 as the start of a group that took no part in the match.
        if (s < 0 || U_FAILURE(status)) {
          m.groups.emplace_back();
        } else {
          m.groups.emplace_back(std::string(text.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s))));
        }
      }
      m.start = static_cast<std::size_t>(matcher->start64(status));
      m.end = static_cast<std::size_t>(matcher->end64(status));
      // An empty match moves on by one byte, from 4 to 5 for instance, or the same match would be
      // found again without end.
      start = static_cast<int64_t>(m.end == m.start ? m.end + 1 : m.end);
      found.push_back(std::move(m));
    }
    return found;
  }

  std::unique_ptr<icu::RegexPattern> pattern_;
};

struct TextPatterns {
  TextPattern blockName{R"re("name"\s*:\s*"([^"]+)")re"};
  // In this and the following patterns (?s) lets the dot cross line breaks. The body ends at the
  // closing tag or at the end of the text, so a call cut off in mid-reply is still picked up.
  TextPattern functionCall{R"re((?s)<function=([A-Za-z0-9_.\-]+)>(.*?)(?:<\/function>|$))re"};
  TextPattern functionParameter{R"re((?s)<parameter=([A-Za-z0-9_]+)>\n?(.*?)\n?<\/parameter>)re"};
  // Group 1 is the tag, 2 the tool name, 3 the remaining attributes and 4 the slash of a
  // self-closing tag. taggedCalls depends on these numbers.
  TextPattern openingTag{
      R"re((?s)<(invoke|function_call|function|tool_call|tool_use|tool)\s+name\s*=\s*["']([A-Za-z0-9_.\-]+)["']([^>]*?)(\/?)>)re"};
  TextPattern attribute{R"re(([A-Za-z_][A-Za-z0-9_]*)\s*=\s*"([^"]*)")re"};
  // The \1 demands the same word in the closing tag as in the opening one, so <arg name="x"> is
  // not ended by </param>.
  TextPattern namedParameter{
      R"re((?s)<(parameter|argument|arg|param)\s+name\s*=\s*["']([A-Za-z0-9_]+)["']\s*>\n?(.*?)\n?<\/\1>)re"};
  // Has to match the same elements as namedParameter: parameters() uses it to see what is left of
  // a body once they are taken out. plainElementDeletion pairs with plainElement in the same way.
  TextPattern namedParameterDeletion{
      R"re((?s)<(parameter|argument|arg|param)\s+name\s*=\s*["'][A-Za-z0-9_]+["']\s*>.*?<\/\1>)re"};
  TextPattern plainElement{R"re((?s)<([A-Za-z_][A-Za-z0-9_]*)>\n?(.*?)\n?<\/\1>)re"};
  TextPattern plainElementDeletion{R"re((?s)<([A-Za-z_][A-Za-z0-9_]*)>.*?<\/\1>)re"};
  // Matches a code fence holding nothing but blanks, as remains when parse has cut the JSON out of
  // it.
  TextPattern emptyFence{R"re(```[A-Za-z_]*[ \t]*\n?\s*```)re"};
};

// Compiled once; patterns are immutable and shared by every matcher.
const TextPatterns& textPatterns() {
  static const TextPatterns patterns;
  return patterns;
}

// --- JSON objects in text --------------------------------------------------

struct FoundObject {
  Json value;
  std::size_t start = 0, end = 0;
};

// Characters one search for JSON objects may walk: an unclosed "{" is read
// to the end of the text from every position, which is quadratic on a reply
// of many braces.
constexpr std::size_t jsonSearchBudget = 2'000'000;

// The object that starts with the "{" at `i`, with raw line breaks and tabs
// inside strings repaired; the position after its closing brace.
std::optional<std::pair<Json, std::size_t>> jsonObject(std::string_view text, std::size_t i, std::size_t& budget) {
  int depth = 0;
  bool inString = false, escaped = false;
  std::string buffer;
  for (std::size_t p = i; p < text.size(); ++p) {
    // The budget is shared by all start positions of one search, so when it is spent this object
    // and the whole search end.
    if (budget == 0) return std::nullopt;
    --budget;
    char c = text[p];
    if (!inString) {
      buffer += c;
      if (c == '"') {
        inString = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        // Depth 1 means this brace closes the first one. In {"a":{}} the inner brace only lowers
        // the depth from 2 to 1, and the last one ends the object. Braces inside strings do not
        // count.
        if (depth == 1) {
          Json value = jsontext::parseOrDiscarded(buffer);
          // Balanced braces around invalid JSON give up on this start only; jsonObjects goes on
          // with the next byte and may still find a valid object nested inside.
          if (value.is_discarded()) return std::nullopt;
          return std::make_pair(std::move(value), p + 1);
        }
        --depth;
      }
    } else if (escaped) {
      buffer += c;
      escaped = false;
    } else if (c == '\\') {
      buffer += c;
      escaped = true;
    } else if (c == '"') {
      buffer += c;
      inString = false;
    } else if (c == '\n') {
      // JSON forbids raw control characters in strings, yet models write them in file contents.
      // Replacing them by their escapes lets the buffer parse.
      buffer += "\\n";
    } else if (c == '\r') {
      if (p + 1 < text.size() && text[p + 1] == '\n') {
        buffer += "\\r\\n";
        ++p;
      } else {
        buffer += "\\r";
      }
    } else if (c == '\t') {
      buffer += "\\t";
    } else {
      buffer += c;
    }
  }
  return std::nullopt;
}

std::vector<FoundObject> jsonObjects(std::string_view text) {
  std::vector<FoundObject> found;
  std::size_t budget = jsonSearchBudget;
  for (std::size_t p = 0; p < text.size() && budget > 0;) {
    if (text[p] == '{') {
      if (auto object = jsonObject(text, p, budget)) {
        found.push_back({std::move(object->first), p, object->second});
        // Jumps past the whole object, so objects nested in a found one are not listed separately.
        p = object->second;
        continue;
      }
    }
    ++p;
  }
  return found;
}

using FoundCall = std::pair<std::string, std::string>;  // name, argument text

// The order of the keys decides, not their order in the object. The pointer leads into the object
// and is null when no key is present.
const Json* firstMember(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// Reads one object as a call. With toolNames null every nonempty name is accepted; with a set,
// only its names count, which keeps ordinary JSON in an answer from being taken for a call.
std::optional<FoundCall> callFrom(const Json& value, const std::set<std::string>* toolNames) {
  if (!value.is_object()) return std::nullopt;
  const Json* object = &value;
  // Unwraps {"function": {"name": ...}}. When "function" holds a string instead, the lookup below
  // takes that string as the name.
  if (auto inner = value.find("function"); inner != value.end() && inner->is_object()) object = &*inner;
  const Json* nameValue = firstMember(*object, {"name", "tool", "function"});
  if (!nameValue || !nameValue->is_string()) return std::nullopt;
  std::string name(spacesAndTabsTrimmed(nameValue->get_ref<const std::string&>()));
  if (name.empty()) return std::nullopt;
  if (toolNames && !toolNames->contains(name)) return std::nullopt;
  const Json* arguments = firstMember(*object, {"arguments", "parameters", "args", "input"});
  if (!arguments) {
    // Bare JSON without arguments counts only when the name is its sole member: {"name": "x"} is a
    // call, {"name": "x", "age": 3} is data.
    if (toolNames && object->size() != 1) return std::nullopt;
    return FoundCall{name, "{}"};
  }
  if (arguments->is_null()) return FoundCall{name, "{}"};
  // Arguments already written as a string are handed on as they are and not checked here, so they
  // may be invalid JSON.
  if (arguments->is_string()) return FoundCall{name, arguments->get<std::string>()};
  return FoundCall{name, encodedArguments(*arguments)};
}

// Only text that parses as an array or object becomes structured. Values such as 42 or true stay
// strings, with their outer blanks kept, because the text alone does not show which type the tool
// expects.
Json parameterValue(const std::string& text) {
  std::string trimmed = textTrimmed(text);
  if (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == '{')) {
    Json value = jsontext::parseOrDiscarded(trimmed);
    if (!value.is_discarded() && (value.is_array() || value.is_object())) return value;
  }
  return Json(text);
}

struct Parameters {
  std::map<std::string, Json> values;
  bool nothingElse = false;
};

// Reads named parameter elements and falls back to plain elements like <path>a</path> only if
// there are none. When a name occurs twice, the last value wins.
Parameters parameters(std::string_view body) {
  const auto& P = textPatterns();
  Parameters result;
  for (const auto& m : P.namedParameter.findAll(body)) result.values[m.group(2)] = parameterValue(m.group(3));
  const TextPattern* deletion = &P.namedParameterDeletion;
  if (result.values.empty()) {
    for (const auto& m : P.plainElement.findAll(body)) result.values[m.group(1)] = parameterValue(m.group(2));
    deletion = &P.plainElementDeletion;
  }
  // True when only blanks remain besides the elements, and so also for an empty body. taggedCalls
  // uses it to tell a call from prose inside a tag.
  result.nothingElse = textTrimmed(deletion->removingAll(body)).empty();
  return result;
}

Json objectOf(const std::map<std::string, Json>& values) {
  Json object = Json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return object;
}

struct DialectResult {
  std::vector<FoundCall> calls;
  std::string remaining;
};

// Takes <function=name> calls out of the text. The first JSON object in a body supplies the
// arguments; without one, the parameter elements do, and their values stay strings.
DialectResult functionCalls(std::string text) {
  const auto& P = textPatterns();
  DialectResult result;
  while (auto m = P.functionCall.find(text)) {
    std::string body = m->group(2);
    auto objects = jsonObjects(body);
    std::string arguments;
    if (!objects.empty()) {
      arguments = encodedArguments(objects.front().value);
    } else {
      Json object = Json::object();
      for (const auto& p : P.functionParameter.findAll(body)) object[p.group(1)] = p.group(2);
      arguments = encodedArguments(object);
    }
    result.calls.emplace_back(m->group(1), std::move(arguments));
    // Erasing the match shortens the text on each round, which is why the search can start from
    // the beginning again and still ends.
    text.erase(m->start, m->end - m->start);
  }
  result.remaining = std::move(text);
  return result;
}

std::string decodedAttribute(std::string text) {
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
      text.replace(pos, from.size(), to);
  };
  replaceAll("&quot;", "\"");
  replaceAll("&lt;", "<");
  replaceAll("&gt;", ">");
  // Has to come last: "&amp;lt;" then becomes "&lt;", whereas decoding the ampersand first would
  // turn it into "<".
  replaceAll("&amp;", "&");
  return text;
}

// Works in two passes: first tags that carry the tool in a name attribute, then, if bareNameTags
// is set, tags that are themselves a tool's name, such as <read_file>. The first pass accepts any
// name; the second knows only toolNames.
DialectResult taggedCalls(std::string text, const std::set<std::string>& toolNames, bool bareNameTags) {
  const auto& P = textPatterns();
  DialectResult result;
  while (auto m = P.openingTag.find(text)) {
    const std::string tag = m->group(1);
    Json object = Json::object();
    for (const auto& a : P.attribute.findAll(m->group(3)))
      object[a.group(1)] = parameterValue(decodedAttribute(a.group(2)));
    std::size_t deleteEnd = m->end;
    if (m->group(4) != "/") {
      const std::string closing = "</" + tag + ">";
      auto close = text.find(closing, m->end);
      // Without a closing tag the body runs to the end of the text, and all of that is removed
      // with the call.
      std::string body = close == std::string::npos ? text.substr(m->end) : text.substr(m->end, close - m->end);
      deleteEnd = close == std::string::npos ? text.size() : close + closing.size();
      Parameters found = parameters(body);
      if (!found.values.empty()) {
        for (const auto& [key, value] : found.values) object[key] = value;
      } else if (auto objects = jsonObjects(body); !objects.empty() && objects.front().value.is_object()) {
        for (const auto& [key, value] : objects.front().value.items()) object[key] = value;
      }
    }
    result.calls.emplace_back(m->group(2), encodedArguments(object));
    text.erase(m->start, deleteEnd - m->start);
  }
  if (!bareNameTags || toolNames.empty()) {
    result.remaining = std::move(text);
    return result;
  }
  std::string kept;
  std::size_t p = 0;
  // The next opening tag of each name at or after p, and the names whose
  // closing tag no longer occurs: both only move forward, which keeps a
  // reply of many unclosed tags linear.
  std::map<std::string, std::size_t> nextOpening;
  std::set<std::string> unclosed;
  while (true) {
    std::size_t best = std::string::npos;
    std::string bestName;
    for (const auto& name : toolNames) {
      auto cached = nextOpening.find(name);
      // Searches again only when the cached position lies behind p. A name already known not to
      // occur any more keeps npos and costs nothing further.
      if (cached == nextOpening.end() || (cached->second != std::string::npos && cached->second < p))
        cached = nextOpening.insert_or_assign(name, text.find("<" + name + ">", p)).first;
      if (cached->second < best) {
        best = cached->second;
        bestName = name;
      }
    }
    if (best == std::string::npos) {
      kept.append(text, p, std::string::npos);
      break;
    }
    // The 2 stands for the angle brackets: <grep> at 10 ends at 10 + 4 + 2 = 16.
    const std::size_t openEnd = best + bestName.size() + 2;
    const std::string closing = "</" + bestName + ">";
    auto close = unclosed.contains(bestName) ? std::string::npos : text.find(closing, openEnd);
    if (close == std::string::npos) unclosed.insert(bestName);
    if (close != std::string::npos) {
      Parameters found = parameters(std::string_view(text).substr(openEnd, close - openEnd));
      // Only a body made up of parameters, or an empty one, is a call. A tag around other text
      // falls through and stays in the visible answer.
      if (found.nothingElse) {
        result.calls.emplace_back(bestName, encodedArguments(objectOf(found.values)));
        kept.append(text, p, best - p);
        p = close + closing.size();
        continue;
      }
    }
    // Keeps the opening tag as text but moves only past it, so a call nested further inside can
    // still be found.
    kept.append(text, p, openEnd - p);
    p = openEnd;
  }
  result.remaining = std::move(kept);
  return result;
}

// --- Prompt section ----------------------------------------------------------

const JSONValue* member(const JSONValue& value, const std::string& key) {
  const auto* object = value.objectValue();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

bool isNonEmptyObject(const JSONValue* value) {
  return value && value->objectValue() && !value->objectValue()->empty();
}

// Writes one line such as "- read_file(path: string, limit?: integer): Reads a file". A definition
// without a function object or a name in it gives nothing and is left out of the prompt.
std::optional<std::string> toolLine(const JSONValue& definition) {
  if (!isNonEmptyObject(&definition)) return std::nullopt;
  const JSONValue* function = member(definition, "function");
  if (!isNonEmptyObject(function)) return std::nullopt;
  const JSONValue* nameValue = member(*function, "name");
  if (!nameValue || !nameValue->stringValue()) return std::nullopt;
  const std::string& name = *nameValue->stringValue();

  std::set<std::string> required;
  const JSONValue* parameters = member(*function, "parameters");
  if (isNonEmptyObject(parameters)) {
    if (const JSONValue* list = member(*parameters, "required"); list && list->arrayValue()) {
      for (const auto& element : *list->arrayValue())
        if (element.stringValue()) required.insert(*element.stringValue());
    }
  }
  std::vector<std::pair<std::string, const JSONValue*>> properties;
  if (const JSONValue* props = parameters ? member(*parameters, "properties") : nullptr;
      props && props->objectValue()) {
    for (const auto& [key, value] : *props->objectValue()) properties.emplace_back(key, &value);
  }
  // Required arguments come first, then the optional ones, each group by name, so the line does
  // not depend on the order of the properties.
  std::stable_sort(properties.begin(), properties.end(), [&](const auto& a, const auto& b) {
    bool ra = required.contains(a.first), rb = required.contains(b.first);
    if (ra != rb) return ra;
    return a.first < b.first;
  });
  std::string line = "- " + name + "(";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& [key, property] = properties[i];
    if (i > 0) line += ", ";
    line += key + (required.contains(key) ? "" : "?") + ": ";
    const JSONValue* type = isNonEmptyObject(property) ? member(*property, "type") : nullptr;
    // A type that is missing or not a single string, for example a list of types, is shown as
    // "string".
    line += type && type->stringValue() ? *type->stringValue() : std::string("string");
  }
  line += ")";
  if (const JSONValue* description = member(*function, "description"); description && description->stringValue()) {
    std::string_view text = *description->stringValue();
    std::string first;
    // Takes the first line that is not empty. Stepping to end + 1 moves start past the size after
    // the last line, which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
      auto end = std::min(text.find('\n', start), text.size());
      if (end > start) {
        first = std::string(text.substr(start, end - start));
        break;
      }
      start = end + 1;
    }
    auto characters = OrvaneCore::TextUnits::characters(first);
    // Cuts at a character boundary rather than a byte. The pointer difference gives the byte
    // length of the first 200 characters, since the pieces are views into `first`.
    if (characters.size() > 200) first = std::string(first.data(), characters[200].data() - first.data());
    if (!first.empty()) line += ": " + first;
  }
  return line;
}

// Escapes for two readers: the grammar parser and the JSON the grammar describes. A backslash
// becomes four, which the grammar reads as two and JSON as one. The quotes of the JSON string
// belong to the literal, so read_file gives "\"read_file\"".
std::string grammarLiteral(std::string_view name) {
  std::string escaped;
  for (char32_t c : OrvaneCore::TextUnits::codePoints(name)) {
    if (c == U'\\') {
      escaped += "\\\\\\\\";
    } else if (c == U'"') {
      escaped += "\\\\\\\"";
    } else if (c >= 0x20 && c <= 0x7E) {
      escaped += static_cast<char>(c);
    } else if (c <= 0xFF) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      escaped += hex;
    } else {
      // Beyond Latin-1 the character is written as UTF-8; tool names are ASCII.
      icu::UnicodeString one(static_cast<UChar32>(c));
      one.toUTF8String(escaped);
    }
  }
  return "\"\\\"" + escaped + "\\\"\"";
}

bool hasNoParts(const ChatMessage& message) { return !message.parts || message.parts->empty(); }

}  // namespace

// Tools for which toolLine gives nothing are skipped without leaving a blank line, as the break is
// written only between lines that exist. The call form shown here has to stay in step with
// grammar, textHistory and parse.
std::string promptSection(const std::vector<JSONValue>& tools) {
  std::string section =
      "How to use tools:\n"
      "Write a tool call on its own lines, exactly in this form:\n"
      "<tool_call>\n"
      "{\"name\": \"read_file\", \"arguments\": {\"path\": \"README.md\"}}\n"
      "</tool_call>\n"
      "After your tool calls, stop. The results arrive in the next message inside <tool_result>. Never write a "
      "<tool_result> yourself. When you need no more tools, answer in plain text without a tool call.\n"
      "\n"
      "Tools (a ? marks an optional argument):\n";
  bool first = true;
  for (const auto& tool : tools) {
    auto line = toolLine(tool);
    if (!line) continue;
    if (!first) section += "\n";
    section += *line;
    first = false;
  }
  return section;
}

std::optional<std::string> grammar(const std::vector<std::string>& toolNames) {
  // The set drops duplicates and sorts, so the same tools give the same grammar text in whatever
  // order they arrive. With no usable name there is no grammar.
  std::set<std::string> names;
  for (const auto& name : toolNames)
    if (!name.empty()) names.insert(name);
  if (names.empty()) return std::nullopt;
  std::string literals;
  for (const auto& name : names) {
    if (!literals.empty()) literals += " | ";
    literals += grammarLiteral(name);
  }
  // Lets prose contain any text except "<tool_" and "</tool_". Each alternative follows the tag
  // one letter further and then needs a character that departs from it: "<tooth" passes as "<too"
  // and "t". The departing character may not be "<" either, because that could begin a new tag.
  const std::string prose =
      R"([^<] | lt [^t/<] | lt "t" [^o<] | lt "to" [^o<] | lt "too" [^l<] | lt "tool" [^_<] | lt "/" [^t<] | )"
      R"(lt "/t" [^o<] | lt "/to" [^o<] | lt "/too" [^l<] | lt "/tool" [^_<])";
  // One call plus up to maxCallsPerReply - 1 more makes the limit. The bounds on blanks in s and
  // end stop a constrained model from producing whitespace without end.
  const std::vector<std::string> lines{
      "root ::= prose calls? end",
      "prose ::= ( " + prose + " )*",
      R"(lt ::= "<"+)",
      R"(calls ::= call ( "\n" call ){0,)" + std::to_string(maxCallsPerReply - 1) + "}",
      R"(end ::= [ \n]{0,2})",
      R"(call ::= "<tool_call>" s "{" s "\"name\"" s ":" s name s "," s "\"arguments\"" s ":" s object s "}" s "</tool_call>")",
      "name ::= " + literals,
      R"(object ::= "{" s ( pair ( s "," s pair )* )? s "}")",
      R"(pair ::= string s ":" s value)",
      R"(array ::= "[" s ( value ( s "," s value )* )? s "]")",
      R"(value ::= object | array | string | number | "true" | "false" | "null")",
      R"(string ::= "\"" ( [^"\\\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] ) )* "\"")",
      R"(number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?)",
      R"(s ::= [ \t\n]{0,24})",
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Rewrites a history for a model that sees only text: results become user messages, calls become
// <tool_call> blocks, and a system message after the first position becomes a user message.
// Neighbours that now share a role are then merged.
std::vector<ChatMessage> textHistory(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& message = messages[i];
    ChatMessage next;
    if (message.role == ChatRole::tool) {
      next = ChatMessage(ChatRole::user, "<tool_result name=\"" + message.name.value_or("tool") + "\">\n" +
                                             message.content + "\n</tool_result>");
    } else if (message.role == ChatRole::assistant && message.toolCalls && !message.toolCalls->empty()) {
      next = message;
      next.toolCalls.reset();
      std::vector<std::string> pieces;
      if (auto content = textTrimmed(message.content); !content.empty()) pieces.push_back(std::move(content));
      for (const auto& call : *message.toolCalls) {
        std::string arguments = textTrimmed(call.function.arguments);
        Json parsed = jsontext::parseOrDiscarded(arguments);
        // Arguments that are not a JSON object are shown as {}, so the model does not see broken
        // calls of its own as examples to follow.
        if (parsed.is_discarded() || !parsed.is_object()) arguments = "{}";
        pieces.push_back("<tool_call>\n{\"name\": \"" + call.function.name + "\", \"arguments\": " + arguments +
                         "}\n</tool_call>");
      }
      next.content.clear();
      for (std::size_t p = 0; p < pieces.size(); ++p) next.content += (p ? "\n" : "") + pieces[p];
    } else if (message.role == ChatRole::system && i > 0) {
      next = message;
      next.role = ChatRole::user;
    } else {
      next = message;
    }
    // Two tool results in a row thus become one user message with a blank line between them.
    // Messages with parts stay separate, because joining only the content would lose the parts of
    // the second; system messages are not merged either.
    if (!out.empty() && out.back().role == next.role && next.role != ChatRole::system && hasNoParts(out.back()) &&
        hasNoParts(next)) {
      out.back().content += "\n\n" + next.content;
    } else {
      out.push_back(std::move(next));
    }
  }
  return out;
}

// Collects calls in stages: <tool_call> blocks, <function=...> calls, tagged calls, and in lenient
// mode bare name tags and bare JSON. Earlier stages erase their text, so no call is counted twice.
Parsed parse(std::string_view reply, const std::set<std::string>& toolNames, bool lenient, std::string_view idPrefix) {
  const auto& P = textPatterns();
  std::string text(reply);
  std::vector<FoundCall> collected;
  constexpr std::string_view open = "<tool_call>", close = "</tool_call>";

  for (auto start = text.find(open); start != std::string::npos; start = text.find(open)) {
    const std::size_t bodyStart = start + open.size();
    const auto end = text.find(close, bodyStart);
    // A block that was never closed reaches to the end of the reply, and the erase below removes
    // just as much.
    const std::string body =
        end == std::string::npos ? text.substr(bodyStart) : text.substr(bodyStart, end - bodyStart);
    std::vector<FoundCall> calls;
    // Passes no tool names, since the tag already shows the intent: a call to an unknown tool is
    // kept as a call and not dropped unseen. The other dialects are tried only while nothing was
    // found.
    for (const auto& object : jsonObjects(body))
      if (auto call = callFrom(object.value, nullptr)) calls.push_back(std::move(*call));
    if (calls.empty()) calls = functionCalls(body).calls;
    if (calls.empty()) calls = taggedCalls(body, toolNames, true).calls;
    // An unreadable block still becomes a call, with its raw text as arguments and whatever name
    // can be found in it, so the failure surfaces as a bad call instead of vanishing from the
    // reply.
    if (calls.empty()) {
      auto name = P.blockName.find(body);
      calls.emplace_back(name ? name->group(1) : std::string("invalid_tool_call"), textTrimmed(body));
    }
    collected.insert(collected.end(), calls.begin(), calls.end());
    text.erase(start, (end == std::string::npos ? text.size() : end + close.size()) - start);
  }

  auto functions = functionCalls(std::move(text));
  collected.insert(collected.end(), functions.calls.begin(), functions.calls.end());
  auto tagged = taggedCalls(std::move(functions.remaining), toolNames, lenient);
  collected.insert(collected.end(), tagged.calls.begin(), tagged.calls.end());
  text = std::move(tagged.remaining);

  if (lenient) {
    auto objects = jsonObjects(text);
    std::vector<FoundCall> bare;
    // Goes from last to first, because erasing a later object leaves the offsets of earlier ones
    // valid: with objects at 0 to 20 and 30 to 50, cutting the second does not move the first.
    // Inserting at the front restores reading order.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      if (auto call = callFrom(it->value, &toolNames)) {
        bare.insert(bare.begin(), std::move(*call));
        text.erase(it->start, it->end - it->start);
      }
    }
    collected.insert(collected.end(), bare.begin(), bare.end());
    text = P.emptyFence.removingAll(text);
  }

  // Without a call the reply is returned untouched, including its outer blanks and any stray
  // markers.
  if (collected.empty()) return {std::string(reply), {}};
  // Removes markers left over around the calls, such as a second closing tag, which would
  // otherwise show up in the answer.
  eraseAll(text, "<|python_tag|>");
  eraseAll(text, "</tool_call>");
  eraseAll(text, "</tool_result>");
  Parsed parsed{textTrimmed(text), {}};
  for (std::size_t i = 0; i < collected.size(); ++i) {
    // Numbers the calls in the order of the stages, not strictly by position in the reply. With
    // the prefix "call" the ids are call_0, call_1 and so on.
    parsed.calls.emplace_back(std::string(idPrefix) + "_" + std::to_string(i),
                              EngineKit::ChatToolCall::Function{collected[i].first, collected[i].second});
  }
  return parsed;
}

// Most markers stop before the closing bracket or the attribute value, so a call is recognised
// before its tool name has arrived. Bare name tags are added per tool.
StreamFilter::StreamFilter(const std::set<std::string>& toolNames)
    : markers{"<tool_call",     "<function=", "<function name", "<invoke name", "<function_call name",
              "<tool_use name", "<tool name", "```json",        "```tool"} {
  for (const auto& name : toolNames) markers.push_back("<" + name + ">");
}

// Returns the part of the stream that may be shown now. Once a marker has been seen, it and all
// later text stay in held and nothing more is returned.
std::string StreamFilter::feed(std::string_view delta) {
  held.append(delta);
  if (holding) return {};
  std::size_t first = std::string::npos;
  // npos is the largest value, so the minimum ignores markers that do not occur.
  for (const auto& marker : markers) first = std::min(first, held.find(marker));
  if (first != std::string::npos) {
    holding = true;
    std::string shown = held.substr(0, first);
    held.erase(0, first);
    return shown;
  }
  std::size_t longest = 0;
  for (const auto& marker : markers) longest = std::max(longest, marker.size());
  // A marker may be split between two deltas. The tail to check is at most one byte shorter than
  // the longest marker, as a complete one would have been found above.
  std::size_t limit = std::min(longest > 0 ? longest - 1 : 0, held.size());
  // Tries the longest tail first, so no beginning of a marker slips out. "Hi <tool" shows "Hi "
  // and keeps "<tool"; if "box>" follows and no tool has that name, "<toolbox>" is shown after
  // all.
  for (std::size_t k = limit; k >= 1; --k) {
    std::string_view tail = std::string_view(held).substr(held.size() - k);
    bool begins = std::any_of(markers.begin(), markers.end(),
                              [&](const std::string& marker) { return marker.starts_with(tail); });
    if (begins) {
      std::string shown = held.substr(0, held.size() - k);
      held.erase(0, held.size() - k);
      return shown;
    }
  }
  // No marker can begin in what is left, so all of it is shown and the buffer starts empty again.
  return std::exchange(held, {});
}

}  // namespace AgentKit::TextToolCalls
