// orvane-screens <folder>: renders each registered screen with fixture data
// in a temporary home, offscreen, in the light and the dark palette, into
// <folder>/<name>-light.png and <name>-dark.png, and the design gallery also
// in high contrast (<folder>/gallery-contrast-light.png, -dark.png). Exits 1
// when a screen does not load or comes out as one flat colour.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/markdown/MathTypesetter.hpp>
#ifdef ORVANE_SCREENS_WEB_VIEWS
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>
#include <Orvane/Views/web/RichBlockWeb.hpp>
#endif
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/workspace/TerminalItem.hpp>
#include <Orvane/Views/workspace/QuickOpenModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>

#include <fstream>
#include <QQmlContext>

#include <CatalogKit/HFModelSummary.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <sql/Database.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>

#include "AgentAroundScreens.hpp"
#include "InspectorScreens.hpp"
#include "AgentScreens.hpp"
#include "HelpScreens.hpp"
#include "QuickAskScreens.hpp"
#include "TrayScreens.hpp"
#include "SettingsScreens.hpp"
#include "RequestLogScreens.hpp"
#include "ModelImportScreens.hpp"
#include "ComposerScreens.hpp"
#include "LoadingScreens.hpp"
#include "MessageScreens.hpp"
#include "EmptyStateScreens.hpp"
#include "StartersScreens.hpp"
#include "AgentEditorScreens.hpp"
#include "SkillSheetScreens.hpp"
#include "OnboardingScreens.hpp"
#include "MemorySettingsScreens.hpp"
#include "RichBlockScreens.hpp"

// The thread sidebar's screens (SidebarScreens.cpp).
int sidebarScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output);

