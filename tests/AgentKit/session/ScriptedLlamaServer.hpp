// The llama-server stand-in on 127.0.0.1 with a script of replies and a
// record of the requests it received; ended by its PID.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TempDirectory.hpp"

namespace AgentKitTurnTests {

class ScriptedLlamaServer {
 public:
  ScriptedLlamaServer() {
    std::ofstream(dir_.path() / "model.gguf") << "model";
    std::ofstream(script()) << "[]";
    const std::string switches = "ORVANE_FAKE_ENGINE=script=" + script().string() + ",record=" + record().string();
    std::vector<std::string> args{
        ORVANE_FAKE_LLAMA_SERVER, "-m", (dir_.path() / "model.gguf").string(), "--host", "127.0.0.1", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings{switches, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir_.path() / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)");
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ScriptedLlamaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedLlamaServer(const ScriptedLlamaServer&) = delete;
  ScriptedLlamaServer& operator=(const ScriptedLlamaServer&) = delete;

  int port() const { return port_; }
  std::filesystem::path script() const { return dir_.path() / "script.json"; }
  std::filesystem::path record() const { return dir_.path() / "record.jsonl"; }

  // The replies of the next requests, first one first; earlier ones left
  // over are dropped, and so is the record.
  void replies(const std::vector<nlohmann::json>& list) const {
    std::ofstream(record(), std::ios::trunc);
    std::ofstream(script()) << nlohmann::json(list).dump();
  }
  // The bodies of the chat requests received since `replies`.
  std::vector<nlohmann::json> chatRequests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto entry = nlohmann::json::parse(line);
      if (entry.value("path", "") == "/v1/chat/completions")
        out.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()));
    }
    return out;
  }

 private:
  TestSupport::TempDirectory dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A streamed reply of the given steps, finished with the reason and [DONE].
inline nlohmann::json scriptedStream(std::vector<nlohmann::json> steps, const std::string& finish = "stop") {
  steps.push_back({{"finish", finish}});
  steps.push_back({{"done", true}});
  return {{"status", 200}, {"steps", steps}};
}

inline nlohmann::json scriptedText(const std::string& content, const std::string& finish = "stop") {
  return scriptedStream({{{"content", content}}}, finish);
}

// One native tool call per entry: {name, arguments}.
inline nlohmann::json scriptedCalls(const std::vector<std::pair<std::string, std::string>>& calls,
                                    const std::string& text = "") {
  std::vector<nlohmann::json> steps;
  if (!text.empty()) steps.push_back({{"content", text}});
  for (std::size_t i = 0; i < calls.size(); ++i) {
    steps.push_back({{"tool",
                      {{"index", i},
                       {"id", "call_" + std::to_string(i)},
                       {"name", calls[i].first},
                       {"arguments", calls[i].second}}}});
  }
  return scriptedStream(steps, "tool_calls");
}

inline nlohmann::json scriptedFailure(unsigned status, const std::string& message) {
  return {
      {"status", status},
      {"body", nlohmann::json{{"error", {{"code", status}, {"message", message}, {"type", "server_error"}}}}.dump()}};
}

}  // namespace AgentKitTurnTests
