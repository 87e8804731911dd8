/*
 * Asks a chat model for an agent design as JSON and turns the answer into an AgentDraft. On the
 * way out, request wraps the text of prompt and may attach the strict request schema. On the way
 * back, parse drops reasoning, cuts out the JSON object, falls back to repair when it does not
 * parse, checks it against the looser reply schema and then fills the draft field by field. An
 * unusable reply leaves parse as a BuildError whose text is ready to show. The two schemas are
 * built on first use and shared from then on.
 */
#include <AgentKit/agents/AgentBuilder.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/JSONSchemaValidator.hpp>
#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/UTF8.hpp>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace AgentKit::AgentBuilder {

namespace {

namespace T = DefinitionText;
using EngineKit::JSONValue;

// Shows at most three problems, joined with "; ", so a reply with five faults still gives a short
// message; problems() keeps the full list.
std::string buildErrorText(BuildError::Kind kind, const std::vector<std::string>& problems) {
  switch (kind) {
    case BuildError::Kind::invalid: {
      std::string shown;
      for (std::size_t i = 0; i < problems.size() && i < 3; ++i) {
        if (i > 0) shown += "; ";
        shown += problems[i];
      }
      return "The model's agent wasn't usable (" + shown + "). Try again.";
    }
    case BuildError::Kind::empty: return "The model wrote nothing. Try again, or start from a blank agent.";
    case BuildError::Kind::noJSON:
      return "The model didn't answer with an agent. Try again, or describe it differently.";
  }
  return {};
}

JSONValue builderStringType() { return JSONValue::object({{"type", "string"}}); }

// The ability words come from AgentAbilities::allCases, the same list prompt loops over, so the
// schema and the prompt text offer the model the same choices.
JSONValue makeRequestSchema() {
  JSONValue::Array abilities;
  for (auto ability : AgentAbilities::allCases) abilities.emplace_back(AgentAbilities::rawValue(ability));
  return JSONValue::object({
      {"type", "object"},
      {"properties",
       JSONValue::object({
           {"name", builderStringType()},
           {"description", builderStringType()},
           {"avatar", builderStringType()},
           {"instructions", builderStringType()},
           {"abilities",
            JSONValue::object(
                {{"type", "array"},
                 {"items", JSONValue::object({{"type", "string"}, {"enum", JSONValue(std::move(abilities))}})}})},
           {"starters", JSONValue::object({{"type", "array"}, {"items", builderStringType()}})},
       })},
      {"required", JSONValue::array({"name", "description", "avatar", "instructions", "abilities", "starters"})},
      {"additionalProperties", false},
  });
}

// Looser than the request schema on purpose of use: a reply may come from a model that was given
// no schema. Only name and instructions are required, unknown keys pass, and abilities may be a
// plain string because replyList reads both forms. Ability words are not checked against an enum
// here, so an unknown one does not reject the reply. Instructions such as "Be nice." (8
// characters) fall below the minimum of 20 and make parse throw `invalid`.
JSONValue makeReplySchema() {
  return JSONValue::object({
      {"type", "object"},
      {"properties", JSONValue::object({
                         {"name", JSONValue::object({{"type", "string"}, {"minLength", 1}})},
                         {"description", builderStringType()},
                         {"avatar", builderStringType()},
                         {"instructions", JSONValue::object({{"type", "string"}, {"minLength", 20}})},
                         {"abilities", JSONValue::object({{"type", JSONValue::array({"array", "string"})},
                                                          {"items", builderStringType()}})},
                         {"starters", JSONValue::object({{"type", "array"}, {"items", builderStringType()}})},
                     })},
      {"required", JSONValue::array({"name", "instructions"})},
  });
}

// The trimmed string of a key; empty when missing or not a string.
std::string replyText(const JSONValue::Object& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.stringValue()) return {};
  return std::string(T::trimWhitespace(*it->second.stringValue()));
}

// The items of an array's strings or of a string read as a list.
std::vector<std::string> replyList(const JSONValue::Object& object, const std::string& key) {
  std::vector<std::string> items;
  auto it = object.find(key);
  if (it == object.end()) return items;
  if (const auto* array = it->second.arrayValue()) {
    for (const auto& element : *array)
      if (const auto* s = element.stringValue()) items.push_back(*s);
  } else if (const auto* s = it->second.stringValue()) {
    // A model may answer "web, code" instead of an array; the list reader of agent files splits it
    // the same way.
    items = AgentFile::list(*s);
  }
  return items;
}

