// How long 20 MB of text takes from a program through the pseudo-terminal
// into a shown terminal item (parsed by libvterm, kept in the scroll-back,
// painted at the display's frames), against the same bytes through a plain
// pipe into a buffer. Prints both times and their ratio, measured in one run.
//   QT_QPA_PLATFORM=offscreen orvane_terminal_throughput_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>

#include <sys/wait.h>
#include <unistd.h>

#include <Orvane/Views/TerminalItem.hpp>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  const fs::path file = fs::temp_directory_path() / ("orvane-terminal-bench-" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    const std::string line(99, 'a');
    for (int i = 0; i < 200'000; ++i) out << line << '\n';  // 20 MB
  }

  // A pipe into a buffer.
  QElapsedTimer timer;
  timer.start();
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/bin/cat", "cat", file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string buffer;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) buffer.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  const double pipeSeconds = timer.nsecsElapsed() / 1e9;

  // The terminal, shown in a window.
  QQuickWindow window;
  window.resize(900, 600);
  OrvaneViews::TerminalItem item(12, {0xFFFFFC, 0x120F0B});
  item.setParentItem(window.contentItem());
  item.setWidth(900);
  item.setHeight(600);
  window.show();
  bool ended = false;
  auto observer = std::make_shared<Orvane::TerminalProcessObserver>();
  observer->onExit = [&] { ended = true; };
  item.setProcessDelegate(observer);
  timer.restart();
  item.start({"/bin/cat", {"cat", file.string()}, {"TERM=xterm-256color"}, fs::temp_directory_path().string()});
  while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double terminalSeconds = timer.nsecsElapsed() / 1e9;
  fs::remove(file);

  std::printf("pipe %.3f s, terminal %.3f s, ratio %.2f (bytes through the pipe: %zu)\n", pipeSeconds, terminalSeconds,
              terminalSeconds / pipeSeconds, buffer.size());
  return 0;
}
