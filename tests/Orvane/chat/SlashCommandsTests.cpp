// The composer's built-in slash commands in both work modes, "/model" with
// the user's locale, and the command, agent and skill libraries that the
// state builds for the active project.
#include <functional>

#include <gtest/gtest.h>

#include <AgentKit/skills/SkillRegistry.hpp>

#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>
#include <Orvane/chat/StarterAgents.hpp>

#include "SlashCommandFixture.hpp"

namespace slashcommandtest {

using Orvane::WorkMode;

// Chat stays true even for an embedding model, so a model that is passed over in the "/model"
// cases is passed over because of its embeddings flag.
StorageKit::LocalModel slashLibraryModel(const std::string& id, const std::string& name, bool embeddings = false) {
  StorageKit::LocalModel m;
  m.id = id;
  m.displayName = name;
  m.capabilities.chat = true;
  m.capabilities.embeddings = embeddings;
  return m;
}

// Three installed models, the first two loaded beside the stand-in.
void installSlashModels(SlashFixture& f) {
  auto& s = *f.state;
  s.models.libraryModels.set({slashLibraryModel("llama-3-8b", "Llama 3 8B"), slashLibraryModel("coder-1", "Café Coder"),
                              slashLibraryModel("nomic-embed", "Nomic Embed Text", true),
                              SlashFixture::codingStandIn()});
  // The loaded entries are copies of the first one with another id, so the fixture must already
  // have a loaded model: front() on an empty list is undefined. The embedding model is left
  // unloaded.
  auto loaded = s.models.loadedModels();
  for (const std::string id : {"llama-3-8b", "coder-1"}) {
    auto copy = loaded.front();
    copy.request.modelID = OrvaneCore::OrvaneModelID(id);
    loaded.push_back(copy);
  }
  s.models.loadedModels.set(loaded);
}

// Reads the id without checking that there is one, so a chat model must be chosen when this is
// called.
std::string chatModel(const SlashFixture& f) { return f.state->models.chatModelID()->rawValue(); }

// One row of the table below. The mode is set first, then before runs, then the text is handled,
// and check runs once the state has settled. Either function may be null.
struct SlashCase {
  std::string name;
  bool code;
  std::string text;
  // The expected return value. It is also true for a known command that does nothing in the
  // current mode, such as "/plan" in chat mode; text that is no command, such as "/models", gives
  // false.
  bool handled;
  std::function<void(SlashFixture&)> before;
  std::function<void(SlashFixture&)> check;
};

// Serves as the expected notice and, in the "plan OFF" case, as the notice already on show that
// the command has to clear.
const std::string planOn =
    "Plan mode is on: the agent can look but not change anything. It will answer with a plan for you to approve.";

TEST(SlashCommands, EachCommandInEachWorkMode) {
  using F = SlashFixture;
  const std::vector<SlashCase> cases{
      {"upper-case command word", false, "/MODEL llama", true, nullptr,
       [](F& f) {
         // "llama" is only part of the id and of the display name, so a partial match is enough. A
         // successful switch leaves no notice.
         EXPECT_EQ(chatModel(f), "llama-3-8b");
         EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
       }},
      {"a blank after the slash", false, "/ model llama", true, nullptr,
       [](F& f) { EXPECT_EQ(chatModel(f), "llama-3-8b"); }},
      {"model alone opens the models view", false, "/model", true, nullptr,
       [](F& f) { EXPECT_EQ(f.state->chats.screen(), Orvane::SidebarItem::models()); }},
      {"models is no command", false, "/models", false, nullptr,
       [](F& f) { EXPECT_EQ(f.state->chats.screen(), std::nullopt); }},
      {"a lone slash", false, "/", false, nullptr, nullptr},
      {"a slash and blanks", false, "/   ", false, nullptr, nullptr},
      {"only an embedding model matches", false, "/model Nomic", true, nullptr,
       [](F& f) {
         // The notice quotes the argument as typed, between curly quotation marks, and the model
         // in use does not change.
         EXPECT_EQ(f.state->agents.agentNotice(), "No installed model matched \u201CNomic\u201D.");
         EXPECT_EQ(chatModel(f), "stand-in");
       }},
      {"another letter case with an accent", false, "/model CAFÉ", true, nullptr,
       [](F& f) { EXPECT_EQ(chatModel(f), "coder-1"); }},
      {"an accent left out is another letter", false, "/model cafe", true, nullptr,
       [](F& f) {
         // Matching ignores letter case but keeps accents: "CAFÉ" finds "Café Coder", while "cafe"
         // finds nothing.
         EXPECT_EQ(f.state->agents.agentNotice(), "No installed model matched \u201Ccafe\u201D.");
         EXPECT_EQ(chatModel(f), "stand-in");
       }},
      {"reasoning HIGH", false, "/reasoning HIGH", true, nullptr,
       [](F& f) {
         // The notice shows the level capitalised, while the store keeps it in lower case whatever
         // was typed.
         EXPECT_EQ(f.state->agents.agentNotice(), "Reasoning set to High.");
         EXPECT_EQ(f.storedThread(f.chat.id)->reasoningLevel, "high");
       }},
      {"reasoning alone", false, "/reasoning", true, [](F& f) { f.store->setReasoningLevel(f.chat.id, "low"); },
       [](F& f) {
         // The level was set to "low" beforehand, so an empty level here proves a reset and not
         // just an untouched default.
         EXPECT_EQ(f.state->agents.agentNotice(), "Reasoning reset to model default.");
         EXPECT_EQ(f.storedThread(f.chat.id)->reasoningLevel, std::nullopt);
       }},
      {"reasoning max", false, "/reasoning max", true, [](F& f) { f.store->setReasoningLevel(f.chat.id, "low"); },
       [](F& f) {
         // A level that is not accepted changes nothing: the "low" set beforehand must survive.
         EXPECT_EQ(f.state->agents.agentNotice(), "Use /reasoning off, low, medium, or high.");
         EXPECT_EQ(f.storedThread(f.chat.id)->reasoningLevel, "low");
       }},
      {"plan toggles on", true, "/plan", true, nullptr,
       [](F& f) {
         EXPECT_TRUE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), planOn);
       }},
      {"plan twice toggles off again", true, "/plan", true,
       [](F& f) { EXPECT_TRUE(f.state->flows().chat.handleSlashCommand("/plan")); },
       [](F& f) {
         // The first "/plan" was sent by the before step, so the command under test is the second
         // one, and it takes the notice away along with the mode.
         EXPECT_FALSE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
       }},
      {"plan on stays on", true, "/plan on", true, [](F& f) { f.agent->setPlanMode(true); },
       [](F& f) {
         // Plan mode was already on. With the word "on" the command sets the mode instead of
         // toggling it, and the notice is still shown.
         EXPECT_TRUE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), planOn);
       }},
      {"plan OFF", true, "/plan OFF", true,
       [](F& f) {
         // Both the mode and its notice are put in place, so that the check can see each of them
         // cleared.
         f.agent->setPlanMode(true);
         f.state->agents.agentNotice.set(planOn);
       },
       [](F& f) {
         EXPECT_FALSE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
       }},
      {"plan with a task while idle", true, "/plan Add a Login page", true, nullptr,
       [](F& f) {
         EXPECT_TRUE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), planOn);
         // The command word ignores letter case, but the task must reach the agent with its
         // capitals intact.
         EXPECT_EQ(f.sent(), std::vector<std::string>{"Add a Login page"});
       }},
      {"plan with a task while the agent runs", true, "/plan Add a Login page", true,
       [](F& f) { f.agent->isRunning.set(true); },
       [](F& f) {
         // During a run the mode stays as it was, and the task waits in the agent's queue without
         // the "/plan" in front.
         EXPECT_FALSE(f.agent->planMode());
         EXPECT_EQ(f.agent->queuedMessages(), std::vector<std::string>{"Add a Login page"});
         EXPECT_TRUE(f.store->messages(f.session).empty()) << "nothing is sent";
         // The flag was set by hand and no real run will clear it, so it is reset before the
         // fixture is torn down.
         f.agent->isRunning.set(false);
       }},
      {"plan off while the agent runs", true, "/plan off", true,
       [](F& f) {
         f.agent->setPlanMode(true);
         f.agent->isRunning.set(true);
       },
       [](F& f) {
         // A running agent keeps its plan mode: the command counts as handled but has no effect.
         EXPECT_TRUE(f.agent->planMode());
         f.agent->isRunning.set(false);
       }},
      {"plan in chat mode", false, "/plan", true, nullptr,
       [](F& f) {
         // The fixture has an agent in chat mode too, so this shows that the command leaves it
         // alone.
         EXPECT_FALSE(f.agent->planMode());
         EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
       }},
      {"agent in chat mode", false, "/agent", true, nullptr,
       [](F& f) { EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt); }},
      {"rewind in chat mode", false, "/rewind", true, nullptr,
       [](F& f) { EXPECT_FALSE(f.state->agents.showCheckpointsSheet()); }},
      {"checkpoint in chat mode", false, "/checkpoint", true, nullptr,
       [](F& f) { EXPECT_TRUE(f.agent->checkpoints().empty()); }},
      {"agent alone in code mode lists the agents", true, "/agent", true, nullptr,
       [](F& f) {
         EXPECT_EQ(f.state->agents.agentNotice(),
                   "You have no agents yet. Add a Markdown file to the agents folder (Settings \u2192 Skills).");
       }},
      {"rewind in code mode", true, "/rewind", true, nullptr,
       [](F& f) { EXPECT_TRUE(f.state->agents.showCheckpointsSheet()); }},
      {"checkpoint in code mode", true, "/checkpoint", true, nullptr,
       [](F& f) {
         // The checkpoint is made after the command returns, so the test waits for it. The ASSERT
         // also guards front(), which is undefined on an empty list.
         ASSERT_TRUE(f.pumpUntil([&] { return !f.agent->checkpoints().empty(); }));
         EXPECT_EQ(f.agent->checkpoints().front().label, "Manual checkpoint");
       }},
      {"compact on a short chat", false, "/compact", true, nullptr,
       [](F& f) {
         // The notice comes from work that may outlast settle(), so the check pumps until the text
         // appears.
         EXPECT_TRUE(f.pumpUntil([&] {
           return f.state->agents.agentNotice() ==
                  "This conversation is already short enough \u2014 nothing to compact.";
         }));
       }},
      {"skill", false, "/skill", true, nullptr, [](F& f) { EXPECT_TRUE(f.state->agents.showCreateSkillSheet()); }},
      {"clear", false, "/clear", true, nullptr,
       [](F& f) {
         EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
         // Clearing does not delete anything from this chat: both of its messages are still
         // stored.
         EXPECT_EQ(f.store->messages(f.chat.id).size(), 2u);
       }},
      {"fork in an empty chat", false, "/fork", true, [](F& f) { f.state->chats.messages.set({}); },
       [](F& f) {
         // Only the list on show was emptied; the store still has the chat's messages. With
         // nothing shown there is no message to fork at, so the store keeps just its two threads,
         // the chat and the session.
         EXPECT_EQ(f.state->chats.selectedChatID(), f.chat.id);
         EXPECT_EQ(f.store->threads(ChatKit::ThreadScope::all(), true).size(), 2u);
       }},
      {"fork at the last message", false, "/fork", true, nullptr,
       [](F& f) {
         ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedChatID() != f.chat.id; }));
         // The fork is taken at the last message, so the new chat holds both messages of the old
         // one.
         EXPECT_EQ(f.store->messages(*f.state->chats.selectedChatID()).size(), 2u);
       }},
      {"archive a chat", false, "/archive", true, nullptr,
       [](F& f) { EXPECT_TRUE(f.pumpUntil([&] { return f.storedThread(f.chat.id)->archived; })); }},
      {"archive a session", true, "/archive", true, nullptr,
       [](F& f) {
         // The work mode picks the target: in code mode the session is archived and the chat
         // beside it is left as it was.
         EXPECT_TRUE(f.pumpUntil([&] { return f.storedThread(f.session)->archived; }));
         EXPECT_FALSE(f.storedThread(f.chat.id)->archived);
       }},
      {"new in chat mode", false, "/new", true, nullptr,
       [](F& f) {
         ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedChatID() != f.chat.id; }));
         const auto made = f.storedThread(*f.state->chats.selectedChatID());
         EXPECT_EQ(made->title, "New chat");
         EXPECT_EQ(made->projectID, std::nullopt);
       }},
      {"new in code mode", true, "/new", true, nullptr,
       [](F& f) {
         ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedSessionID() != f.session; }));
         // A new session stays in the project of the one it was started from, whereas a new chat
         // has no project.
         EXPECT_EQ(f.storedThread(*f.state->chats.selectedSessionID())->projectID, f.project.id);
         EXPECT_EQ(f.state->chats.workMode(), WorkMode::code);
       }},
      {"export", false, "/export", true, nullptr,
       [](F& f) {
         // The scripted panel records each request to save instead of showing a dialog. The count
         // is asserted first because front() needs an entry.
         ASSERT_EQ(f.files->saves.size(), 1u);
         EXPECT_TRUE(f.files->saves.front().proposedName.ends_with(".md"));
       }},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message. An ASSERT inside a check leaves only that function, so
    // the rows after it still run.
    SCOPED_TRACE(c.name);
    // Each row gets its own state, so no row depends on what an earlier one changed and rows can
    // be added in any order.
    SlashFixture f;
    installSlashModels(f);
    if (c.code) f.inCode();
    if (c.before) c.before(f);
    EXPECT_EQ(f.state->flows().chat.handleSlashCommand(c.text), c.handled);
    // Lets work started by the command run before the check; checks that need longer pump for
    // themselves.
    f.settle();
    if (c.check) c.check(f);
  }
}

