// Read-only explore sub-agents against the llama-server stand-in, on a real
// project that is a git repository.
#include <AgentKit/agents/SubSessionRunner.hpp>

#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineClientError.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "../git/TestRepository.hpp"
#include "../session/ScriptedLlamaServer.hpp"
#include "support/TempDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using AgentKit::AgentPersona;
using AgentKit::SubSessionRunner;
using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedFailure;
using AgentKitTurnTests::scriptedStream;
using AgentKitTurnTests::scriptedText;
using nlohmann::json;
namespace fs = std::filesystem;

// Fixture for the explore tests. The server and the streaming pool live for the whole suite, while
// each test gets fresh project and home folders. A test first queues replies on the server, then
// calls explore(), and last reads the recorded requests to see what the runner sent.
class ExploreRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite, so replies and recorded requests are shared state. A test
    // has to script its own replies before it runs anything.
    server = new AgentKitTurnTests::ScriptedLlamaServer();
    streams = new conc::ThreadPool(2);
  }
  static void TearDownTestSuite() {
    // Torn down in reverse order of creation, so the server outlives the pool that was handed to
    // the engine clients.
    delete streams;
    delete server;
  }

  // Gives each sub-agent tool family something to find: a plain file for read_file, a skill for
  // read_skill and a commit for git_log.
  void SetUp() override {
    std::ofstream(project.path() / "notes.txt") << "hello from the notes\n";
    fs::create_directories(project.path() / ".agents" / "skills" / "house-style");
    std::ofstream(project.path() / ".agents" / "skills" / "house-style" / "SKILL.md")
        << "---\nname: house-style\ndescription: How we write\n---\nUse tabs.\n";
    // Runs after the files are written, since the commit subject is what the git_log answer is
    // searched for.
    AgentKitTestGit::commitAll(project.path(), "First commit of the notes", home.path());
  }

  // Builds a runner with the defaults most tests want: six rounds, no time limit, native tool
  // calls and no grammar. The 512 passed here is the max_tokens value that the first test expects
  // in its request.
  SubSessionRunner runner(std::int64_t maxRounds = 6, std::optional<std::chrono::duration<double>> limit = {},
                          AgentKit::ToolCallStyle style = AgentKit::ToolCallStyle::native, bool grammar = false) {
    auto engine = std::make_shared<EngineKit::EngineClient>(EngineKit::EngineClient::baseURL(server->port()), true,
                                                            std::map<std::string, std::string>{}, streams);
    SubSessionRunner r(AgentKit::ProjectRoot(project.path()), engine, "tiny", 2, maxRounds,
                       {AgentKit::AgentSkill::Source::projectAgents}, style, grammar, 512, limit);
    // Points the runner at the fixture's temporary home, so a test does not depend on the home
    // folder of the machine it runs on.
    r.home = home.path().string();
    return r;
  }
  // Spawns the run on the fixture's pool and blocks in get(). Callers may therefore pass a
  // temporary runner and callbacks that capture locals by reference, because both outlive the run.
  // It also means the requests are complete when this returns.
  std::vector<SubSessionRunner::Report> explore(const SubSessionRunner& r, std::vector<std::string> tasks,
                                                std::optional<AgentPersona> persona = std::nullopt,
                                                std::optional<AgentKit::CommandToolLimit> command = std::nullopt,
                                                SubSessionRunner::Progress progress = {}) {
    return conc::spawn(pool, r.run(std::move(tasks), std::move(persona), std::move(command), std::move(progress)))
        .get();
  }
  // The tool messages of a recorded request, in order.
  static std::vector<std::string> toolAnswers(const json& request) {
    std::vector<std::string> out;
    // The role is tested before the content is read, because value() covers a missing key but
    // throws when the key holds null or another type.
    for (const auto& m : request.at("messages"))
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }
  // Tool names in the order they were offered. A request without a "tools" key gives an empty list
  // instead of an exception.
  static std::vector<std::string> offeredNames(const json& request) {
    std::vector<std::string> out;
    for (const auto& t : request.value("tools", json::array())) out.push_back(t["function"]["name"]);
    return out;
  }

  inline static AgentKitTurnTests::ScriptedLlamaServer* server = nullptr;
  inline static conc::ThreadPool* streams = nullptr;
  TestSupport::TempDirectory project;
  TestSupport::TempDirectory home;
  // Runs the sub-agent tasks. It is separate from the streams pool, which goes to the engine
  // client.
  conc::ThreadPool pool{2};
};