namespace {

namespace fs = std::filesystem;
using OrvaneCore::UUID;

// A fresh home for the fixture state, removed at the end.
struct TemporaryHome {
  // mkdtemp replaces the six X in the string itself and creates the folder, so each run gets a
  // name of its own. On failure `path` stays empty and main() exits with 1.
  TemporaryHome() {
    std::string pattern = (fs::temp_directory_path() / "orvane-screens-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  // The overload with an error code does not throw, as a destructor must not; a folder that cannot
  // be removed is left behind. In main() the home is declared before the settings and the state,
  // so it is removed only after they are gone.
  ~TemporaryHome() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
  fs::path path;
};

// Each call makes a new random id, so two messages with the same text are still distinct. The
// caller keeps `seq` rising within a thread.
ChatKit::StoredMessage fixtureMessage(const UUID& thread, int seq, EngineKit::ChatRole role, std::string text) {
  return ChatKit::StoredMessage(UUID::random(), thread, seq, role, std::move(text), std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
}

// One entry of the main loop. For each look `prepare` fills the state, the window's model is built
// from it, `adjust` changes that model, the QML is loaded and shown, and `opened` is opened last.
struct Screen {
  std::string name;
  // Works on the one state that all entries share, and nothing resets it between screens. It must
  // set whatever its picture depends on, or knowingly build on what an earlier entry left.
  std::function<void(Orvane::AppState&)> prepare;
  // A page of its own in a plain window instead of the main window.
  const char* page = nullptr;
  // Run on the window's model once it is made (expanding a turn).
  std::function<void(OrvaneViews::MainWindowModel&)> adjust = {};
  // The object name of a menu or popup of the window to open before the grab.
  const char* opened = nullptr;
};

// Only the id and the file address are filled in. The id has to match a library model for the two
// to be taken as the same one; the file itself is not created.
EngineKit::LoadedModel fixtureLoaded(const std::string& id) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  model.request.modelURL = "/models/" + id + ".gguf";
  return model;
}

// A library model whose file exists in the models folder.
StorageKit::LocalModel fixtureLibraryModel(const Orvane::AppState& state, std::string id, std::string name,
                                           bool tools) {
  StorageKit::LocalModel model;
  model.id = std::move(id);
  model.displayName = std::move(name);
  const auto file = state.modelsRoot().url() / (model.id + ".gguf");
  fs::create_directories(file.parent_path());
  // Four bytes are enough for the file to exist. The size shown comes from sizeBytes below and has
  // nothing to do with the real file.
  std::ofstream(file) << "GGUF";
  model.rootPath = file.string();
  model.sizeBytes = 4'700'000'000;
  model.capabilities.toolCalling = tools;
  return model;
}

// Every job made here stands at 1.68 of 4 billion bytes, which is 42 %, whatever its state.
DownloadKit::DownloadJob fixtureDownload(std::string id, DownloadKit::DownloadState state, std::string name) {
  DownloadKit::DownloadJob job;
  job.id = std::move(id);
  job.state = state;
  job.request.displayName = std::move(name);
  job.expectedBytes = 4'000'000'000;
  job.receivedBytes = 1'680'000'000;
  return job;
}

// The main window's status strip with an error, a toast, two models in
// memory and a download, over a chat or the code mode's empty state.
// Code mode is shown in power mode, with the workspace menu and the inspector.
void prepareStatus(Orvane::AppState& state, Orvane::WorkMode mode) {
  state.settings().mode.set(mode == Orvane::WorkMode::code ? Orvane::AppMode::power : Orvane::AppMode::beginner);
  state.chats.workMode.set(mode);
  // The three library models differ in use: "qwen3-8b" is loaded and chosen for the chat,
  // "gemma-3-4b" is loaded only, and "phi-4-mini" is just on disk.
  state.models.libraryModels.set({fixtureLibraryModel(state, "qwen3-8b", "Qwen3 8B", true),
                                  fixtureLibraryModel(state, "gemma-3-4b", "Gemma 3 4B", false),
                                  fixtureLibraryModel(state, "phi-4-mini", "Phi 4 mini", true)});
  state.models.loadedModels.set({fixtureLoaded("qwen3-8b"), fixtureLoaded("gemma-3-4b")});
  state.models.chatModelID.set(OrvaneCore::OrvaneModelID("qwen3-8b"));
  state.status.status.set(
      Orvane::StatusItem::error(OrvaneCore::UserFacingError::downloadFailed("the connection was lost")));
  // The toast gets an action that does nothing.
  state.showToast("Chat moved to the archive", [] {});
  state.downloads.downloadJobs.set({fixtureDownload("d1", DownloadKit::DownloadState::running, "Mistral 7B"),
                                    fixtureDownload("d2", DownloadKit::DownloadState::queued, "Phi 4 mini")});
  // Marks one catalogue request as under way, next to the downloads.
  state.downloads.networkActivity.set({{Orvane::NetworkActivity::catalogue, 1}});
}

// A transcript with a folded and an expanded turn, a reply with reasoning, a
// compaction marker and a reply that is streaming.
struct TranscriptFixture {
  UUID thread = UUID::random();
  // The first message is three hours old and each further one is three minutes younger. The time
  // is not reset between looks: ten messages move it on by 30 minutes, so after the light and the
  // dark pass it is still two hours in the past.
  OrvaneCore::Date at = std::chrono::system_clock::now() - std::chrono::hours(3);
  // Set by prepare() and read by the screen's `adjust`. Message ids are new on every call, so it
  // is valid only for the latest prepare().
  UUID expandedTurn;

  // The new message, to be filled in before the next one is added.
  ChatKit::StoredMessage& add(std::vector<ChatKit::StoredMessage>& messages, EngineKit::ChatRole role,
                              std::string text) {
    // The sequence number is the size before the insertion plus one, so the first message gets 1.
    // The vector may move its elements when it grows, which would leave the returned reference
    // dangling.
    auto& m =
        messages.emplace_back(fixtureMessage(thread, static_cast<int>(messages.size()) + 1, role, std::move(text)));
    m.createdAt = at;
    at += std::chrono::minutes(3);
    return m;
  }
  // A turn's final reply with its summary and figures.
  void finish(ChatKit::StoredMessage& reply, std::int64_t ms, std::int64_t reasoning, std::int64_t tools,
              std::int64_t tokens, double speed) {
    // The summary starts at the reply's own time, so add() must have set createdAt before. As an
    // example, 65'000 ms is a turn of 1 minute 5 seconds.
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
    // `first` is a reference into the vector, so its figures are filled in here, before the next
    // add().
    finish(first, 65'000, 2, 3, 128, 41.6);
    first.firstTokenMs = 840;
    add(m, ChatRole::system, "[Compacted 12 earlier messages]\n\nThe user is planning a garden of native plants.");
    add(m, ChatRole::user, "And in summer?");
    add(m, ChatRole::assistant, "Checking the summer list.");
    auto& second = add(m, ChatRole::assistant, "Meadow cranesbill and knapweed carry on through summer.");
    finish(second, 13'000, 1, 2, 24, 38.2);
    // The id is copied while `second` is still valid; the add() on the next line may move the
    // message.
    expandedTurn = second.id;
    add(m, ChatRole::user, "Can I grow them in pots?");
    // The stored text is empty on purpose, since what the reply shows so far comes from
    // streamingText. Only the id is kept, which stays good when the vector grows.
    const auto streaming = add(m, ChatRole::assistant, "").id;
    // The messages go in before the streaming id, so the id refers to a reply that is already in
    // the list.
    state.chats.messages.set(m);
    state.turn.streamingMessageID.set(streaming);
    state.turn.streamingReasoning.set("Pots dry out faster...");
    state.turn.streamingText.set("Yes — use a deep pot with good drainage, and");
  }
};

// One appearance to render in. The suffix becomes part of the file name, without a leading hyphen
// or an extension.
struct Look {
  const char* suffix;
  OrvaneCore::AppearanceChoice choice;
  bool highContrast;
};

// The screens, each with the fixture data it shows.
std::vector<Screen> screens() {
  // Shared by the two functions of the transcript screen, which run long after this function has
  // returned: `prepare` stores the expanded turn's id and `adjust` reads it.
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
         // A turn is named by the id of its final reply, as a string. The state must have been
         // prepared for the same look, or the id would match no message.
         model.chatScreen()->transcript()->setExpanded(QString::fromStdString(fixture->expandedTurn.uuidString()),
                                                       true);
       }},
      {"message-variants-sources", MessageScreens::replyWithVariantsAndSources},
      {"message-attachments", MessageScreens::messageWithAttachments},
      {"message-math", MessageScreens::replyWithFormulas},
      {"message-inline-code", MessageScreens::replyWithLongInlineCode},
      {"message-waiting-queue", MessageScreens::waitingQueue},
      {"main-chat", [](Orvane::AppState& state) { prepareStatus(state, Orvane::WorkMode::chat); }},
      {"main-code",
       [](Orvane::AppState& state) {
         // Clears the messages that earlier screens have left, so code mode shows its empty state.
         prepareStatus(state, Orvane::WorkMode::code);
         state.chats.messages.set({});
       }},
      {"model-picker",
       [](Orvane::AppState& state) {
         // Clears the status, toast and downloads of the main screens but keeps their library and
         // loaded models, which the menu lists. The entry therefore has to come after one that
         // calls prepareStatus().
         state.settings().mode.set(Orvane::AppMode::beginner);
         state.chats.workMode.set(Orvane::WorkMode::chat);
         state.status.status.set(std::nullopt);
         state.status.toast.set(std::nullopt);
         state.downloads.downloadJobs.set({});
         state.downloads.networkActivity.set({});
       },
       nullptr,
       {},
       "modelPickerMenu"},
      {"composer-agent",
       [](Orvane::AppState& state) {
         ComposerScreens::agentControls(state, state.locations().supportFolder("screens"));
       }},
      {"composer-banners", ComposerScreens::banners},
      {"composer-suggestions", ComposerScreens::suggestions, nullptr, ComposerScreens::typeSlash},
      {"chat-import",
       [](Orvane::AppState& state) {
         // Starts from the full chat window, with the import's progress on top: 412 of 1,000 chats
         // and 41,250 of 100,000 messages in the first of two files. main() removes the progress
         // again after the loop.
         prepareStatus(state, Orvane::WorkMode::chat);
         state.chats.chatImport.set(Orvane::ChatImportProgress{.fileName = "conversations.json",
                                                               .file = 1,
                                                               .files = 2,
                                                               .reading = false,
                                                               .chats = 412,
                                                               .chatsTotal = 1'000,
                                                               .messages = 41'250,
                                                               .messagesTotal = 100'000});
       }},
      {"gallery", [](Orvane::AppState&) {}, "DesignGallery"},
  };
}

// Sets the look through the shared appearance model, as the settings do.
void applyLook(const Look& look) {
  // The model is shared by the whole process, so a look stays in force until the next call. Every
  // screen therefore has to apply its own before it draws.
  auto& model = Orvane::AppearanceModel::shared();
  model.setChoice(look.choice);
  model.setIncreaseContrast(look.highContrast);
  model.applyToApp();
}

// Compares every third pixel of every third row with the top left one and stops at the first
// difference. An image of 1100 by 720 needs at most 367 x 240 = 88,080 looks. A detail that falls
// between the sampled points is missed. The image must not be null, so callers test that first.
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
  // The palette is put on the window before it is shown, so its first frame already has the right
  // colours.
  OrvaneViews::paintWindow(&window);
  window.show();
  QElapsedTimer settle;
  // Always waits at least 500 ms with the event loop running, so that loading, layout and short
  // animations can finish.
  settle.start();
  while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Formulas are drawn once typeset (the first starts the typesetter).
  auto& typesetter = OrvaneViews::sharedMathTypesetter();
  while (typesetter.busy() && settle.elapsed() < 15000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Leaves 300 ms for finished formulas to reach the screen. Without formulas the grab comes after
  // about 800 ms; when typesetting ends at 2,100 ms it comes at about 2,400 ms. After 15 seconds
  // of typesetting the picture is taken as it is.
  const auto typeset = settle.elapsed();
  while (settle.elapsed() < typeset + 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const QImage image = window.grabWindow();
  // The null test has to stand first, since isFlat() reads the pixel at 0, 0.
  if (image.isNull() || isFlat(image)) {
    std::cerr << file.filename().string() << ": the screen came out empty or as one flat colour\n";
    return false;
  }
  // Qt picks the image format from the extension, so the name has to end in one it can write, such
  // as .png.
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
  // Small files for the preview, the terminal's listing and Quick Open. The folders above must
  // exist, as opening a stream does not create them.
  for (const char* name : {"src/main.cpp", "src/workspace.cpp", "docs/readme.md", "CMakeLists.txt"})
    std::ofstream(project / name) << "// " << name << "\n";
  const auto now = std::chrono::system_clock::now();
  // Both titles contain "main", the word typed into Quick Open below, just as the path
  // src/main.cpp does. The results can thus mix files and threads.
  state.chats.threads.set({ChatKit::ChatThread(UUID::random(), "Main loop questions", now),
                           ChatKit::ChatThread(UUID::random(), "Make the main window resizable", now, std::nullopt,
                                               std::nullopt, std::nullopt, false, false, UUID::random())});
  // Everything from here on is made anew for each look, so the dark workspace inherits no panes or
  // terminals from the light one.
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    // The file preview draws with the design system's palette.
    applyLook({dark ? "dark" : "light", dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light,
               false});
    // Declared before the workspace that refers to it, so it is destroyed after it.
    OrvaneViews::QtMainExecutor qtMain;
    OrvaneViews::WorkspaceViewModel workspace({qtMain,
                                               [&] {
                                                 // Starts from the real launch inputs but replaces
                                                 // the shell and the home folder, so that the user's
                                                 // own shell and home do not shape the picture.
                                                 auto inputs = Orvane::TerminalLaunchInputs::current();
                                                 inputs.account.shell = "/bin/sh";
                                                 inputs.account.home = project.string();
                                                 return inputs;
                                               },
                                               [&] { return project.string(); }});
    // Set before the file and the terminal are opened.
    workspace.setPowerMode(true);
    // The order makes the layout: the file opens to the right of the chat, and the terminal then
    // goes below it.
    workspace.model().open(Orvane::WorkspaceTab::file((project / "src/main.cpp").string()),
                           Orvane::WorkspaceDropEdge::trailing);
    workspace.newTerminal(QStringLiteral("bottom"));
    // A bare pointer in an engine that outlives the workspace; it is set back to null at the end
    // of the pass.
    engine.rootContext()->setContextProperty("workspaceModel", &workspace);
    const char* suffix = dark ? "-dark.png" : "-light.png";
    {
      // The block destroys the workspace window before Quick Open gets its own.
      QQmlComponent component(&engine);
      component.setData(
          QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\nimport Orvane.Views.Workspace\n"
                     "ApplicationWindow { width: 1100; height: 720; color: palette.window\n"
                     "  Component.onCompleted: WorkspaceStyle.dark = ") +
              (dark ? "true" : "false") +
              "\n  header: ToolBar { WorkspaceMenu { workspace: workspaceModel } }\n"
              "  WorkspaceView { anchors.fill: parent; workspace: workspaceModel\n"
              "    mainContent: Rectangle { color: WorkspaceStyle.background\n"
              "      Label { anchors.centerIn: parent; text: 'The chat' } } } }",
          QUrl("qrc:/screens/Workspace.qml"));
      // Null when the QML did not load or its root is no window. The terminals below are found
      // through the workspace model, so that step does not need the window.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      // The terminal lists the project and prints a line in colours.
      for (const auto& tab : workspace.model().layout().allTabs())
        if (const auto* terminal = tab.asTerminal())
          if (auto* item = qobject_cast<OrvaneViews::TerminalItem*>(
                  workspace.terminal(QString::fromStdString(tab.id()), QString::fromStdString(terminal->cwd), dark)))
            item->sendText(
                QStringLiteral("ls; printf '\\033[1;32mbuild ok\\033[0m \\033[7m 3 warnings \\033[0m\\n'\n"));
      // The command went to the shell before this point, so the waits in grabInto() also give it
      // time to print its answer.
      if (!window) {
        std::cerr << "workspace: " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grabInto(*window, output / (std::string("workspace") + suffix))) {
        ++failures;
      }
    }
    {
      OrvaneViews::QuickOpenModel::Actions actions;
      // Quick Open looks for files below this root, the fixture project.
      actions.activeRoot = [&] { return std::optional(project.string()); };
      OrvaneViews::QuickOpenModel search(state, &workspace, actions);
      // `search` ends with this block while the engine lives on, so the property is cleared before
      // the closing brace.
      engine.rootContext()->setContextProperty("quickOpenModel", &search);
      QQmlComponent component(&engine);
      component.setData(
          QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views\nimport Orvane.Views.Workspace\n"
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
        // The sheet starts loading when it opens, as the window completes. The query is typed only
        // once nothing is pending, so it runs over the loaded entries; after five seconds the run
        // goes on with what is there.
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
    // Ends the shells of this look before the next pass starts its own. The window that showed
    // them is already gone by now.
    workspace.model().shutDownTerminals();
  }
  return failures;
}

// The Models screen (catalogue list, a model's detail in both modes, the
// Hugging Face browser with a repository open) and the Downloads screen with
// a job in every state, on a 16 GB machine with a real database.
int modelsScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output) {
  using namespace CatalogKit;
  // A root of its own keeps this database, settings file and models folder apart from those of the
  // main state.
  const fs::path root = home / "models-screens";
  fs::create_directories(root);
  sys::SettingsStore defaults(root / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  auto database = std::make_shared<sql::Database>(Orvane::openAppDatabase(root / "orvane.sqlite"));
  auto library = std::make_shared<StorageKit::ModelLibrary>(*database);
  auto config = DownloadKit::DownloadManager::Configuration{};
  // Must be set before the manager is built from the configuration. It points the hub at this
  // machine instead of the public service.
  config.hubURL = "http://127.0.0.1:9";
  auto manager = std::make_shared<DownloadKit::DownloadManager>(*database, *library, config);
  // A fixed description of the hardware, so which models fit does not depend on the computer that
  // makes the pictures.
  const auto hardware =
      std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8));
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(root));
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .database = database,
      .hardware = hardware,
      .library = library,
      .downloads = manager,
      .modelsRoot = StorageKit::ModelsRoot(root / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });

  // Builds one downloadable form of a model with a single file named after its id.
  auto variant = [](std::string id, std::string engine, std::uint64_t bytes, std::string quant) {
    CatalogueVariant v;
    v.id = std::move(id);
    // Has to be worked out before `engine` is moved from on the next line. Only "mlx" gives the
    // mlx format; every other engine gives gguf.
    v.format = engine == "mlx" ? "mlx" : "gguf";
    v.engine = std::move(engine);
    v.quant = std::move(quant);
    v.hfRepo = "orvane-fixtures/" + v.id;
    v.files = {{v.id + ".gguf", bytes, std::nullopt}};
    return v;
  };
  // Builds a catalogue entry whose fit is computed for the fixed hardware. `variants` must not be
  // empty, since the first one is taken without a check.
  auto entry = [&](std::string id, std::string name, std::string description, double params, bool coding,
                   std::vector<CatalogueVariant> variants, bool picked) {
    CatalogueEntry e;
    e.model.id = std::move(id);
    e.model.name = std::move(name);
    e.model.publisher = "Fixture Labs";
    e.model.shortDescription = std::move(description);
    e.model.longDescription = "A **small** model for everyday chat, with `tool` calls and a long context.";
    e.model.licence = Licence{"Apache-2.0", "https://www.apache.org/licenses/LICENSE-2.0"};
    e.model.recommended = true;
    e.model.paramsB = params;
    e.model.capabilities.coding = coding;
    // Tool calling follows the coding flag, and reasoning follows the size: 8 and 32 lie above 5
    // and have it, 1.5 does not.
    e.model.capabilities.toolCalling = coding;
    e.model.capabilities.reasoning = params > 5;
    e.model.variants = std::move(variants);
    // The first variant listed becomes the chosen one, so the order in the tables below matters:
    // for "quill-8b" it is the Q4_K_M file of 4.9 GB. It must be set before the fit, which is
    // computed from it.
    e.variant = e.model.variants.front();
    e.fit = CatalogueFit::autoFit(e.model, *e.variant, *hardware, 0, 0);
    if (picked) e.pickedFor = {UseCase::chat};
    return e;
  };
  // The sizes are picked against a 16 GB machine: 1.1 GB and 4.9 GB lie well below that, while the
  // 19.8 GB of "atlas-32b" exceed the whole memory.
  const std::vector<CatalogueEntry> entries{
      entry("quill-8b", "Quill 8B", "A careful writer and coder for everyday work.", 8, true,
            {variant("quill-8b-q4", "llama.cpp", 4'900'000'000, "Q4_K_M"),
             variant("quill-8b-q8", "llama.cpp", 8'500'000'000, "Q8_0"),
             variant("quill-8b-mlx", "mlx", 4'600'000'000, "4bit")},
            true),
      entry("sprout-1.5b", "Sprout 1.5B", "Tiny and quick; fine for short chats.", 1.5, true,
            {variant("sprout-q4", "llama.cpp", 1'100'000'000, "Q4_K_M")}, false),
      entry("atlas-32b", "Atlas 32B", "A large model that reasons through hard problems.", 32, false,
            {variant("atlas-q4", "llama.cpp", 19'800'000'000, "Q4_K_M")}, false),
  };
  CatalogueState catalogue;
  // A catalogue together with an error stands for a refresh that failed with HTTP 503 while an
  // earlier list is still at hand.
  catalogue.catalogue = Catalogue{};
  catalogue.lastError = CatalogueError::http(503);
  state->downloads.catalogue.set(catalogue);
  state->downloads.catalogueEntries.set(entries);

  // Downloads in every state, and an engine being installed.
  std::vector<DownloadKit::DownloadJob> jobs;
  const auto now = std::chrono::system_clock::now();
  // States and names belong together by position, and the loop below runs to six; a new state
  // needs a name and a higher bound. Index 1 must stay the running job, because the live progress
  // further down is tied to it.
  const DownloadKit::DownloadState states[] = {
      DownloadKit::DownloadState::queued,    DownloadKit::DownloadState::running, DownloadKit::DownloadState::paused,
      DownloadKit::DownloadState::verifying, DownloadKit::DownloadState::done,    DownloadKit::DownloadState::failed};
  const char* names[] = {"Sprout 1.5B Q4_K_M", "Quill 8B Q4_K_M",   "Atlas 32B Q4_K_M",
                         "Quill 8B Q8_0",      "Quill 8B MLX 4bit", "Lumen 3B Q4_K_M"};
  for (int i = 0; i < 6; ++i) {
    DownloadKit::DownloadRequest request(
        std::string("hf:fixture/") + names[i], names[i], "fixture/repo",
        {DownloadKit::DownloadFile::huggingFace("fixture/repo", "model.gguf", 4'900'000'000, std::nullopt, false,
                                                "main", "http://127.0.0.1:9")},
        root / "models" / std::to_string(i), {});
    // Each job is a minute older than the one before it, which gives the list a definite order by
    // time.
    DownloadKit::DownloadJob job(request, now - std::chrono::minutes(i));
    job.state = states[i];
    // All six jobs carry the same byte counts, including the queued and the finished one, so
    // differences between the rows come from the state.
    job.receivedBytes = 1'900'000'000;
    job.expectedBytes = 4'900'000'000;
    // Only the failed job carries an error text.
    if (states[i] == DownloadKit::DownloadState::failed) job.error = "The server closed the connection.";
    jobs.push_back(job);
  }
  state->downloads.downloadJobs.set(jobs);
  // Live progress for the running job only, and different from its record: 2.45 of 4.9 billion
  // bytes is 50 %, the record's 1.9 about 39 %. The picture so tells which of the two a row is
  // drawn from.
  state->downloads.downloadProgress.set(
      {{jobs[1].id, DownloadKit::DownloadProgress{jobs[1].id, 2'450'000'000, 4'900'000'000, 21'000'000.0, {}}}});
  // The map is copied, changed and set again as a whole, so a new value goes through set() like
  // any other change of the state.
  auto installs = state->models.engineInstallProgress();
  // The version text must be one that parse() accepts, as its result is dereferenced without a
  // check. The install stands at 12 of 31 million bytes, about 39 %.
  installs[OrvaneCore::EngineID::llamaCpp] = {OrvaneCore::EngineID::llamaCpp,
                                              *OrvaneCore::EngineVersion::parse("b12500"), 12'000'000, 31'000'000};
  state->models.engineInstallProgress.set(installs);

  HFRepoDetail detail;
  // The same id as the first search result below, so the open repository is also a row in the
  // list.
  detail.id = "fixture/Quill-8B-GGUF";
  detail.licence = "apache-2.0";
  detail.gguf = HFRepoDetail::GGUFSummary{8'000'000'000, "llama", 131072};
  // Two weights of different precision and a file whose name starts with "mmproj", so the list is
  // not made of plain weights alone.
  detail.siblings = {{"Quill-8B-Q4_K_M.gguf", 4'920'000'000, std::nullopt},
                     {"Quill-8B-Q8_0.gguf", 8'540'000'000, std::nullopt},
                     {"mmproj-Quill-8B-F16.gguf", 620'000'000, std::nullopt}};
  std::vector<HFModelSummary> results;
  // Counts of different size, from one like to over a million downloads, show how the numbers are
  // shortened and how a single one is worded.
  for (const auto& [id, downloads, likes] :
       {std::tuple{"fixture/Quill-8B-GGUF", 1234567, 840}, std::tuple{"fixture/Sprout-1.5B-GGUF", 98000, 120},
        std::tuple{"fixture/Embedder-small", 5000, 1}}) {
    HFModelSummary summary;
    summary.id = id;
    summary.downloads = downloads;
    summary.likes = likes;
    // Both times are set back from `now`: 90 days for the creation and 30 hours for the last
    // change. Ages shown in the picture therefore stay the same from run to run.
    summary.createdAt = now - std::chrono::hours(24 * 90);
    summary.lastModified = now - std::chrono::hours(30);
    results.push_back(summary);
  }
  // Index 1 is "fixture/Sprout-1.5B-GGUF", the one result that needs approval for access.
  results[1].gated = HFGated::manual;

  // One picture of this group: the mode, the QML item to host and an optional change to the
  // screen's model before it loads.
  struct Page {
    std::string name;
    bool power;
    const char* qml;
    std::function<void(OrvaneViews::ModelsScreenModel&)> adjust;
  };
  // The QML may refer to `screenModel` and `downloadsModel`, the two context properties set in the
  // loop below.
  const std::vector<Page> pages{
      {"models-catalogue", true, "ModelsView { anchors.fill: parent; model: screenModel }", {}},
      {"models-catalogue-beginner", false, "ModelsView { anchors.fill: parent; model: screenModel }", {}},
      {"model-detail-beginner", false, "ModelsView { anchors.fill: parent; model: screenModel }",
       [](OrvaneViews::ModelsScreenModel& m) { m.openModel("quill-8b"); }},
      {"model-detail-power", true, "ModelsView { anchors.fill: parent; model: screenModel }",
       [](OrvaneViews::ModelsScreenModel& m) { m.openModel("quill-8b"); }},
      {"models-huggingface", true, "ModelsView { anchors.fill: parent; model: screenModel }",
       [&](OrvaneViews::ModelsScreenModel& m) {
         // Shows the prepared results and detail directly, without a search over the network. They
         // are captured by reference and live until the function returns, after the last page.
         m.setTab("huggingFace");
         m.browser()->show(results, detail.id, detail, std::nullopt);
       }},
      {"downloads", true, "DownloadsView { anchors.fill: parent; model: downloadsModel }", {}},
  };
  int failures = 0;
  for (const auto& page : pages) {
    for (const bool dark : {false, true}) {
      applyLook({dark ? "dark" : "light",
                 dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light, false});
      // Set before the models are built, so they start in the page's mode.
      settings.mode.set(page.power ? Orvane::AppMode::power : Orvane::AppMode::beginner);
      auto& flows = state->flows();
      // Both models are made for every page, though each page shows only one. New ones per picture
      // keep an opened model or tab from carrying over to the next page.
      OrvaneViews::ModelsScreenModel screen(*state, flows.catalogue, flows.library, flows.loading, flows.engines,
                                            flows.downloads, flows.network);
      OrvaneViews::DownloadsScreenModel downloads(*state, flows.downloads, flows.loading, flows.library);
      // Runs before the QML is loaded, so the window opens on the finished content. Pages without
      // a change have an empty function, which must not be called.
      if (page.adjust) page.adjust(screen);
      engine.rootContext()->setContextProperty("screenModel", &screen);
      engine.rootContext()->setContextProperty("downloadsModel", &downloads);
      QQmlComponent component(&engine);
      component.setData(QByteArray("import QtQuick\nimport Orvane.Views\nimport Orvane.Views.Models\nWindow { width: "
                                   "1100; height: 720\n  ") +
                            page.qml + "\n}\n",
                        QUrl("qrc:/screens/Models.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
      const std::string file = page.name + (dark ? "-dark.png" : "-light.png");
      if (!window) {
        std::cerr << file << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grabInto(*window, output / file)) {
        ++failures;
      }
      // The window has to go first. If the properties were cleared while it was alive, its
      // bindings would be evaluated against null; if it stayed until the end of the pass, it would
      // outlive this clearing.
      window.reset();
      engine.rootContext()->setContextProperty("screenModel", nullptr);
      engine.rootContext()->setContextProperty("downloadsModel", nullptr);
    }
  }
  // Finishes queued work while the state, the manager and the database it may use still exist.
  main.runUntilIdle();
  return failures;
}

}  // namespace

// Gives SidebarScreens.cpp a way to grabInto(), which has internal linkage; the other groups
// receive it as an argument.
bool grabScreen(QQuickWindow& window, const fs::path& file) { return grabInto(window, file); }

// Renders the table of main window screens on one shared state, then calls the groups one after
// another and adds up their failures. The exit status is 0 when all went well, 1 when a screen
// failed or no temporary home could be made, and 2 for wrong arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane-screens <folder>\n";
    return 2;
  }
#ifdef ORVANE_SCREENS_WEB_VIEWS
  // Artifacts and diagrams draw in the web engine, readied before the
  // application as the program does.
  OrvaneViews::prepareWebEngine();
  OrvaneViews::RichBlockWeb::prepareProcess();
  OrvaneViews::OfflineHTMLPolicy::prepareProcess();
#endif
  // Widgets for the tray menu.
  QApplication application(argc, argv);
  // Comes before any QML is loaded, since the QML files refer to these types by name.
  OrvaneViews::registerViewTypes();
  const fs::path output = argv[1];
  fs::create_directories(output);

  // Declared first among the fixtures so that it is destroyed last: the folder must not vanish
  // while settings or state still use files in it.
  TemporaryHome home;
  if (home.path.empty()) return 1;
  sys::SettingsStore defaults(home.path / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home.path));
  // No database, store, library or download manager is handed over here. The screens of this state
  // get their contents by setting its values directly, and groups that need real stores build a
  // state of their own.
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(home.path / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });

  // Setup is finished and the starters were offered: the split view shows.
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);

  QQmlEngine engine;
  OrvaneViews::registerMarkdownViews(engine);
  // Lets the engine find the Orvane modules that the QML snippets import.
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  const std::vector<Look> plainLooks{{"light", OrvaneCore::AppearanceChoice::light, false},
                                     {"dark", OrvaneCore::AppearanceChoice::dark, false}};
  // The gallery adds the two contrast looks to the plain ones, so it yields four pictures, for
  // example gallery-contrast-dark.png.
  std::vector<Look> galleryLooks = plainLooks;
  galleryLooks.push_back({"contrast-light", OrvaneCore::AppearanceChoice::light, true});
  galleryLooks.push_back({"contrast-dark", OrvaneCore::AppearanceChoice::dark, true});
  int failures = 0;
  for (const auto& screen : screens()) {
    // A screen with a page of its own gets the four gallery looks, the others light and dark only.
    for (const auto& look : screen.page ? galleryLooks : plainLooks) {
      const std::string file = screen.name + "-" + look.suffix + ".png";
      // The look, the state and the model follow in this order, so that each is made with the one
      // before it already in place.
      applyLook(look);
      screen.prepare(*state);
      OrvaneViews::ComposerModel::Actions actions;
      // Turns may be started, so the composer shows as ready, but send does nothing and reports
      // false.
      actions.canStartTurn = [] { return true; };
      actions.send = [](std::string) { return false; };
      OrvaneViews::MainWindowModel model(*state, actions);
      // Only now are the state and the model both ready. An `adjust` that ran earlier would find
      // no transcript to expand.
      if (screen.adjust) screen.adjust(model);
      QQmlComponent component(&engine);
      if (screen.page) {
        // The page's type name is placed into a small window that takes the page's implicit size,
        // so the whole page is in the picture without scrolling.
        component.setData(QByteArray("import QtQuick\nimport Orvane.Design\nimport Orvane.Views\nWindow {\n"
                                     "  width: page.implicitWidth; height: page.implicitHeight\n  ") +
                              screen.page + " { id: page; anchors.fill: parent }\n}\n",
                          QUrl("qrc:/screens/Page.qml"));
      } else {
        component.loadUrl(QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
      }
      // Load errors are caught before create(). The loop goes on after any failure, so one broken
      // screen does not hide the results of the others.
      if (component.isError()) {
        std::cerr << file << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      // The main window gets its model as an initial property, so bindings can use it from the
      // start; a page needs none. The window holds a bare pointer and is destroyed before `model`,
      // which is declared earlier in the pass.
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
      // The popup is looked up by object name once the window is visible. When no object has that
      // name, the picture is taken without it and no failure is counted.
      if (screen.opened)
        if (auto* popup = window->findChild<QObject*>(screen.opened)) QMetaObject::invokeMethod(popup, "open");
      QElapsedTimer settle;
      // A shorter wait than in grabInto(), and without waiting for the typesetter.
      settle.start();
      while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      const QImage image = window->grabWindow();
      // As in grabInto(), the null test guards isFlat().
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
  // The import's sheet shows on no later screen.
  state->chats.chatImport.set(std::nullopt);
  // Each group returns its number of failures and runs whether or not earlier ones failed. Groups
  // that take `*state` work on the state as the screens above have left it, so their order
  // matters; the rest get only a folder or the output.
  failures += OrvaneScreens::renderAgentScreens(engine, *state, main, home.path, output, grabInto);
  failures += OrvaneScreens::renderAgentAroundScreens(engine, *state, main, home.path, output, grabInto);
  ComposerScreens::shutDown(*state);
  failures += workspaceScreens(engine, *state, home.path, output);
  failures += sidebarScreens(engine, home.path, output);
  failures += OrvaneScreens::renderInspectorScreens(engine, main, home.path, output, grabInto);
  failures += modelsScreens(engine, home.path, output);
  failures += loadingscreens::loadingScreens(engine, home.path, output, grabInto);
  failures += onboardingscreens::onboardingScreens(engine, home.path, output, grabInto);
  failures += emptystatescreens::emptyStateScreens(engine, home.path, output, grabInto);
  failures += helpscreens::helpScreens(engine, home.path, output, grabInto);
  failures += startersscreens::startersScreens(engine, home.path, output, grabInto);
  failures += quickaskscreens::quickAskScreens(engine, output, grabInto);
  failures += settingsscreens::settingsScreens(engine, home.path, output, grabInto);
  failures += modelimportscreens::modelImportScreens(engine, home.path, output, grabInto);
  failures += agenteditorscreens::agentEditorScreens(engine, home.path, output, grabInto);
  failures += requestlogscreens::requestLogScreens(engine, home.path, output, grabInto);
  failures += memorysettingsscreens::memorySettingsScreens(engine, home.path, output, grabInto);
  // The one group without the QML engine: it draws with widgets, which is why the application is a
  // QApplication.
  failures += trayscreens::trayScreens(output);
  failures += skillsheetscreens::skillSheetScreens(engine, home.path, output, grabInto);
  failures += richblockscreens::richBlockScreens(engine, output, grabInto);
  // Runs what the groups have left on the shared executor before the engine, the state and the
  // home are destroyed.
  main.runUntilIdle();
  // The count itself is not returned, because on POSIX systems only the low eight bits of an exit
  // status survive and 256 failures would read as success.
  return failures == 0 ? 0 : 1;
}
