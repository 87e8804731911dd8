// The cost of one streamed update in an open transcript: the mean time to
// apply a growing reply's text (the view model's update, the row's new
// layout and the follow to the end) in a 10-message chat and in a
// 2,000-message chat, their ratio, and how many row delegates the list made
// when the long chat opened against the rows that fit on screen.
//   QT_QPA_PLATFORM=offscreen orvane_transcript_streaming_bench
#include <chrono>
#include <cstdio>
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

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>

#include <unistd.h>

namespace fs = std::filesystem;
using EngineKit::ChatRole;
using OrvaneCore::UUID;

namespace {

// Walks the visual tree depth first and counts off-screen and hidden items too. It only adds to
// `count`, so the caller must start it at zero.
void collect(QQuickItem* from, const QString& name, int& count) {
  if (from->objectName() == name) ++count;
  for (auto* child : from->childItems()) collect(child, name, count);
}

struct Run {
  double microsPerUpdate = 0;
  int delegates = 0;
  double rowsOnScreen = 0;
};

// Fabricates a chat, opens it in a real window, lets it settle, counts the delegates and only then
// times the streaming. Calls share nothing but the engine; state, clock and executor are new each
// time.
Run measure(int messageCount, QQmlEngine& engine, const fs::path& home) {
  sys::SettingsStore defaults(home / ("settings-" + std::to_string(messageCount) + ".json"));
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(home / "orvane"));
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .modelsRoot = StorageKit::ModelsRoot(home / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  const UUID thread = UUID::random();
  std::vector<ChatKit::StoredMessage> messages;
  // One message fewer than asked for, because the empty reply below is the last. With 10, i runs
  // from 0 to 8 and ends on a user message, so the roles alternate right up to the reply.
  for (int i = 0; i < messageCount - 1; ++i) {
    messages.emplace_back(UUID::random(), thread, i, i % 2 ? ChatRole::assistant : ChatRole::user,
                          "Message " + std::to_string(i) + ": a sentence or two of **Markdown** to lay out.",
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, OrvaneCore::Date{});
  }
  const UUID reply = UUID::random();
  messages.emplace_back(reply, thread, messageCount, ChatRole::assistant, "", std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, OrvaneCore::Date{});
  // Ties the streaming text to the last message; the timed loop then changes only `streamingText`
  // and leaves the message list alone.
  state->turn.streamingMessageID.set(reply);
  state->chats.messages.set(messages);

  Run run;
  {
    OrvaneViews::TranscriptModel transcript(*state, [] { return false; });
    engine.rootContext()->setContextProperty("transcriptModel", &transcript);
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views\nWindow { width: 900; height: 700; visible: true\n"
        "  MessageList { anchors.fill: parent; transcript: transcriptModel } }",
        QUrl("qrc:/bench/TranscriptHost.qml"));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    if (!window) {
      std::fprintf(stderr, "%s\n", component.errorString().toUtf8().constData());
      std::exit(1);
    }
    // Alternates Qt events with the executor, because work done in either may queue work in the
    // other. It lasts the full wall time even when both are idle.
    const auto pump = [&](int ms) {
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        main.runUntilIdle();
      }
    };
    pump(300);
    // Real waiting does not move the manual clock, so anything timed on it needs this step; the
    // executor then runs what has come due.
    clock.advance(std::chrono::seconds(4));
    main.runUntilIdle();
    pump(100);
    // Counted before any text streams, so the number reflects opening the chat alone.
    collect(window->contentItem(), QStringLiteral("messageRow"), run.delegates);
    // Rows of one line each are about 60 points with their spacing.
    run.rowsOnScreen = 700.0 / 60.0;

    std::string text;
    constexpr int updates = 400;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < updates; ++i) {
      // Five bytes a step and a paragraph break after every twentieth, so the reply ends as 20
      // paragraphs and 2,040 bytes. The whole text so far is set each time, not just the new word.
      text += "word ";
      if (i % 20 == 19) text += "\n\n";
      state->turn.streamingText.set(text);
      // Executor work runs first, then the Qt events it may have posted, then a synchronous
      // render. Rendering and reading back the image are therefore part of the measured time.
      main.runUntilIdle();
      QCoreApplication::processEvents();
      window->grabWindow();  // the frame the update shows in
    }
    // Nanoseconds to microseconds, then per update: 800 ms in total gives 800,000 / 400 = 2,000
    // us.
    run.microsPerUpdate = static_cast<double>(timer.nsecsElapsed()) / 1e3 / updates;
    // The QML refers to the transcript without owning it, so the window goes first; the executor
    // then drains what the teardown queued.
    window.reset();
    main.runUntilIdle();
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  OrvaneViews::registerDesignTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  const fs::path home = fs::temp_directory_path() / ("orvane-transcript-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const Run small = measure(10, engine, home);
  const Run large = measure(2000, engine, home);
  std::printf("one streamed update, 10 messages:    %8.1f us\n", small.microsPerUpdate);
  std::printf("one streamed update, 2,000 messages: %8.1f us\n", large.microsPerUpdate);
  std::printf("ratio: %.2f (target: at most 2)\n", large.microsPerUpdate / small.microsPerUpdate);
  std::printf("row delegates after opening 2,000 messages: %d (about %.0f rows fit on screen)\n", large.delegates,
              large.rowsOnScreen);
  std::error_code error;
  // With an error code passed in, a failed clean-up does not throw. The target ratio is only
  // printed too, so neither changes the exit status.
  fs::remove_all(home, error);
  return 0;
}
