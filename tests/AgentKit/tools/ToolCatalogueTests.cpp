/*
 * Pins which tools are offered in each situation, how tool names map to raw strings and classes,
 * and the JSON schemas that describe the tools. Schemas are compared as decoded JSON with a golden
 * file, and the variants with a risk argument are derived from that same golden in code. Setting
 * AGENTKIT_UPDATE_GOLDEN rewrites the file before it is read, so such a run compares the schemas
 * with what it has just written.
 */
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/shell/AgentShell.hpp>
#include <AgentKit/tools/ToolSchemas.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace AgentKit;
using EngineKit::JSONValue;

namespace {

// Sorted keys and indentation give the golden file a stable text, so a schema change shows up as a
// small diff.
std::string encode(const JSONValue& v) {
  OrvaneCore::JSONEncoder e;
  e.sortedKeys = true;
  e.prettyPrinted = true;
  return e.encode(v);
}

JSONValue decode(const std::string& text) { return OrvaneCore::JSONDecoder{}.decode<JSONValue>(text); }

std::string toolNames(const std::vector<AgentToolName>& tools) {
  std::string out;
  for (auto t : tools) out += (out.empty() ? "" : " ") + std::string(AgentToolNames::rawValue(t));
  return out;
}

// Name and description are the parts of a persona that vary in the schema tests; the rest is held
// constant.
AgentPersona persona(std::string name, std::string description) {
  return AgentPersona(std::move(name), "", std::nullopt, description, std::nullopt, ToolRules(), std::nullopt, false,
                      AgentOptions());
}

// The golden file names the agent's shell "{shell}": it is the one the
// machine has.
std::string goldenText() {
  std::ifstream in(std::string(AGENTKIT_GOLDEN_DIR) + "/tool_schemas.json");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  auto at = text.find("{shell}");
  // 7 is the length of "{shell}". Filling in the local path lets one golden file serve machines
  // with different shells.
  if (at != std::string::npos) text.replace(at, 7, AgentShell::path());
  return text;
}

}  // namespace