// One round with six calls covers success, failure and refusal together; the second reply is plain
// text, which ends the run.
TEST_F(ExploreRunner, AnswersNativeCallsFromFilesGitAndSkills) {
  // The first three calls should succeed. The other three name an unknown skill, pass a number as
  // the path, and ask for a tool that writes.
  server->replies({scriptedCalls({{"read_file", R"({"path": "notes.txt"})"},
                                  {"git_log", "{}"},
                                  {"read_skill", R"({"name": "house-style"})"},
                                  {"read_skill", R"({"name": "nowhere"})"},
                                  {"read_file", R"({"path": 3})"},
                                  {"write_file", R"({"path": "x", "content": "y"})"}}),
                   scriptedText("  notes.txt:1 says hello.\n")});
  const auto reports = explore(runner(), {"What do the notes say?"});
  ASSERT_EQ(reports.size(), 1u);
  // The summary is the final text with its outer whitespace trimmed. The round count is 2 because
  // the round that produced the answer counts too.
  EXPECT_EQ(reports[0], (SubSessionRunner::Report{"What do the notes say?", "notes.txt:1 says hello.", 2}));

  const auto requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The order is part of the check, and write_file is absent from the offer although the scripted
  // model calls it anyway.
  EXPECT_EQ(offeredNames(requests[0]), (std::vector<std::string>{"list_files", "read_file", "search", "glob",
                                                                 "git_status", "git_diff", "git_log", "read_skill"}));
  EXPECT_EQ(requests[0]["temperature"], 0.2);
  EXPECT_EQ(requests[0]["max_tokens"], 512);
  const std::string system = requests[0]["messages"][0]["content"];
  EXPECT_EQ(system, "You are a read-only code exploration sub-agent working in " + project.path().string() +
                        ".\nUse only read-only tools to investigate the question and return a concise, factual report "
                        "with file paths and line numbers.\nDo not propose edits or run commands.");
  // The second request repeats the conversation so far, so it holds one tool message per call, in
  // call order. A failed call is answered as well and does not end the run.
  const auto answers = toolAnswers(requests[1]);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_NE(answers[0].find("hello from the notes"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find("First commit of the notes"), std::string::npos) << answers[1];
  EXPECT_NE(answers[2].find("Use tabs."), std::string::npos) << answers[2];
  EXPECT_EQ(answers[3], "Skill not found.");
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(answers[4].rfind("Error: ", 0), 0u) << answers[4];
  EXPECT_EQ(answers[5], "Refused: explore sub-agents are read-only.");
}

// Tool calls written as text, with an engine that answers 400 to the grammar. The runner has to
// repeat the request without it and carry on.
TEST_F(ExploreRunner, TextCallsAndAGrammarTheEngineRejects) {
  const std::string call =
      "<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"notes.txt\"}}\n</tool_call>";
  server->replies({scriptedFailure(400, "Grammar support is not built in"), scriptedText("Looking.\n" + call),
                   scriptedText(call), scriptedText("Done: hello.")});
  const auto reports = explore(runner(6, std::nullopt, AgentKit::ToolCallStyle::text, true), {"Notes?"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].summary, "Done: hello.");
  // Four requests but three rounds: the rejected request is not counted, then come two rounds with
  // calls and one with the answer.
  EXPECT_EQ(reports[0].rounds, 3);

  const auto requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].contains("grammar"));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].contains("grammar")) << i;  // dropped for the rest of the task
    EXPECT_FALSE(requests[i].contains("tools")) << i;
    // The stop string is the opening of the tag in which the runner itself returns results, so
    // generation ends if the model begins to write one.
    EXPECT_EQ(requests[i]["stop"], json::array({"<tool_result"}));
  }
  const std::string system = requests[1]["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nHow to use tools:\n"), std::string::npos);
  // In text style the tool's output comes back inside the content of the last message, wrapped in
  // a tag that names the tool.
  const std::string last = requests[3]["messages"].back()["content"];
  EXPECT_NE(last.find("<tool_result name=\"read_file\">"), std::string::npos) << last;
  EXPECT_NE(last.find("hello from the notes"), std::string::npos) << last;
}