TEST(SlashCommands, TheSendPathTakesCommandsAndExpandsCustomOnes) {
  SlashFixture f;
  f.inCode();
  // The words after the command replace $ARGUMENTS, so "/review the parser" becomes "Review the
  // parser now."
  writeText(fs::path(f.project.rootPath) / ".agents/commands/review.md",
            "---\ndescription: Review\n---\nReview $ARGUMENTS now.\n");
  // A project command named like a built-in one never hides it.
  writeText(fs::path(f.project.rootPath) / ".agents/commands/new.md", "Not the built-in.\n");
  EXPECT_TRUE(f.state->flows().chat.send("/review the parser"));
  EXPECT_EQ(f.sent(), std::vector<std::string>{"Review the parser now."});
  EXPECT_TRUE(f.state->flows().chat.send("/plan on"));
  EXPECT_TRUE(f.agent->planMode());
  // The built-in command was carried out and not sent to the agent as text, so the expanded review
  // is still the only message.
  EXPECT_EQ(f.sent().size(), 1u);
  const auto names = Orvane::composerCommandLibrary(*f.state).commands();
  // The folder holds two command files, but new.md is left out because its name is reserved, which
  // leaves "review" alone.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.front().name, "review");
}

TEST(ProjectLibraries, FollowTheActiveProjectAndTheSkillSources) {
  SlashFixture f;
  using Source = AgentKit::CustomCommand::Source;
  using Skill = AgentKit::AgentSkill::Source;

  // A chat has no project: no project root anywhere.
  auto commands = Orvane::composerCommandLibrary(*f.state);
  EXPECT_EQ(commands.projectRoot, std::nullopt);
  EXPECT_EQ(commands.sources, (std::set<Source>{Source::project, Source::user}));
  EXPECT_EQ(commands.userURL, f.folder.path() / "data" / "orvane" / "commands");
  // The thirteen are model, reasoning, plan, agent, rewind, checkpoint, compact, skill, clear,
  // fork, archive, new and export. Adding a built-in command means raising this count.
  EXPECT_EQ(commands.reserved.size(), 13u);
  EXPECT_TRUE(commands.reserved.contains("new") && commands.reserved.contains("export"));
  EXPECT_EQ(Orvane::composerAgentLibrary(*f.state).projectRoot, std::nullopt);
  EXPECT_EQ(Orvane::skillConfiguration(*f.state).projectRoot, std::nullopt);

  // The session's project, and the other tools' folders with their skill sources.
  f.inCode();
  f.settings.mode.set(Orvane::AppMode::power);
  f.settings.setSkillSource(Skill::claudeGlobal, true);
  // The library is a value built from the state at the time of the call, so it has to be built
  // again after the mode, the project or the sources change.
  commands = Orvane::composerCommandLibrary(*f.state);
  const fs::path root = f.project.rootPath;
  EXPECT_EQ(commands.projectRoot, root);
  // Turning on the claudeGlobal skill source brings in claudeUser here: one setting governs the
  // skills and the commands.
  EXPECT_EQ(commands.sources, (std::set<Source>{Source::project, Source::user, Source::claudeUser}));
  f.settings.setSkillSource(Skill::projectClaude, true);
  const auto agents = Orvane::composerAgentLibrary(*f.state);
  EXPECT_EQ(agents.projectRoot, root);
  // The project's own source joins the user's once projectClaude is on as well, so the agent
  // library now lists all four.
  EXPECT_EQ(agents.sources,
            (std::set<Source>{Source::project, Source::user, Source::claudeUser, Source::projectClaude}));
  EXPECT_EQ(agents.userURL, f.folder.path() / "data" / "orvane" / "agents");

  f.settings.setSkillDisabled("lint", true);
  auto skills = Orvane::skillConfiguration(*f.state);
  EXPECT_EQ(skills.projectRoot, root);
  EXPECT_EQ(skills.orvaneSkillsURL, f.state->skillsFolder());
  EXPECT_EQ(skills.homeURL, f.home);
  EXPECT_EQ(skills.enabledSources, f.settings.enabledSkillSources());
  // A disabled skill is passed on by name, although no skill called "lint" was written by this
  // test.
  EXPECT_EQ(skills.disabledSkillNames, std::set<std::string>{"lint"});
  // A folder passed in wins over the active project.
  const fs::path other = f.folder.path() / "elsewhere";
  // This folder is never created; the configuration takes the path as given.
  EXPECT_EQ(Orvane::skillConfiguration(*f.state, other).projectRoot, other);
}

}  // namespace slashcommandtest