TEST(ToolCatalogue, OfferedSets) {
  const std::string all =
      "list_files read_file search write_file edit_file delete_file run_command todo_write git_status git_diff git_log "
      "list_skills read_skill read_session glob explore multi_edit git_commit apply_patch delegate";
  const std::string readOnly =
      "list_files read_file search todo_write git_status git_diff git_log list_skills read_skill read_session glob "
      "explore";
  struct Case {
    bool shell, readOnly, limited;
    std::string expected;
  };
  const Case cases[] = {
      {true, false, false, all},
      {false, false, false,
       "list_files read_file search write_file edit_file delete_file todo_write git_status git_diff git_log "
       "list_skills read_skill read_session glob explore multi_edit apply_patch delegate"},
      {true, true, false, readOnly},
      {false, true, false, readOnly},
      {true, false, true,
       "list_files read_file search write_file edit_file delete_file run_command glob multi_edit git_commit"},
      {false, false, true, "list_files read_file search write_file edit_file delete_file glob multi_edit"},
      {true, true, true, "list_files read_file search glob"},
      {false, true, true, "list_files read_file search glob"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toolNames(ToolSchemas::availableTools(c.shell, c.readOnly, c.limited)), c.expected)
        << c.shell << c.readOnly << c.limited;
  EXPECT_EQ(ToolSchemas::availableTools(false, false, false).size(), 18u);
}

TEST(ToolCatalogue, NamesClassesAndRawValues) {
  EXPECT_EQ(AgentToolNames::allCases().size(), 20u);
  for (auto t : AgentToolNames::allCases()) EXPECT_EQ(AgentToolNames::fromRawValue(AgentToolNames::rawValue(t)), t);
  // Raw lookup is exact about case and blanks. The trimming that lets "read_file " through belongs
  // to ToolInvocation::parse.
  EXPECT_EQ(AgentToolNames::fromRawValue("Read_file"), std::nullopt);
  EXPECT_EQ(AgentToolNames::fromRawValue(" read_file"), std::nullopt);
  EXPECT_EQ(AgentToolNames::toolClass(AgentToolName::deleteFile), ToolClass::writeDestructive);
  // The class decides which rows of the permission table apply. As exec, a commit is judged like a
  // command; as write, delegate runs unasked in auto mode; as read, explore runs unasked in all
  // three modes unless a rule says otherwise.
  EXPECT_EQ(AgentToolNames::toolClass(AgentToolName::gitCommit), ToolClass::exec);
  EXPECT_EQ(AgentToolNames::toolClass(AgentToolName::delegate), ToolClass::write);
  EXPECT_EQ(AgentToolNames::toolClass(AgentToolName::explore), ToolClass::read);
  EXPECT_EQ(toolClassFromRawValue("writeDestructive"), ToolClass::writeDestructive);
  EXPECT_EQ(toolClassFromRawValue("Read"), std::nullopt);
  // Strict here too, although ToolInvocation::parse accepts "HIGH" as a risk in a call's
  // arguments.
  EXPECT_EQ(callRiskFromRawValue("HIGH"), std::nullopt);
}

TEST(ToolCatalogue, SchemasMatchTheGoldens) {
  JSONValue::Array plain;
  for (auto t : AgentToolNames::allCases()) plain.push_back(ToolSchemas::schema(t, false));
  if (std::getenv("AGENTKIT_UPDATE_GOLDEN")) {
    auto text = encode(JSONValue(plain));
    // Searching for the path together with the words after it picks the mention in the
    // description, not the same characters elsewhere. If that sentence in the schema is reworded,
    // this search text has to follow.
    auto at = text.find(AgentShell::path() + " in the project");
    text.replace(at, AgentShell::path().size(), "{shell}");
    // The temporary stream is closed at the end of this statement, so goldenText() below reads the
    // complete new file.
    std::ofstream(std::string(AGENTKIT_GOLDEN_DIR) + "/tool_schemas.json") << text << "\n";
  }
  auto golden = decode(goldenText());
  // Stops the test on a mismatch, because the loop below takes golden entries by index and relies
  // on their being in allCases() order.
  ASSERT_EQ(golden, JSONValue(plain)) << encode(JSONValue(plain));

  // With risk: changing tools gain the property and a last required name.
  const auto riskProperty = decode(
      R"({"type": "string", "enum": ["low", "high"], "description": "low: safe and easy to undo. high: destructive, irreversible, or reaches outside the project."})");
  for (std::size_t i = 0; i < AgentToolNames::count; ++i) {
    auto tool = AgentToolNames::allCases()[i];
    // Dereferencing copies, so `golden` stays as loaded. Since each nested level is a copy too, an
    // edit to `properties` or `required` has no effect until it is put back, from the inside out:
    // parameters, then function, then the whole schema.
    auto expected = *golden.arrayValue()->at(i).objectValue();
    // A tool that changes nothing must have the same schema whether or not risk is asked for.
    if (AgentToolNames::isChanging(tool)) {
      auto function = *expected["function"].objectValue();
      auto parameters = *function["parameters"].objectValue();
      auto properties = *parameters["properties"].objectValue();
      auto required = *parameters["required"].arrayValue();
      properties["risk"] = riskProperty;
      required.emplace_back("risk");
      parameters["properties"] = JSONValue(properties);
      parameters["required"] = JSONValue(required);
      function["parameters"] = JSONValue(parameters);
      expected["function"] = JSONValue(function);
    }
    EXPECT_EQ(ToolSchemas::schema(tool, true), JSONValue(expected)) << AgentToolNames::rawValue(tool);
  }
  // The lambda returns by value, so the list outlives the temporary schema it was taken from.
  auto required = [](AgentToolName t) {
    return ToolSchemas::schema(t, true)
        .objectValue()
        ->at("function")
        .objectValue()
        ->at("parameters")
        .objectValue()
        ->at("required");
  };
  EXPECT_EQ(required(AgentToolName::gitCommit), JSONValue::array({"message", "risk"}));
  EXPECT_EQ(required(AgentToolName::delegate), JSONValue::array({"task", "risk"}));
  EXPECT_EQ(required(AgentToolName::readFile), JSONValue::array({"path"}));
  // A tool without required arguments still has the key, with an empty list.
  EXPECT_EQ(required(AgentToolName::gitStatus), JSONValue::array({}));
}

TEST(ToolCatalogue, AgentAwareExploreAndDelegate) {
  // With no agents to choose from, both builders must fall back to the plain schemas, without an
  // `agent` property.
  EXPECT_EQ(ToolSchemas::exploreSchema({}), ToolSchemas::schema(AgentToolName::explore, false));
  EXPECT_EQ(ToolSchemas::delegateSchema({}, true), ToolSchemas::schema(AgentToolName::delegate, true));

  // The empty description is deliberate: scribe must then be listed by its bare name, while
  // reviewer gets "reviewer: Reviews code".
  std::vector<AgentPersona> agents{persona("reviewer", "Reviews code"), persona("scribe", "")};
  EXPECT_EQ(ToolSchemas::exploreSchema(agents), decode(R"({"type": "function", "function": {
    "name": "explore",
    "description": "Give 1 to 3 read-only investigation tasks to sub-agents; they report back. 'agent' picks one of the user's agents: reviewer, scribe.",
    "parameters": {"type": "object", "required": ["tasks"], "properties": {
      "tasks": {"type": "array", "description": "1 to 3 focused read-only investigation questions.", "items": {"type": "string"}},
      "agent": {"type": "string", "enum": ["reviewer", "scribe"], "description": "Which of the user's agents does the tasks, following its own instructions. Leave out for a plain explorer. reviewer: Reviews code; scribe"}}}}})"));
  EXPECT_EQ(ToolSchemas::delegateSchema(agents, true), decode(R"({"type": "function", "function": {
    "name": "delegate",
    "description": "Hand one separate piece of work to a sub-agent that can read, change files and run commands in this project, under the same approvals as you; 'agent' picks one of the user's agents: reviewer, scribe. It knows nothing of this conversation, so 'task' must say everything it needs. It reports what it did and which files it changed. Do small changes yourself.",
    "parameters": {"type": "object", "required": ["task", "risk"], "properties": {
      "task": {"type": "string", "description": "The whole task, with the files to work on and how to check the result."},
      "risk": {"type": "string", "enum": ["low", "high"], "description": "low: safe and easy to undo. high: destructive, irreversible, or reaches outside the project."},
      "agent": {"type": "string", "enum": ["reviewer", "scribe"], "description": "Which of the user's agents does the task, following its own instructions and tool list. Leave out for a plain sub-agent. reviewer: Reviews code; scribe"}}}}})"));

  std::vector<AgentPersona> many;
  // One more than the limit of 12: a1 to a12 stay in their given order and a13 is left out, so the
  // last entry is a12.
  for (int i = 1; i <= 13; ++i) many.push_back(persona("a" + std::to_string(i), ""));
  auto schema = ToolSchemas::exploreSchema(many);
  auto agentEnum = schema.objectValue()
                       ->at("function")
                       .objectValue()
                       ->at("parameters")
                       .objectValue()
                       ->at("properties")
                       .objectValue()
                       ->at("agent")
                       .objectValue()
                       ->at("enum");
  EXPECT_EQ(agentEnum.arrayValue()->size(), 12u);
  EXPECT_EQ(agentEnum.arrayValue()->back(), JSONValue("a12"));
}
