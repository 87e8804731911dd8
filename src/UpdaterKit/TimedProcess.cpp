/*
 * Turns a path, arguments and limits into a sys::ProcessRequest, runs it, and folds the runner's
 * five kinds of ending into one result or an exception.
 */
#include "UpdaterKit/TimedProcess.hpp"

#include <csignal>
#include <stdexcept>

#include <sys/ProcessRunner.hpp>

namespace UpdaterKit {

TimedProcessResult runTimedProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                   double timeoutSeconds, std::int64_t outputCap) {
  sys::ProcessRequest request;
  request.arguments.push_back(executable.string());
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  // The program starts where the application is; callers name folders in the arguments.
  std::error_code ec;
  request.directory = std::filesystem::current_path(ec).string();
  // The error_code overload of current_path does not throw. If the current folder cannot be read,
  // for example because it was removed, the program starts in the root folder.
  if (ec || request.directory.empty()) request.directory = "/";
  // A negative limit is raised to 0 before it reaches the runner.
  request.timeout = std::chrono::duration<double>(timeoutSeconds < 0 ? 0 : timeoutSeconds);
  request.outputCap = outputCap;
  const sys::ProcessControl control;
  sys::ProcessResult run = sys::runProcess(request, control);

  TimedProcessResult result;
  result.output = std::move(run.output);
  switch (run.ending.kind) {
    case sys::ProcessEnding::Kind::failedToStart:
      throw std::runtime_error(run.ending.message);
    case sys::ProcessEnding::Kind::exited:
    case sys::ProcessEnding::Kind::signalled:
      result.status = run.ending.code;
      break;
    case sys::ProcessEnding::Kind::timedOut:
    case sys::ProcessEnding::Kind::cancelled:
      // timedOut tells this ending apart from a SIGTERM that came from elsewhere, which arrives as
      // signalled and leaves the flag false.
      result.status = SIGTERM;
      result.timedOut = true;
      break;
  }
  return result;
}

}  // namespace UpdaterKit
