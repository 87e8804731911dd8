/*
 * Tests how tool providers describe and run tools for an agent: combining several providers,
 * building schemas and reading arguments, and offering optional tools according to the agent's
 * abilities. The provider methods under test are coroutines; run() executes one on a thread pool
 * and waits, and outcome() turns a ToolCallError into text so results and errors compare alike.
 * FixedProvider stands in for real tools in the composite test. For the optional tools, provider()
 * supplies callbacks that store what they were given in a shared Recorded, which the tests inspect
 * after the call has returned.
 */
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/tools/OptionalToolProvider.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <mutex>

using namespace AgentKit;
using EngineKit::JSONValue;

namespace {

// Blocks until the task is done; an exception thrown in the task comes out of get(), which
// outcome() depends on. The pool is static inside a template, so each result type T has its own
// two threads, kept for later calls.
template <class T>
T run(conc::Task<T> task) {
  static conc::ThreadPool pool(2);
  return conc::spawn(pool, std::move(task)).get();
}

// The result text, or "error: " and the ToolCallError's message.
std::string outcome(conc::Task<std::string> task) {
  try {
    return run(std::move(task));
  } catch (const ToolCallError& e) {
    return "error: " + e.message();
  }
}

// A provider with fixed tools whose calls answer with its own label.
class FixedProvider final : public ExternalToolProvider {
 public:
  FixedProvider(std::string label, std::vector<std::string> tools)
      : label_(std::move(label)), tools_(std::move(tools)) {}
  conc::Task<std::vector<JSONValue>> toolSchemas() override {
    std::vector<JSONValue> out;
    for (const auto& t : tools_) out.push_back(ExternalToolSchema::function(t, label_, {}, {}));
    co_return out;
  }
  conc::Task<std::optional<ExternalToolDescriptor>> descriptor(std::string name) override {
    for (const auto& t : tools_)
      if (t == name) co_return ExternalToolDescriptor(name, label_, false, std::nullopt, true, false);
    co_return std::nullopt;
  }
  // Does not check the name, so a wrongly routed call would answer with the wrong label rather
  // than fail; the label in the result shows which provider was chosen. The argument "fail"
  // provokes an error.
  conc::Task<std::string> call(std::string name, std::string arguments) override {
    if (arguments == "fail") throw ToolCallError(label_ + " failed");
    co_return label_ + ":" + name;
  }

 private:
  std::string label_;
  std::vector<std::string> tools_;
};

std::vector<std::string> schemaNames(const std::vector<JSONValue>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(ExternalToolSchema::name(s).value_or("?"));
  return out;
}

// Holds the arguments of the latest callbacks. These run on pool threads, hence the mutex; the
// tests read the fields without it, but only after run() has returned.
struct Recorded {
  std::mutex mutex;
  std::string question;
  std::vector<std::string> choices;
  bool allowOther = false;
  std::string spoken;
};

// A coroutine lambda's captures live in the lambda object and not in the coroutine, so the
// provider holding it must outlive the call; the tests keep it in a local variable until run()
// returns. An empty answer stands for a dismissed question, speaks == false for unavailable
// speech.
OptionalToolProvider provider(std::set<AgentAbility> enabled, std::shared_ptr<Recorded> record,
                              std::optional<std::string> answer = "yes", bool speaks = true) {
  return OptionalToolProvider([enabled]() -> conc::Task<std::set<AgentAbility>> { co_return enabled; },
                              [record, answer](std::string q, std::vector<std::string> c,
                                               bool other) -> conc::Task<std::optional<std::string>> {
                                std::lock_guard lock(record->mutex);
                                record->question = q;
                                record->choices = c;
                                record->allowOther = other;
                                co_return answer;
                              },
                              [record, speaks](std::string text) -> conc::Task<bool> {
                                std::lock_guard lock(record->mutex);
                                record->spoken = text;
                                co_return speaks;
                              });
}

const std::set<AgentAbility> allOptional{AgentAbility::calculator, AgentAbility::ask, AgentAbility::chart,
                                         AgentAbility::checklist, AgentAbility::speak};

}  // namespace

TEST(ExternalTools, CompositeOrderAndRouting) {
  CompositeToolProvider empty({});
  EXPECT_TRUE(run(empty.toolSchemas()).empty());
  EXPECT_EQ(run(empty.descriptor("x")), std::nullopt);
  EXPECT_EQ(outcome(empty.call("x", "{}")), "error: Unknown tool 'x'.");

  CompositeToolProvider composite({std::make_shared<FixedProvider>("first", std::vector<std::string>{"a", "shared"}),
                                   std::make_shared<FixedProvider>("second", std::vector<std::string>{"shared", "b"})});
  // Schemas are joined in provider order and the duplicate shared is kept, while descriptor and
  // call below use the first provider that has the name.
  EXPECT_EQ(schemaNames(run(composite.toolSchemas())), (std::vector<std::string>{"a", "shared", "shared", "b"}));
  EXPECT_EQ(run(composite.descriptor("shared"))->displayName, "first");
  EXPECT_EQ(outcome(composite.call("shared", "")), "first:shared");
  EXPECT_EQ(outcome(composite.call("b", "")), "second:b");
  EXPECT_EQ(outcome(composite.call("b", "fail")), "error: second failed");
  EXPECT_EQ(outcome(composite.call("c", "")), "error: Unknown tool 'c'.");
}

