// The real orvane-mlx-helper serving a tiny Qwen2-VL folder end to end: a
// chat request whose user message carries a PNG data URL is answered, whole
// and streamed, with the greedy reply the runtime gives for the same
// prepared input, whose prompt holds one placeholder per merged patch; a
// damaged picture and one over the pixel cap are refused and the helper
// goes on serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/LLMModelFactory.hpp>
#include <LMVision/VLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <textcoding/Base64.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <csignal>
#include <span>

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using namespace std::chrono_literals;

namespace {

template <class T>
T qwenVLRun(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// A 56 x 56 picture with a diagonal gradient, so its patches differ.
std::vector<std::uint8_t> qwenVLPicturePixels() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 56; ++y)
    for (int x = 0; x < 56; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
                               static_cast<std::uint8_t>((x + y) * 2), 255});
  return rgba;
}

std::string qwenVLDataURL(const std::vector<std::uint8_t>& bytes) {
  return "data:image/png;base64," + textcoding::base64Encode(std::span<const std::uint8_t>(bytes));
}

std::string qwenVLChatBody(const std::string& dataURL, bool stream) {
  nlohmann::json body = {{"messages",
                          {{{"role", "user"},
                            {"content",
                             {{{"type", "text"}, {"text", "what is in the picture?"}},
                              {{"type", "image_url"}, {"image_url", {{"url", dataURL}}}}}}}}},
                         {"temperature", 0},
                         {"max_tokens", 6}};
  if (stream) body["stream"] = true;
  return body.dump();
}

}  // namespace

TEST(ServedQwenVL, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-qwen2-vl";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen2VL;
  options.seed = 7;
  options.tieWordEmbeddings = false;
  options.successorHead = 64;
  tinymodel::writeFolder(folder, options);

  // The same folder and picture in this process, for the expected reply.
  LMText::registerTrampolineModelFactory();
  LMVision::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 4096;
  request.modelID = "tiny-qwen2-vl";
  auto engine = qwenVLRun(
      MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
  ASSERT_TRUE(engine->supportsImages());
  const auto pixels = qwenVLPicturePixels();
  LMCommon::Chat::Message message;
  message.content = "what is in the picture?";
  message.images = {LMCommon::UserInputImage::pixels({56, 56, pixels})};
  auto input = qwenVLRun(engine->container()->prepare(LMCommon::UserInput::fromChat({message})));
  const auto promptTokens =
      arrays::contiguous(arrays::astype(input.text.tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  // A 56 x 56 picture is 4 x 4 patches, merged 2 x 2 into 4 placeholders.
  EXPECT_EQ(std::count(promptTokens.begin(), promptTokens.end(), tinymodel::qwenVLTokenId("<|image_pad|>")), 4);

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  auto stream = qwenVLRun(engine->container()->perform([&](LMCommon::ModelContext& context) {
    return LMCommon::generate(input, std::nullopt, std::nullopt, parameters, context);
  }));
  auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<std::string> {
    std::string text;
    while (auto value = co_await s.next())
      if (auto chunk = value->chunk()) text += *chunk;
    co_return text;
  };
  const std::string expected = qwenVLRun(drain(std::move(stream)));
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  auto post = [&](const std::string& body) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    r.body = body;
    r.timeout = 60s;
    r.headers.set("Content-Type", "application/json");
    return http::Client().send(r);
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

  const std::string picture = qwenVLDataURL(TestSupport::pngFile(56, 56, pixels));
  const auto whole = post(qwenVLChatBody(picture, false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto reply = nlohmann::json::parse(whole.body);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], promptTokens.size()) << reply.dump();
  EXPECT_EQ(reply["usage"]["completion_tokens"], 6) << reply.dump();

  std::string streamed;
  std::vector<std::string> data;
  {
    http::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    r.body = qwenVLChatBody(picture, true);
    r.timeout = 60s;
    r.headers.set("Content-Type", "application/json");
    http::Client().streamLines(r, [&](const http::ClientResponse&, std::string_view line) {
      if (line.starts_with("data: ")) data.emplace_back(line.substr(6));
      return true;
    });
  }
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected);

  // Refused before anything runs, each with its reason; the helper serves on.
  const std::vector<std::uint8_t> damaged = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H'};
  const std::pair<std::vector<std::uint8_t>, std::string> refusals[] = {
      {damaged, "image_url data could not be decoded as an image (image/png)"},
      {TestSupport::pngBomb(), "image_url data is a picture of 100000 x 100000 pixels"}};
  for (const auto& [bytes, reason] : refusals) {
    const auto refused = post(qwenVLChatBody(qwenVLDataURL(bytes), false));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(reason), std::string::npos) << refused.body;
  }
  const auto again = post(qwenVLChatBody(picture, false));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["choices"][0]["message"]["content"], expected);

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
