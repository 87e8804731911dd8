// How long 20 MB of text takes from a program through the pseudo-terminal
// into a shown terminal item (parsed by libvterm, kept in the scroll-back,
// painted at the display's frames), against the same bytes through a plain
// pipe into a buffer, and against a pseudo-terminal read into a buffer (what
// the kernel's terminal layer costs by itself). Prints the times, their
// ratios and the frames drawn meanwhile, measured in one run.
//   QT_QPA_PLATFORM=offscreen orvane_terminal_throughput_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Orvane/Views/workspace/TerminalItem.hpp>
#include <Orvane/Views/workspace/TerminalScreen.hpp>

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

  // A pseudo-terminal into a buffer: the same program on a terminal of the
  // item's size, read as fast as the kernel delivers.
  timer.restart();
  int master = -1;
  winsize size{};
  size.ws_row = 37;
  size.ws_col = 128;
  const pid_t ptyChild = ::forkpty(&master, nullptr, nullptr, &size);
  if (ptyChild == 0) {
    ::execl("/bin/cat", "cat", file.c_str(), nullptr);
    ::_exit(127);
  }
  std::size_t ptyBytes = 0;
  for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) ptyBytes += static_cast<std::size_t>(n);
  ::close(master);
  ::waitpid(ptyChild, nullptr, 0);
  const double ptySeconds = timer.nsecsElapsed() / 1e9;

  // The emulator alone: the same bytes as the pseudo-terminal hands them on
  // (line ends as carriage return and line feed) parsed into a screen of
  // the item's size with its scroll-back, in reads' worth of 64 KiB; what
  // parsing costs by itself, without a program, a terminal or a window.
  std::string terminalBytes;
  terminalBytes.reserve(ptyBytes);
  for (const char c : buffer) {
    if (c == '\n') terminalBytes += '\r';
    terminalBytes += c;
  }
  timer.restart();
  {
    OrvaneViews::TerminalScreen screen(37, 128, OrvaneViews::TerminalItem::scrollbackLines);
    for (std::size_t at = 0; at < terminalBytes.size(); at += sizeof chunk)
      screen.write(std::string_view(terminalBytes).substr(at, sizeof chunk));
  }
  const double parseSeconds = timer.nsecsElapsed() / 1e9;

  // The terminal, shown in a window.
  QQuickWindow window;
  window.resize(900, 600);
  OrvaneViews::TerminalItem item(12, {0xFFFFFC, 0x120F0B});
  item.setParentItem(window.contentItem());
  item.setWidth(900);
  item.setHeight(600);
  window.show();
  int frames = 0;
  QObject::connect(&window, &QQuickWindow::afterRendering, [&] { ++frames; });
  bool ended = false;
  auto observer = std::make_shared<Orvane::TerminalProcessObserver>();
  observer->onExit = [&] { ended = true; };
  item.setProcessDelegate(observer);
  timer.restart();
  item.start({"/bin/cat", {"cat", file.string()}, {"TERM=xterm-256color"}, fs::temp_directory_path().string()});
  while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double terminalSeconds = timer.nsecsElapsed() / 1e9;
  fs::remove(file);

  std::printf(
      "pipe %.3f s; pseudo-terminal into a buffer %.3f s (%.1fx the pipe, %zu bytes); emulator alone %.3f s; "
      "terminal item %.3f s, ratio %.2f to the pipe, %.2f to the pseudo-terminal, %.2f to the emulator alone; "
      "%d frames drawn meanwhile\n",
      pipeSeconds, ptySeconds, ptySeconds / pipeSeconds, ptyBytes, parseSeconds, terminalSeconds,
      terminalSeconds / pipeSeconds, terminalSeconds / ptySeconds, terminalSeconds / parseSeconds, frames);
  if (buffer.size() != 20'000'000) std::printf("the pipe gave %zu bytes\n", buffer.size());
  return 0;
}
