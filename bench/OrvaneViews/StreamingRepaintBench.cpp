// How often the streamed text repaints while a 100 tok/s reply streams into
// the program's main window (power mode, a model loaded, the inspector
// shown, so its live card follows the token rate), and what the main thread
// spends on each token's rate update.
//   QT_QPA_PLATFORM=offscreen orvane_streaming_repaint_bench [seconds [picture.png]]
// Tokens arrive on a 10 ms timer as the turn's updates do: every token sets
// the live token rate, and the reply's text is shown at most every 40 ms
// (the turn's own pace for a short reply). A frame counts as a repaint of
// the streamed text when the text it shows differs from the previous
// frame's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>

#include <unistd.h>

namespace fs = std::filesystem;
using EngineKit::ChatRole;
using OrvaneCore::UUID;

namespace {

conc::Task<void> running() { co_return; }

}  // namespace

int main(int argc, char** argv) {
  qputenv("QSG_RENDER_LOOP", "basic");  // frames on the main thread, counted there
  QGuiApplication application(argc, argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  OrvaneViews::registerDesignTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  const fs::path home = fs::temp_directory_path() / ("orvane-repaint-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);

  sys::SettingsStore defaults(home / "settings.json");
  Orvane::AppSettings settings(defaults);
  settings.mode.set(Orvane::AppMode::power);
  conc::MainExecutor main;
  conc::MainExecutor never;  // holds the generation task, which never runs
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home / "orvane"));
  auto state = Orvane::AppState::make(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(home / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  EngineKit::LoadedModel loaded;
  loaded.request.modelID = OrvaneCore::OrvaneModelID("bench");
  loaded.request.contextLength = 8192;
  loaded.engine.displayName = "Bench engine";
  loaded.engine.version = "1";
  state->models.loadedModels.set({loaded});
  state->tasks.generationTask.set(conc::spawn(never, running()));

  const UUID thread = UUID::random();
  std::vector<ChatKit::StoredMessage> messages;
  for (int i = 0; i < 20; ++i) {
    messages.emplace_back(UUID::random(), thread, i, i % 2 ? ChatRole::assistant : ChatRole::user,
                          "Message " + std::to_string(i) + ": a sentence or two of **Markdown** to lay out.",
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, OrvaneCore::Date{});
  }
  const UUID reply = UUID::random();
  messages.emplace_back(reply, thread, 20, ChatRole::assistant, "", std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, OrvaneCore::Date{});
  state->turn.streamingMessageID.set(reply);
  state->chats.messages.set(messages);

  // The program's main window over this root state: sidebar, toolbar, the
  // chat's transcript and composer, the status strip and the inspector.
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  OrvaneViews::ComposerModel::Actions actions;
  actions.send = [](std::string) { return false; };
  actions.canStartTurn = [] { return false; };
  auto windowModel = std::make_unique<OrvaneViews::MainWindowModel>(*state, actions);
  if (!windowModel->inspectorShown()) windowModel->toggleInspector();
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(windowModel.get())}})));
  if (!window) {
    std::fprintf(stderr, "%s\n", component.errorString().toUtf8().constData());
    return 1;
  }
  window->resize(1100, 720);
  window->show();
  QTimer executor;
  QObject::connect(&executor, &QTimer::timeout, [&] { main.runUntilIdle(); });
  executor.start(1);
  {
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // The frames, and those that showed new streamed text.
  int frames = 0;
  int textFrames = 0;
  std::size_t lastShown = 0;
  QObject::connect(window.get(), &QQuickWindow::beforeSynchronizing, [&] {
    ++frames;
    const auto shown = state->turn.streamingText().size();
    if (shown != lastShown) ++textFrames;
    lastShown = shown;
  });

  std::string text;
  int tokens = 0;
  double rateMicros = 0;
  QElapsedTimer streaming;
  auto lastShownAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  QTimer feed;
  feed.setTimerType(Qt::PreciseTimer);
  QObject::connect(&feed, &QTimer::timeout, [&] {
    // Every token due by now, as a busy main thread receives them.
    const int due = static_cast<int>(static_cast<double>(streaming.nsecsElapsed()) / 1e7);
    while (tokens < due) {
      ++tokens;
      text += tokens % 40 == 0 ? "word.\n\n" : "word ";
      QElapsedTimer one;
      one.start();
      state->turn.liveTokensPerSecond.set(95.0 + (tokens % 11));
      rateMicros += static_cast<double>(one.nsecsElapsed()) / 1e3;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastShownAt >= std::chrono::milliseconds(40)) {
        state->turn.streamingText.set(text);
        lastShownAt = now;
      }
    }
  });
  frames = textFrames = 0;
  streaming.start();
  feed.start(10);
  while (streaming.elapsed() < static_cast<qint64>(seconds * 1000))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  feed.stop();
  const double elapsed = static_cast<double>(streaming.elapsed()) / 1000.0;

  // The window as the reply ended, to see what was measured.
  if (argc > 2) window->grabWindow().save(QString::fromLocal8Bit(argv[2]));

  std::printf("streamed %d tokens in %.2f s (%.0f tok/s)\n", tokens, elapsed, tokens / elapsed);
  std::printf("frames: %.1f per second; with new streamed text: %.1f per second (target: at least 20)\n",
              frames / elapsed, textFrames / elapsed);
  std::printf("one token-rate update: %.1f us on average\n", tokens > 0 ? rateMicros / tokens : 0.0);

  window.reset();
  windowModel.reset();
  executor.stop();
  main.runUntilIdle();
  state->tasks.generationTask.set(std::nullopt);
  never.runUntilIdle();
  std::error_code error;
  fs::remove_all(home, error);
  return 0;
}
