// A test's own git runs on a fixture repository: an identity, no user or
// system configuration.
#pragma once

#include <sys/ProcessRunner.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace AgentKitTestGit {

struct Run {
  int status = -1;
  std::string output;
};

inline Run runGit(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                  const std::filesystem::path& home) {
  sys::ProcessRequest request;
  request.arguments = {"/usr/bin/git"};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = {{"PATH", "/usr/bin:/bin"},           {"HOME", home.string()},
                         {"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_AUTHOR_NAME", "Tester"},
                         {"GIT_AUTHOR_EMAIL", "t@example"},   {"GIT_COMMITTER_NAME", "Tester"},
                         {"GIT_COMMITTER_EMAIL", "t@example"}};
  request.directory = dir.string();
  request.outputCap = 1 << 24;
  request.keepsHead = true;
  request.discardErrors = true;
  sys::ProcessControl control;
  auto result = sys::runProcess(request, control);
  return {result.ending == sys::ProcessEnding::exited(0) ? 0 : 1, result.output};
}

// A repository with every file of the folder committed under `message`.
inline void commitAll(const std::filesystem::path& dir, const std::string& message, const std::filesystem::path& home) {
  if (!std::filesystem::exists(dir / ".git")) runGit(dir, {"init", "-q", "-b", "main"}, home);
  runGit(dir, {"add", "-A"}, home);
  runGit(dir, {"commit", "-q", "-m", message}, home);
}

}  // namespace AgentKitTestGit