TEST(ExternalTools, SchemaBuilderAndArgumentReader) {
  EXPECT_EQ(ExternalToolDescriptor("web_fetch", std::nullopt, true, ToolClass::read, true, false).displayName,
            "web_fetch");
  auto schema = ExternalToolSchema::function("t", "d", {}, {});
  EXPECT_EQ(
      schema,
      OrvaneCore::JSONDecoder{}.decode<JSONValue>(
          R"({"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object","properties":{},"required":[]}}})"));
  EXPECT_EQ(ExternalToolSchema::name(schema), "t");
  // No name can be read from a plain string, nor from an object whose name is the number 3: both
  // give an empty optional, not an exception.
  EXPECT_EQ(ExternalToolSchema::name(JSONValue("t")), std::nullopt);
  EXPECT_EQ(ExternalToolSchema::name(JSONValue::object({{"function", JSONValue::object({{"name", 3}})}})),
            std::nullopt);

  // Blank text counts as an empty object, so a tool without parameters can be called with no
  // arguments.
  EXPECT_TRUE(ExternalToolSchema::parseArguments(" \n\t").empty());
  EXPECT_EQ(ExternalToolSchema::parseArguments(R"({"a": 1})").at("a"), JSONValue(1));
  for (const char* bad : {"[1]", "3", "not json", "{\"a\":"}) {
    try {
      ExternalToolSchema::parseArguments(bad);
      // Reached only if the bad text was accepted; unlike FAIL it does not return, so the other
      // texts are still tried.
      ADD_FAILURE() << bad;
    } catch (const ToolCallError& e) {
      EXPECT_EQ(e.message(), "Arguments must be a JSON object.") << bad;
    }
  }
}

TEST(OptionalTools, AbilitiesDecideWhatIsOffered) {
  auto record = std::make_shared<Recorded>();
  auto none = provider({}, record);
  EXPECT_TRUE(run(none.toolSchemas()).empty());
  EXPECT_EQ(run(none.descriptor("calculator")), std::nullopt);
  EXPECT_EQ(outcome(none.call("calculator", R"({"expression": "1+1"})")),
            "error: calculator is not available to this agent.");

  auto chartOnly = provider({AgentAbility::chart}, record);
  // Availability is checked before the arguments: {} also lacks an expression, yet that is not
  // what the message says.
  EXPECT_EQ(outcome(chartOnly.call("calculator", "{}")), "error: calculator is not available to this agent.");
  EXPECT_EQ(schemaNames(run(chartOnly.toolSchemas())), std::vector<std::string>{"chart"});

  auto all = provider(allOptional, record);
  // Tool names are not the ability names: AgentAbility::ask is offered as ask_user.
  EXPECT_EQ(schemaNames(run(all.toolSchemas())),
            (std::vector<std::string>{"calculator", "ask_user", "chart", "checklist", "speak"}));
  EXPECT_EQ(outcome(all.call("web_search", "{}")), "error: web_search is not available to this agent.");
  EXPECT_EQ(outcome(all.call("Calculator", "{}")), "error: Calculator is not available to this agent.");
  EXPECT_EQ(run(all.descriptor("ask_user")),
            ExternalToolDescriptor("ask_user", "Ask you", false, std::nullopt, true, true));
  EXPECT_EQ(run(all.descriptor("calculator")),
            ExternalToolDescriptor("calculator", "Calculator", false, std::nullopt, true, false));
  EXPECT_EQ(outcome(all.call("checklist", "{}")), "error: checklist cannot run here.");

  // A persona's optional abilities; none without a list.
  AgentOptions options;
  // web is not one of the optional abilities, so the result below holds just the other two.
  options.abilities = std::set<AgentAbility>{AgentAbility::web, AgentAbility::calculator, AgentAbility::speak};
  AgentPersona persona("p", "", std::nullopt, "", std::nullopt, ToolRules(), std::nullopt, false, options);
  EXPECT_EQ(OptionalToolProvider::abilities(&persona),
            (std::set<AgentAbility>{AgentAbility::calculator, AgentAbility::speak}));
  EXPECT_TRUE(OptionalToolProvider::abilities(nullptr).empty());
  persona.options.abilities.reset();
  EXPECT_TRUE(OptionalToolProvider::abilities(&persona).empty());
}

