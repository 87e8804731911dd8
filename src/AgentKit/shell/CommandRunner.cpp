/*
 * Turns a command line into a process run and the run's result into text for the agent. A run
 * moves all it needs into one shared job, starts a detached thread for it and suspends until that
 * thread resumes it with the result. On the thread the sandbox is checked first; only then are the
 * words and the environment built and the process run to its end. The coroutine's cancel callback
 * and the job share one control object, which is how a cancel reaches a process running on another
 * thread.
 */
#include <AgentKit/shell/CommandRunner.hpp>

#include <AgentKit/shell/AgentShell.hpp>
#include <AgentKit/shell/LoginShellPath.hpp>
#include <conc/Continuation.hpp>

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <memory>
#include <pthread.h>
#include <thread>

namespace AgentKit {

std::string toolText(const CommandResult& result) {
  using Kind = sys::ProcessEnding::Kind;
  std::string text;
  switch (result.ending.kind) {
    case Kind::exited: text = "Exit code " + std::to_string(result.ending.code) + "."; break;
    case Kind::signalled: text = "Killed by signal " + std::to_string(result.ending.code) + "."; break;
    case Kind::timedOut: text = "Timed out; the command and its child processes were stopped."; break;
    case Kind::cancelled: text = "Stopped by the user."; break;
    // Returns at once, because the notes on dropped or missing output below make sense only for a
    // command that ran.
    case Kind::failedToStart: return "Could not start the command: " + result.ending.message;
  }
  if (result.droppedBytes > 0) {
    // The full size is the kept tail plus what was dropped: 600 dropped and 1000 kept gives
    // "Output was 1600 bytes; showing the last 1000."
    const auto shown = static_cast<std::int64_t>(result.output.size());
    text += " Output was " + std::to_string(result.droppedBytes + shown) + " bytes; showing the last " +
            std::to_string(shown) + ".";
  }
  if (!result.output.empty())
    text += "\n" + result.output;
  else
    text += " (no output)";
  return text;
}

bool isValidVariableName(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges, so the answer does not depend on the process's locale. "_A1" passes, "1A"
  // fails on its first character and "A=B" on the "=".
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

CommandRunner::CommandRunner(std::int64_t cap, std::map<std::string, std::string> extra, std::vector<std::string> wrap,
                             std::optional<CommandSandbox> box)
    : shell(AgentShell::path()),
      outputCap(cap),
      extraEnvironment(std::move(extra)),
      wrapper(std::move(wrap)),
      sandbox(std::move(box)) {}

std::vector<std::string> CommandRunner::shellOptions(std::string_view shell) {
  // Judged by the end of the path, so "/bin/zsh" gets the zsh options; any other shell is given
  // bash's.
  if (shell.ends_with("zsh")) return {"-f", "-o", "nobareglobqual", "-o", "nomultios"};
  return {"--noprofile", "--norc"};
}

const std::string& CommandRunner::language() {
  // Worked out on the first call and kept for the process, so the returned reference stays valid
  // and later calls probe nothing.
  static const std::string lang = [] {
    // Creating a locale object fails where the locale's data is missing, and unlike setlocale it
    // leaves the process's own locale alone.
    locale_t probe = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", nullptr);
    if (!probe) return std::string("C.UTF-8");
    ::freelocale(probe);
    return std::string("en_US.UTF-8");
  }();
  return lang;
}

std::vector<std::string> CommandRunner::arguments(std::string_view command) const {
  // The order matters, as each program starts the words after it: the wrapper, then bwrap with its
  // options up to "--", then the shell. With neither, bash gets /bin/bash --noprofile --norc -c
  // and the command, which stays one word so that only the shell parses it.
  std::vector<std::string> words = wrapper;
  if (sandbox) {
    auto boxWords = sandbox->arguments();
    words.insert(words.end(), boxWords.begin(), boxWords.end());
  }
  words.push_back(shell);
  auto options = shellOptions(shell);
  words.insert(words.end(), options.begin(), options.end());
  words.emplace_back("-c");
  words.emplace_back(command);
  return words;
}

std::map<std::string, std::string> CommandRunner::environment(const std::string& home) const {
  std::map<std::string, std::string> env{
      {"PATH", path ? *path : LoginShellPath::path()}, {"HOME", home}, {"LANG", language()}, {"TERM", "dumb"}};
  // Extra variables replace the four above when the names match, so a PATH given here wins. Names
  // that are not valid are skipped silently. The desktop variables are removed after this loop;
  // before it, an extra could bring one back.
  for (const auto& [name, value] : extraEnvironment)
    if (isValidVariableName(name)) env[name] = value;
  if (sandbox) CommandSandbox::removeDesktopVariables(env);
  return env;
}

conc::Task<CommandResult> CommandRunner::run(std::string command, std::filesystem::path folder,
                                             std::chrono::duration<double> timeout, OutputCallback onOutput) const {
  // Not a coroutine itself: passing *this by value puts the copy into runCopy's frame, while a
  // coroutine member function would keep only a pointer to the runner.
  return runCopy(*this, std::move(command), std::move(folder), timeout, std::move(onOutput));
}

conc::Task<CommandResult> CommandRunner::runCopy(CommandRunner runner, std::string command,
                                                 std::filesystem::path folder, std::chrono::duration<double> timeout,
                                                 OutputCallback onOutput) {
  auto control = std::make_shared<Control>();
  auto token = co_await conc::currentToken();
  auto registration = token.onCancel([control] { control->cancel(); });

  // Owns by value or shared pointer all that the thread uses, so the thread does not depend on the
  // coroutine's frame.
  struct Job {
    CommandRunner runner;
    std::string command;
    std::filesystem::path folder;
    std::chrono::duration<double> timeout;
    std::shared_ptr<Control> control;
    OutputCallback onOutput;

    // On the run's own thread: the sandbox probe and the login shell's PATH
    // may each take seconds the first time.
    CommandResult operator()() const {
      // Ends the run before any shell word is built, so a sandbox that cannot start never leads to
      // a run without one.
      if (runner.sandbox)
        if (auto failure = runner.sandbox->startFailure())
          return {sys::ProcessEnding::failedToStart(CommandSandbox::notStartedMessage(*failure)), {}, 0, {}};
      sys::ProcessRequest request;
      request.arguments = runner.arguments(command);
      // The sandbox's words tell bwrap to read its filter from descriptor 3, so the bytes have to
      // travel in the same request.
      if (runner.sandbox) request.descriptorData = runner.sandbox->descriptorData();
      const char* home = std::getenv("HOME");
      // The account's home is used only when HOME is unset; a HOME set to an empty string is
      // passed on as it is.
      request.environment = runner.environment(home ? home : LoginShellPath::Account::current().home);
      request.directory = folder.string();
      request.timeout = timeout;
      request.outputCap = runner.outputCap;
      request.newSession = false;
      return sys::runProcess(request, *control, onOutput);
    }
  };
  auto job = std::make_shared<Job>(
      Job{std::move(runner), std::move(command), std::move(folder), timeout, control, std::move(onOutput)});
  // The registration captures only a pointer: g++ 12 may destroy non-trivial
  // captures of a lambda in a co_await expression twice.
  const std::shared_ptr<Job>* holder = &job;
  auto result = co_await conc::withContinuation<CommandResult>([holder](conc::Resumer<CommandResult> resumer) {
    // The thread's capture copies the shared pointer before the thread starts, while the
    // coroutine's frame still holds the job. From then on the thread keeps the job alive itself,
    // even if the resumed coroutine finishes first.
    std::thread([job = *holder, resumer] {
      // Thread names are limited to 15 bytes.
      ::pthread_setname_np(::pthread_self(), "orvane.command");
      resumer.resume((*job)());
    }).detach();
  });
  // The run is over, so a later cancel should no longer reach its control.
  registration.reset();
  co_return result;
}

}  // namespace AgentKit
