/*
 * Grabs the request log over the settings window's developer page, filled and empty, light and
 * dark, which makes four pictures. A root state supplies settings, executor and clock; a second
 * app state over the same three adds a server controller whose log is written by hand. All four
 * pictures share that server, so its log and usage are reset before each one. The secret store
 * variable is switched to a file store before the controller is made and put back at the end.
 */
#include "RequestLogScreens.hpp"

#include "ScreenRootState.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <StorageKit/LocalModel.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

namespace requestlogscreens {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fields not set here keep their defaults; the log needs little more than an id to match and a
// name to show.
StorageKit::LocalModel requestLogScreenModel(std::string id, std::string name) {
  StorageKit::LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  return model;
}

// Requests of the last minutes: chats of two models, an embedding, a model
// list without a model, a refused key and a missing model.
void recordRequestLogScreenTraffic(Orvane::APIServerController& server) {
  // A row of the table below; zero in `tokens` stands for a request without a token count.
  struct Request {
    const char* method;
    const char* path;
    const char* model;  // empty: none
    int status;
    std::chrono::microseconds latency;
    std::int64_t tokens;
  };
  const Request requests[] = {
      {"GET", "/v1/models", "", 200, 900us, 0},
      {"POST", "/v1/chat/completions", "qwen3-4b", 200, 1'500'700us, 412},
      {"POST", "/v1/chat/completions", "qwen3-4b", 200, 2'204'100us, 388},
      {"POST", "/v1/embeddings", "nomic", 200, 48'000us, 96},
      {"POST", "/v1/messages", "gemma-1b", 200, 812'300us, 120},
      {"POST", "/v1/chat/completions", "", 401, 300us, 0},
      {"POST", "/v1/chat/completions", "llama-70b", 404, 1'200us, 0},
      {"POST", "/v1/chat/completions", "qwen3-4b", 200, 3'010'000us, 1'204},
  };
  const auto now = std::chrono::system_clock::now();
  // Counts from one, because it is raised before its first use; the id, the date and the choice of
  // client all depend on it.
  int serial = 0;
  for (const Request& r : requests) {
    APIServerKit::RequestLogEntry entry;
    entry.id = "screen-" + std::to_string(++serial);
    // Requests lie 40 seconds apart, oldest first: with eight rows the first gets 40 * (8 - 1) =
    // 280 seconds before now, and the last gets now itself.
    entry.date = now - std::chrono::seconds(40 * (static_cast<int>(std::size(requests)) - serial));
    // The fifth row, the one for /v1/messages, comes from another machine, so the log shows two
    // kinds of client.
    entry.client = serial == 5 ? "192.168.1.24" : "local";
    entry.method = r.method;
    entry.path = r.path;
    entry.status = r.status;
    entry.latency = r.latency;
    // Tests the first character: an empty string leaves `modelID` unset instead of storing an
    // empty id.
    if (*r.model) entry.modelID = r.model;
    if (r.tokens > 0) entry.tokens = r.tokens;
    server.record(entry);
  }
}

}  // namespace

int requestLogScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "request-log";
  fs::create_directories(folder);
  screenstate::ScreenRootState root(folder);
  root.settings.mode.set(Orvane::AppMode::power);
  // The server's owner without a server: the log is filled by hand, the
  // usage kept in memory only.
  const char* storeBefore = std::getenv("ORVANE_SECRET_STORE");
  // Copied into a string because the pointer from getenv may no longer hold after the setenv
  // below. An empty optional means the variable was unset, which differs from set but empty.
  const std::optional<std::string> store = storeBefore ? std::optional<std::string>(storeBefore) : std::nullopt;
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
  // `root` is declared earlier and so destroyed later than this controller and the state below,
  // which both work with its settings and executor.
  auto server = std::make_shared<Orvane::APIServerController>(
      Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                          .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.request-log-screens"}},
      root.settings, root.main);
  // The state inside `root` has no server, hence this second one. Its own files go under
  // `with-server`, while the models folder is the one that the root state has already created.
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = root.defaults,
      .settings = root.settings,
      .mainExecutor = root.main,
      .clock = root.clock,
      .locations = Orvane::AppLocations::from(sys::Folders::under(folder / "with-server")),
      .server = server,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{folder / "with-server" / "pasted"},
  });
  // These ids match the model ids in the recorded requests. `llama-70b` is left out on purpose of
  // the list, as its request is the one answered with 404.
  state->models.libraryModels.set({requestLogScreenModel("qwen3-4b", "Qwen3 4B Instruct"),
                                   requestLogScreenModel("gemma-1b", "Gemma 3 1B"),
                                   requestLogScreenModel("nomic", "Nomic Embed Text")});
  state->links.settingsTab.set(OrvaneCore::SettingsSection::developer);

  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const bool empty : {false, true}) {
      // Without this the empty picture, which follows the filled one in each look, would still
      // show the eight requests.
      server->clearLog();
      server->usage.set({});
      if (!empty) recordRequestLogScreenTraffic(*server);
      OrvaneViews::SettingsWindowModel model(*state, {});
      // The sheet is opened on the model before the window exists, so the window comes up with it
      // open. Both the property and the method are looked up by name at run time, so renaming
      // either one is not caught by the compiler.
      QMetaObject::invokeMethod(model.developer()->property("requestLog").value<QObject*>(), "open");
      QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)}})));
      const std::string name = empty ? "request-log-empty" : "request-log";
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      window->resize(920, 720);
      if (!grab(*window, output / (name + suffix))) ++failures;
      // Closed here because the window is bound to `model`, which ends with this pass of the loop.
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // Runs the work still queued on the executor while the state, the server and the settings are
  // alive.
  root.main.runUntilIdle();
  // Restores the earlier value, or removes the variable if there was none, so later groups of
  // screens see the environment as it was.
  if (store)
    ::setenv("ORVANE_SECRET_STORE", store->c_str(), 1);
  else
    ::unsetenv("ORVANE_SECRET_STORE");
  return failures;
}

}  // namespace requestlogscreens
