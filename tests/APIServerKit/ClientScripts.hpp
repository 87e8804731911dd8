// Runs the official client libraries (npm) as node subprocesses against a
// dialect test server; each run prints one JSON verdict, read here. Without
// node or the packages the tests are skipped, except under CI, where that is
// a failure.
#pragma once

#include "DialectFixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace DialectTests {

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the client library cannot run here, or nothing when it can.
inline std::optional<std::string> clientLibraryMissing() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (!fs::exists(fs::path(ORVANE_NPM_CLIENTS) / "node_modules" / "openai" / "package.json"))
    return "the openai package is not installed (scripts/install-deps)";
  if (!fs::exists(fs::path(ORVANE_NPM_CLIENTS) / "node_modules" / "@anthropic-ai" / "sdk" / "package.json"))
    return "the @anthropic-ai/sdk package is not installed (scripts/install-deps)";
  if (!fs::exists(fs::path(ORVANE_NPM_CLIENTS) / "node_modules" / "ollama" / "package.json"))
    return "the ollama package is not installed (scripts/install-deps)";
  return std::nullopt;
}

#define ORVANE_NEEDS_CLIENT_LIBRARY()                      \
  do {                                                     \
    if (auto why = clientLibraryMissing()) {               \
      const char* ci = std::getenv("CI");                  \
      if (ci && std::string(ci) == "true") FAIL() << *why; \
      GTEST_SKIP() << *why;                                \
    }                                                      \
  } while (0)

// Runs one scenario of a client script against the server; `baseURL` is the
// address the library is given.
inline json runClientScript(const std::string& script, const std::string& baseURL, const std::string& scenario,
                            const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {
      {"ORVANE_NPM_CLIENTS", ORVANE_NPM_CLIENTS}, {"ORVANE_BASE_URL", baseURL}, {"ORVANE_SCENARIO", scenario}};
  for (const auto& [k, v] : extra) env[k] = v;
  std::string command;
  for (const auto& [k, v] : env) command += k + "=" + shellQuoted(v) + " ";
  command += "timeout 60 node " + shellQuoted(std::string(ORVANE_CLIENT_SCRIPTS) + "/" + script) + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  const auto lineStart = output.rfind("{\"ok\":");
  json verdict = lineStart == std::string::npos ? json() : json::parse(output.substr(lineStart), nullptr, false);
  EXPECT_TRUE(verdict.is_object() && verdict["ok"] == true) << scenario << ": " << output;
  return verdict;
}

inline json runOpenAIClient(DialectServer& server, const std::string& scenario,
                            const std::map<std::string, std::string>& extra = {}) {
  return runClientScript("openai.mjs", server.base() + "/v1", scenario, extra);
}

inline json runAnthropicClient(DialectServer& server, const std::string& scenario,
                               const std::map<std::string, std::string>& extra = {}) {
  return runClientScript("anthropic.mjs", server.base(), scenario, extra);
}

inline json runOllamaClient(DialectServer& server, const std::string& scenario,
                            const std::map<std::string, std::string>& extra = {}) {
  return runClientScript("ollama.mjs", server.base(), scenario, extra);
}

}  // namespace DialectTests
