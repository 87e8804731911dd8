// The real orvane-mlx-helper serving the tiny Gemma 3 vision-language folder:
// a chat request whose user message carries a PNG data URL is answered with
// the greedy reply the runtime gives for the same prepared input, whose
// prompt holds the picture's soft tokens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>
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

using namespace std::chrono_literals;

namespace {

template <class T>
T gemma3Run(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// A 28 x 28 picture with a diagonal gradient.
std::vector<std::uint8_t> gemma3PicturePixels() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 28; ++y)
    for (int x = 0; x < 28; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9),
                               static_cast<std::uint8_t>((x + y) * 4), 255});
  return rgba;
}

std::string gemma3ChatBody(const std::string& dataURL) {
  nlohmann::json body = {{"messages",
                          {{{"role", "user"},
                            {"content",
                             {{{"type", "text"}, {"text", "what is in the picture?"}},
                              {{"type", "image_url"}, {"image_url", {{"url", dataURL}}}}}}}}},
                         {"temperature", 0},
                         {"max_tokens", 5}};
  return body.dump();
}

struct Gemma3Expected {
  std::string text;
  std::vector<std::int64_t> promptTokens;
};

Gemma3Expected gemma3Expected(const std::filesystem::path& folder, LMCommon::RGBAPixelBuffer picture) {
  LMText::registerTrampolineModelFactory();
  LMVision::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 4096;
  request.modelID = folder.filename().string();
  auto engine = gemma3Run(
      MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
  EXPECT_TRUE(engine->supportsImages());
  LMCommon::Chat::Message message;
  message.content = "what is in the picture?";
  message.images = {LMCommon::UserInputImage::pixels(std::move(picture))};
  auto input = gemma3Run(engine->container()->prepare(LMCommon::UserInput::fromChat({message})));
  Gemma3Expected expected;
  expected.promptTokens =
      arrays::contiguous(arrays::astype(input.text.tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 5;
  auto stream = gemma3Run(engine->container()->perform([&](LMCommon::ModelContext& context) {
    return LMCommon::generate(input, std::nullopt, std::nullopt, parameters, context);
  }));
  auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<std::string> {
    std::string text;
    while (auto value = co_await s.next())
      if (auto chunk = value->chunk()) text += *chunk;
    co_return text;
  };
  expected.text = gemma3Run(drain(std::move(stream)));
  return expected;
}

}  // namespace

TEST(ServedGemma3Vision, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma3-vision";
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  options.hiddenSize = 32;
  options.layers = 7;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  options.headDimensions = 16;
  options.intermediateSize = 64;
  tinymodel::writeGemma3VisionFolder(folder, options);
  const auto pixels = gemma3PicturePixels();
  const auto expected = gemma3Expected(folder, {28, 28, pixels});
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), 262144), 4);

  const std::uint16_t port = HelperTests::freePort();
  HelperTests::ChildProcess process(ORVANE_HELPER_PROGRAM,
                                    {"--model", folder.string(), "--port", std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      http::ClientRequest health;
      health.url = base + "/health";
      if (http::Client().send(health).status == 200) break;
    } catch (const http::ClientError&) {}
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << process.standardError();
    std::this_thread::sleep_for(20ms);
  }
  http::ClientRequest r;
  r.method = "POST";
  r.url = base + "/v1/chat/completions";
  r.body =
      gemma3ChatBody("data:image/png;base64," +
                     textcoding::base64Encode(std::span<const std::uint8_t>(TestSupport::pngFile(28, 28, pixels))));
  r.timeout = 60s;
  r.headers.set("Content-Type", "application/json");
  const auto response = http::Client().send(r);
  ASSERT_EQ(response.status, 200) << response.body;
  const auto reply = nlohmann::json::parse(response.body);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0) << process.standardError();
}