// One user-perceived character whose first scalar is an emoji above ASCII
// (the digits, "#" and "*" carry the emoji property too).
bool isSingleEmojiAvatar(std::string_view text) {
  // Counts user-perceived characters, not code points, so an emoji built from several joined code
  // points still passes.
  if (OrvaneCore::TextUnits::characters(text).size() != 1) return false;
  const char32_t first = OrvaneCore::TextUnits::firstCodePoint(text);
  return first > 0x7F && u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_EMOJI);
}

// Lower-cased, then decomposed with the combining marks dropped.
std::string foldedAgentName(std::string_view name) {
  // The root locale keeps lower-casing independent of the user's language; under Turkish rules "I"
  // would become a dotless letter that cleanName drops.
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const auto* nfd = icu::Normalizer2::getNFDInstance(status);
  // If normalizing fails, the lower-cased text is used as it is. Otherwise "é" becomes "e" plus a
  // combining accent, and the loop below drops the accent, leaving "e".
  if (U_SUCCESS(status)) {
    auto decomposed = nfd->normalize(text, status);
    if (U_SUCCESS(status)) text = decomposed;
  }
  icu::UnicodeString kept;
  // Steps by whole code points: char32At reads a surrogate pair as one character and U16_LENGTH
  // then advances by 2 instead of 1.
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

}  // namespace

// Members are initialized in declaration order, so text_ must stay declared after kind_ and
// problems_: it is built from those members, the parameter having been moved from by then.
BuildError::BuildError(Kind kind, std::vector<std::string> problems)
    : kind_(kind), problems_(std::move(problems)), text_(buildErrorText(kind_, problems_)) {}

// There is no default case, so a compiler that checks enum switches can point out an ability
// without a hint. Such an ability would reach the prompt with empty brackets after its name.
std::string_view abilityHint(AgentAbility ability) {
  switch (ability) {
    case AgentAbility::web: return "search the web and read pages";
    case AgentAbility::memory: return "remember facts about the user across chats";
    case AgentAbility::knowledge: return "search the user's own document collections";
    case AgentAbility::documents: return "write PDF, Word and Excel files";
    case AgentAbility::code: return "run terminal commands";
    case AgentAbility::tasks: return "keep a task list while it works";
    case AgentAbility::subagents: return "hand parts of a job to helper agents";
    case AgentAbility::mcp: return "use apps the user connected";
    case AgentAbility::calculator: return "do exact arithmetic";
    case AgentAbility::ask: return "ask the user questions with choices";
    case AgentAbility::chart: return "draw charts";
    case AgentAbility::checklist: return "show a checklist";
    case AgentAbility::speak: return "read replies aloud";
  }
  return {};
}

const JSONValue& requestSchema() {
  static const JSONValue schema = makeRequestSchema();
  return schema;
}

const JSONValue& replySchema() {
  static const JSONValue schema = makeReplySchema();
  return schema;
}

// Trims before cutting, so blank space around the description does not use up the 2000 characters.
// The description goes last, between the two "---" lines that the first sentence of the prompt
// refers to.
std::string prompt(std::string_view description) {
  const auto cut = T::prefixCharacters(T::trimWhitespace(description), maxDescriptionCharacters);
  std::string abilities;
  for (auto ability : AgentAbilities::allCases) {
    if (!abilities.empty()) abilities += ", ";
    abilities += std::string(AgentAbilities::rawValue(ability)) + " (" + std::string(abilityHint(ability)) + ")";
  }
  return "Design an agent from the description between the lines below. Reply with ONLY one JSON object, no code "
         "fences, with these keys:\n"
         "- \"name\": a short lowercase name of letters, digits and hyphens, like \"trip-planner\"\n"
         "- \"description\": one line saying what the agent is for\n"
         "- \"avatar\": one emoji\n"
         "- \"instructions\": the agent's instructions in Markdown, written to the agent (\"You are\u2026\"): its job, "
         "how it works step by step, how its replies should look, and a last line starting \"Not for:\" naming what "
         "it should not be used for\n"
         "- \"abilities\": only the tool groups it needs, from: " +
         abilities +
         "\n"
         "- \"starters\": " +
         std::to_string(starterCount) +
         " short first messages a user might send it\n"
         "\n"
         "---\n" +
         cut + "\n---";
}