// Ways a run can end without a useful answer. Each still yields a report, with the reason as its
// summary, rather than an exception.
TEST_F(ExploreRunner, StopsAtTheRoundLimitTheDeadlineOrAnEngineError) {
  const auto readCall = scriptedCalls({{"read_file", R"({"path": "notes.txt"})"}});
  // A reply that stalls for the given time before it asks for a tool, used to let a deadline pass
  // in the middle of a round.
  auto slowCalls = [](int ms) {
    return scriptedStream(
        {{{"pause_ms", ms}},
         {{"tool", {{"index", 0}, {"id", "c"}, {"name", "glob"}, {"arguments", R"({"pattern": "*"})"}}}}},
        "tool_calls");
  };
  // One run per case. An empty limit means no deadline, and expected holds the task, the summary
  // and the rounds used.
  struct Case {
    const char* name;
    std::int64_t maxRounds;
    std::optional<std::chrono::duration<double>> limit;
    std::vector<json> replies;
    SubSessionRunner::Report expected;
  };
  // The pauses are chosen against the limits: 600 ms overruns 0.3 s in round one, while the quick
  // read leaves most of the 0.6 s, which the 900 ms pause then overruns in round two. A round that
  // is cut off or fails still counts, hence 1 and 2. The last case shows that a blank answer is
  // trimmed to an empty summary and is not an error.
  const std::vector<Case> cases{
      {"round limit", 1, std::nullopt, {readCall}, {"q", "Reached exploration round limit (1).", 1}},
      {"deadline in the first round",
       6,
       0.3s,
       {slowCalls(600)},
       {"q", "Reached the exploration time limit after 1 round.", 1}},
      {"deadline in the second round",
       6,
       0.6s,
       {readCall, slowCalls(900)},
       {"q", "Reached the exploration time limit after 2 rounds.", 2}},
      {"engine error",
       6,
       std::nullopt,
       {readCall, scriptedFailure(500, "the model crashed")},
       {"q", "Explore sub-agent error: the model crashed (HTTP 500)", 2}},
      {"empty answer", 6, std::nullopt, {scriptedText(" \n")}, {"q", "", 1}},
  };
  for (const auto& c : cases) {
    server->replies(c.replies);
    const auto reports = explore(runner(c.maxRounds, c.limit), {"q"});
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0], c.expected) << c.name;
  }
  // No tasks means no reports, and no reply has to be scripted for it.
  const auto none = explore(runner(), {});
  EXPECT_TRUE(none.empty());
}

TEST_F(ExploreRunner, RunsTheFirstThreeTwoAtATimeAndReportsInOrder) {
  std::vector<json> replies;
  // The pause keeps each run open long enough for two of them to overlap, which the count of
  // running tasks depends on.
  for (int i = 0; i < 3; ++i) replies.push_back(scriptedStream({{{"pause_ms", 300}}, {{"content", "answer"}}}));
  server->replies(replies);
  std::mutex lock;
  int runningNow = 0, most = 0;
  std::vector<std::int64_t> starts;
  std::vector<std::pair<std::int64_t, std::string>> ends;
  // Called from pool threads, so the lock guards the counters and lists. A call without a report
  // marks a start, and one with a report marks an end.
  auto progress = [&](std::int64_t index, const std::string& task, const std::optional<SubSessionRunner::Report>& r) {
    std::lock_guard guard(lock);
    if (!r) {
      starts.push_back(index);
      // The peak is taken after the increment, so the task that is just starting is included.
      most = std::max(most, ++runningNow);
    } else {
      --runningNow;
      ends.emplace_back(index, task);
    }
  };
  const auto reports = explore(runner(), {"one", "two", "three", "four", "five"}, std::nullopt, std::nullopt, progress);
  // Five tasks go in and three reports come out; the request count at the end confirms that "four"
  // and "five" never reached the engine.
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(reports[i], (SubSessionRunner::Report{std::vector<std::string>{"one", "two", "three"}[i], "answer", 1}));
  // The first two start side by side, so either may report first; the third
  // waits for one of them to end.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ((std::set<std::int64_t>{starts[0], starts[1]}), (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(starts[2], 2);
  EXPECT_EQ(most, 2);
  // Only the number of ends is checked, because the order in which parallel runs finish is not
  // fixed.
  EXPECT_EQ(ends.size(), 3u);
  EXPECT_EQ(server->chatRequests().size(), 3u);
}

