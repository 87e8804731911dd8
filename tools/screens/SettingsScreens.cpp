/*
 * Renders each page of the settings window, and the setup checklist card in both modes, light and
 * dark. A single app state is filled once with models, a skill, agents and a search chain. Then,
 * for each page, the mode, the token, the server's state and the selected section are set before a
 * new window model is made and grabbed. These values carry over between pages, so each page sets
 * all of them anew. The private home has to come before anything that reads secrets or user
 * folders.
 */
#include "SettingsScreens.hpp"

#include "ScreenRootState.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <AgentKit/agents/CustomAgent.hpp>
#include <DocKit/WebSearchSource.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>
#include <Orvane/Views/settings/SetupChecklistCardModel.hpp>

namespace settingsscreens {

namespace fs = std::filesystem;
using OrvaneCore::SettingsSection;

namespace {

// `size` is in bytes; `embeds` marks a model that makes embeddings.
StorageKit::LocalModel screenModel(std::string id, std::string name, std::uint64_t size, bool embeds = false) {
  StorageKit::LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  model.sizeBytes = size;
  model.capabilities.embeddings = embeds;
  return model;
}

// Off without keys; running on every interface with a key; failed on a
// taken port.
void showDeveloperScreenState(const std::string& name, Orvane::APIServerController& server,
                              Orvane::AppSettings& settings) {
  using APIServerKit::APIServer;
  // The name alone decides. Any name other than the two tested here, such as "settings-storage",
  // switches the server off and clears its keys and lists, so nothing from the running page
  // reaches a later one.
  const bool running = name == "settings-developer-running";
  settings.apiServerEnabled.set(running || name == "settings-developer-failed");
  settings.apiServerBindAll.set(running);
  // The check keeps it at one key. The pages that follow revoke it, so the dark pass makes a new
  // one.
  if (running && server.keys().empty()) server.createKey("Laptop");
  if (!running) {
    for (const auto& key : server.keys()) server.revokeKey(key.id);
  }
  // Running: an alias, two origins and the agent API with an elevated key.
  settings.apiServerAliases.set(running ? Orvane::AppSettings::StringMap{{"gpt-4o-mini", "qwen3-4b"}}
                                        : Orvane::AppSettings::StringMap{});
  // Emptied when the server isn't running, like the aliases above, whose target is the id of a
  // model in the screens' library.
  settings.apiServerCORSOrigins.set(running ? Orvane::AppSettings::StringList{"http://localhost:3000", "*"}
                                            : Orvane::AppSettings::StringList{});
  settings.headlessAgentEnabled.set(running);
  // Needs the key made above, so it has to stay after it; the check for an empty list guards the
  // call to `front`.
  settings.headlessElevatedKeyIDs.set(running && !server.keys().empty()
                                          ? Orvane::AppSettings::StringList{server.keys().front().id}
                                          : Orvane::AppSettings::StringList{});
  if (running) {
    // The state is written straight into the controller, so no port is opened; its address matches
    // the setting for every interface above.
    server.state.set(APIServer::Running{"0.0.0.0", 1234});
  } else if (name == "settings-developer-failed") {
    // The server stays enabled in the settings while its state holds the error, which is the case
    // this picture shows.
    server.state.set(APIServerKit::APIServerError::portInUse(1234));
  } else {
    server.state.set(APIServer::Stopped{});
  }
}

}  // namespace

// Works for any model that the settings window accepts. The window is gone before the return, so
// the caller may destroy `model` right after; false means it wasn't made or the grab failed.
bool grabSettingsWindow(QQmlEngine& engine, QObject& model, const fs::path& file, int height, const Grab& grab) {
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)}})));
  if (!window) {
    std::cerr << file.filename().string() << ": " << component.errorString().toStdString() << "\n";
    return false;
  }
  // The width is the same for all pages, and the caller picks the height.
  window->resize(920, height);
  const bool grabbed = grab(*window, file);
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return grabbed;
}

int settingsScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "settings-window";
  fs::create_directories(folder);
  // The pages read secrets, skills and agents under this folder, never the user's own.
  const screenstate::ScreenPrivateHome privateHome(folder);
  // `privateHome` is declared above, so its variables are in place before this keychain is used.
  // Locals are destroyed in reverse order, so the user's own values come back only after the
  // state, the server and the settings are gone.
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.screens"};
  // The settings work over this store, and the state over both, so the order of these declarations
  // matters for the teardown too.
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // The developer page's server owner, without a server: its state is set
  // for each picture.
  auto server = std::make_shared<Orvane::APIServerController>(
      Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                          .keychain = keychain},
      settings, main);
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .server = server,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  // The sizes are 2.5 GB, 800 MB and 140 MB, and the last model is the one that makes embeddings.
  state->models.libraryModels.set({screenModel("qwen3-4b", "Qwen3 4B Instruct", 2'500'000'000),
                                   screenModel("gemma-1b", "Gemma 3 1B", 800'000'000),
                                   screenModel("nomic", "Nomic Embed Text", 140'000'000, true)});
  // The skills page's own skill and two agents, one with an emoji avatar.
  {
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before a page reads it.
    const auto skill = state->skillsFolder() / "release-notes";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: release-notes\ndescription: Writes release notes from the "
                                         "changes merged since the last tag.\n---\nList the changes by kind.\n";
    // The agent library itself names the folder, which is why the private home must already be in
    // force here.
    const auto agents = AgentKit::CustomAgentLibrary::defaultUserURL();
    fs::create_directories(agents);
    std::ofstream(agents / "reviewer.md") << "---\ndescription: Reviews a change for bugs and missing tests\n"
                                             "avatar: \U0001F9D0\ntools: read_file, search, git_diff\n---\n"
                                             "Review the change carefully.\n";
    std::ofstream(agents / "writer.md") << "---\ndescription: Drafts documentation\n---\nWrite clear docs.\n";
  }
  // Written by hand, because no helper model runs during the screens.
  state->helpers.helperFallbackNote.set(
      "Gemma 3 1B couldn't be loaded next to the chat's model, so the chat's "
      "model wrote the title.");
  settings.setupChecklist.set(OrvaneCore::SetupChecklist{
      {OrvaneCore::SetupChecklist::Item::loadModel, OrvaneCore::SetupChecklist::Item::firstChat}, false});

  // The web-search page's chain: a key provider without its key, a
  // self-hosted server, a custom API and the last resort.
  QString customSourceID;
  {
    // Each source gets a random id. The custom one's id is kept as a string so that its editor can
    // be opened later by that id. Only the self-hosted server gets a base address, and the list's
    // order is the chain's order.
    std::vector<DocKit::WebSearchSource> chain;
    for (const auto provider : {DocKit::WebSearchProvider::brave, DocKit::WebSearchProvider::searxng,
                                DocKit::WebSearchProvider::custom, DocKit::WebSearchProvider::duckDuckGo}) {
      DocKit::WebSearchSource source;
      source.id = OrvaneCore::UUID::random();
      source.provider = provider;
      if (provider == DocKit::WebSearchProvider::searxng) source.baseURL = "http://localhost:8080";
      if (provider == DocKit::WebSearchProvider::custom)
        customSourceID = QString::fromStdString(source.id.uuidString());
      chain.push_back(source);
    }
    // The chain is set once, complete, and stays the same for all pages.
    settings.webSearchChain.set(chain);
  }

  // `name` is more than the stem of the file name: the server's state depends on the exact names
  // of the developer pages, and a saved token on the ending "saved". Renaming a page can therefore
  // change what its picture shows.
  struct Page {
    const char* name;
    SettingsSection section;
    bool power;
  };
  // Sixteen pages, and with the two cards eighteen pictures in each look, so the result is at most
  // 36.
  const Page pages[] = {
      {"settings-general-beginner", SettingsSection::general, false},
      {"settings-general-power", SettingsSection::general, true},
      {"settings-chat-beginner", SettingsSection::chat, false},
      {"settings-chat-power", SettingsSection::chat, true},
      {"settings-appearance", SettingsSection::appearance, false},
      {"settings-models", SettingsSection::models, true},
      {"settings-hugging-face", SettingsSection::huggingFace, false},
      {"settings-hugging-face-saved", SettingsSection::huggingFace, true},
      {"settings-coding", SettingsSection::agent, true},
      {"settings-skills", SettingsSection::skills, true},
      {"settings-developer-off", SettingsSection::developer, true},
      {"settings-developer-running", SettingsSection::developer, true},
      {"settings-developer-failed", SettingsSection::developer, true},
      {"settings-privacy", SettingsSection::privacy, false},
      {"settings-web-search", SettingsSection::webSearch, true},
      {"settings-storage", SettingsSection::storage, false},
  };
  // The coding page with delegation on and an entry in each list.
  settings.agentDelegation.set(true);
  // These lists are set once before the loops, since no page changes them.
  settings.agentAllowList.set({"python3 -m unittest", "npm test"});
  settings.agentEnvironment.set({{"NODE_ENV", "development"}, {"PATH", "/opt/tools/bin:/usr/bin"}});
  // The hook is tied to one tool, `edit_file`, and fires after it; its command takes the path from
  // an environment variable.
  settings.agentHooks.set({AgentKit::AgentHook{OrvaneCore::UUID::random(), AgentKit::AgentHook::Event::afterTool,
                                               "edit_file", "prettier --write \"$ORVANE_TOOL_PATH\"", 30, true}});
  // One tool asks first and the other is denied, so the page shows two different rules.
  settings.agentToolRules.set({{"run_command", "ask"}, {"web_fetch", "deny"}});
  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const Page& page : pages) {
      // Set before the window model is made, since the same section appears in both modes under
      // two names.
      settings.mode.set(page.power ? Orvane::AppMode::power : Orvane::AppMode::beginner);
      // True for just one entry, "settings-hugging-face-saved".
      const bool saved = std::string(page.name).ends_with("saved");
      // Written for each page, without a value unless the page wants one, so the token of the
      // saved page isn't carried over to the pages after it.
      keychain.writeString(saved ? std::optional<std::string>("hf_screens") : std::nullopt,
                           OrvaneCore::Keychain::Account::huggingFaceToken);
      showDeveloperScreenState(page.name, *server, settings);
      // Selects the page: the window itself is told nothing about the section.
      state->links.settingsTab.set(page.section);
      // Gets the same keychain that the token was just written to. The export of diagnostics and
      // the web-search transport are left empty.
      OrvaneViews::SettingsWindowModel model(
          *state, {.general = {},
                   .keychain = keychain,
                   .data = {.exportDiagnostics = {}, .keychain = keychain, .webSearchTransport = {}}});
      // The web-search page with the custom source's editor open.
      QMetaObject::invokeMethod(model.data()->property("webSearch").value<QObject*>(), "setExpanded",
                                Q_ARG(QString, customSourceID),
                                Q_ARG(bool, page.section == SettingsSection::webSearch));
      // The whole developer page; the other pages in the window's usual height.
      const int height = page.section == SettingsSection::developer ? 1800 : 900;
      // The file name joins page and look, as in "settings-storage-dark.png". A failure is counted
      // and the next page follows.
      if (!grabSettingsWindow(engine, model, output / (std::string(page.name) + suffix), height, grab)) ++failures;
    }

    // The checklist card alone, in the sidebar's width, in both modes.
    for (const bool power : {false, true}) {
      // Replaces the mode left by the last page, so the card doesn't depend on the order of the
      // table.
      settings.mode.set(power ? Orvane::AppMode::power : Orvane::AppMode::beginner);
      OrvaneViews::SetupChecklistCardModel card(*state, state->flows().chat);
      QQmlComponent component(&engine);
      // The window declares `card` to receive the initial property, and the checklist card takes
      // its model from there.
      component.setData(
          "import QtQuick\nimport Orvane.Design\nimport Orvane.Views\nimport Orvane.Views.Settings\n"
          "Window { width: 260; height: 260; color: BrutalPalette.muted; property var card\n"
          "  SetupChecklistCard { width: parent.width; model: card } }",
          QUrl("qrc:/settings-screens/card.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"card", QVariant::fromValue<QObject*>(&card)}})));
      const std::string name = power ? "setup-checklist-card-power" : "setup-checklist-card-beginner";
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      if (!grab(*window, output / (name + suffix))) ++failures;
      // Closed before `card` leaves scope at the end of this pass, as the window is bound to it.
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Lets queued work finish while the objects that it may use still exist.
  main.runUntilIdle();
  return failures;
}

}  // namespace settingsscreens
