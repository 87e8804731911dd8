// "/agent": switching the selected coding session to a custom agent of the
// project's agents folder and back, the texts that say so, and the model that
// such an agent names, found among the installed models and switched to or
// loaded with the llama-server stand-in.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <AgentKit/agents/CustomAgent.hpp>

#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/chat/StarterAgents.hpp>

#include "AgentTurnFixture.hpp"

namespace agentswitchtest {

namespace fs = std::filesystem;
using agentturntest::TurnFixture;

// The root state with one selected coding session, its agents folder and a
// data folder of its own.
struct SwitchFixture : TurnFixture {
  std::shared_ptr<Orvane::AgentController> agent;

  explicit SwitchFixture(bool withEngine = false) : TurnFixture(withEngine) {
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    state->homeFolder = folder.path() / "home";
    agent = session();
    // Registered first, so that selecting the session opens no second controller.
    state->agents.agents.modify([&](Orvane::AgentsState::Controllers& all) { all[agent->threadID] = agent; });
    state->chats.workMode.set(Orvane::WorkMode::code);
    state->chats.selectedSessionID.set(agent->threadID);
  }
  ~SwitchFixture() {
    state->agents.agents.set({});
    ::unsetenv("XDG_DATA_HOME");
  }

  void writeAgent(const std::string& name, const std::string& frontMatter) {
    const fs::path folder = agent->root.url() / ".agents" / "agents";
    fs::create_directories(folder);
    std::ofstream(folder / (name + ".md")) << "---\n" << frontMatter << "---\nDo the work.\n";
  }
  std::optional<std::string> notice() const { return state->agents.agentNotice(); }
  std::optional<std::string> personaName() const {
    const auto& persona = agent->persona();
    return persona ? std::optional(persona->name) : std::nullopt;
  }
  // Switches, then waits until the chat model is the given one and no load runs.
  void switchTo(const std::string& name, const std::string& model) {
    state->flows().chat.applyAgentCommand(name);
    ASSERT_TRUE(pumpUntil([&] { return !state->tasks.loadTask() && chatID() == model; }));
  }
};

TEST(AgentSwitch, ByNameAndBackWithTheListingAndTheWaitNotice) {
  SwitchFixture f;
  auto& s = *f.state;
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/agent"));
  EXPECT_EQ(f.notice(), "You have no agents yet. Add a Markdown file to the agents folder (Settings \u2192 Skills).");

  f.writeAgent("reviewer", "description: Reviews changes\ntools: read_file, search\n");
  f.writeAgent("researcher", "description: Looks things up\ntools: read_file\n");
  const std::string listing =
      "Your agents: researcher (read_file), reviewer (read_file, search). Type /agent <name>, or /agent off.";
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/agent"));
  EXPECT_EQ(f.notice(), listing);

  // "re" begins both names: no agent; "rev" only one.
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/agent re"));
  EXPECT_EQ(f.notice(), "No agent is called \u201Cre\u201D. Type /agent to see yours.");
  EXPECT_EQ(f.personaName(), std::nullopt);
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/agent rev"));
  EXPECT_EQ(f.personaName(), "reviewer");
  EXPECT_EQ(f.notice(), "Working as \u201Creviewer\u201D (read_file, search). Type /agent off to go back.");

  // An agent without a model changed no model: switching off only clears.
  for (const std::optional<std::string>& off :
       {std::optional<std::string>("off"), std::optional<std::string>("OFF"), std::optional<std::string>(""),
        std::optional<std::string>("  Off \n"), std::optional<std::string>()}) {
    SCOPED_TRACE(off.value_or("(none)"));
    s.flows().chat.applyAgentCommand("researcher");
    ASSERT_EQ(f.personaName(), "researcher");
    s.flows().chat.applyAgentCommand(off);
    EXPECT_EQ(f.personaName(), std::nullopt);
    EXPECT_EQ(f.notice(), std::nullopt);
    EXPECT_EQ(s.models.modelBeforeCustomAgent(), std::nullopt);
  }

  // While the agent runs only the listing is shown; a switch waits.
  s.flows().chat.applyAgentCommand("reviewer");
  f.agent->isRunning.set(true);
  for (const std::string text : {"/agent researcher", "/agent off"}) {
    EXPECT_TRUE(s.flows().chat.handleSlashCommand(text));
    EXPECT_EQ(f.notice(), "Wait for the agent to finish, then change who it works as.");
    EXPECT_EQ(f.personaName(), "reviewer");
  }
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/agent"));
  EXPECT_EQ(f.notice(), listing);
  f.agent->isRunning.set(false);

  // The composer's Agent menu.
  const auto reviewer = Orvane::composerAgentLibrary(s).agent("reviewer");
  ASSERT_TRUE(reviewer);
  EXPECT_EQ(Orvane::agentMenuLabel(*reviewer), "reviewer \u2014 Reviews changes (read_file, search)");
}

TEST(AgentSwitch, TheRememberedModelGoneFromTheLibraryIsForgotten) {
  SwitchFixture f;
  auto& s = *f.state;
  f.writeAgent("reviewer", "description: Reviews\n");
  s.flows().chat.applyAgentCommand("reviewer");
  s.models.modelBeforeCustomAgent.set(std::string("removed-model"));
  s.flows().chat.applyAgentCommand("off");
  EXPECT_EQ(f.notice(), std::nullopt);
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), std::nullopt);
  EXPECT_FALSE(s.tasks.loadTask());
}