// Which refusal a call gets depends on what forbids it: the persona, the command or the read-only
// rule.
TEST_F(ExploreRunner, PersonaAndCommandLimitsRefuseWithTheirOwnTexts) {
  const AgentPersona persona("Scout", "Look closely.", std::vector<std::string>{"read_file", "search"}, "",
                             std::nullopt, {}, std::nullopt, false, AgentKit::AgentOptions{});
  server->replies({scriptedCalls({{"glob", R"({"pattern": "*"})"}, {"write_file", R"({"path": "x", "content": "y"})"}}),
                   scriptedText("done")});
  explore(runner(), {"q"}, persona);
  auto requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(offeredNames(requests[0]), (std::vector<std::string>{"read_file", "search"}));
  const std::string system = requests[0]["messages"][0]["content"];
  EXPECT_NE(system.find("\n\n" + persona.instructionsPrompt()), std::string::npos);
  // glob is read-only but not on the persona's list, so the persona's text answers it. write_file
  // is on neither list, and there the read-only text wins.
  EXPECT_EQ(toolAnswers(requests[1]),
            (std::vector<std::string>{persona.refusal("glob"), "Refused: explore sub-agents are read-only."}));
  EXPECT_EQ(SubSessionRunner::readOnlyToolsFor(persona),
            (std::vector<AgentKit::AgentToolName>{AgentKit::AgentToolName::readFile, AgentKit::AgentToolName::search}));

  // The command allows read_file alone, so even search, a read-only tool, is dropped from the
  // offer and refused with the command's text.
  const AgentKit::CommandToolLimit command{"review", {"read_file"}};
  server->replies({scriptedCalls({{"search", R"({"pattern": "hello"})"}}), scriptedText("done")});
  explore(runner(), {"q"}, std::nullopt, command);
  // Two requests again, not four: scripting new replies starts a new record.
  requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(offeredNames(requests[0]), (std::vector<std::string>{"read_file"}));
  EXPECT_EQ(toolAnswers(requests[1]), (std::vector<std::string>{command.refusal("search")}));
}

TEST_F(ExploreRunner, DescribesImages) {
  server->replies({scriptedText("  A red square with the text OK.\n")});
  // The engine is held by a shared pointer, so it stays valid after the temporary runner is gone.
  auto engine = runner().engine;
  const std::vector<EngineKit::ChatContentPart> images{
      EngineKit::ChatContentPart::imageURL("data:image/png;base64,AA==")};
  EXPECT_EQ(conc::spawn(pool, SubSessionRunner::describeImages(images, engine, "vision")).get(),
            "A red square with the text OK.");
  const auto request = server->chatRequests().at(0);
  EXPECT_EQ(request["model"], "vision");
  EXPECT_EQ(request["temperature"], 0.1);
  EXPECT_EQ(request["max_tokens"], 600);
  EXPECT_EQ(request["chat_template_kwargs"], json({{"enable_thinking", false}}));
  EXPECT_FALSE(request.contains("tools"));
  // The user content is an array of parts, with the instruction first and the image after it, its
  // data URL unchanged.
  const auto& user = request["messages"][1]["content"];
  ASSERT_TRUE(user.is_array());
  EXPECT_EQ(user[0]["text"], "Describe these image(s) in detail:");
  EXPECT_EQ(user[1]["image_url"]["url"], "data:image/png;base64,AA==");

  server->replies({scriptedFailure(500, "no vision")});
  // Unlike an explore run, which turns an engine error into a summary, describing images lets the
  // exception reach the caller.
  EXPECT_THROW(conc::spawn(pool, SubSessionRunner::describeImages(images, engine, "vision")).get(),
               EngineKit::EngineClientError);
}

}  // namespace