// Without useSchema, the prompt text alone asks for JSON; parse checks the reply in the same way
// in both cases.
EngineKit::ChatRequest request(std::string model, std::string_view description, bool useSchema) {
  using EngineKit::ChatMessage;
  using EngineKit::ChatRole;
  EngineKit::ChatRequest r(
      std::move(model),
      {ChatMessage(ChatRole::system, std::string(systemPrompt)), ChatMessage(ChatRole::user, prompt(description))},
      temperature, std::nullopt, maxTokens);
  if (useSchema)
    r.responseFormat = EngineKit::ChatResponseFormat::jsonSchema(std::string(schemaName), requestSchema(), true);
  // Asks the chat template to skip thinking. A model that thinks anyway can still be read, since
  // parse strips reasoning first.
  r.chatTemplateKwargs = std::map<std::string, JSONValue>{{"enable_thinking", false}};
  return r;
}

// Works in two passes: a regular expression puts quotes around bare words after a colon, then a
// scan over the bytes adds missing commas and brackets. The scan needs the first pass done,
// because it treats quotes as the borders of strings.
std::string repair(std::string_view text) {
  std::string quoted(text);
  {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // Turns `"name": chef,` into `"name": "chef",`. A value starting with a digit, "-", "t", "f"
    // or "n" is left alone, since it may be a number, true, false or null; one starting with a
    // quote or an opening bracket needs no quotes.
    const auto pattern = icu::UnicodeString::fromUTF8(R"(("\s*:\s*)([^\s"\[\{\-0-9tfn][^,\}\]\n"]*?)(\s*[,\}\n]))");
    std::unique_ptr<icu::RegexPattern> regex(icu::RegexPattern::compile(pattern, 0, parseError, status));
    // `quoted` is replaced only after each ICU step has succeeded; on a failure the scan below
    // runs on the original text.
    if (U_SUCCESS(status)) {
      auto input = icu::UnicodeString::fromUTF8(icu::StringPiece(quoted.data(), static_cast<int32_t>(quoted.size())));
      std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(input, status));
      if (U_SUCCESS(status)) {
        // $1 restores the key's closing quote and the colon, $3 the comma, brace or line break, so
        // that only the value gains quotes.
        auto replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8("$1\"$2\"$3"), status);
        if (U_SUCCESS(status)) {
          quoted.clear();
          replaced.toUTF8String(quoted);
        }
      }
    }
  }

  std::string out;
  out.reserve(quoted.size() + 8);
  // The closing brackets still owed, innermost last; emptying it from the back closes nested
  // values in the right order.
  std::vector<char> closers;
  // valueEnded means that a string or bracket has closed with no comma or colon since. An opening
  // quote or bracket in that state lacks its comma: `{"a":"x" "b":"y"}` becomes `{"a":"x"
  // ,"b":"y"}`. Bare numbers and literals do not set it.
  bool inString = false, valueEnded = false;
  auto appendClosers = [&] {
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
  };
  // Going byte by byte cannot split a character wrongly: the bytes tested for are ASCII, and those
  // of a multi-byte UTF-8 character are all 0x80 or above.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        if (i + 1 >= quoted.size()) {
          out += '"';
          appendClosers();
          return out;
        }
        // The escaped byte is copied unseen, so that `\"` does not end the string.
        out += quoted[++i];
      } else if (c == '"') {
        inString = false;
        valueEnded = true;
      }
      continue;
    }
    if (c == '"' || c == '{' || c == '[') {
      if (valueEnded) out += ',';
      valueEnded = false;
      if (c == '"')
        inString = true;
      else
        closers.push_back(c == '{' ? '}' : ']');
      out += c;
    } else if (c == '}' || c == ']') {
      // Closes inner brackets the model forgot before writing this one: in `{"a":["x"}` the brace
      // finds "]" on top, so the result is `{"a":["x"]}`.
      while (!closers.empty() && closers.back() != c) {
        out += closers.back();
        closers.pop_back();
      }
      if (!closers.empty()) closers.pop_back();
      out += c;
      valueEnded = true;
    } else {
      if (c == ',' || c == ':') valueEnded = false;
      out += c;
    }
  }
  if (inString) out += '"';
  appendClosers();
  return out;
}

