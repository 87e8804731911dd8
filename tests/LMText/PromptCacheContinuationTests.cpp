// A generation over a tiny transformer is interrupted, its caches are saved
// to a prompt-cache file and loaded into fresh caches, and the generation
// goes on from them: the tokens equal those of one uninterrupted run, with
// the plain iterator and with a draft model whose caches travel too.
#include "DenseModelTestSupport.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace LMTextTesting;

namespace {

// Temperature 0 takes the top logit at each step, which is what lets separate runs be compared
// token by token.
LMCommon::GenerateParameters greedy(std::int64_t maxTokens) {
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  return parameters;
}

// Takes the iterator by reference, because the tests read its pending token or its cache storage
// after the loop ends.
std::vector<std::int64_t> drainContinuation(LMCommon::TokenIteratorProtocol& iterator) {
  std::vector<std::int64_t> out;
  for (auto token : iterator) out.push_back(token);
  return out;
}

// Returns the caches rebuilt from the file, so the run that follows rests on what was stored and
// not on the live list.
LMCommon::KVCacheList savedAndLoaded(const std::filesystem::path& file, const LMCommon::KVCacheList& caches) {
  LMCommon::savePromptCache(file, caches, {{"purpose", "continuation"}});
  return LMCommon::loadPromptCache(file).first;
}

// Main and draft models differ only in their layer count.
tinymodel::TinyModelOptions tinyContinuation(std::int64_t layers) {
  tinymodel::TinyModelOptions options;
  options.seed = 8;
  options.layers = layers;
  options.tieWordEmbeddings = false;
  options.successorHead = 6.0f;
  return options;
}

}  // namespace

TEST(PromptCacheContinuation, SavedAndLoadedCachesContinueLikeOneRun) {
  TinyModelFolder mainFolder(tinyContinuation(2));
  TinyModelFolder draftFolder(tinyContinuation(1));
  TextModelFactory factory;
  auto model = factory.load(mainFolder.path()).model;
  auto draft = factory.load(draftFolder.path()).model;
  const std::vector<std::int64_t> prompt{12, 250, 7, 91, 33, 140, 2, 65};
  ScratchFolder files;

  // The reference run has 16 tokens, which both split runs must add up to: 6 + 1 + 9 in the plain
  // case, 7 + 9 with the draft.
  LMCommon::TokenIterator whole(LMCommon::LMInput(arrays::Array(prompt)), model, std::nullopt, std::nullopt,
                                greedy(16));
  const auto uninterrupted = drainContinuation(whole);
  std::vector<std::int64_t> sequence = prompt;
  sequence.insert(sequence.end(), uninterrupted.begin(), uninterrupted.end());

  {
    SCOPED_TRACE("plain");
    // The list is created here and not inside the iterator, so the test still holds it for saving
    // after the run.
    auto caches = model->newCache(nullptr);
    LMCommon::TokenIterator first(LMCommon::LMInput(arrays::Array(prompt)), model, caches, std::nullopt, greedy(6));
    const auto firstTokens = drainContinuation(first);
    // The caches hold the prompt and the six tokens; the seventh is drawn.
    const auto loaded = savedAndLoaded(files.path() / "plain.safetensors", caches);
    ASSERT_EQ(loaded.front()->offset(), 8 + 6);
    // Only the drawn but not yet processed token is fed. Feeding the prompt again would put its
    // positions into the caches twice.
    LMCommon::TokenIterator second(LMCommon::LMInput(first.y().tokens), model, loaded, std::nullopt, greedy(9));
    auto tokens = firstTokens;
    // The second run returns only what follows its input, so the token fed to it is added by hand
    // between the two parts.
    tokens.push_back(first.y().tokens.astype(arrays::Dtype::Int64).item<std::int64_t>());
    const auto rest = drainContinuation(second);
    tokens.insert(tokens.end(), rest.begin(), rest.end());
    EXPECT_EQ(tokens, uninterrupted);
  }
  {
    SCOPED_TRACE("with a draft model");
    auto mainCaches = model->newCache(nullptr);
    auto draftCaches = draft->newCache(nullptr);
    LMCommon::SpeculativeTokenIterator first(LMCommon::LMInput(arrays::Array(prompt)), model, draft, mainCaches,
                                             draftCaches, std::nullopt, greedy(7), 3);
    const auto firstTokens = drainContinuation(first);
    first.finalizeGeneration();
    EXPECT_EQ(firstTokens, std::vector<std::int64_t>(uninterrupted.begin(), uninterrupted.begin() + 7));

    // Both lists go back to one position that leaves a token to feed.
    const std::int64_t held = std::min({first.mainCacheStorage()->processedTokenCount(),
                                        first.draftCacheStorage()->processedTokenCount(), std::int64_t{8 + 7 - 1}});
    // Main and draft must resume from the same position. If they had processed 14 and 13 tokens,
    // held would be 13: the main caches drop one position and the draft caches none.
    first.mainCacheStorage()->trim(first.mainCacheStorage()->processedTokenCount() - held);
    first.draftCacheStorage()->trim(first.draftCacheStorage()->processedTokenCount() - held);
    const auto mainLoaded = savedAndLoaded(files.path() / "main.safetensors", first.mainCacheStorage()->cache());
    const auto draftLoaded = savedAndLoaded(files.path() / "draft.safetensors", first.draftCacheStorage()->cache());

    // The known tokens the trimmed caches lack, up to the fifteenth (8 prompt + 7 generated). As
    // held is at most 14, at least one remains; with held at 13 there are two.
    const std::vector<std::int64_t> feed(sequence.begin() + held, sequence.begin() + 8 + 7);
    LMCommon::SpeculativeTokenIterator second(LMCommon::LMInput(arrays::Array(feed)), model, draft, mainLoaded,
                                              draftLoaded, std::nullopt, greedy(9), 3);
    auto tokens = firstTokens;
    const auto rest = drainContinuation(second);
    // No token is added by hand here: the seventh was already returned by the first run and is the
    // last one in the feed.
    tokens.insert(tokens.end(), rest.begin(), rest.end());
    EXPECT_EQ(tokens, uninterrupted);
  }
}
