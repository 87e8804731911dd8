// The orvane program: one instance per user, the root state on the GUI
// thread's event loop, one main window at launch, and SIGTERM and SIGINT
// taken into the event loop to quit through the quit sequence.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QSocketNotifier>

#include <conc/Clock.hpp>
#include <sys/Folders.hpp>
#include <sys/Log.hpp>

#include <Orvane/App/AppDelegate.hpp>
#include <Orvane/App/SingleInstance.hpp>
#include <Orvane/App/WindDown.hpp>
#include <Orvane/AppLaunch.hpp>
#include <Orvane/AppState.hpp>
#include <Orvane/Views/QtMainExecutor.hpp>
#include <Orvane/Views/WebPagePDFRenderer.hpp>
#include <Orvane/Views/design/DesignTypes.hpp>
#include <Orvane/Views/design/DisplayFont.hpp>
#ifdef ORVANE_WEB_PREVIEW
#include <Orvane/Views/web/OfflineHTMLPolicy.hpp>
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

}  // namespace

int main(int argc, char** argv) {
  OrvaneViews::prepareWebEngine();
#ifdef ORVANE_WEB_PREVIEW
  OrvaneViews::OfflineHTMLPolicy::prepareProcess();
#endif
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName("orvane");
  QGuiApplication::setDesktopFileName("orvane");
  std::vector<std::string> arguments(argv + 1, argv + argc);

  // A later launch hands its arguments to the first and ends.
  OrvaneApp::SingleInstance instance(OrvaneApp::SingleInstance::defaultFolder());
  if (!instance.acquire()) return instance.forward(arguments) ? 0 : 1;

  const auto folders = sys::Folders::fromEnvironment();
  sys::Log log(sys::Log::Options::forApplication(folders));
  OrvaneViews::QtMainExecutor mainExecutor;
  const auto executable = executablePath();
  registerFonts(executable);
  // Reads the desktop's look before the first palette of our own is set.
  OrvaneViews::registerDesignTypes();

  auto launch = std::make_unique<Orvane::AppLaunch>(Orvane::AppLaunchEnvironment{
      .folders = folders,
      .executable = executable,
      .mainExecutor = mainExecutor,
      .clock = conc::systemClock(),
      .log = log,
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

  instance.listen([&](std::vector<std::string> received) { delegate->handleArguments(received); });

  delegate->openMainWindow();
  for (const auto& argument : arguments) {
    if (argument.rfind("orvane:", 0) == 0) delegate->handleArguments({argument});
  }
  const int status = QGuiApplication::exec();
  delegate.reset();
  OrvaneApp::windDown(*launch);
  launch.reset();
  return status;
}
