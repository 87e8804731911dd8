// The real orvane-mlx-helper serving a tiny GPT-OSS folder (the published
// layout with MXFP4 expert blocks) whose tokenizer has the Harmony control
// tokens and whose chat template writes Harmony frames. Its weights are
// random except for the embedding and the head, which are set so that the
// greedy output follows a script token by token: the hidden state of a
// scripted token points along a coordinate of its own, and the head maps that
// coordinate to the token that comes next. The script is a Harmony tool call,
// so the reply shows the frames being read and the call parsed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <http/Client.hpp>

#include <LMText/registry/LLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using namespace std::chrono_literals;

namespace {

template <class T>
T harmonyRun(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

nlohmann::json readHarmonyJSON(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The Harmony control tokens (special), then the words of the scripted call
// that the tiny vocabulary would otherwise split (plain added tokens), with
// the ids they get after the tiny tokenizer's own.
const std::vector<std::string> harmonyAdded = {
    "<|start|>", "<|channel|>", "<|message|>",           "<|end|>",          "<|call|>", "<|return|>", "<|constrain|>",
    "assistant", "commentary",  "to=functions.get_time", R"({"zone":"utc"})"};
constexpr std::size_t harmonyControlCount = 7;

std::int64_t harmonyId(const std::string& text) {
  const auto at = std::find(harmonyAdded.begin(), harmonyAdded.end(), text);
  if (at == harmonyAdded.end()) throw std::invalid_argument(text);
  return tinymodel::TinyTokenizer::size() + (at - harmonyAdded.begin());
}

// A system frame, a developer frame naming the tools, one frame per message,
// and the assistant's header opened for the reply.
constexpr const char* harmonyTemplate =
    "{{- '<|start|>system<|message|>You are a tiny test model.<|end|>' }}"
    "{%- if tools %}{{- '<|start|>developer<|message|># Tools' }}"
    "{%- for tool in tools %}{{- '\\n' + tool['function']['name'] }}{%- endfor %}"
    "{{- '<|end|>' }}{%- endif %}"
    "{%- for message in messages %}"
    "{{- '<|start|>' + message['role'] + '<|message|>' + message['content'] + '<|end|>' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|start|>assistant' }}{%- endif %}";

void writeHarmonyFolder(const std::filesystem::path& folder) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::gptOss;
  options.layers = 4;
  options.headDimensions = 32;
  options.intermediateSize = 64;
  options.experts = 8;
  options.expertsPerToken = 2;
  options.vocabularySize = 336;
  options.tieWordEmbeddings = false;
  tinymodel::writeFolder(folder, options);

  auto tokenizer = readHarmonyJSON(folder / "tokenizer.json");
  for (std::size_t i = 0; i < harmonyAdded.size(); ++i)
    tokenizer["added_tokens"].push_back({{"id", harmonyId(harmonyAdded[i])},
                                         {"content", harmonyAdded[i]},
                                         {"single_word", false},
                                         {"lstrip", false},
                                         {"rstrip", false},
                                         {"normalized", false},
                                         {"special", i < harmonyControlCount}});
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump(1);
  auto config = readHarmonyJSON(folder / "tokenizer_config.json");
  config["chat_template"] = harmonyTemplate;
  config["eos_token"] = "<|return|>";
  std::ofstream(folder / "tokenizer_config.json") << config.dump(1);
}

// The script, one token after the other, starting from the prompt's last
// token. " " is the byte-level token of a space.
std::vector<std::int64_t> harmonyScript(std::int64_t spaceId) {
  return {harmonyId("assistant"),
          harmonyId("<|channel|>"),
          harmonyId("commentary"),
          spaceId,
          harmonyId("to=functions.get_time"),
          harmonyId("<|message|>"),
          harmonyId(R"({"zone":"utc"})"),
          harmonyId("<|call|>")};
}

// Embedding row of the i-th scripted token: 200 along coordinate i; head
// row of its successor: 10 along that coordinate; every other head row 0.
void scriptHarmonyWeights(const std::filesystem::path& folder, const std::vector<std::int64_t>& script) {
  auto contents = arrays::loadSafetensors(folder / "model.safetensors");
  auto& embedding = contents.arrays.at("model.embed_tokens.weight");
  auto& head = contents.arrays.at("lm_head.weight");
  const std::int64_t vocabulary = embedding.shape()[0], width = embedding.shape()[1];
  ASSERT_EQ(embedding.dtype(), arrays::Dtype::Float32);
  arrays::eval(embedding);
  std::vector<float> e(embedding.data<float>(), embedding.data<float>() + vocabulary * width);
  std::vector<float> h(static_cast<std::size_t>(vocabulary * width), 0.0f);
  for (std::size_t i = 0; i + 1 < script.size(); ++i) {
    const std::size_t u = static_cast<std::size_t>(script[i]), v = static_cast<std::size_t>(script[i + 1]);
    std::fill(e.begin() + static_cast<std::ptrdiff_t>(u * width),
              e.begin() + static_cast<std::ptrdiff_t>((u + 1) * width), 0.0f);
    e[u * static_cast<std::size_t>(width) + i] = 200.0f;
    h[v * static_cast<std::size_t>(width) + i] = 10.0f;
  }
  embedding = arrays::Array(e, embedding.shape());
  head = arrays::Array(h, head.shape());
  arrays::saveSafetensors(folder / "model.safetensors", contents);
}

}  // namespace

TEST(ServedGPTOSS, AChatRequestIsRenderedInHarmonyFramesAndTheScriptedCallIsParsed) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gpt-oss";
  writeHarmonyFolder(folder);

