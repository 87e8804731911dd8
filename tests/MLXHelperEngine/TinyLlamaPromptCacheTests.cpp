// The backend's prompt caches over a tiny random-weight Llama folder: a later
// turn starts from the last run's caches, a stopped run keeps its caches in
// memory but writes nothing to the disk cache, and a stored prefix that does
// not fit (a cache of another kind, or one that makes the run fail) is
// removed and the prompt computed, so that no file fails two requests.
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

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

std::vector<fs::path> cacheFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  return files;
}

// What a run gave: its statistics, or the text of its failure.
struct RunOutcome {
  std::optional<GenerationStats> finished;
  std::optional<std::string> failure;
};

RunOutcome outcomeOf(MLXHelperCore::GenerationHandle handle) {
  RunOutcome outcome;
  try {
    while (auto event = handle.events().next())
      if (auto* s = std::get_if<GenerationStats>(&event->payload)) outcome.finished = *s;
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  }
  handle.finish();
  return outcome;
}

// Lines the backend logs, kept for the test to read.
struct LoggedLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  MLXHelperEngine::LoadLog log() const {
    return [lines = lines](std::string_view line) { lines->emplace_back(line); };
  }
  bool has(std::string_view part) const {
    for (const auto& line : *lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// A folder, a disk cache and a completion prompt of more than 300 tokens
// whose first 256 are shared.
struct DiskCacheFixture {
  TempDirectory dir;
  fs::path cacheFolder = dir.path() / "prompts";
  MLXHelperCore::ModelLoadRequest request;

  DiskCacheFixture() {
    LMText::registerTrampolineModelFactory();
    tinymodel::TinyModelOptions options;
    options.seed = 7;
    // Heads of 32 values, which the quantised cache kind can hold.
    options.attentionHeads = 2;
    options.kvHeads = 1;
    tinymodel::writeFolder(dir.path() / "tiny-llama", options);
    request.modelDirectory = dir.path() / "tiny-llama";
    request.contextLength = 2048;
    request.modelID = "tiny-llama";
    request.promptCacheStore = MLXHelperCore::PromptCacheStore(cacheFolder, 1 << 30);
  }

  std::shared_ptr<MLXBackend> load(const LoggedLines& lines) const {
    return run(MLXBackend::load(request, ModelFamilies::installed(), lines.log()));
  }

  static std::shared_ptr<const MLXPrepared> prompt(MLXBackend& backend) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "hello world ";
    MLXHelperCore::CompletionRequest completion;
    completion.prompt = text;
    completion.temperature = 0;
    completion.maxTokens = 2;
    auto prepared = run(backend.prepareCompletion(completion));
    prepared.sharedPrefixLength = 256;
    return std::make_shared<const MLXPrepared>(prepared);
  }

  // Saves the shared prefix through one whole run of a backend of its own.
  fs::path savedPrefix() const {
    LoggedLines lines;
    auto backend = load(lines);
    auto outcome = outcomeOf(backend->generate(prompt(*backend)));
    EXPECT_TRUE(outcome.finished);
    const auto files = cacheFiles(cacheFolder);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }
};

// Rewrites a prefix file with `change` applied to its caches.
template <class Change>
void rewrite(const fs::path& file, Change change) {
  auto snapshot = LMCommon::loadPromptCacheSnapshot(file);
  change(snapshot.cache);
  LMCommon::savePromptCache(file, snapshot.cache, snapshot.metadata, snapshot.state);
}

// The one-layer model of the test's own "tiny" family: its cache holds four
// zeros a position, and a run fails when the cache it starts from holds 42.
class FragileModel : public LMText::LLMModel, public arrays::nn::Module {
 public:
  explicit FragileModel(const TinyConfiguration& c) {
    setParameter("weight", arrays::zeros({c.hiddenSize}, arrays::Dtype::Float32));
  }
  Caches newCache(const LMCommon::GenerateParameters*) override {
    return {std::make_shared<LMCommon::KVCacheSimple>()};
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* caches) override {
    const std::int64_t n = inputs.dim(-1);
    if (caches && !caches->empty()) {
      auto& layer = *caches->front();
      if (layer.offset() > 0 && layer.state()[0].toVector<float>().front() == 42.0f)
        throw std::runtime_error("the cache holds 42");
      const auto keys = arrays::zeros({1, 1, n, 4}, arrays::Dtype::Float32);
      layer.update(keys, keys);
    }
    return arrays::zeros({1, n, 7}, arrays::Dtype::Float32);
  }
  using LMText::LLMModel::callAsFunction;
};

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

TEST(TinyLlamaPromptCache, AStoredLayerOfAnotherCacheKindIsAMismatch) {
  DiskCacheFixture fixture;
  const fs::path file = fixture.savedPrefix();
  // The helper never quantises its caches; this file says layer 0 is quantised.
  rewrite(file, [](LMCommon::KVCacheList& caches) {
    caches[0] = dynamic_cast<const LMCommon::KVCacheSimple&>(*caches[0]).toQuantized(32, 8);
  });

  LoggedLines lines;
  auto backend = fixture.load(lines);
  const auto first = outcomeOf(backend->generate(DiskCacheFixture::prompt(*backend)));
  ASSERT_TRUE(first.finished) << first.failure.value_or("");
  EXPECT_EQ(first.finished->cachedPromptTokens, 0);
  EXPECT_TRUE(lines.has("prompt cache: ignoring mismatched")) << lines.lines->size();
  EXPECT_TRUE(lines.has("QuantizedKVCache"));
  EXPECT_FALSE(lines.has("loaded 256 prefix tokens from disk"));

  // The run saved a prefix of the model's own kind in its place.
  ASSERT_EQ(cacheFiles(fixture.cacheFolder).size(), 1u);
  for (const auto& layer : LMCommon::loadPromptCacheSnapshot(file).cache)
    EXPECT_EQ(LMCommon::cacheClassName(*layer), "KVCache");
}

TEST(DiskPrefixRuns, ARunThatFailsFromADiskPrefixDropsTheFileAndComputesThePromptOnce) {
  TempDirectory dir;
  makeModelFolder(dir.path() / "fragile");
  LMText::TextModelTypeRegistry types{{{"tiny", LMText::makeModelCreator<TinyConfiguration, FragileModel>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  ModelFamilies families;
  families.textFactory = std::make_shared<LMText::LLMModelFactory>(types, known, conventions);
  families.textTypes = typeCheck(types);
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = dir.path() / "fragile";
  request.contextLength = 2048;
  request.modelID = "fragile";
  request.promptCacheStore = MLXHelperCore::PromptCacheStore(dir.path() / "prompts", 1 << 30);
  auto load = [&](const LoggedLines& lines) { return run(MLXBackend::load(request, families, lines.log())); };

  {
    LoggedLines lines;
    auto backend = load(lines);
    ASSERT_TRUE(outcomeOf(backend->generate(DiskCacheFixture::prompt(*backend))).finished);
  }
  const auto files = cacheFiles(dir.path() / "prompts");
  ASSERT_EQ(files.size(), 1u);
  rewrite(files.front(), [](LMCommon::KVCacheList& caches) {
    const auto state = caches[0]->state();
    caches[0]->setState({arrays::full(state[0].shape(), arrays::Array(42.0f), state[0].dtype()), state[1]});
  });

  // The run from the file fails; the file goes and the prompt is computed.
  LoggedLines lines;
  auto backend = load(lines);
  const auto outcome = outcomeOf(backend->generate(DiskCacheFixture::prompt(*backend)));
  ASSERT_TRUE(outcome.finished) << outcome.failure.value_or("");
  EXPECT_EQ(outcome.finished->cachedPromptTokens, 0);
  EXPECT_TRUE(lines.has("loaded 256 prefix tokens from disk"));
  EXPECT_TRUE(lines.has("prompt cache: removed " + files.front().filename().string() +
                        " after a run from it failed: the cache holds 42"));

  // That run saved a sound prefix in its place, which the next request uses.
  ASSERT_EQ(cacheFiles(dir.path() / "prompts").size(), 1u);
  LoggedLines later;
  auto next = load(later);
  const auto again = outcomeOf(next->generate(DiskCacheFixture::prompt(*next)));
  ASSERT_TRUE(again.finished) << again.failure.value_or("");
  EXPECT_EQ(again.finished->cachedPromptTokens, 256);
}
