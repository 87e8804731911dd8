/*
 * Prepares sheet models in their different states against one root state and a small HTTP server
 * on this machine, then pictures each in a window of its own, light and dark. Every pass builds
 * all its models first, because what the state holds at that moment shapes them, and only then
 * hosts them in QML one after another. Fetches run to their end before the pictures, while drafts
 * are held open through stored resumers until both passes are over. Failures are counted and do
 * not stop the run.
 */
#include "SkillSheetScreens.hpp"

#include "ScreenRootState.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/records/StoredMessage.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Continuation.hpp>
#include <http/Router.hpp>
#include <http/Server.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agentsettings/CreateSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/InstallSkillSheetModel.hpp>

namespace skillsheetscreens {

namespace fs = std::filesystem;

namespace {

// A whole skill file: front matter between the two "---" lines, then the Markdown instructions.
// The local server sends it as SKILL.md, and it is also the text that ends the held drafts.
const char* const skillScreenText =
    "---\nname: release-notes\ndescription: Writes release notes from the merged changes since the last tag\n"
    "allowed-tools: git_log, read_file\n---\n\n# Instructions\n\n"
    "1. List the merged changes since the last tag with git_log.\n"
    "2. Group them under Added, Changed and Fixed.\n"
    "3. Write one plain sentence per change, newest first.\n"
    "4. End with the names of everyone who contributed.\n";

// Runs the main executor until the fetch has come back from the pool.
bool skillScreenFetched(conc::MainExecutor& main, const OrvaneViews::InstallSkillSheetModel& sheet) {
  // The limit keeps a fetch that never ends from hanging the whole run; the caller counts the
  // false as a failure.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sheet.fetching()) {
    main.runUntilIdle();
    if (std::chrono::steady_clock::now() > end) return false;
    // The short sleep leaves the processor to the thread that does the fetching; its result is
    // picked up by runUntilIdle on the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

// The server, the hosts and the resumers live outside the loop and serve both looks, while the
// models are made anew for each look and destroyed at the end of its pass.
int skillSheetScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "skill-sheets";
  fs::create_directories(folder);
  screenstate::ScreenRootState root(folder);
  auto& state = root.state;
  auto& main = root.main;

  http::Router router;
  // Answers every request itself and never calls the next handler. Any path but the one skill file
  // gets a 404.
  router.use([](http::RequestContext& c, const http::Next&) {
    if (c.path == "/acme/release-notes/main/SKILL.md") return http::Response::text(200, skillScreenText);
    return http::Response::text(404, "missing");
  });
  http::ServerConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the run does not clash with another server. The
  // real number is known only after start(), which is why the hosts are put together below it.
  config.port = 0;
  http::Server server(std::move(router), config);
  server.start();
  const AgentKit::SkillInstaller::Hosts hosts{"github.com", "http://127.0.0.1:" + std::to_string(server.port())};

  // Holds the resumer of each draft that has started. It outlives the sheets of both passes, so no
  // draft can finish before its picture is taken.
  std::vector<conc::Resumer<std::string>> drafts;
  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    // A sheet model with the QML that hosts it. The QML must give the sheet the id `sheetItem`,
    // which sizes the window, and bind it to the window's `shown` property.
    struct Screen {
      std::string name;
      std::unique_ptr<QObject> model;
      QByteArray qml;
      // What the root state shows while the screen is taken.
      bool modelLoaded = false;
    };
    std::vector<Screen> screens;

    // Without a loaded model and without messages there is nothing to draft from, so this sheet
    // starts from the template. The state has to be set before the model is built.
    state->models.loadedModels.set({});
    state->chats.messages.set({});
    auto fromTemplate = std::make_unique<OrvaneViews::CreateSkillSheetModel>(*state, state->flows().chat);
    fromTemplate->setName("release-notes");
    screens.push_back(
        {"create-skill-sheet", std::move(fromTemplate), "CreateSkillSheet { id: sheetItem; sheet: shown }"});

    // A conversation with a loaded model: the sheet drafts at once; the
    // stand-in answers only after the picture.
    state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
    const auto thread = OrvaneCore::UUID::random();
    ChatKit::StoredMessage asked(OrvaneCore::UUID::random(), thread, 0, EngineKit::ChatRole::user,
                                 "How do we write release notes?", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    state->chats.messages.set({asked});
    // The drafter suspends at once and hands its resumer to `drafts`, which leaves the sheet in
    // its drafting state for as long as nobody resumes it.
    auto drafting = std::make_unique<OrvaneViews::CreateSkillSheetModel>(
        *state, state->flows().chat, [&drafts]() -> conc::Task<std::string> {
          co_return co_await conc::withContinuation<std::string>(
              [&drafts](conc::Resumer<std::string> resumer) { drafts.push_back(std::move(resumer)); });
        });
    screens.push_back(
        {"create-skill-sheet-drafting", std::move(drafting), "CreateSkillSheet { id: sheetItem; sheet: shown }", true});

    // Only a fetch that runs past the limit counts as a failure here, since an error is the
    // expected outcome.
    auto refused = std::make_unique<OrvaneViews::InstallSkillSheetModel>(*state, hosts);
    refused->setURLText("http://example.org/skills/SKILL.md");
    refused->fetch();
    if (!skillScreenFetched(main, *refused)) ++failures;
    screens.push_back(
        {"install-skill-sheet-refused", std::move(refused), "InstallSkillSheet { id: sheetItem; sheet: shown }"});

    auto review = std::make_unique<OrvaneViews::InstallSkillSheetModel>(*state, hosts);
    review->setURLText("https://github.com/acme/release-notes");
    review->fetch();
    // This sheet needs a staged skill to show. When there is none the error is printed and
    // counted, and the sheet is still pictured below.
    if (!skillScreenFetched(main, *review) || !review->hasStaged()) {
      std::cerr << "install-skill-sheet: " << review->errorMessage().toStdString() << "\n";
      ++failures;
    }
    screens.push_back({"install-skill-sheet", std::move(review), "InstallSkillSheet { id: sheetItem; sheet: shown }"});
    // Runs what building the sheets has queued on the executor before the first picture.
    main.runUntilIdle();

    for (auto& screen : screens) {
      // All sheets share one state, which still holds the loaded model set for the drafting sheet.
      // It is therefore set again for each picture, and only screens with modelLoaded get the
      // model.
      state->models.loadedModels.set(screen.modelLoaded ? std::vector{EngineKit::LoadedModel::appleFoundation(4096)}
                                                        : std::vector<EngineKit::LoadedModel>{});
      QQmlComponent component(&engine);
      // The window takes the sheet's own fixed size.
      component.setData(
          "import QtQuick\nimport Orvane.Design\nimport Orvane.Views.AgentSettings\nWindow { visible: true; "
          "color: BrutalPalette.background\n  property var shown: null\n  " +
              screen.qml + "\n  width: sheetItem.implicitWidth; height: sheetItem.implicitHeight }",
          QUrl("qrc:/screens/SkillSheetHost.qml"));
      // The window receives a bare pointer; `screens` keeps owning the model until the end of the
      // pass.
      if (!screenstate::grabComponent(component, {{"shown", QVariant::fromValue<QObject*>(screen.model.get())}},
                                      screen.name, output / (screen.name + suffix), grab))
        ++failures;
    }
  }
  // Lets the suspended drafts run to their end while the state and the executor still exist,
  // instead of leaving coroutines waiting at shutdown.
  for (const auto& draft : drafts) draft.resume(std::string(skillScreenText));
  main.runUntilIdle();
  state->models.loadedModels.set({});
  server.stop(std::chrono::milliseconds(200));
  return failures;
}

}  // namespace skillsheetscreens