// Folds case and accents, keeps the allowed characters, turns spaces, dots and slashes into
// hyphens and drops the rest. "Café / Bar" becomes "cafe-bar".
std::string cleanName(std::string_view name) {
  const auto folded = foldedAgentName(name);
  static constexpr std::string_view allowed = "abcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < folded.size();) {
    auto [c, length] = T::decodeAt(folded, i);
    i += length;
    // The range check must come before the cast: U+0261 cut to one byte is 0x61 and would pass as
    // "a".
    if (c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' || c == '.' || c == '/') {
      // Runs of separators give a single hyphen, and none is added at the start.
      if (!out.empty() && out.back() != '-') out += '-';
    }
  }
  const auto start = out.find_first_not_of("-_");
  out = start == std::string::npos ? std::string() : out.substr(start);
  // Cutting by bytes is fine because only ASCII is left. Trailing hyphens are removed afterwards,
  // since the cut may leave one at the end.
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '-') out.pop_back();
  // "off" consists of allowed letters, yet it is refused as a name and replaced like an invalid
  // one.
  if (!CustomCommand::isValidName(out) || out == "off") return "my-agent";
  return out;
}

AgentDraft parse(std::string_view reply) {
  const auto stripped = OrvaneCore::withoutReasoning(reply);
  const auto text = T::trimWhitespace(stripped);
  if (text.empty()) throw BuildError::empty();
  // Taking the first "{" to the last "}" drops code fences and any words the model put around the
  // object.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) throw BuildError::noJSON();
  const auto candidate = text.substr(open, close - open + 1);
  auto value = EngineKit::JSONSchemaValidator::parse(candidate);
  // Repair is tried only when the text as sent does not give an object, so a well-formed reply is
  // never altered by it.
  if (!value || !value->objectValue()) value = EngineKit::JSONSchemaValidator::parse(repair(candidate));
  if (!value || !value->objectValue()) throw BuildError::noJSON();

  const auto problems = EngineKit::JSONSchemaValidator::validate(*value, replySchema());
  if (!problems.empty()) {
    std::vector<std::string> texts;
    for (const auto& problem : problems) texts.push_back(problem.description());
    throw BuildError::invalid(std::move(texts));
  }

  const auto& object = *value->objectValue();
  AgentDraft draft;
  draft.name = cleanName(replyText(object, "name"));
  const auto description = replyText(object, "description");
  const auto lines = T::splitLines(description);
  draft.description = T::prefixCharacters(lines.empty() ? std::string_view() : lines.front(), maxDescriptionLength);
  draft.instructions = replyText(object, "instructions");

  // Joining the items lets arrays and strings share one reader: ["web", "code"] becomes "web,
  // code".
  const auto abilityItems = replyList(object, "abilities");
  const auto abilities = AgentAbilities::list(T::join(abilityItems, ", "));
  // The set is assigned even when the reply names no abilities, so the draft holds an explicit
  // choice instead of leaving the option unset.
  draft.options.abilities = std::set<AgentAbility>(abilities.begin(), abilities.end());
  // Keeps the memory mode in step with the ability set, a pairing that AgentDraft's constructor
  // also makes when it reads a file.
  draft.options.memory =
      draft.options.abilities->contains(AgentAbility::memory) ? AgentMemoryMode::on : AgentMemoryMode::off;

  // An avatar that is not one emoji is left out without failing the reply.
  if (auto avatar = replyText(object, "avatar"); isSingleEmojiAvatar(avatar)) draft.options.avatar = std::move(avatar);

  for (const auto& item : replyList(object, "starters")) {
    auto starter = T::trimWhitespace(item);
    // Blank starters are skipped before the count is tested, so they take no place; the first
    // maxStarters real ones are kept.
    if (starter.empty()) continue;
    if (draft.options.starters.size() == AgentOptions::maxStarters) break;
    draft.options.starters.emplace_back(starter);
  }
  return draft;
}

}  // namespace AgentKit::AgentBuilder
