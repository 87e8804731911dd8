// The greedy reply the runtime gives, in this process, to a question with one
// picture for a model folder loaded as the helper loads it, and the prepared
// prompt's token ids: what the served vision families' tests expect the
// helper program to answer; and the helper program asked the same.
#pragma once

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <textcoding/Base64.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "ServingSupport.hpp"
#include "support/PictureFiles.hpp"

#include <csignal>
#include <span>

#include <filesystem>
#include <string>
#include <vector>

namespace HelperTests {

struct PictureReply {
  std::string text;
  std::vector<std::int64_t> promptTokens;
};

template <class T>
T runPictureTask(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

inline PictureReply greedyPictureReply(const std::filesystem::path& folder, LMCommon::RGBAPixelBuffer picture,
                                       const std::string& question, int maxTokens) {
  LMText::registerTrampolineModelFactory();
  LMVision::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 4096;
  request.modelID = folder.filename().string();
  auto engine = runPictureTask(
      MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
  EXPECT_TRUE(engine->supportsImages());
  LMCommon::Chat::Message message;
  message.content = question;
  message.images = {LMCommon::UserInputImage::pixels(std::move(picture))};
  auto input = runPictureTask(engine->container()->prepare(LMCommon::UserInput::fromChat({message})));
  PictureReply expected;
  expected.promptTokens =
      arrays::contiguous(arrays::astype(input.text.tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  auto stream = runPictureTask(engine->container()->perform([&](LMCommon::ModelContext& context) {
    return LMCommon::generate(input, std::nullopt, std::nullopt, parameters, context);
  }));
  auto drain = [](conc::AsyncStream<LMCommon::Generation> s) -> conc::Task<std::string> {
    std::string text;
    while (auto value = co_await s.next())
      if (auto chunk = value->chunk()) text += *chunk;
    co_return text;
  };
  expected.text = runPictureTask(drain(std::move(stream)));
  return expected;
}

// A picture of `width` x `height` with a diagonal gradient.
inline LMCommon::RGBAPixelBuffer gradientPicture(int width, int height) {
  LMCommon::RGBAPixelBuffer picture{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.pixels.insert(picture.pixels.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9),
                                                   static_cast<std::uint8_t>((x + y) * 4), 255});
  return picture;
}

// A greedy chat request of one user message: `question` and `picture` as a
// PNG data URL.
inline nlohmann::json pictureChatBody(const LMCommon::RGBAPixelBuffer& picture, const std::string& question,
                                      int maxTokens) {
  const auto png =
      TestSupport::pngFile(static_cast<int>(picture.width), static_cast<int>(picture.height), picture.pixels);
  const std::string url = "data:image/png;base64," + textcoding::base64Encode(std::span<const std::uint8_t>(png));
  return {{"messages",
           {{{"role", "user"},
             {"content",
              {{{"type", "text"}, {"text", question}}, {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}},
          {"temperature", 0},
          {"max_tokens", maxTokens}};
}

// The real helper serving `folder`, asked `question` about `picture` as a PNG
// data URL (greedy, `maxTokens`), answers `expected`'s text over a prompt as
// long as its; it then stops on SIGTERM with status 0.
inline void expectServedPictureReply(const std::filesystem::path& folder, const LMCommon::RGBAPixelBuffer& picture,
                                     const std::string& question, int maxTokens, const PictureReply& expected) {
  const std::uint16_t port = freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM, {"--model", folder.string(), "--port", std::to_string(port)});
  waitUntilHealthy(port, helper);
  const nlohmann::json body = pictureChatBody(picture, question, maxTokens);
  const auto reply = nlohmann::json::parse(postChat(port, body.dump(), false).at(0));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}

}  // namespace HelperTests
