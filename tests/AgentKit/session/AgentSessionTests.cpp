#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/session/AgentSession.hpp>

#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentPersona;
using AgentKit::AgentSession;
using AgentKit::AgentSessionConfiguration;
using AgentKit::PermissionMode;
using AgentKit::PermissionPolicy;
using AgentKit::ProjectRoot;
using AgentKit::ShellMode;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using SessionStrings = std::vector<std::string>;

template <class T>
T awaitSession(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

void writeSessionFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

AgentSessionConfiguration sessionConfiguration(const fs::path& project, std::int64_t contextLength = 8192,
                                               bool beginner = false, PermissionMode mode = PermissionMode::ask,
                                               std::optional<ShellMode> shell = std::nullopt) {
  return AgentSessionConfiguration("model", ProjectRoot(project), PermissionPolicy(mode, beginner, {}, {}),
                                   contextLength, beginner, shell);
}

AgentPersona sessionPersona(const std::string& name) {
  return AgentPersona(name, "", std::nullopt, "", std::nullopt, {}, std::nullopt, false, {});
}

TEST(AgentSessionConfiguration, DefaultsFromContextBeginnerAndMode) {
  TestSupport::TempDirectory temp;
  for (auto [context, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {2048, 4000}, {4000, 4000}, {32768, 32768}, {131072, 60000}}) {
    EXPECT_EQ(sessionConfiguration(temp.path(), context).maxToolResultCharacters, expected) << context;
  }
  EXPECT_EQ(sessionConfiguration(temp.path(), 8192, true).maxCallsPerTurn, 25);
  EXPECT_EQ(sessionConfiguration(temp.path(), 8192, false).maxCallsPerTurn, 100);

  struct ShellCase {
    bool beginner;
    PermissionMode mode;
    std::optional<ShellMode> given;
    ShellMode expected;
  };
  for (const ShellCase& c : std::vector<ShellCase>{
           {true, PermissionMode::modelDecides, std::nullopt, ShellMode::ask},
           {false, PermissionMode::ask, std::nullopt, ShellMode::ask},
           {false, PermissionMode::auto_, std::nullopt, ShellMode::ask},
           {false, PermissionMode::modelDecides, std::nullopt, ShellMode::autoReview},
           {true, PermissionMode::ask, ShellMode::allowAll, ShellMode::allowAll},
           {false, PermissionMode::modelDecides, ShellMode::off, ShellMode::off},
       }) {
    EXPECT_EQ(sessionConfiguration(temp.path(), 8192, c.beginner, c.mode, c.given).shellMode, c.expected);
  }

  auto config = sessionConfiguration(temp.path());
  EXPECT_EQ(config.retryDelays.size(), 2u);
  EXPECT_EQ(config.maxTurnDuration.count(), 600);
  EXPECT_FALSE(config.home.empty());
  EXPECT_EQ(config.skillSources.size(), 3u);
}

TEST(AgentSessionConfiguration, OfferedSubAgentsFollowTheAllowedNames) {
  TestSupport::TempDirectory temp;
  auto config = sessionConfiguration(temp.path());
  config.subAgents = {sessionPersona("a"), sessionPersona("b"), sessionPersona("c")};
  auto names = [&] {
    SessionStrings out;
    for (const auto& p : config.offeredSubAgents()) out.push_back(p.name);
    return out;
  };
  EXPECT_EQ(names(), (SessionStrings{"a", "b", "c"}));
  config.delegationLimits.allowedAgents = SessionStrings{};
  EXPECT_EQ(names(), SessionStrings{});
  config.delegationLimits.allowedAgents = SessionStrings{"c", "a", "c", "missing"};
  EXPECT_EQ(names(), (SessionStrings{"a", "c"}));
}

TEST(AgentSessionConfiguration, BundledSkillsFolderIsFoundBesideTheProgram) {
  TestSupport::TempDirectory temp;
  EXPECT_EQ(AgentKit::shippedResource("Skills", temp.path() / "bin" / "orvane"), std::nullopt);
  fs::create_directories(temp.path() / "share" / "orvane" / "Skills");
  EXPECT_EQ(AgentKit::shippedResource("Skills", temp.path() / "bin" / "orvane"),
            temp.path() / "share" / "orvane" / "Skills");
  // An unpacked archive keeps the folder beside the program itself.
  fs::create_directories(temp.path() / "x" / "y" / "share" / "orvane" / "Skills");
  EXPECT_EQ(AgentKit::shippedResource("Skills", temp.path() / "x" / "y" / "orvane"),
            temp.path() / "x" / "y" / "share" / "orvane" / "Skills");
}

class SessionFixture : public ::testing::Test {
 protected:
  TestSupport::TempDirectory temp;
  fs::path project = temp.path() / "project";
  std::mutex eventsMutex;
  std::vector<AgentKit::AgentEvent> events;

  void SetUp() override {
    writeSessionFile(project / "AGENTS.md", "Use tabs.\n");
    writeSessionFile(project / "notes.txt", "n");
    writeSessionFile(project / "other.txt", "o");
    writeSessionFile(project / ".agents" / "skills" / "review" / "SKILL.md",
                     "---\nname: review\ndescription: Reviews code\n---\n\nRead every line.\n");
  }

  std::unique_ptr<AgentSession> make(std::vector<ChatMessage> history = {},
                                     std::shared_ptr<AgentKit::CheckpointStore> store = nullptr) {
    return std::make_unique<AgentSession>(
        sessionConfiguration(project), nullptr, std::move(store), std::move(history),
        std::vector<AgentKit::AgentTodoItem>{}, std::nullopt,
        [this](const AgentKit::AgentEvent& e) {
          std::lock_guard lock(eventsMutex);
          events.push_back(e);
        },
        [](AgentKit::PendingAction) -> conc::Task<AgentKit::ApprovalAnswer> {
          co_return AgentKit::ApprovalAnswer::skip;
        });
  }

  std::vector<AgentKit::AgentEvent> takeEvents() {
    std::lock_guard lock(eventsMutex);
    return std::exchange(events, {});
  }
};

TEST_F(SessionFixture, ConstructionCountsUserTurnsAndReadsInstructionsOnce) {
  auto session = make({ChatMessage(ChatRole::user, "one"), ChatMessage(ChatRole::assistant, "a"),
                       ChatMessage(ChatRole::tool, "r", {}, "call_0"), ChatMessage(ChatRole::user, "two")});
  auto counters = awaitSession(session->counters());
  EXPECT_EQ(counters.turnNumber, 2);
  EXPECT_EQ(counters.tokenScale, 1.0);
  EXPECT_EQ(counters.lastPromptTokens, std::nullopt);
  EXPECT_EQ(counters.countedMessages, 0);
  EXPECT_FALSE(awaitSession(session->isRunning()));

  auto loaded = awaitSession(session->loadedInstructions());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->filename, "AGENTS.md");
  writeSessionFile(project / "AGENTS.md", "Changed.\n");
  EXPECT_EQ(awaitSession(session->loadedInstructions())->content, loaded->content);

  auto skills = session->skills().skills();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "review");
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(SessionFixture, QueueNeedsARunningTurnAndKeepsTenTrimmedMessages) {
  auto session = make();
  EXPECT_FALSE(awaitSession(session->enqueue("hello")));
  EXPECT_FALSE(awaitSession(session->holdQueue()));
  EXPECT_FALSE(awaitSession(session->counters()).queueHeld);

  ASSERT_TRUE(awaitSession(session->beginTurn()));
  EXPECT_FALSE(awaitSession(session->beginTurn()));
  EXPECT_TRUE(awaitSession(session->enqueue("  first\n")));
  EXPECT_FALSE(awaitSession(session->enqueue(" \n\t ")));
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(awaitSession(session->enqueue("m" + std::to_string(i))));
  EXPECT_FALSE(awaitSession(session->enqueue("eleventh")));
  auto queued = awaitSession(session->queued());
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued.front(), "first");

  EXPECT_TRUE(awaitSession(session->holdQueue()));
  EXPECT_FALSE(awaitSession(session->takeQueued()));
  EXPECT_EQ(awaitSession(session->queued()).size(), 10u);

  awaitSession(session->endTurn());
  EXPECT_TRUE(awaitSession(session->queued()).empty());
  EXPECT_FALSE(awaitSession(session->counters()).queueHeld);
}