// A library model with the given capabilities, its file on a drive that is
// not there when `offline`.
StorageKit::LocalModel addSwitchModel(TurnFixture& f, const std::string& id, const std::string& name,
                                      OrvaneCore::ModelCapabilities capabilities, bool offline = false) {
  StorageKit::LocalModel model;
  model.id = id;
  model.displayName = name;
  model.rootPath = offline ? "/media/orvane-test/Offline Drive/" + id + "/model.gguf"
                           : (f.folder.path() / "models" / id / "model.gguf").string();
  if (offline) model.volumeID = "0A1B2C3D";
  model.sizeBytes = 1'000'000;
  model.capabilities = capabilities;
  model.addedAt = std::chrono::system_clock::now();
  f.library->registerModel(model);
  f.run(f.state->flows().library.refreshLibrary());
  return *f.state->libraryModel(id);
}

OrvaneCore::ModelCapabilities switchCapabilities(bool coding, bool tools, bool embeddings = false) {
  OrvaneCore::ModelCapabilities c;
  c.chat = true;
  c.coding = coding;
  c.toolCalling = tools;
  c.embeddings = embeddings;
  return c;
}

TEST(CustomAgentModel, OnlyModelsThatCanServeAnAgentAreMatched) {
  SwitchFixture f;
  auto& s = *f.state;
  f.addModel("q7", "Qwen 2.5 Coder 7B");
  f.addModel("q14", "Qwen 2.5 Coder 14B");
  f.addModel("q3", "Qwen 2.5 Coder 3B");
  f.addModel("q32", "Qwen 2.5 Coder 32B");
  addSwitchModel(f, "nomic", "Nomic Embed", switchCapabilities(false, false, true));
  addSwitchModel(f, "chatty", "Chatty", switchCapabilities(false, false));
  const auto offline = addSwitchModel(f, "away", "Away Coder", switchCapabilities(true, true), true);
  ASSERT_FALSE(StorageKit::ModelLibrary::availability(offline).isAvailable());

  std::vector<std::string> qwens;  // in library order
  for (const auto& m : s.models.libraryModels()) {
    if (m.id.starts_with("q")) qwens.push_back(m.displayName);
  }
  const auto notInstalled = [](const std::string& name) {
    return " Its model \u201C" + name + "\u201D is not installed, so it works with the model you have loaded.";
  };
  struct Case {
    std::string model;
    bool power;
    std::string note;
  };
  const std::vector<Case> cases{
      {"qwen2.5-coder", false,
       " Its model \u201Cqwen2.5-coder\u201D matches several of yours (" + qwens[0] + ", " + qwens[1] + ", " +
           qwens[2] + "), so it works with the model you have loaded."},
      {"Nomic Embed", true, notInstalled("Nomic Embed")},
      {"chatty", false, notInstalled("chatty")},
      {"Away Coder", false, notInstalled("Away Coder")},
      {"nothing-like-it", false, notInstalled("nothing-like-it")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    f.settings.mode.set(c.power ? std::optional(Orvane::AppMode::power) : std::nullopt);
    f.writeAgent("helper", "description: Helps\nmodel: " + c.model + "\n");
    s.flows().chat.applyAgentCommand("helper");
    EXPECT_EQ(f.notice(), "Working as \u201Chelper\u201D (all tools)." + c.note + " Type /agent off to go back.");
    EXPECT_EQ(s.models.modelBeforeCustomAgent(), std::nullopt);
    EXPECT_FALSE(s.tasks.loadTask());
    s.flows().chat.applyAgentCommand("off");
  }
}

TEST(CustomAgentModel, LoadsOrSwitchesToItAndGoesBackWhenSwitchedOff) {
  ORVANE_IN_PID_NAMESPACE();
  SwitchFixture f(true);
  auto& s = *f.state;
  const auto alpha = f.addModel("alpha", "Alpha");
  f.addModel("q7", "Qwen 2.5 Coder 7B");
  f.addModel("q14", "Qwen 2.5 Coder 14B");
  ASSERT_TRUE(f.loadNow(alpha));
  f.writeAgent("alphas", "description: Alpha\nmodel: ALPHA\n");
  f.writeAgent("coder", "description: Codes\nmodel: qwen_2.5-coder 7-b\n");
  f.writeAgent("bigger", "description: Codes more\nmodel: Q14\n");

  f.switchTo("alphas", "alpha");
  EXPECT_EQ(f.notice(),
            "Working as \u201Calphas\u201D (all tools). It uses Alpha, which is loaded. Type /agent off to go back.");
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), std::nullopt);

  // Equal but for case, blanks, hyphens, underscores and dots: loaded, and
  // the earlier model remembered.
  s.flows().chat.applyAgentCommand("coder");
  EXPECT_EQ(f.notice(),
            "Working as \u201Ccoder\u201D (all tools). Loading its model, Qwen 2.5 Coder 7B. Type /agent "
            "off to go back.");
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), "alpha");
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask() && f.chatID() == "q7"; }));

  // Another agent keeps the first remembered model.
  f.switchTo("bigger", "q14");
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), "alpha");

  // A loaded model is switched to at once, without a load. A new chat model
  // replaced the one before, so q7 is put beside q14 as a second loaded model.
  auto loaded = s.models.loadedModels();
  ASSERT_EQ(loaded.size(), 1u);
  auto beside = loaded.front();
  beside.request.modelID = OrvaneCore::OrvaneModelID("q7");
  loaded.push_back(beside);
  s.models.loadedModels.set(loaded);
  s.flows().chat.applyAgentCommand("coder");
  EXPECT_EQ(f.chatID(), "q7");
  EXPECT_FALSE(s.tasks.loadTask());
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), "alpha");

  f.switchTo("off", "alpha");
  EXPECT_EQ(f.notice(), "Going back to Alpha.");
  EXPECT_EQ(s.models.modelBeforeCustomAgent(), std::nullopt);
  EXPECT_EQ(f.personaName(), std::nullopt);
}

}  // namespace agentswitchtest
