/*
 * Checks which tools an agent session offers the model, how it words the refusal of a withheld
 * tool, and how those limits shape the skills listing, the permission policy and the system
 * prompt. The fixture makes a configuration over a temporary project directory, a test changes its
 * fields, and a session is then built from a copy. A later change to the configuration therefore
 * shows only in a newly built session. Session methods that return a task are run on the global
 * executor while the test thread blocks for the result. The last test calls static helpers that
 * inspect a reply's calls and the history, and needs no project.
 */
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/session/TurnRecovery.hpp>

#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentPersona;
using AgentKit::AgentSession;
using AgentKit::AgentSessionConfiguration;
using AgentKit::AgentToolName;
using AgentKit::PermissionMode;
using AgentKit::PermissionPolicy;
using AgentKit::ProjectRoot;
using AgentKit::ShellMode;

template <class T>
T awaitOffering(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// A tools value of nullopt sets no tool list at all, while an empty vector is a list that allows
// nothing. The tests depend on that difference, so don't merge the two.
AgentPersona offeringPersona(const std::string& name, std::optional<std::vector<std::string>> tools,
                             bool readOnly = false) {
  AgentKit::AgentOptions options;
  options.folderReadOnly = readOnly;
  return AgentPersona(name, "Be brief.", std::move(tools), "", std::nullopt, {}, std::nullopt, false, options);
}

class ToolOffering : public ::testing::Test {
 protected:
  TestSupport::TempDirectory temp;
  // Must stay below temp: members are initialized in declaration order and this one reads
  // temp.path().
  fs::path project = temp.path() / "project";

  void SetUp() override { fs::create_directories(project); }

  AgentSessionConfiguration configuration(bool beginner = false) {
    return AgentSessionConfiguration("model", ProjectRoot(project),
                                     PermissionPolicy(PermissionMode::ask, beginner, {}, {}), 8192, beginner,
                                     std::nullopt);
  }
  // Takes the configuration by value and moves that copy into the session, so the caller can go on
  // changing its own and build the next session from it.
  std::unique_ptr<AgentSession> session(AgentSessionConfiguration c) {
    return std::make_unique<AgentSession>(std::move(c), nullptr, nullptr, std::vector<EngineKit::ChatMessage>{},
                                          std::vector<AgentKit::AgentTodoItem>{}, std::nullopt, nullptr, nullptr);
  }
  // The text in more follows the description directly, which lets a test lengthen it. Empty tools
  // leave the allowed-tools key without a value. The stream is a temporary, so the file is flushed
  // and closed when the statement ends, before a session can read it.
  void writeSkill(const std::string& name, const std::string& tools, const std::string& more = "") {
    fs::create_directories(project / ".agents" / "skills" / name);
    std::ofstream(project / ".agents" / "skills" / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Does " << name << more << "\nallowed-tools: " << tools
        << "\n---\nBody\n";
  }
};

TEST_F(ToolOffering, WithheldToolsAndTheirRefusals) {
  auto c = configuration();
  // With delegation left at its default, delegate is the one tool held back.
  EXPECT_EQ(session(c)->withheldTools(), std::set<AgentToolName>{AgentToolName::delegate});
  c.delegation = true;
  EXPECT_TRUE(session(c)->withheldTools().empty());
  EXPECT_TRUE(session(c)->offersTool("delegate"));
  // delegation is still on here, so the refusal comes from compactPrompt alone.
  c.compactPrompt = true;
  EXPECT_EQ(session(c)->refusal("delegate"),
            "delegate is not available in this session; it was not run. Do the work yourself with your listed tools.");

  auto child = configuration();
  // A Parent without a persona is enough to make the session a sub-agent. It sets no tool list, so
  // only the four tools below are withheld.
  child.delegatedBy = AgentKit::Delegation::Parent{};
  auto sub = session(child);
  EXPECT_EQ(sub->withheldTools(), (std::set<AgentToolName>{AgentToolName::delegate, AgentToolName::explore,
                                                           AgentToolName::todoWrite, AgentToolName::readSession}));
  EXPECT_EQ(sub->refusal("todo_write"),
            "A sub-agent has no todo_write tool; it was not run. Do the task with your listed tools.");
  EXPECT_FALSE(sub->offersTool("explore"));
  // nullopt means there is no objection to the call.
  EXPECT_EQ(sub->refusal("read_file"), std::nullopt);
  // Names are compared exactly as written.
  EXPECT_EQ(sub->refusal("Todo_Write"), std::nullopt);
}

TEST_F(ToolOffering, RefusalsNameParentPersonaThenOwnPersonaThenCommand) {
  auto c = configuration();
  // All three limits leave out search, so the name in the refusal shows which one is asked first.
  // Each later check drops out or satisfies the earlier limit to reach the next.
  c.delegatedBy = AgentKit::Delegation::Parent{offeringPersona("Parent", std::vector<std::string>{"read_file"})};
  c.persona = offeringPersona("Own", std::vector<std::string>{"read_file", "git_*"});
  c.commandTools = AgentKit::CommandToolLimit{"review", {"read_file"}};
  auto s = session(c);
  EXPECT_EQ(s->refusal("search"),
            "The agent \"Parent\" may not use search; it was not run. Use one of your listed "
            "tools, or tell the user what you could not do.");
  EXPECT_FALSE(s->offersTool("search"));
  EXPECT_TRUE(s->offersTool("read_file"));

  // Without the parent, search falls to the persona's own list. git_log matches its git_* pattern
  // and so gets as far as the command's limit, which has only read_file.
  c.delegatedBy.reset();
  s = session(c);
  EXPECT_EQ(s->refusal("search"),
            "The agent \"Own\" may not use search; it was not run. Use one of your listed "
            "tools, or tell the user what you could not do.");
  EXPECT_EQ(s->refusal("git_log"),
            "The command /review may not use git_log in this turn; it was not run. Use one of "
            "your listed tools, or tell the user what you could not do.");
  EXPECT_FALSE(s->offersTool("git_log"));
  EXPECT_EQ(s->refusal("read_file"), std::nullopt);
}

TEST_F(ToolOffering, UnavailableToolsAndTheSkillsListing) {
  auto c = configuration();
  c.shellMode = ShellMode::off;
  c.persona = offeringPersona("Reader", std::nullopt, true);
  auto s = session(c);
  // Blanks around the name are ignored here. The shell is off, so run_command can't be had.
  EXPECT_TRUE(s->isToolUnavailable(" \trun_command "));
  // Comes from the persona's read-only folder option, not from a tool list.
  EXPECT_TRUE(s->isToolUnavailable("write_file"));
  EXPECT_FALSE(s->isToolUnavailable("read_file"));
  EXPECT_TRUE(s->isToolUnavailable("delegate"));
  // Unknown and empty names answer false as well, so false doesn't prove that a tool exists.
  EXPECT_FALSE(s->isToolUnavailable("no_such_tool"));
  EXPECT_FALSE(s->isToolUnavailable(""));

  // The skills are written after the session was built and are still found. changer lists only
  // unavailable tools and drops out of the prompt, reader keeps read_file and stays, and plain
  // names no tools and stays.
  writeSkill("changer", "run_command, write_file");
  writeSkill("reader", "read_file, write_file");
  writeSkill("plain", "");
  EXPECT_EQ(s->unavailableSkillTools(), (std::set<std::string>{"run_command", "write_file"}));
  auto prompt = awaitOffering(s->systemPrompt());
  EXPECT_EQ(prompt.find("- changer:"), std::string::npos);
  EXPECT_NE(prompt.find("- reader: Does reader"), std::string::npos);
  EXPECT_NE(prompt.find("- plain: Does plain"), std::string::npos);
}

TEST_F(ToolOffering, SkillsListingStopsBeforeItsBudget) {
  // Starting at 100 keeps the names equally long. Each description has 93 characters (13 for "Does
  // skill100" and 80 for the filler), so 80 of them make 7440, more than the limit checked below.
  for (int i = 0; i < 80; ++i) writeSkill("skill" + std::to_string(100 + i), "", std::string(80, 'x'));
  auto s = session(configuration());
  auto listing = s->skills().promptListing([](std::string_view) { return false; });
  EXPECT_TRUE(listing.wasTruncated);
  EXPECT_LT(listing.text.size(), 6100u);
  // The closing line gives the number of all skills, not of those left out.
  EXPECT_TRUE(listing.text.ends_with("\n\u2026 more skills available; call list_skills() to see all 80 skills."));
}

TEST_F(ToolOffering, AllowedToolsComeBeforeTheUsersRulesExceptForBeginners) {
  auto s = session(configuration());
  // Before any tool is allowed, the effective policy equals the configured one.
  EXPECT_EQ(awaitOffering(s->effectivePolicy()), s->configuration().policy);
  awaitOffering(s->allowTool("run_command"));
  auto policy = awaitOffering(s->effectivePolicy());
  EXPECT_EQ(policy.rule("run_command"), AgentKit::ToolRule::allow);
  ASSERT_FALSE(policy.ruleLayers.empty());

  // For a beginner the same call to allowTool leaves the effective policy as configured.
  auto beginner = session(configuration(true));
  awaitOffering(beginner->allowTool("run_command"));
  EXPECT_EQ(awaitOffering(beginner->effectivePolicy()), beginner->configuration().policy);
}

TEST_F(ToolOffering, PromptEndsWithPersonaBlockThenSubAgentPreamble) {
  auto c = configuration();
  c.persona = offeringPersona("Helper", std::nullopt);
  c.delegatedBy = AgentKit::Delegation::Parent{offeringPersona("Parent", std::vector<std::string>{"read_file"})};
  auto prompt = awaitOffering(session(c)->systemPrompt());
  // "Be brief." is the prompt that offeringPersona sets. The comparison is with the end of the
  // prompt, so text added after the preamble breaks it.
  std::string tail =
      "\n\nYou are working as the agent \"Helper\". Follow these instructions from the user:\nBe brief.\n\n" +
      std::string(AgentSession::subAgentPreamble);
  EXPECT_TRUE(prompt.ends_with(tail));
}

using EngineKit::JSONValue;

JSONValue stepDefinition(const std::string& name) {
  return JSONValue::object(
      {{"type", "function"},
       {"function", JSONValue::object({{"name", name}, {"description", "d"}, {"parameters", JSONValue::object({})}})}});
}

// Goes through the tools in the order of allCases, so expected lists must be written in that
// order.
std::vector<std::string> offeredNames(const AgentSession& s) {
  std::vector<std::string> names;
  for (auto tool : AgentKit::AgentToolNames::allCases()) {
    const std::string name(AgentKit::AgentToolNames::rawValue(tool));
    if (s.offersTool(name)) names.push_back(name);
  }
  return names;
}

TEST_F(ToolOffering, StepFilterOnBuiltInTools) {
  const std::size_t all = AgentKit::AgentToolNames::count;
  auto c = configuration();
  // read_* covers read_file, read_skill and read_session; search stands between them because of
  // the order in offeredNames, not that of the patterns.
  c.persona = offeringPersona("P", std::vector<std::string>{"read_*", "search"});
  EXPECT_EQ(offeredNames(*session(c)), (std::vector<std::string>{"read_file", "search", "read_skill", "read_session"}));

  c.persona = offeringPersona("P", std::vector<std::string>{});
  EXPECT_EQ(offeredNames(*session(c)), std::vector<std::string>{});

  c.persona.reset();
  // The * pattern lets every name through the command's limit but doesn't bring back a tool the
  // session withholds. An empty list lets none through.
  c.commandTools = AgentKit::CommandToolLimit{"all", {"*"}};
  EXPECT_EQ(offeredNames(*session(c)).size(), all - 1);  // delegate stays withheld
  c.commandTools = AgentKit::CommandToolLimit{"none", {}};
  EXPECT_EQ(offeredNames(*session(c)).size(), 0u);

  auto child = configuration();
  child.delegatedBy = AgentKit::Delegation::Parent{};
  auto names = offeredNames(*session(child));
  for (auto gone : {"explore", "delegate", "todo_write", "read_session"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  EXPECT_EQ(std::count(names.begin(), names.end(), "read_file"), 1);
}

TEST(StepTools, ReplyCallChecks) {
  using Call = EngineKit::ChatToolCall;
  auto call = [](std::string name, std::string arguments) {
    return Call("id", {std::move(name), std::move(arguments)});
  };
  EXPECT_FALSE(AgentSession::hasMalformedArguments({}));
  // Empty or blank arguments count as well-formed, the same as an empty object.
  EXPECT_FALSE(AgentSession::hasMalformedArguments({call("a", ""), call("a", " \n "), call("a", "{}")}));
  // Valid JSON isn't enough: an array and a string fail just as the unclosed object does. One bad
  // call among good ones is enough for the whole reply.
  for (auto bad : {"[1]", "\"text\"", "{\"a\": 1"})
    EXPECT_TRUE(AgentSession::hasMalformedArguments({call("a", "{}"), call("a", bad)})) << bad;

  // A reply without calls passes even when nothing is on offer.
  EXPECT_TRUE(AgentSession::allCallsOffered({}, {}));
  EXPECT_FALSE(AgentSession::allCallsOffered({call("read_file", "")}, {}));
  EXPECT_TRUE(AgentSession::allCallsOffered({call("read_file", ""), call("search", "")}, {"read_file", "search"}));
  EXPECT_FALSE(AgentSession::allCallsOffered({call("Read_file", "")}, {"read_file"}));

  using EngineKit::ChatMessage;
  using EngineKit::ChatRole;
  // The last message has the user role but holds a nudge, so it isn't taken for a request and the
  // search goes back to index 0.
  std::vector<ChatMessage> history{ChatMessage(ChatRole::user, "fix it"), ChatMessage(ChatRole::assistant, "ok"),
                                   ChatMessage(ChatRole::user, std::string(AgentKit::TurnRecovery::nudges[1]))};
  EXPECT_EQ(AgentSession::lastRequestIndex(history), 0u);
  EXPECT_EQ(AgentSession::lastRequestIndex({ChatMessage(ChatRole::assistant, "x")}), std::nullopt);

  // Newlines and quotes are escaped, while the slash stays as it is.
  EXPECT_EQ(AgentSession::errorJSON("a/b\nc \"q\""), "{\"error\":\"a/b\\nc \\\"q\\\"\"}");
  EXPECT_GT(AgentSession::estimatedToolTokens({stepDefinition("read_file")}), 0);
  EXPECT_EQ(AgentSession::estimatedToolTokens({}), 0);
}

}  // namespace