TEST_F(SessionFixture, QueueEditsFindTheirMessage) {
  auto session = make();
  awaitSession(session->beginTurn());
  for (auto text : {"same", "other", "same"}) awaitSession(session->enqueue(text));

  awaitSession(session->holdQueue());
  EXPECT_TRUE(awaitSession(session->finishQueueEdit("same", 2, "second")));
  EXPECT_FALSE(awaitSession(session->counters()).queueHeld);
  EXPECT_EQ(awaitSession(session->queued()), (SessionStrings{"same", "other", "second"}));

  // A stale position falls back to the first equal message.
  EXPECT_TRUE(awaitSession(session->finishQueueEdit("other", 0, "  word  ")));
  EXPECT_EQ(awaitSession(session->queued()), (SessionStrings{"same", "word", "second"}));
  EXPECT_TRUE(awaitSession(session->finishQueueEdit("word", 1, "   ")));
  EXPECT_TRUE(awaitSession(session->finishQueueEdit("same", 0, std::nullopt)));
  EXPECT_EQ(awaitSession(session->queued()), (SessionStrings{"second"}));

  awaitSession(session->holdQueue());
  EXPECT_FALSE(awaitSession(session->finishQueueEdit("gone", 0, "x")));
  EXPECT_FALSE(awaitSession(session->counters()).queueHeld);
  EXPECT_TRUE(awaitSession(session->finishQueueEdit(std::nullopt, 7, std::nullopt)));

  EXPECT_FALSE(awaitSession(session->removeQueued("gone")));
  EXPECT_TRUE(awaitSession(session->removeQueued("second")));
  EXPECT_TRUE(awaitSession(session->queued()).empty());
}

