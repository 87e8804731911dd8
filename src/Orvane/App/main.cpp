// The orvane program: one instance per user, the root state on the GUI
// thread's event loop, one main window at launch, and SIGTERM and SIGINT
// taken into the event loop to quit through the quit sequence.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>

#include <Orvane/App/AppDelegate.hpp>
#include <Orvane/App/AppIntents.hpp>
#include <Orvane/App/SingleInstance.hpp>
#include <Orvane/App/WindDown.hpp>
#include <Orvane/launch/AppLaunch.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/qt/QtMainExecutor.hpp>
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/design/DisplayFont.hpp>
#ifdef ORVANE_WEB_PREVIEW
#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>
#include <Orvane/Views/web/RichBlockWeb.hpp>
#endif

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number) {
  const char byte = static_cast<char>(number);
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

std::filesystem::path executablePath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The fonts the program's data folder ships (the display face among them).
void registerFonts(const std::filesystem::path& executable) {
  const auto fonts = executable.parent_path().parent_path() / "share/orvane/fonts";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fonts, error)) {
    if (entry.path().extension() == ".ttf" || entry.path().extension() == ".otf") {
      OrvaneViews::registerFontFile(entry.path());
    }
  }
}

// The outcome of a command on standard output (the reply) or standard error
// (the message); the exit status.
int printOutcome(const std::optional<OrvaneApp::IntentOutcome>& outcome) {
  if (!outcome) {
    std::fputs("Orvane did not answer. Try again.\n", stderr);
    return 1;
  }
  std::fputs((outcome->text + "\n").c_str(), outcome->succeeded ? stdout : stderr);
  return outcome->succeeded ? 0 : 1;
}

conc::Task<void> answerCommand(const OrvaneApp::AppIntents& intents, OrvaneApp::IntentCommand command,
                               std::weak_ptr<Orvane::AppState> state, OrvaneApp::SingleInstance::Answer answer) {
  const auto outcome = co_await intents.perform(std::move(command), std::move(state));
  answer(outcome.line());
}

// This process was started for the command: the library and the rest of the
// launch's start-up work come first, then the command, then the end.
conc::Task<void> runCommand(const OrvaneApp::AppIntents& intents, OrvaneApp::IntentCommand command,
                            Orvane::AppLaunch& launch, std::optional<OrvaneApp::IntentOutcome>& outcome) {
  for (const auto& task : launch.startupTasks()) {
    try {
      co_await task;
    } catch (...) {
      // A start-up step's failure shows on the status line, as in a window.
    }
  }
  outcome = co_await intents.perform(std::move(command), launch.state().weak_from_this());
  // The same quit sequence as a window's: the model's engine ends with it.
  try {
    co_await launch.state().flows().quit.prepareToQuit();
  } catch (...) {
    // The sequence notes its own failures; the program ends either way.
  }
  QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  OrvaneViews::prepareWebEngine();
#ifdef ORVANE_WEB_PREVIEW
  OrvaneViews::RichBlockWeb::prepareProcess();
  OrvaneViews::OfflineHTMLPolicy::prepareProcess();
#endif
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto intent = OrvaneApp::IntentCommand::parse(arguments);
  // A command from a terminal needs no display: it answers without a window.
  if (intent && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Widgets for the tray icon and its menu.
  QApplication application(argc, argv);
  QGuiApplication::setApplicationName("orvane");
  QGuiApplication::setDesktopFileName("orvane");

  // A later launch hands its arguments to the first and ends; a command
  // waits for the first instance's outcome.
  OrvaneApp::SingleInstance instance(OrvaneApp::SingleInstance::defaultFolder());
  if (!instance.acquire()) {
    const auto request = OrvaneApp::InstanceRequest::fromEnvironment(arguments);
    if (!intent) return instance.forward(request) ? 0 : 1;
    const auto answer = instance.ask(request);
    return printOutcome(answer ? OrvaneApp::IntentOutcome::parse(*answer) : std::nullopt);
  }

  const auto folders = sys::Folders::fromEnvironment();
  sys::Log log(sys::Log::Options::forApplication(folders));
  OrvaneViews::QtMainExecutor mainExecutor;
  const auto executable = executablePath();
  registerFonts(executable);
  // Reads the desktop's look before the first palette of our own is set.
  OrvaneViews::registerViewTypes();

  auto launch = std::make_unique<Orvane::AppLaunch>(Orvane::AppLaunchEnvironment{
      .folders = folders,
      .executable = executable,
      .mainExecutor = mainExecutor,
      .clock = conc::systemClock(),
      .log = log,
      .searchPath = std::getenv("PATH") ? std::getenv("PATH") : "",
  });
  auto& state = launch->state();
  auto delegate = std::make_unique<OrvaneApp::AppDelegate>(state, log.logger("app"));

  // Signals reach the event loop through a socket pair.
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe);
  QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
    char byte = 0;
    if (::read(signalPipe[0], &byte, 1) != 1) return;
    if (byte == SIGINT && delegate->isQuitting()) std::_Exit(130);
    delegate->requestQuit();
  });
  struct sigaction action = {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  // Commands of later starts run in the background; their outcome goes
  // back over the channel.
  OrvaneApp::AppIntents intents;
  std::vector<conc::TaskHandle<void>> commands;
  std::weak_ptr<Orvane::AppState> weakState = state.weak_from_this();
  instance.listen([&](OrvaneApp::InstanceRequest received, OrvaneApp::SingleInstance::Answer answer) {
    if (auto command = OrvaneApp::IntentCommand::parse(received.arguments)) {
      std::erase_if(commands, [](const auto& handle) { return handle.isDone(); });
      commands.push_back(conc::spawn(mainExecutor, answerCommand(intents, *command, weakState, std::move(answer))));
      return;
    }
    delegate->handleArguments(received.arguments, received.activationToken);
  });

  int status = 0;
  if (intent) {
    // Started for a command: no window; the outcome is printed and the
    // program ends once the launch's own work is done.
    std::optional<OrvaneApp::IntentOutcome> outcome;
    auto own = conc::spawn(mainExecutor, runCommand(intents, *intent, *launch, outcome));
    status = QGuiApplication::exec();
    if (own.isDone()) status = printOutcome(outcome);
  } else {
    delegate->openMainWindow();
    for (const auto& argument : arguments) {
      if (argument.rfind("orvane:", 0) == 0) delegate->handleArguments({argument});
      if (argument == "--quick-ask") delegate->handleArguments(arguments);
    }
    status = QGuiApplication::exec();
  }
  for (auto& command : commands) command.cancel();
  delegate.reset();
  OrvaneApp::windDown(*launch);
  launch.reset();
  return status;
}