TEST(OptionalTools, CalculatorChartAndSpeech) {
  auto record = std::make_shared<Recorded>();
  auto all = provider(allOptional, record);
  struct Case {
    std::string tool, arguments, expected;
  };
  const std::string exprRequired = "error: expression is required, e.g. \"(3 + 4) * 2\".";
  const std::string chartSpec =
      R"({"mark": "bar", "data": {"values": [{"month": "Jan", "sales": 3}, {"month": "Feb", "sales": 4}, {"month": "Mar", "sales": 5}]}, "encoding": {"x": {"field": "month", "type": "nominal"}, "y": {"field": "sales", "type": "quantitative"}}})";
  // Prepares the chart as JSON text inside a JSON string. Escaping quotes is enough, as the spec
  // contains no backslash or line break.
  std::string escaped;
  for (char c : chartSpec) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  // An expression of the wrong type is treated like a missing one: 3 gives the same message as {}.
  // A chart may be an object or a string holding one; "[1, 2]" is valid JSON but no object. The
  // speech limit is tested on both sides, 4,001 letters refused and 4,000 spoken.
  const Case cases[] = {
      {"calculator", R"({"expression": " 2+2 "})", "2+2 = 4"},
      {"calculator", "{}", exprRequired},
      {"calculator", R"({"expression": 3})", exprRequired},
      {"calculator", R"({"expression": "   "})", exprRequired},
      {"calculator", R"({"expression": "1/0"})", "error: Division by zero."},
      {"calculator", "[1]", "error: Arguments must be a JSON object."},
      {"chart", R"({"chart": )" + chartSpec + "}",
       "Shown to the user: Bar chart: sales by month (3 points). Don't repeat the data as a table unless asked."},
      {"chart", R"({"chart": ")" + escaped + "\"}",
       "Shown to the user: Bar chart: sales by month (3 points). Don't repeat the data as a table unless asked."},
      {"chart", R"({"chart": 3})", "error: chart is required: a Vega-Lite object with mark, data.values and encoding."},
      {"chart", R"({"chart": "[1, 2]"})", "error: The chart must be a JSON object."},
      {"chart", R"({"chart": {"mark": "pie3d"}})",
       "error: Mark 'pie3d' is not supported. Use one of bar, line, point, area, arc."},
      {"speak", R"({"text": " "})", "error: text is required."},
      {"speak", R"({"text": ")" + std::string(4001, 'a') + "\"}", "error: text is longer than 4000 characters."},
      {"speak", R"({"text": ")" + std::string(4000, 'a') + "\"}", "Spoken aloud."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(all.call(c.tool, c.arguments)), c.expected) << c.tool << " " << c.arguments.substr(0, 80);
  // Left over from the last case, so this depends on the order of the table: all 4,000 letters
  // arrived uncut.
  EXPECT_EQ(record->spoken.size(), 4000u);
  auto mute = provider(allOptional, record, "x", false);
  EXPECT_EQ(outcome(mute.call("speak", R"({"text": "hi"})")), "Not spoken: speech is unavailable right now.");
}

TEST(OptionalTools, AskingTheUser) {
  auto record = std::make_shared<Recorded>();
  auto all = provider(allOptional, record);
  EXPECT_EQ(outcome(all.call("ask_user", R"({"question": " \n"})")), "error: question is required.");
  EXPECT_EQ(outcome(all.call("ask_user", R"({"question": "Q?", "choices": ["1","2","3","4","5","6","7","8","9"]})")),
            "error: Give at most 8 choices.");

  // Choices are trimmed and duplicates dropped before the limit of 8 applies: of these nine, " a "
  // becomes a, the second a goes, and eight remain. The question itself is passed on with its
  // blanks.
  EXPECT_EQ(
      outcome(all.call(
          "ask_user",
          R"({"question": " Which? ", "choices": [" a ","b","c","d","e","f","g","a"," h"], "allow_other": false})")),
      "The user answered: yes");
  EXPECT_EQ(record->question, " Which? ");
  EXPECT_EQ(record->choices, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_FALSE(record->allowOther);

  // Numbers are not accepted as choices, so none are left, and allow_other false is overruled.
  outcome(all.call("ask_user", R"({"question": "Q", "choices": [1, 2], "allow_other": false})"));
  EXPECT_TRUE(record->choices.empty());
  EXPECT_TRUE(record->allowOther);  // no choices: the user types
  // The text "false" is not a boolean, so allow_other keeps its default of true.
  outcome(all.call("ask_user", R"({"question": "Q", "choices": ["x"], "allow_other": "false"})"));
  EXPECT_TRUE(record->allowOther);

  // Overlong text is cut, not refused: the question from 1,200 to 1,000 letters, the choice from
  // 300 to 200.
  std::string longChoice(300, 'c');
  outcome(
      all.call("ask_user", R"({"question": ")" + std::string(1200, 'q') + R"(", "choices": [")" + longChoice + "\"]}"));
  EXPECT_EQ(record->question.size(), 1000u);
  EXPECT_EQ(record->choices, std::vector<std::string>{std::string(200, 'c')});

  // A dismissed question is not an error; the call returns text that lets the agent go on.
  auto dismissed = provider(allOptional, record, std::nullopt);
  EXPECT_EQ(outcome(dismissed.call("ask_user", R"({"question": "Q"})")),
            "The user dismissed the question without answering. Go on with your best judgement, or say what you need.");
}