TEST_F(SessionFixture, TakingQueuedMessagesAddsUserTurnsAndMergesReferences) {
  auto session = make();
  awaitSession(session->addUserMessage("look at @notes.txt"));
  awaitSession(session->beginTurn());
  awaitSession(session->enqueue("and @other.txt"));
  awaitSession(session->enqueue("use @skill:review"));
  takeEvents();

  EXPECT_TRUE(awaitSession(session->takeQueued()));
  EXPECT_FALSE(awaitSession(session->takeQueued()));
  auto seen = takeEvents();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::get<AgentKit::AgentEvents::Dequeued>(seen[0]).messages,
            (SessionStrings{"and @other.txt", "use @skill:review"}));
  EXPECT_EQ(std::get<AgentKit::AgentEvents::Message>(seen[1]).message.content, "and @other.txt");
  EXPECT_EQ(std::get<AgentKit::AgentEvents::Message>(seen[2]).message.content, "use @skill:review");

  auto history = awaitSession(session->history());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].role, ChatRole::user);
  auto counters = awaitSession(session->counters());
  EXPECT_EQ(counters.turnNumber, 3);
  EXPECT_EQ(counters.lastTurnReferences.referencedFiles, (SessionStrings{"notes.txt", "other.txt"}));
  EXPECT_EQ(counters.lastTurnReferences.loadedSkills.count("review"), 1u);
  EXPECT_EQ(counters.forceLoadedSkills.count("review"), 1u);
}

