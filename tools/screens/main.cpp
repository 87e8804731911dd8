// orvane-screens <folder>: renders each registered screen with fixture data
// in a temporary home, offscreen, in the light and the dark palette, into
// <folder>/<name>-light.png and <name>-dark.png, and the design gallery also
// in high contrast (<folder>/gallery-contrast-light.png, -dark.png). Exits 1
// when a screen does not load or comes out as one flat colour.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/AppState.hpp>
#include <Orvane/AppearanceModel.hpp>
#include <Orvane/Views/RichMarkdownItems.hpp>
#include <Orvane/Views/MainWindowModel.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/Views/QtMainExecutor.hpp>
#include <Orvane/Views/TerminalItem.hpp>
#include <Orvane/Views/QuickOpenModel.hpp>
#include <Orvane/Views/RichMarkdownItems.hpp>
#include <Orvane/Views/WorkspaceViewModel.hpp>

#include <fstream>
#include <QQmlContext>
#include "LoadingScreens.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneCore::UUID;

// A fresh home for the fixture state, removed at the end.
struct TemporaryHome {
  TemporaryHome() {
    std::string pattern = (fs::temp_directory_path() / "orvane-screens-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TemporaryHome() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
  fs::path path;
};

ChatKit::StoredMessage fixtureMessage(const UUID& thread, int seq, EngineKit::ChatRole role, std::string text) {
  return ChatKit::StoredMessage(UUID::random(), thread, seq, role, std::move(text), std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
}

struct Screen {
  std::string name;
  std::function<void(Orvane::AppState&)> prepare;
  // A page of its own in a plain window instead of the main window.
  const char* page = nullptr;
  // Run on the window's model once it is made (expanding a turn).
  std::function<void(OrvaneViews::MainWindowModel&)> adjust = {};
};

// A transcript with a folded and an expanded turn, a reply with reasoning, a
// compaction marker and a reply that is streaming.
struct TranscriptFixture {
  UUID thread = UUID::random();
  OrvaneCore::Date at = std::chrono::system_clock::now() - std::chrono::hours(3);
  UUID expandedTurn;

  // The new message, to be filled in before the next one is added.
  ChatKit::StoredMessage& add(std::vector<ChatKit::StoredMessage>& messages, EngineKit::ChatRole role,
                              std::string text) {
    auto& m =
        messages.emplace_back(fixtureMessage(thread, static_cast<int>(messages.size()) + 1, role, std::move(text)));
    m.createdAt = at;
    at += std::chrono::minutes(3);
    return m;
  }
  // A turn's final reply with its summary and figures.
  void finish(ChatKit::StoredMessage& reply, std::int64_t ms, std::int64_t reasoning, std::int64_t tools,
              std::int64_t tokens, double speed) {
    reply.runSummary = ChatKit::RunSummary{reply.createdAt, ms, reasoning, tools};
    reply.tokensOut = tokens;
    reply.tokPerS = speed;
  }
  void prepare(Orvane::AppState& state) {
    using EngineKit::ChatRole;
    std::vector<ChatKit::StoredMessage> m;
    add(m, ChatRole::user, "Which of them flower in spring?");
    add(m, ChatRole::assistant, "Let me look at the plant list.");
    add(m, ChatRole::tool, "wood anemone, cowslip, primrose");
    auto& first = add(m, ChatRole::assistant, "**Wood anemone**, **cowslip** and **primrose** flower in spring.");
    finish(first, 65'000, 2, 3, 128, 41.6);
    first.firstTokenMs = 840;
    add(m, ChatRole::system, "[Compacted 12 earlier messages]\n\nThe user is planning a garden of native plants.");
    add(m, ChatRole::user, "And in summer?");
    add(m, ChatRole::assistant, "Checking the summer list.");
    auto& second = add(m, ChatRole::assistant, "Meadow cranesbill and knapweed carry on through summer.");
    finish(second, 13'000, 1, 2, 24, 38.2);
    expandedTurn = second.id;
    add(m, ChatRole::user, "Can I grow them in pots?");
    const auto streaming = add(m, ChatRole::assistant, "").id;
    state.chats.messages.set(m);
    state.turn.streamingMessageID.set(streaming);
    state.turn.streamingReasoning.set("Pots dry out faster...");
    state.turn.streamingText.set("Yes — use a deep pot with good drainage, and");
  }
};

struct Look {
  const char* suffix;
  OrvaneCore::AppearanceChoice choice;
  bool highContrast;
};

// The screens, each with the fixture data it shows.
std::vector<Screen> screens() {
  const auto fixture = std::make_shared<TranscriptFixture>();
  return {
      {"chat-empty", [](Orvane::AppState& state) { state.chats.messages.set({}); }},
      {"chat-messages",
       [](Orvane::AppState& state) {
         const UUID thread = UUID::random();
         state.chats.messages.set({
             fixtureMessage(thread, 1, EngineKit::ChatRole::user, "What makes the sky blue?"),
             fixtureMessage(thread, 2, EngineKit::ChatRole::assistant,
                            "Sunlight scatters off the molecules of the air, and short blue waves scatter "
                            "far more than long red ones, so blue light reaches your eyes from every part "
                            "of the sky."),
             fixtureMessage(thread, 3, EngineKit::ChatRole::user, "And at sunset?"),
             fixtureMessage(thread, 4, EngineKit::ChatRole::assistant,
                            "The light crosses much more air, the blue is scattered away on the way, and "
                            "the reds and oranges are what is left."),
         });
       }},
      {"chat-transcript", [fixture](Orvane::AppState& state) { fixture->prepare(state); }, nullptr,
       [fixture](OrvaneViews::MainWindowModel& model) {
         model.chatScreen()->transcript()->setExpanded(QString::fromStdString(fixture->expandedTurn.uuidString()),
                                                       true);
       }},
      {"gallery", [](Orvane::AppState&) {}, "DesignGallery"},
  };
}

// Sets the look through the shared appearance model, as the settings do.
void applyLook(const Look& look) {
  auto& model = Orvane::AppearanceModel::shared();
  model.setChoice(look.choice);
  model.setIncreaseContrast(look.highContrast);
  model.applyToApp();
}

bool isFlat(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

// Waits for the window to settle, grabs it and writes the picture; false
// (with the reason on standard error) when that fails.
bool grabInto(QQuickWindow& window, const fs::path& file) {
  OrvaneViews::paintWindow(&window);
  window.show();
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const QImage image = window.grabWindow();
  if (image.isNull() || isFlat(image)) {
    std::cerr << file.filename().string() << ": the screen came out empty or as one flat colour\n";
    return false;
  }
  if (!image.save(QString::fromStdString(file.string()))) {
    std::cerr << file.filename().string() << ": could not be written\n";
    return false;
  }
  std::cout << file.string() << "\n";
  return true;
}

// The workspace of three panes (the chat beside a file above a terminal) and
// Quick Open with results, each in its own window.
int workspaceScreens(QQmlEngine& engine, Orvane::AppState& state, const fs::path& home, const fs::path& output) {
  const fs::path project = home / "project";
  fs::create_directories(project / "src");
  fs::create_directories(project / "docs");
  for (const char* name : {"src/main.cpp", "src/workspace.cpp", "docs/readme.md", "CMakeLists.txt"})
    std::ofstream(project / name) << "// " << name << "\n";
  const auto now = std::chrono::system_clock::now();
  state.chats.threads.set({ChatKit::ChatThread(UUID::random(), "Main loop questions", now),
                           ChatKit::ChatThread(UUID::random(), "Make the main window resizable", now, std::nullopt,
                                               std::nullopt, std::nullopt, false, false, UUID::random())});
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    // The file preview draws with the design system's palette.
    applyLook({dark ? "dark" : "light", dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light,
               false});
    OrvaneViews::QtMainExecutor qtMain;
    OrvaneViews::WorkspaceViewModel workspace({qtMain,
                                               [&] {
                                                 auto inputs = Orvane::TerminalLaunchInputs::current();
                                                 inputs.account.shell = "/bin/sh";
                                                 inputs.account.home = project.string();
                                                 return inputs;
                                               },
                                               [&] { return project.string(); }});
    workspace.setPowerMode(true);
    workspace.model().open(Orvane::WorkspaceTab::file((project / "src/main.cpp").string()),
                           Orvane::WorkspaceDropEdge::trailing);
    workspace.newTerminal(QStringLiteral("bottom"));
    engine.rootContext()->setContextProperty("workspaceModel", &workspace);
    const char* suffix = dark ? "-dark.png" : "-light.png";
    {
      QQmlComponent component(&engine);
      component.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\n"
                                   "ApplicationWindow { width: 1100; height: 720; color: palette.window\n"
                                   "  Component.onCompleted: WorkspaceStyle.dark = ") +
                            (dark ? "true" : "false") +
                            "\n  header: ToolBar { WorkspaceMenu { workspace: workspaceModel } }\n"
                            "  WorkspaceView { anchors.fill: parent; workspace: workspaceModel\n"
                            "    mainContent: Rectangle { color: WorkspaceStyle.background\n"
                            "      Label { anchors.centerIn: parent; text: 'The chat' } } } }",
                        QUrl("qrc:/screens/Workspace.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      // The terminal lists the project and prints a line in colours.
      for (const auto& tab : workspace.model().layout().allTabs())
        if (const auto* terminal = tab.asTerminal())
          if (auto* item = qobject_cast<OrvaneViews::TerminalItem*>(
                  workspace.terminal(QString::fromStdString(tab.id()), QString::fromStdString(terminal->cwd), dark)))
            item->sendText(
                QStringLiteral("ls; printf '\\033[1;32mbuild ok\\033[0m \\033[7m 3 warnings \\033[0m\\n'\n"));
      if (!window) {
        std::cerr << "workspace: " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grabInto(*window, output / (std::string("workspace") + suffix))) {
        ++failures;
      }
    }
    {
      OrvaneViews::QuickOpenModel::Actions actions;
      actions.activeRoot = [&] { return std::optional(project.string()); };
      OrvaneViews::QuickOpenModel search(state, &workspace, actions);
      engine.rootContext()->setContextProperty("quickOpenModel", &search);
      QQmlComponent component(&engine);
      component.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\n"
                                   "ApplicationWindow { width: 900; height: 600; color: palette.window\n"
                                   "  Component.onCompleted: { WorkspaceStyle.dark = ") +
                            (dark ? "true" : "false") +
                            "; sheet.open() }\n"
                            "  QuickOpenSheet { id: sheet; search: quickOpenModel } }",
                        QUrl("qrc:/screens/QuickOpen.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      if (!window) {
        std::cerr << "quick-open: " << component.errorString().toStdString() << "\n";
        ++failures;
      } else {
        QElapsedTimer load;
        load.start();
        while (search.pendingLoads() > 0 && load.elapsed() < 5000)
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        search.setQuery(QStringLiteral("main"));
        if (!grabInto(*window, output / (std::string("quick-open") + suffix))) ++failures;
      }
      engine.rootContext()->setContextProperty("quickOpenModel", nullptr);
    }
    engine.rootContext()->setContextProperty("workspaceModel", nullptr);
    workspace.model().shutDownTerminals();
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane-screens <folder>\n";
    return 2;
  }
  QGuiApplication application(argc, argv);
  OrvaneViews::registerDesignTypes();
  const fs::path output = argv[1];
  fs::create_directories(output);

  TemporaryHome home;
  if (home.path.empty()) return 1;
  sys::SettingsStore defaults(home.path / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home.path));
  auto state = Orvane::AppState::make(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(home.path / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });

  QQmlEngine engine;
  OrvaneViews::registerMarkdownViews(engine);
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  const std::vector<Look> plainLooks{{"light", OrvaneCore::AppearanceChoice::light, false},
                                     {"dark", OrvaneCore::AppearanceChoice::dark, false}};
  std::vector<Look> galleryLooks = plainLooks;
  galleryLooks.push_back({"contrast-light", OrvaneCore::AppearanceChoice::light, true});
  galleryLooks.push_back({"contrast-dark", OrvaneCore::AppearanceChoice::dark, true});
  int failures = 0;
  for (const auto& screen : screens()) {
    for (const auto& look : screen.page ? galleryLooks : plainLooks) {
      const std::string file = screen.name + "-" + look.suffix + ".png";
      applyLook(look);
      screen.prepare(*state);
      OrvaneViews::ComposerModel::Actions actions;
      actions.canStartTurn = [] { return true; };
      actions.send = [](std::string) { return false; };
      OrvaneViews::MainWindowModel model(*state, actions);
      if (screen.adjust) screen.adjust(model);
      QQmlComponent component(&engine);
      if (screen.page) {
        component.setData(QByteArray("import QtQuick\nimport Orvane.Views\nWindow {\n"
                                     "  width: page.implicitWidth; height: page.implicitHeight\n  ") +
                              screen.page + " { id: page; anchors.fill: parent }\n}\n",
                          QUrl("qrc:/screens/Page.qml"));
      } else {
        component.loadUrl(QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
      }
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          screen.page ? component.create()
                      : component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&model)}})));
      if (!window) {
        std::cerr << file << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      OrvaneViews::paintWindow(window.get());
      window->show();
      QElapsedTimer settle;
      settle.start();
      while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      const QImage image = window->grabWindow();
      if (image.isNull() || isFlat(image)) {
        std::cerr << file << ": the screen came out empty or as one flat colour\n";
        ++failures;
        continue;
      }
      if (!image.save(QString::fromStdString((output / file).string()))) {
        std::cerr << file << ": could not be written\n";
        ++failures;
        continue;
      }
      std::cout << (output / file).string() << "\n";
    }
  }
  failures += workspaceScreens(engine, *state, home.path, output);
  failures += loadingscreens::loadingScreens(engine, home.path, output, grabInto);
  main.runUntilIdle();
  return failures == 0 ? 0 : 1;
}