  // The folder in this process: the prompt the template renders, and the
  // script's space token.
  LMText::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest load;
  load.modelDirectory = folder;
  load.contextLength = 4096;
  load.modelID = "tiny-gpt-oss";
  auto engine = harmonyRun(
      MLXHelperEngine::MLXBackend::load(load, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
  const auto space = engine->tokenize(" ", false);
  ASSERT_EQ(space.size(), 1u);
  const std::string body =
      R"({"messages":[{"role":"user","content":"what time is it?"}],"temperature":0,"max_tokens":16,)"
      R"("tools":[{"type":"function","function":{"name":"get_time","description":"The time.",)"
      R"("parameters":{"type":"object","properties":{"zone":{"type":"string"}}}}}])";
  const auto prepared = harmonyRun(engine->prepareChat(MLXHelperCore::ChatCompletionRequest::decode(body + "}")));
  const auto framed = engine->tokenize(
      "<|start|>system<|message|>You are a tiny test model.<|end|><|start|>developer<|message|># Tools\nget_time"
      "<|end|><|start|>user<|message|>what time is it?<|end|><|start|>assistant",
      false);
  EXPECT_EQ(prepared.promptTokens, framed);
  ASSERT_EQ(prepared.promptTokens.back(), harmonyId("assistant"));
  engine.reset();
  scriptHarmonyWeights(folder, harmonyScript(space[0]));

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  auto send = [&](const std::string& text, bool stream) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    r.body = text;
    r.timeout = 60s;
    r.headers.set("Content-Type", "application/json");
    std::vector<std::string> data;
    http::Client client;
    if (!stream) return std::vector<std::string>{client.send(r).body};
    client.streamLines(r, [&](const http::ClientResponse&, std::string_view line) {
      if (line.starts_with("data: ")) data.emplace_back(line.substr(6));
      return true;
    });
    return data;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      http::ClientRequest health;
      health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
      if (http::Client().send(health).status == 200) break;
    } catch (const http::ClientError&) {}
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper.standardError();
    std::this_thread::sleep_for(20ms);
  }

  const auto reply = nlohmann::json::parse(send(body + "}", false).at(0));
  ASSERT_TRUE(reply.contains("choices")) << reply.dump();
  const auto& choice = reply["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls") << reply.dump();
  ASSERT_EQ(choice["message"]["tool_calls"].size(), 1u) << reply.dump();
  const auto& call = choice["message"]["tool_calls"][0];
  EXPECT_EQ(call["type"], "function");
  EXPECT_EQ(call["function"]["name"], "get_time");
  EXPECT_EQ(nlohmann::json::parse(call["function"]["arguments"].get<std::string>()), nlohmann::json({{"zone", "utc"}}));
  EXPECT_FALSE(call.value("id", "").empty());
  // No frame text leaks into the answer.
  const auto& content = choice["message"]["content"];
  EXPECT_TRUE(content.is_null() || content == "") << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], prepared.promptTokens.size());

  // Streamed: the call arrives as a tool-call delta and the stream ends.
  const auto data = send(body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  std::string name, arguments, finish;
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& streamed = chunk["choices"][0];
    if (streamed.contains("finish_reason") && streamed["finish_reason"].is_string())
      finish = streamed["finish_reason"].get<std::string>();
    const auto& delta = streamed["delta"];
    EXPECT_TRUE(!delta.contains("content") || delta["content"].is_null() || delta["content"] == "") << data[i];
    if (!delta.contains("tool_calls")) continue;
    for (const auto& d : delta["tool_calls"]) {
      if (d.contains("function") && d["function"].contains("name")) name += d["function"]["name"].get<std::string>();
      if (d.contains("function") && d["function"].contains("arguments"))
        arguments += d["function"]["arguments"].get<std::string>();
    }
  }
  EXPECT_EQ(name, "get_time");
  EXPECT_EQ(nlohmann::json::parse(arguments), nlohmann::json({{"zone", "utc"}}));
  EXPECT_EQ(finish, "tool_calls");

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