TEST_F(SessionFixture, CheckpointsNeedAStore) {
  auto without = make();
  EXPECT_EQ(awaitSession(without->makeCheckpoint("Before turn 1")), std::nullopt);
  EXPECT_TRUE(takeEvents().empty());

  auto store = std::make_shared<AgentKit::CheckpointStore>(
      AgentKit::CheckpointStore::directory(temp.path() / "sessions", "S", false), ProjectRoot(project));
  auto session = make({}, store);
  auto seq = awaitSession(session->makeCheckpoint("Before turn 1"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(awaitSession(session->counters()).turnCheckpoint, seq);
  ASSERT_TRUE(store->manifest(*seq));
  auto seen = takeEvents();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<AgentKit::AgentEvents::Checkpoint>(seen[0]).seq, *seq);
}

TEST_F(SessionFixture, RefusingACallReportsItAndAnswersWithTheErrorForm) {
  auto session = make();
  EXPECT_EQ(session->refuse("c1", "git_commit", "nothing/staged"), R"({"error":"Refused: nothing/staged"})");
  auto seen = takeEvents();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<AgentKit::AgentEvents::ToolResult>(seen[0]),
            (AgentKit::AgentEvents::ToolResult{"c1", "git_commit", AgentKit::ToolOutcome::refused("nothing/staged")}));
}

TEST_F(SessionFixture, TruncatingHistory) {
  auto store = std::make_shared<AgentKit::CheckpointStore>(
      AgentKit::CheckpointStore::directory(temp.path() / "sessions", "S", false), ProjectRoot(project));
  auto session = make(
      {ChatMessage(ChatRole::user, "one"), ChatMessage(ChatRole::assistant, "a"), ChatMessage(ChatRole::user, "two")},
      store);
  awaitSession(session->makeCheckpoint("Before turn 2"));
  awaitSession(session->truncateHistory(3));
  awaitSession(session->truncateHistory(-1));
  EXPECT_EQ(awaitSession(session->history()).size(), 3u);
  EXPECT_TRUE(awaitSession(session->counters()).turnCheckpoint);

  awaitSession(session->beginTurn());
  awaitSession(session->truncateHistory(0));
  EXPECT_EQ(awaitSession(session->history()).size(), 3u);
  awaitSession(session->endTurn());

  awaitSession(session->truncateHistory(1));
  EXPECT_EQ(awaitSession(session->history()).size(), 1u);
  EXPECT_FALSE(awaitSession(session->counters()).turnCheckpoint);
  awaitSession(session->truncateHistory(0));
  EXPECT_TRUE(awaitSession(session->history()).empty());
  EXPECT_EQ(awaitSession(session->counters()).countedMessages, 0);
}

TEST_F(SessionFixture, AdoptingACompactionMadeByTheOwner) {
  auto session = make({ChatMessage(ChatRole::user, "one"), ChatMessage(ChatRole::assistant, "a"),
                       ChatMessage(ChatRole::user, "two"), ChatMessage(ChatRole::assistant, "b")});
  const AgentKit::ContextCompactor::Result result(
      "Goal: two", 2, {ChatMessage(ChatRole::user, "two"), ChatMessage(ChatRole::assistant, "b")});
  // While a turn runs, and for a result that keeps nothing, the history stays.
  awaitSession(session->beginTurn());
  awaitSession(session->adoptCompaction(result));
  EXPECT_EQ(awaitSession(session->history()).size(), 4u);
  awaitSession(session->endTurn());
  awaitSession(session->adoptCompaction(AgentKit::ContextCompactor::Result("Goal", 4, {})));
  EXPECT_EQ(awaitSession(session->history()).size(), 4u);

  awaitSession(session->adoptCompaction(result));
  const auto history = awaitSession(session->history());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].role, ChatRole::system);
  EXPECT_EQ(history[0].content, AgentKit::ContextCompactor::compactedText("Goal: two", 2));
  EXPECT_EQ(history[1].content, "two");
  EXPECT_EQ(history[2].content, "b");
  EXPECT_EQ(awaitSession(session->counters()).lastPromptTokens, std::nullopt);
  EXPECT_TRUE(takeEvents().empty()) << "the owner stored the compaction already; the session reports nothing";
}

}  // namespace
