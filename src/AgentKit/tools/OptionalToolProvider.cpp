/*
 * Offers, describes and runs the optional tools, each tied to an ability. toolSchemas, descriptor
 * and call ask abilities_ afresh, so a switched ability takes effect at the next request. call
 * checks the name and the ability, parses the arguments and hands them to one function per tool;
 * ask_user and speak wait for the application's ask_ and speak_, while the calculator and chart
 * are worked out here. A tool's wire name links toolAbilities, schemas, the titles in descriptorOf
 * and the branches in call, so these have to agree.
 */
#include <AgentKit/tools/OptionalToolProvider.hpp>

#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/tools/Calculator.hpp>
#include <OrvaneCore/richtext/ChartSpec.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>

namespace AgentKit {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
namespace TextUnits = OrvaneCore::TextUnits;

namespace {

JSONValue stringProperty(std::string description) {
  return JSONValue::object({{"type", "string"}, {"description", std::move(description)}});
}

// The argument's text, when it is a JSON string.
const std::string* text(const Object& arguments, const char* key) {
  auto it = arguments.find(key);
  // Absent and non-string values both give null, so callers report them alike. The pointer leads
  // into arguments and is valid no longer than they are.
  return it == arguments.end() ? nullptr : it->second.stringValue();
}

std::optional<AgentAbility> abilityOf(const std::string& name) {
  for (const auto& [tool, ability] : OptionalToolProvider::toolAbilities())
    if (tool == name) return ability;
  return std::nullopt;
}

// Call it with names from toolAbilities: titles.at throws std::out_of_range for others. The result
// asks for no approval, leaves the tool class open and marks the tool read-only.
ExternalToolDescriptor descriptorOf(const std::string& name) {
  bool alone = name == "ask_user" || name == "checklist" || name == "speak";
  static const std::map<std::string, std::string> titles{{"calculator", "Calculator"},
                                                         {"ask_user", "Ask you"},
                                                         {"chart", "Chart"},
                                                         {"checklist", "Checklist"},
                                                         {"speak", "Speak"}};
  return ExternalToolDescriptor(name, titles.at(name), false, std::nullopt, true, alone);
}

std::string calculate(const Object& arguments) {
  const std::string* expression = text(arguments, "expression");
  if (!expression || DefinitionText::trimSpacesAndTabs(*expression).empty())
    throw ToolCallError("expression is required, e.g. \"(3 + 4) * 2\".");
  try {
    double value = Calculator::evaluate(*expression);
    // Echoes the expression as the model wrote it, before evaluate's replacements: "(3 + 4) * 2 =
    // 14".
    return std::string(TextUnits::trimmed(*expression)) + " = " + Calculator::format(value);
  } catch (const Calculator::Failure& failure) {
    throw ToolCallError(failure.message());
  }
}

std::string chart(const Object& arguments) {
  auto it = arguments.find("chart");
  std::string chartText;
  // The chart may arrive as an object or as JSON text inside a string. An object is encoded back
  // to text, because ChartSpec::parse takes text; a string goes there as it is.
  if (it != arguments.end() && it->second.objectValue()) {
    try {
      chartText = OrvaneCore::JSONEncoder{}.encode(it->second);
    } catch (const std::exception&) {
      throw ToolCallError("chart could not be read.");
    }
  } else if (it != arguments.end() && it->second.stringValue()) {
    chartText = *it->second.stringValue();
  } else {
    throw ToolCallError("chart is required: a Vega-Lite object with mark, data.values and encoding.");
  }
  try {
    auto parsed = OrvaneCore::ChartSpec::parse(chartText);
    return "Shown to the user: " + parsed.summary() + ". Don't repeat the data as a table unless asked.";
  } catch (const OrvaneCore::ChartSpec::Failure& failure) {
    throw ToolCallError(failure.message());
  }
}

}  // namespace

// Both the ability check and the routing by name start from this table: a tool missing here is
// unknown to descriptor and call even if schemas lists it.
const std::vector<std::pair<std::string, AgentAbility>>& OptionalToolProvider::toolAbilities() {
  static const std::vector<std::pair<std::string, AgentAbility>> table{{"calculator", AgentAbility::calculator},
                                                                       {"ask_user", AgentAbility::ask},
                                                                       {"chart", AgentAbility::chart},
                                                                       {"checklist", AgentAbility::checklist},
                                                                       {"speak", AgentAbility::speak}};
  return table;
}

const std::vector<std::pair<AgentAbility, JSONValue>>& OptionalToolProvider::schemas() {
  namespace S = ExternalToolSchema;
  // toolSchemas sends entries in this order. The limit named in the choices text is built from
  // maxChoices, so the model is told the same number that askUser enforces.
  static const std::vector<std::pair<AgentAbility, JSONValue>> list{
      {AgentAbility::calculator,
       S::function("calculator",
                   "Work out arithmetic exactly instead of in your head. Supports + - * / % ^ !, parentheses, pi, e "
                   "and sqrt, cbrt, abs, round(x, places), floor, ceil, ln, log(x, base), log2, log10, exp, sin, cos, "
                   "tan, asin, acos, atan, min, max, pow.",
                   {{"expression", stringProperty("The expression, e.g. \"(1250 * 0.18) / 12\".")}}, {"expression"})},
      {AgentAbility::ask,
       S::function("ask_user",
                   "Ask the user one clarifying question when the request is ambiguous and a wrong guess would waste "
                   "work. Waits for the answer.",
                   {{"question", stringProperty("One short question.")},
                    {"choices", JSONValue::object({{"type", "array"},
                                                   {"items", JSONValue::object({{"type", "string"}})},
                                                   {"description", "Up to " + std::to_string(maxChoices) +
                                                                       " short answers to pick from."}})},
                    {"allow_other", JSONValue::object({{"type", "boolean"},
                                                       {"description",
                                                        "Let the user type their own answer too. "
                                                        "Default true."}})}},
                   {"question"})},
      {AgentAbility::chart,
       S::function("chart",
                   "Show the user a chart. Give a Vega-Lite chart with one mark (bar, line, point, area or arc), the "
                   "rows inline in data.values, and encoding x and y (for arc: theta and color). Optional "
                   "encoding.color splits series.",
                   {{"chart", JSONValue::object(
                                 {{"type", "object"},
                                  {"description",
                                   "The Vega-Lite chart, e.g. {\"mark\": \"bar\", \"data\": {\"values\": [{\"month\": "
                                   "\"Jan\", \"sales\": 3}]}, \"encoding\": {\"x\": {\"field\": \"month\", \"type\": "
                                   "\"nominal\"}, \"y\": {\"field\": \"sales\", \"type\": \"quantitative\"}}}"}})}},
                   {"chart"})},
      {AgentAbility::checklist,
       S::function(
           "checklist",
           "Show the user a checklist of the steps you are working through and tick them off. Send the whole list "
           "each time.",
           {{"items",
             JSONValue::object(
                 {{"type", "array"},
                  {"items",
                   JSONValue::object(
                       {{"type", "object"},
                        {"properties",
                         JSONValue::object(
                             {{"id", JSONValue::object({{"type", "string"}})},
                              {"content", stringProperty("The step.")},
                              {"status", JSONValue::object(
                                             {{"type", "string"},
                                              {"enum", JSONValue::array({"pending", "in_progress", "completed"})}})}})},
                        {"required", JSONValue::array({"content", "status"})}})}})}},
           {"items"})},
      {AgentAbility::speak,
       S::function("speak",
                   "Read a short text aloud to the user with the computer's voice, e.g. a summary they asked to hear.",
                   {{"text", stringProperty("Plain text to say, a few sentences at most.")}}, {"text"})},
  };
  return list;
}

std::set<AgentAbility> OptionalToolProvider::abilities(const AgentPersona* persona) {
  std::set<AgentAbility> out;
  if (!persona || !persona->options.abilities) return out;
  // Filters the persona's list, so its other abilities are left out of the result. A sixth
  // optional tool needs its ability added here as well.
  for (auto a :
       {AgentAbility::calculator, AgentAbility::ask, AgentAbility::chart, AgentAbility::checklist, AgentAbility::speak})
    if (persona->options.abilities->count(a)) out.insert(a);
  return out;
}

conc::Task<std::vector<JSONValue>> OptionalToolProvider::toolSchemas() {
  auto enabled = co_await abilities_();
  std::vector<JSONValue> out;
  // The loop runs over schemas, not over the set, so the order offered does not depend on how
  // AgentAbility sorts.
  for (const auto& [ability, schema] : schemas())
    if (enabled.count(ability)) out.push_back(schema);
  co_return out;
}

conc::Task<std::optional<ExternalToolDescriptor>> OptionalToolProvider::descriptor(std::string name) {
  auto ability = abilityOf(name);
  // An unknown name is settled before abilities_ is awaited; a known one whose ability is off also
  // gives nothing, so a CompositeToolProvider goes on to its next provider.
  if (!ability) co_return std::nullopt;
  auto enabled = co_await abilities_();
  if (!enabled.count(*ability)) co_return std::nullopt;
  co_return descriptorOf(name);
}

conc::Task<std::string> OptionalToolProvider::call(std::string name, std::string arguments) {
  auto ability = abilityOf(name);
  if (!ability) throw ToolCallError(name + " is not available to this agent.");
  auto enabled = co_await abilities_();
  // Checked again at call time because the ability may have been switched off since the schema was
  // offered. Parsing comes after, so a tool that is off gets this message even with malformed
  // arguments.
  if (!enabled.count(*ability)) throw ToolCallError(name + " is not available to this agent.");
  auto parsed = ExternalToolSchema::parseArguments(arguments);
  if (name == "calculator") co_return calculate(parsed);
  if (name == "ask_user") co_return co_await askUser(std::move(parsed));
  if (name == "chart") co_return chart(parsed);
  if (name == "speak") co_return co_await speakText(std::move(parsed));
  // checklist is the one name in the table without a branch above, so an enabled checklist that
  // reaches this provider is refused.
  throw ToolCallError(name + " cannot run here.");
}

conc::Task<std::string> OptionalToolProvider::askUser(Object arguments) {
  const std::string* question = text(arguments, "question");
  if (!question || TextUnits::trimmed(*question).empty()) throw ToolCallError("question is required.");
  std::vector<std::string> choices;
  if (auto it = arguments.find("choices"); it != arguments.end() && it->second.arrayValue()) {
    for (const auto& member : *it->second.arrayValue()) {
      const std::string* choice = member.stringValue();
      if (!choice) continue;
      // Trimming and cutting come before the duplicate test, so [" Yes ", "Yes", 3, ""] leaves one
      // choice, Yes, and two long choices that agree in their first 200 characters count as one.
      auto cut = DefinitionText::prefixCharacters(TextUnits::trimmed(*choice), maxChoice);
      if (cut.empty() || std::find(choices.begin(), choices.end(), cut) != choices.end()) continue;
      choices.push_back(std::move(cut));
    }
  }
  // Counted after the filtering above: nine entries of which two are equal leave eight and pass.
  if (choices.size() > maxChoices) throw ToolCallError("Give at most " + std::to_string(maxChoices) + " choices.");
  bool allowOther = true;
  if (auto it = arguments.find("allow_other"); it != arguments.end() && it->second.boolValue())
    allowOther = *it->second.boolValue();
  // With no choices to pick from, free text is switched on even if allow_other is false; otherwise
  // the user would have no way to answer.
  allowOther = allowOther || choices.empty();
  auto answer = co_await ask_(DefinitionText::prefixCharacters(*question, maxQuestion), std::move(choices), allowOther);
  // A dismissal is a normal result, not an error; an empty answer string still counts as an
  // answer.
  if (answer) co_return "The user answered: " + *answer;
  co_return "The user dismissed the question without answering. Go on with your best judgement, or say what you need.";
}

// Unlike askUser's question, text that is too long is refused, not cut: 4000 characters pass, 4001
// throw. Length is counted on the text as sent, with its surrounding white space.
conc::Task<std::string> OptionalToolProvider::speakText(Object arguments) {
  const std::string* spoken = text(arguments, "text");
  if (!spoken || TextUnits::trimmed(*spoken).empty()) throw ToolCallError("text is required.");
  if (TextUnits::characterCount(*spoken) > maxSpeech)
    throw ToolCallError("text is longer than " + std::to_string(maxSpeech) + " characters.");
  // A false from speak_ comes back as ordinary result text, so the model learns of it without a
  // ToolCallError; an exception from speak_ passes through.
  bool ok = co_await speak_(*spoken);
  co_return ok ? "Spoken aloud." : "Not spoken: speech is unavailable right now.";
}

}  // namespace AgentKit
