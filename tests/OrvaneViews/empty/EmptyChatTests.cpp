// The empty chat's view model over a real root state: which state shows, its
// buttons and texts, the starters and the tip of the day (recorded with a
// manual calendar day), and the agent's empty state of a persona.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <AgentKit/agents/CustomAgent.hpp>
#include <DocKit/WebSearchSource.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/empty/EmptyChatModel.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneCore::SetupChecklist;
using OrvaneCore::UUID;
using OrvaneViews::EmptyChatModel;

EngineKit::LoadedModel emptyChatLoaded(const std::string& id, bool onDevice = false) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  model.isAppleFoundation = onDevice;
  return model;
}

AgentKit::AgentPersona persona(std::string name, std::string instructions, AgentKit::AgentOptions options,
                               std::string description = "Finds sources and sums them up.") {
  return AgentKit::AgentPersona(std::move(name), instructions, std::nullopt, description, std::nullopt, {},
                                std::nullopt, false, std::move(options));
}

QStringList texts(const QVariantList& list, const char* key) {
  QStringList out;
  for (const auto& item : list) out << item.toMap().value(key).toString();
  return out;
}

class EmptyChatTest : public ViewsTest::FreshHome {
 protected:
  EmptyChatTest() {
    state = makeRootState(defaults, settings, main, clock);
    state->calendar = [this](std::chrono::system_clock::time_point) {
      return OrvaneCore::DiscoveryTip::CalendarDay{2026, 12, day};
    };
    actions.send = [this](std::string text) {
      sent.push_back(std::move(text));
      return true;
    };
    actions.canStartTurn = [this] { return state->flows().chat.canStartTurn(); };
    selectChat(false);
  }
  ~EmptyChatTest() override {
    if (agent) {
      Orvane::AgentFlow::shutDownAgent(*agent);
      state->agents.agents.set({});
    }
    main.runUntilIdle();
  }

