// The greedy reply the runtime gives, in this process, to a question with one
// picture for a model folder loaded as the helper loads it, and the prepared
// prompt's token ids: what the served vision families' tests expect the
// helper program to answer.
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

}  // namespace HelperTests
