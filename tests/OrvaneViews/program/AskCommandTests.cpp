// `orvane ask` and `orvane remember` as a terminal user runs them: real
// processes in a fresh home, started alone (the command's own process then
// serves it without a window) or beside a running instance (which answers
// over the instance channel), with the real helper on a tiny model.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/SettingsStore.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/App/AppIntents.hpp>
#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

class AskCommandTest : public ViewsTest::FreshHome {
 protected:
  // The program in the home's bin folder (a link to the built one), so that
  // it finds the helper in the home's share folder.
  AskCommandTest() {
    fs::create_directories(home() / "bin");
    std::error_code error;
    fs::create_hard_link(ORVANE_PROGRAM, program(), error);
    if (error) fs::copy_file(ORVANE_PROGRAM, program());
    const fs::path build = home() / "share/orvane/helpers/mlx/1_0_0";
    fs::create_directories(build);
    fs::create_symlink(ORVANE_HELPER_PROGRAM, build / "orvane-mlx-helper");
  }
  ~AskCommandTest() override {
    if (running && running->state() != QProcess::NotRunning) {
      running->terminate();
      if (!running->waitForFinished(30000)) running->kill();
      running->waitForFinished(5000);
    }
  }
  fs::path program() const { return home() / "bin/orvane"; }

  void finishSetup(bool withModel) {
    sys::SettingsStore defaults(home() / ".config/orvane/settings.json");
    Orvane::AppSettings settings(defaults);
    settings.onboardingStep.set(std::string("done"));
    settings.startersOffered.set(true);
    settings.mode.set(Orvane::AppMode::power);
    settings.maxReplyTokens.set(8);
    if (!withModel) return;
    const fs::path folder = home() / "Tiny-MLX";
    tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
    fs::create_directories(home() / ".local/share/orvane");
    StorageKit::ModelLibrary library(Orvane::openAppDatabase(home() / ".local/share/orvane/orvane.sqlite"));
    library.registerMLX(folder, StorageKit::LibrarySource::importFolder, {});
  }

  CommandResult run(const QStringList& arguments, int milliseconds = 180000) {
    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process.start(QString::fromStdString(program().string()), arguments);
    CommandResult result;
    if (!process.waitForStarted(5000) || !process.waitForFinished(milliseconds)) {
      process.kill();
      process.waitForFinished(5000);
      return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
  }

  // A first instance with its window, up once its socket listens.
  void startInstance() {
    running = std::make_unique<QProcess>();
    running->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    running->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    running->start(QString::fromStdString(program().string()), {});
    ASSERT_TRUE(running->waitForStarted(5000));
    ASSERT_TRUE(processEventsUntil([&] { return fs::exists(home() / "run/orvane/orvane.socket"); }, 30000));
  }

  static bool endsWithLine(const std::string& text, const std::string& line) { return text.ends_with(line + "\n"); }

  std::unique_ptr<QProcess> running;
};

TEST_F(AskCommandTest, BeforeSetupIsFinishedTheCommandSaysSo) {
  const auto result = run({"ask", "hello"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(endsWithLine(result.err, "Finish setting up Orvane first, then ask again.")) << result.err;
  EXPECT_EQ(result.out, "");
}

// Beside a running instance: its checks answer over the channel.
TEST_F(AskCommandTest, ARunningInstanceAnswersBlanksAndAMissingModel) {
  finishSetup(false);
  startInstance();
  const auto blank = run({"ask", "   "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_TRUE(endsWithLine(blank.err, "Type a question first.")) << blank.err;
  const auto noModel = run({"ask", "What", "is", "this?"});
  EXPECT_EQ(noModel.status, 1);
  EXPECT_TRUE(endsWithLine(noModel.err, "No chat model is downloaded yet. Open Orvane and download one from Models."))
      << noModel.err;
  EXPECT_EQ(running->state(), QProcess::Running);
}

// Alone, the command's process loads the tiny model in the real helper,
// prints the whole reply and ends (the helper with it); with only a text
// and a blank question the model is asked to explain the text.
TEST_F(AskCommandTest, TheReplyOfATinyModelIsPrinted) {
  finishSetup(true);
  const auto answered = run({"ask", "hello"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_FALSE(answered.out.empty());
  EXPECT_TRUE(answered.out.ends_with("\n"));

  const auto explained = run({"ask", "--text", "some selected words", ""});
  EXPECT_EQ(explained.status, 0) << explained.err;
}

// A load that fails passes its own message.
TEST_F(AskCommandTest, ALoadFailurePassesItsMessage) {
  finishSetup(true);
  for (const auto& entry : fs::directory_iterator(home() / "Tiny-MLX"))
    if (entry.path().extension() == ".safetensors") std::ofstream(entry.path()) << "not weights";
  const auto failed = run({"ask", "hello"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(failed.err.empty());
  EXPECT_EQ(failed.out, "");
}

// Without a root state the question fails like an unfinished setup;
// remembering goes through the memory feature's operation.
TEST(AppIntentsTest, NoRootStateAndRememberingThroughItsOperation) {
  conc::MainExecutor main;
  OrvaneApp::AppIntents intents;
  auto command = OrvaneApp::IntentCommand::parse({"ask", "--text", "context", "why", "so?"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->text, "why so?");
  EXPECT_EQ(command->context, "context");
  auto handle = conc::spawn(main, intents.perform(*command, {}));
  main.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.get(), (OrvaneApp::IntentOutcome{false, "Finish setting up Orvane first, then ask again."}));

  const auto remember = OrvaneApp::IntentCommand::parse({"remember", "I", "like", "tea"});
  ASSERT_TRUE(remember);
  EXPECT_EQ(remember->kind, OrvaneApp::IntentCommand::Kind::remember);
  EXPECT_EQ(remember->text, "I like tea");
  EXPECT_EQ(OrvaneApp::IntentOutcome::parse(OrvaneApp::IntentOutcome{true, "line\none"}.line()),
            (OrvaneApp::IntentOutcome{true, "line\none"}));
  EXPECT_FALSE(OrvaneApp::IntentCommand::parse({"orvane://settings"}));
}

conc::Task<std::string> rememberedText(std::string text) {
  if (text.empty()) throw std::runtime_error("There is nothing to remember.");
  co_return text;
}

// `orvane remember` hands its text to the memory feature's operation and
// gives back what that stored, or its message.
TEST_F(AskCommandTest, RememberingGoesThroughTheMemoryOperation) {
  sys::SettingsStore defaults(home() / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  auto state = makeRootState(defaults, settings, main, clock);
  OrvaneApp::AppIntents intents;
  std::vector<std::string> stored;
  auto perform = [&](const std::vector<std::string>& arguments) {
    auto handle = conc::spawn(main, intents.perform(*OrvaneApp::IntentCommand::parse(arguments), state));
    main.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    return handle.get();
  };
  EXPECT_FALSE(perform({"remember", "tea"}).succeeded) << "no memory operation, no memory";
  intents.addMemory = [&](std::shared_ptr<Orvane::AppState>, std::string text) {
    stored.push_back(text);
    return rememberedText(std::move(text));
  };
  EXPECT_EQ(perform({"remember", "I", "like", "tea"}), (OrvaneApp::IntentOutcome{true, "I like tea"}));
  EXPECT_EQ(perform({"remember"}), (OrvaneApp::IntentOutcome{false, "There is nothing to remember."}));
  EXPECT_EQ(stored, (std::vector<std::string>{"I like tea", ""}));
}

}  // namespace
