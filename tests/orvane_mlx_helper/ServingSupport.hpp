// Shared by the helper tests that serve a tiny folder: the greedy reply the
// runtime itself gives in this process, the tiny chat template with a
// thinking block opened after the assistant header, and a helper's chat
// replies read whole and streamed.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include "ChildProcess.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace HelperTests {

template <class T>
T runOnExecutor(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

struct RuntimeReply {
  std::string text;
  bool primedInsideReasoning = false;
  bool supportsImages = false;
};

// Loads `folder` in this process as the helper would and generates greedily
// (`maxTokens`) for one user message "hello": the text the helper should
// send.
// The helper's engine over the folder, loaded in this process as the
// helper loads it.
inline auto loadRuntimeEngine(const std::filesystem::path& folder) {
  LMText::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 4096;
  request.modelID = folder.filename().string();
  return runOnExecutor(
      MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
}

// What the engine makes of one user message "hello".
template <class Engine>
auto preparedHello(Engine& engine) {
  MLXHelperCore::ChatCompletionRequest chat;
  chat.messages.resize(1);
  chat.messages[0].role = MLXHelperCore::RequestMessage::Role::user;
  chat.messages[0].content = "hello";
  return runOnExecutor(engine->prepareChat(chat));
}

inline RuntimeReply runtimeGreedyReply(const std::filesystem::path& folder, int maxTokens) {
  auto engine = loadRuntimeEngine(folder);
  const auto prepared = preparedHello(engine);
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  const std::vector<std::int32_t> ids(prepared.promptTokens.begin(), prepared.promptTokens.end());
  auto stream = runOnExecutor(engine->container()->perform([&](LMCommon::ModelContext& context) {
    return LMCommon::generate(LMCommon::LMInput(arrays::Array(ids)), std::nullopt, std::nullopt, parameters, context);
  }));
  auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<std::string> {
    std::string text;
    while (auto value = co_await s.next())
      if (auto chunk = value->chunk()) text += *chunk;
    co_return text;
  };
  RuntimeReply reply;
  reply.text = runOnExecutor(drain(std::move(stream)));
  reply.primedInsideReasoning = prepared.primedInsideReasoning;
  reply.supportsImages = engine->supportsImages();
  return reply;
}

// Opens "<think>\n" after the assistant header unless the request turns
// thinking off ("enable_thinking").
inline void openThinkingBlock(const std::filesystem::path& folder) {
  std::ifstream in(folder / "tokenizer_config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto config = nlohmann::json::parse(text.str());
  std::string chatTemplate = config["chat_template"];
  const std::string prompt = "{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}";
  const auto at = chatTemplate.find(prompt);
  ASSERT_NE(at, std::string::npos);
  chatTemplate.insert(at + prompt.size(),
                      "{%- if enable_thinking is not defined or enable_thinking %}{{- '<think>\\n' }}{%- endif %}");
  config["chat_template"] = chatTemplate;
  std::ofstream(folder / "tokenizer_config.json") << config.dump(1);
}

// Waits (up to a minute) until the helper on `port` answers /health.
inline void waitUntilHealthy(std::uint16_t port, const ChildProcess& helper) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      http::ClientRequest health;
      health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
      if (http::Client().send(health).status == 200) return;
    } catch (const http::ClientError&) {}
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper.standardError();
    std::this_thread::sleep_for(20ms);
  }
}

// POSTs `body` to /v1/chat/completions: the whole body, or each streamed
// "data: " payload.
inline std::vector<std::string> postChat(std::uint16_t port, const std::string& body, bool streamed) {
  using namespace std::chrono_literals;
  http::ClientRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  r.body = body;
  r.timeout = 60s;
  r.headers.set("Content-Type", "application/json");
  http::Client client;
  if (!streamed) return {client.send(r).body};
  std::vector<std::string> data;
  client.streamLines(r, [&](const http::ClientResponse&, std::string_view line) {
    if (line.starts_with("data: ")) data.emplace_back(line.substr(6));
    return true;
  });
  return data;
}

struct StreamedReply {
  std::string reasoning, content;
};

// The "reasoning_content" and "content" deltas of streamed chat payloads
// (postChat's, the final "[DONE]" left out), each joined.
inline StreamedReply joinedDeltas(const std::vector<std::string>& data) {
  StreamedReply joined;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("reasoning_content") && delta["reasoning_content"].is_string())
      joined.reasoning += delta["reasoning_content"].get<std::string>();
    if (delta.contains("content") && delta["content"].is_string())
      joined.content += delta["content"].get<std::string>();
  }
  return joined;
}

}  // namespace HelperTests
