// Shared set-up of the engine process and reaper tests: a temporary folder
// with an empty model file, the llama-server stand-in, and a way to wait for
// a task from the test's thread.
#pragma once

#include <EngineKit/EngineProcess.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDirectory.hpp"

namespace EngineKitTests {

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = dir / "model.gguf";
    std::ofstream(model) << "";
  }

  static std::filesystem::path fakeServer() { return ORVANE_FAKE_LLAMA_SERVER; }

  // llama-server's command line for the stand-in on `port`.
  std::vector<std::string> arguments(int port, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"-m",     model.string(),       "-c",      "4096", "--host",   "127.0.0.1",
                                  "--port", std::to_string(port), "--alias", "tiny", "--metrics"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The filtered application environment with the stand-in's switches.
  static std::map<std::string, std::string> environment(const std::string& switches) {
    auto env = EngineKit::EngineProcess::engineEnvironment(EngineKit::EngineProcess::currentEnvironment());
    env["ORVANE_FAKE_ENGINE"] = switches;
    return env;
  }

  // Quick time-outs so that failures show in a fraction of a second.
  static EngineKit::EngineProcess::Timeouts fast() {
    EngineKit::EngineProcess::Timeouts t;
    t.start = std::chrono::seconds(10);
    t.load = std::chrono::seconds(10);
    t.pollInterval = std::chrono::milliseconds(20);
    t.terminateGrace = std::chrono::milliseconds(300);
    return t;
  }

  template <class T>
  T await(conc::Task<T> task) {
    return conc::spawn(pool(), std::move(task)).get();
  }
  // Made on first use, so that a test can fork before any thread exists.
  conc::ThreadPool& pool() {
    if (!pool_) pool_.emplace(2);
    return *pool_;
  }

  TestSupport::TempDirectory folder_;
  std::filesystem::path dir = folder_.path();
  std::filesystem::path model;
  std::optional<conc::ThreadPool> pool_;
};

}  // namespace EngineKitTests
