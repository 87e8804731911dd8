// The llama-server stand-in run as a child process on 127.0.0.1 (port 0),
// with a script of replies and a record of the requests it received. Ended by
// its own PID when the object goes.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDirectory.hpp"

namespace TestSupport {

class FakeLlamaServer {
 public:
  // `program` is the stand-in's path (the tests' ORVANE_FAKE_LLAMA_SERVER).
  explicit FakeLlamaServer(const std::string& program) {
    std::ofstream(dir_.path() / "model.gguf") << "model";
    std::ofstream(script()) << "[]";
    std::vector<std::string> args{program,  "-m", (dir_.path() / "model.gguf").string(), "--host", "127.0.0.1",
                                  "--port", "0"};
    std::vector<std::string> environment{
        "ORVANE_FAKE_ENGINE=script=" + script().string() + ",record=" + record().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (dir_.path() / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)");
    // Waits until it listens or ends; a loaded machine can take many seconds
    // to start a sanitizer-built child, so the bound is generous.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (port_ == 0 && pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, listening)) port_ = std::stoi(m[1]);
      if (port_ != 0) break;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeLlamaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeLlamaServer(const FakeLlamaServer&) = delete;
  FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;

  // 0 when the stand-in did not start listening.
  int port() const { return port_; }
  std::filesystem::path script() const { return dir_.path() / "script.json"; }
  std::filesystem::path record() const { return dir_.path() / "record.jsonl"; }

  // The replies the next requests get, first one first.
  void enqueue(const std::vector<nlohmann::json>& replies) const {
    std::ofstream(script()) << nlohmann::json(replies).dump();
  }
  // A streamed reply: the steps, then "stop" and the closing event.
  static nlohmann::json streamed(std::vector<nlohmann::json> steps) {
    steps.push_back({{"finish", "stop"}});
    steps.push_back({{"done", true}});
    return {{"status", 200}, {"steps", steps}};
  }
  // The JSON bodies of the requests to `path` recorded so far, oldest first.
  std::vector<nlohmann::json> requestBodies(const std::string& path = "/v1/chat/completions") const {
    std::vector<nlohmann::json> bodies;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto entry = nlohmann::json::parse(line);
      if (entry.value("path", "") == path) bodies.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()));
    }
    return bodies;
  }

 private:
  TempDirectory dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace TestSupport
