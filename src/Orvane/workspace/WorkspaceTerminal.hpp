// A terminal session of a workspace tab as the workspace model sees it: a
// shell on a pseudo-terminal, drawn by a view that the model owns and the
// panes only display. What the shell is started with is computed here, as
// plain data; the views library supplies the sessions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <AgentKit/shell/LoginShellPath.hpp>
#include <OrvaneCore/desktop/ThemePalette.hpp>

namespace Orvane {

// How a terminal's shell is started: the executable, its whole argument
// vector (the program name first), its whole environment and its folder.
struct TerminalLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string workingDirectory;
  bool operator==(const TerminalLaunch&) const = default;
};

// What a launch is made from: the account from the user database, the
// application's own environment variables and the PATH for child processes.
struct TerminalLaunchInputs {
  AgentKit::LoginShellPath::Account account;
  std::function<std::optional<std::string>(const char* name)> environment;
  std::string path;

  // The current user, this process's environment, the login shell's PATH.
  static TerminalLaunchInputs current();
};

// The login shell as "-<name> -l" in `cwd` (the home folder when nothing
// exists there), with TERM, COLORTERM, LANG, the user's LOGNAME, USER,
// DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, LC_CTYPE and HOME when set,
// PATH, SHELL, and "TERM_PROGRAM=ORVANE" last; nothing else.
TerminalLaunch terminalLaunch(const std::string& cwd, const TerminalLaunchInputs& inputs);

struct TerminalColours {
  OrvaneCore::RGBColour background = 0;
  OrvaneCore::RGBColour foreground = 0;
  bool operator==(const TerminalColours&) const = default;
};

// The theme's card and foreground tones for the appearance.
TerminalColours terminalColours(bool isDark, bool highContrast);

// The process delegate of one session: the model keeps it alive, the session
// holds it weakly and calls `onExit` once when the shell has ended.
struct TerminalProcessObserver {
  std::function<void()> onExit;
};

class WorkspaceTerminal {
 public:
  virtual ~WorkspaceTerminal() = default;

  // The started shell's process id, when one was started.
  virtual std::optional<pid_t> processID() const = 0;
  virtual void setProcessDelegate(std::weak_ptr<TerminalProcessObserver> observer) = 0;
  // SIGHUP to the shell; nothing once the shell has ended and was reaped.
  virtual void hangUp() = 0;
  // Closes the pseudo-terminal and sends SIGTERM (not after the end either).
  virtual void terminate() = 0;
  // Takes the view off the screen.
  virtual void detach() = 0;

  virtual double fontSize() const = 0;
  virtual void setFontSize(double points) = 0;
  virtual TerminalColours colours() const = 0;
  virtual void setColours(TerminalColours colours) = 0;
};

// Makes a session's view with its font size and colours and starts the shell
// in it.
using WorkspaceTerminalFactory = std::function<std::unique_ptr<WorkspaceTerminal>(
    const TerminalLaunch& launch, double fontSize, TerminalColours colours,
    std::weak_ptr<TerminalProcessObserver> observer)>;

}  // namespace Orvane
