// The backend's prompt caches over a tiny random-weight Llama folder: a later
// turn starts from the last run's caches, and a stopped run keeps its caches
// in memory but writes nothing to the disk cache.
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMText/LLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using MLXHelperCore::GenerationEvent;
using MLXHelperCore::GenerationStats;
using TestSupport::TempDirectory;
namespace fs = std::filesystem;

namespace {

std::vector<GenerationStats> finishedOf(MLXHelperCore::GenerationHandle& handle) {
  std::vector<GenerationStats> finished;
  while (auto event = handle.events().next())
    if (auto* s = std::get_if<GenerationStats>(&event->payload)) finished.push_back(*s);
  handle.finish();
  return finished;
}

std::size_t cacheFileCount(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".safetensors";
  return count;
}

}  // namespace

TEST(TinyLlamaPromptCache, AStoppedRunKeepsItsCachesInMemoryAndSavesNothingToDisk) {
  LMText::registerTrampolineModelFactory();
  TempDirectory dir;
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  tinymodel::writeFolder(dir.path() / "tiny-llama", options);
  const fs::path cacheFolder = dir.path() / "prompts";
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = dir.path() / "tiny-llama";
  request.contextLength = 2048;
  request.modelID = "tiny-llama";
  request.promptCacheStore = MLXHelperCore::PromptCacheStore(cacheFolder, 1 << 30);
  auto backend = run(MLXBackend::load(request, ModelFamilies::installed(), [](std::string_view) {}));

  std::string text;
  for (int i = 0; i < 200; ++i) text += "hello world ";
  MLXHelperCore::CompletionRequest completion;
  completion.prompt = text;
  completion.temperature = 0;
  completion.maxTokens = 400;
  auto prepared = run(backend->prepareCompletion(completion));
  const auto promptLength = static_cast<std::int64_t>(prepared.promptTokens.size());
  ASSERT_GT(promptLength, 300);
  prepared.sharedPrefixLength = 256;

  {
    auto handle = backend->generate(std::make_shared<const MLXPrepared>(prepared));
    std::optional<GenerationEvent> first;
    while ((first = handle.events().next()) && first->kind() != GenerationEvent::Kind::content) {}
    ASSERT_TRUE(first);
    handle.finish();
  }
  EXPECT_EQ(cacheFileCount(cacheFolder), 0u);

  // The same prompt again: everything but its last token from memory; this
  // whole run saves the shared prefix.
  prepared.maxTokens = 4;
  auto handle = backend->generate(std::make_shared<const MLXPrepared>(prepared));
  auto finished = finishedOf(handle);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].cachedPromptTokens, promptLength - 1);
  EXPECT_EQ(cacheFileCount(cacheFolder), 1u);

  // A later turn that adds to the prompt extends the caches.
  auto longer = prepared;
  longer.promptTokens.insert(longer.promptTokens.end(), {5, 6, 7});
  handle = backend->generate(std::make_shared<const MLXPrepared>(longer));
  finished = finishedOf(handle);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].cachedPromptTokens, promptLength);
}
