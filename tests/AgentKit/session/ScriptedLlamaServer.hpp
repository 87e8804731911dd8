// The llama-server stand-in on 127.0.0.1 with a script of replies and a
// record of the requests it received; ended by its PID.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "support/FakeLlamaServer.hpp"

namespace AgentKitTurnTests {

// The shared stand-in, with the record cleared at each new script.
class ScriptedLlamaServer : public TestSupport::FakeLlamaServer {
 public:
  ScriptedLlamaServer() : FakeLlamaServer(ORVANE_FAKE_LLAMA_SERVER) {}

  // The replies of the next requests, first one first; earlier ones left
  // over are dropped, and so is the record.
  void replies(const std::vector<nlohmann::json>& list) const {
    std::ofstream(record(), std::ios::trunc);
    enqueue(list);
  }
  // The bodies of the chat requests received since `replies`.
  std::vector<nlohmann::json> chatRequests() const { return requestBodies(); }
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