  void selectChat(bool isPrivate) {
    ChatKit::ChatThread chat(thread, "New chat", std::chrono::system_clock::now());
    chat.isPrivate = isPrivate;
    state->chats.threads.set({chat});
    state->chats.selectedChatID.set(thread);
  }
  void loadModel() {
    state->models.loadedModels.set({emptyChatLoaded("qwen3-8b")});
    state->models.chatModelID.set(OrvaneCore::OrvaneModelID("qwen3-8b"));
  }
  // The active chat runs an agent controller with the persona.
  void runPersona(const AgentKit::AgentPersona& shown) {
    if (!agent) {
      agent = makeAgent(main, "agent-project");
      state->agents.agents.set({{thread, agent}});
    }
    agent->persona.set(shown);
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<Orvane::AgentController> agent;
  OrvaneViews::ComposerModel::Actions actions;
  std::vector<std::string> sent;
  UUID thread = UUID::random();
  int day = 1;
};

// No model wins over a private chat and over an agent; once a model runs,
// the agent's own state shows (without a tip), else the ready state.
TEST_F(EmptyChatTest, TheStateIsNoModelThenTheAgentsThenReady) {
  selectChat(true);
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  EXPECT_EQ(empty.state(), "noModel");
  EXPECT_EQ(empty.title(), "No model loaded");
  EXPECT_EQ(empty.eyebrow(), "Step one");
  EXPECT_EQ(empty.fill(), "accent");

  runPersona(persona("research assistant", "Look things up.", {}));
  EXPECT_EQ(empty.state(), "noModel");
  loadModel();
  EXPECT_EQ(empty.state(), "agent");
  EXPECT_FALSE(empty.showsTip());
  EXPECT_EQ(empty.agent()->name(), "Research Assistant");

  agent->persona.set(std::nullopt);
  EXPECT_EQ(empty.state(), "ready");
  EXPECT_EQ(empty.title(), "Private chat");
  EXPECT_EQ(empty.eyebrow(), "Private");
  EXPECT_EQ(empty.fill(), "pink");
  selectChat(false);
  EXPECT_EQ(empty.title(), "Ask anything");
  EXPECT_EQ(empty.eyebrow(), "On your computer");
  EXPECT_EQ(empty.detail(), "Everything runs on your computer. Nothing leaves it.");
}

// Without the on-device model "Browse Models" is the only primary button;
// with a scripted one "Use the On-Device Model" leads. Power mode adds the
// file button and the long detail; the load button needs an inspected
// model and is disabled while a model loads.
TEST_F(EmptyChatTest, NoModelButtonsFollowTheModeTheOnDeviceModelAndTheInspectedFile) {
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  EXPECT_EQ(texts(empty.buttons(), "title"), QStringList{"Browse Models"});
  EXPECT_EQ(texts(empty.buttons(), "kind"), QStringList{"primary"});
  EXPECT_EQ(empty.detail(), "Pick a model from the toolbar, or get one from Models.");
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(texts(empty.buttons(), "title"), QStringList{"Browse Models"});

  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(empty.detail(),
            "Pick a model from the toolbar, get one from Models, or drop a .gguf file onto this window.");
  EXPECT_EQ(texts(empty.buttons(), "title"), (QStringList{"Browse Models", "Open Model File\u2026"}));

  Orvane::InspectedModel inspected;
  inspected.info.displayName = "Mistral 7B";
  state->models.inspected.set(inspected);
  EXPECT_EQ(texts(empty.buttons(), "title"),
            (QStringList{"Browse Models", "Open Model File\u2026", "Load Mistral 7B"}));
  EXPECT_TRUE(empty.buttons().back().toMap().value("enabled").toBool());
  state->status.status.set(Orvane::StatusItem::loading("Qwen3 8B", EngineKit::LoadPhase::starting()));
  EXPECT_FALSE(empty.buttons().back().toMap().value("enabled").toBool());
  EXPECT_EQ(empty.buttons().back().toMap().value("kind").toString(), "secondary");

  state->appleModel = [] { return Orvane::AppState::AppleModelResult(std::shared_ptr<EngineKit::ChatEngine>()); };
  state->models.inspected.set(std::nullopt);  // any announced change redraws
  EXPECT_EQ(texts(empty.buttons(), "title"),
            (QStringList{"Use the On-Device Model", "Browse Models", "Open Model File\u2026"}));
  EXPECT_EQ(texts(empty.buttons(), "kind"), (QStringList{"primary", "secondary", "secondary"}));
  EXPECT_EQ(empty.buttons().front().toMap().value("help").toString(),
            "Chat with the model built into the system. Nothing to download.");

  empty.press("browseModels");
  EXPECT_EQ(state->chats.screen(), std::optional(Orvane::SidebarItem::models()));
}

// The starters of each use case (none meaning chat), filled green, blue and
// pink; a private ready chat shows them but neither shows nor records a tip.
TEST_F(EmptyChatTest, StartersFollowTheUseCaseAndPrivateChatsTakeNoTip) {
  loadModel();
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  EXPECT_EQ(texts(empty.starters(), "text"),
            (QStringList{"Plan a relaxed weekend in a city I\u2019ve never visited",
                         "Explain how solar panels work in simple terms",
                         "Help me write a short, friendly email asking for a deadline extension"}));
  EXPECT_EQ(texts(empty.starters(), "fill"), (QStringList{"green", "blue", "pink"}));
  settings.useCase.set(CatalogKit::UseCase::coding);
  EXPECT_EQ(texts(empty.starters(), "text").front(), "Explain what a closure is with a short Swift example");
  settings.useCase.set(CatalogKit::UseCase::both);
  EXPECT_EQ(texts(empty.starters(), "text")[1], "Explain the difference between a list and a set, with examples");

  EXPECT_TRUE(empty.showsTip());
  selectChat(true);
  EXPECT_EQ(empty.state(), "ready");
  EXPECT_EQ(empty.starters().size(), 3);
  EXPECT_FALSE(empty.showsTip());
  empty.tipShown();
  EXPECT_EQ(settings.discoveryShown(), std::nullopt);
}

// Starters are sent through the chat flow only while a turn can start.
TEST_F(EmptyChatTest, StartersSendOnlyWhileATurnCanStart) {
  loadModel();
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  EXPECT_TRUE(empty.startersEnabled());
  empty.sendStarter("Explain how solar panels work in simple terms");
  EXPECT_EQ(sent, std::vector<std::string>{"Explain how solar panels work in simple terms"});

  state->status.status.set(Orvane::StatusItem::loading("Qwen3 8B", EngineKit::LoadPhase::starting()));
  EXPECT_FALSE(empty.startersEnabled());
  empty.sendStarter("Explain how solar panels work in simple terms");
  EXPECT_EQ(sent.size(), 1u);
  state->status.status.set(std::nullopt);
  EXPECT_TRUE(empty.startersEnabled());
}

// The walk through the tips over manual days: the first eligible tip, the
// same one all day, the next one on the next day, nothing after "memory",
// an unknown id restarting, and nothing recorded while tips are off.
TEST_F(EmptyChatTest, TheTipOfTheDayWalksOncePerDay) {
  loadModel();
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  const auto shownTip = [&] { return empty.tip().value("id").toString().toStdString(); };
  ASSERT_TRUE(empty.showsTip());
  EXPECT_EQ(empty.tip().value("title").toString(), "Agents do one job well");
  empty.tipShown();
  EXPECT_EQ(settings.discoveryShown(), (OrvaneCore::DiscoveryTip::Shown{"agents", "2026-12-01"}));
  empty.tipShown();
  EXPECT_EQ(shownTip(), "agents") << "the same tip all day";

  day = 2;
  settings.discoveryCards.set(false);
  EXPECT_FALSE(empty.showsTip());
  empty.tipShown();
  EXPECT_EQ(settings.discoveryShown()->day, "2026-12-01") << "nothing is recorded while tips are off";
  settings.discoveryCards.set(true);
  EXPECT_EQ(shownTip(), "quickAsk") << "turning tips on continues the walk";
  empty.tipShown();
  EXPECT_EQ(settings.discoveryShown(), (OrvaneCore::DiscoveryTip::Shown{"quickAsk", "2026-12-02"}));

  settings.discoveryShown.set(OrvaneCore::DiscoveryTip::Shown{"memory", "2026-12-02"});
  day = 3;
  settings.discoveryCards.set(true);
  settings.mode.set(Orvane::AppMode::beginner);  // a redraw on the new day
  EXPECT_FALSE(empty.showsTip()) << "no tip after the last one";

  settings.discoveryShown.set(OrvaneCore::DiscoveryTip::Shown{"removedTip", "2026-12-02"});
  EXPECT_EQ(shownTip(), "agents") << "an unknown id restarts the walk";
  empty.dismissTips();
  EXPECT_FALSE(settings.discoveryCards());
  EXPECT_FALSE(empty.showsTip());
}

// With `tryAgent` done the first tip is "Ask from any app"; done after
// today's "agents" tip, the card goes for the day and the walk continues
// after "agents" the next day.
TEST_F(EmptyChatTest, ADoneStepHidesItsTipForTheDay) {
  loadModel();
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  EXPECT_EQ(empty.tip().value("id").toString(), "agents");
  empty.tipShown();
  settings.setupChecklist.set(SetupChecklist{{SetupChecklist::Item::tryAgent}, false});
  EXPECT_FALSE(empty.showsTip());
  day = 2;
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(empty.tip().value("id").toString(), "quickAsk");

  settings.discoveryShown.set(std::nullopt);
  EXPECT_EQ(empty.tip().value("title").toString(), "Ask from any app") << "first use with tryAgent done";
}

// The agent's state: no avatar and no folder lookup without one; the first
// four starters in four fills; none without starters; the web hint only
// when the web is allowed and no search is set up; the "Not for:" note.
TEST_F(EmptyChatTest, TheAgentStateShowsThePersona) {
  loadModel();
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  AgentKit::AgentOptions options;
  options.starters = {"One", "Two", "Three", "Four", "Five", "Six"};
  runPersona(persona("RESEARCH assistant", "Look things up.", options));
  auto& shown = *empty.agent();
  EXPECT_EQ(empty.state(), "agent");
  EXPECT_FALSE(shown.showsAvatar());
  EXPECT_EQ(shown.folderLookups(), 0);
  EXPECT_EQ(shown.name(), "Research Assistant");
  EXPECT_EQ(shown.description(), "Finds sources and sums them up.");
  EXPECT_EQ(texts(shown.starters(), "text"), (QStringList{"One", "Two", "Three", "Four"}));
  EXPECT_EQ(texts(shown.starters(), "fill"), (QStringList{"green", "blue", "pink", "orange"}));
  EXPECT_TRUE(shown.showsWebHint()) << "no ability list allows the web";
  DocKit::WebSearchSource search;
  search.id = UUID::random();
  settings.webSearchChain.set({search});
  EXPECT_FALSE(shown.showsWebHint()) << "a usable search removes the hint at once";
  settings.webSearchChain.set({});
  EXPECT_TRUE(shown.showsWebHint());
  EXPECT_EQ(shown.note(), "");

  options.starters = {};
  options.abilities = std::set{AgentKit::AgentAbility::documents};
  runPersona(persona("research assistant", "Look things up.", options));
  EXPECT_TRUE(shown.starters().isEmpty());
  EXPECT_FALSE(shown.showsWebHint()) << "a list without web never hints";

  struct NoteCase {
    std::string instructions;
    std::string note;
  } notes[] = {
      {"Be brief.\nnot for: long spreadsheets", "Long spreadsheets"},
      {"Not for: poems\nNot for: legal advice", "Legal advice"},
      {"Not for: poems\nNOT FOR:   ", ""},
  };
  for (const auto& c : notes) {
    runPersona(persona("research assistant", c.instructions, options));
    EXPECT_EQ(shown.note().toStdString(), c.note) << c.instructions;
  }

  shown.setUpWebSearch();
  EXPECT_EQ(state->links.settingsTab(), OrvaneCore::SettingsSection::webSearch);
}

// An avatar starts the folder lookup: an agent file of that name gives its
// folder; a persona that only exists in a session keeps none.
TEST_F(EmptyChatTest, TheAvatarsFolderIsLookedUpOffTheMainThread) {
  loadModel();
  const auto agents = AgentKit::CustomAgentLibrary::defaultUserURL();
  fs::create_directories(agents);
  std::ofstream(agents / "researcher.md") << "---\navatar: face.png\n---\nLook things up.\n";
  EmptyChatModel empty(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                       state->flows().library, actions);
  AgentKit::AgentOptions options;
  options.avatar = "face.png";
  runPersona(persona("Researcher", "Look things up.", options));
  auto& shown = *empty.agent();
  EXPECT_TRUE(shown.showsAvatar());
  EXPECT_EQ(shown.folderLookups(), 1);
  EXPECT_EQ(shown.folder(), "") << "the avatar first draws without the folder";
  ASSERT_TRUE(processEventsUntil([&] { return !shown.folder().isEmpty(); }));
  EXPECT_EQ(fs::path(shown.folder().toStdString()), agents);

  runPersona(persona("Only In This Session", "Help.", options));
  EXPECT_EQ(shown.folder(), "");
  EXPECT_EQ(shown.folderLookups(), 2);
  processEventsUntil([] { return false; }, 200);
  EXPECT_EQ(shown.folder(), "");
}

}  // namespace
