// The backend's prompt caches over small simple caches: which entry a run
// starts from, how an entry is cut back to its prompt, and the disk prefix
// (threshold, round trip, refused files).
#include <gtest/gtest.h>

#include <MLXHelperEngine/PromptCacheEntry.hpp>

#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>

#include "support/TempDirectory.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace MLXHelperEngine;
namespace fs = std::filesystem;

namespace {

// Stores and counts positions like KVCacheSimple but refuses a cut: trim(n) removes nothing and
// reports 0. It stands for caches that can grow with a conversation and never go back.
class UntrimmableCache : public LMCommon::KVCacheSimple {
 public:
  bool isTrimmable() const override { return false; }
  bool canTrim(std::int64_t) const override { return false; }
  std::int64_t trim(std::int64_t) override { return 0; }
};

// With 0 positions update is skipped, so the cache is left as newly made, at offset 0. The arrays
// are zeros because the tests look at offsets, shapes and types, not at contents.
std::shared_ptr<LMCommon::KVCache> filled(std::int64_t positions, bool trimmable = true) {
  std::shared_ptr<LMCommon::KVCache> cache;
  if (trimmable)
    cache = std::make_shared<LMCommon::KVCacheSimple>();
  else
    cache = std::make_shared<UntrimmableCache>();
  if (positions > 0) {
    auto keys = arrays::zeros({1, 1, positions, 4});
    cache->update(keys, keys);
  }
  return cache;
}

// Each layer gets a cache object of its own, so cutting or filling one leaves the others as they
// were.
LMCommon::KVCacheList filledList(std::size_t layers, std::int64_t positions, bool trimmable = true) {
  LMCommon::KVCacheList list;
  for (std::size_t i = 0; i < layers; ++i) list.push_back(filled(positions, trimmable));
  return list;
}

// Makes caches (two layers, trimmable or not) and fills them with one
// [1, 1, n, 4] float32 key and value per layer for n tokens.
class CacheMaker : public LMCommon::LanguageModel {
 public:
  // The flag decides the kind of cache newCache hands out. The tests that need an untrimmable held
  // entry pass it to entryOf instead.
  explicit CacheMaker(bool trimmable = true) : trimmable_(trimmable) {}
  // The parameters are ignored. The two layers must agree with entryOf and with the layer count
  // given to loadPromptPrefix, or stored prefixes would count as mismatched.
  Caches newCache(const LMCommon::GenerateParameters*) override { return filledList(2, 0, trimmable_); }
  // Takes n from the last dimension of the inputs and appends n positions to each layer, in the
  // same shape as filled(), so a layout taken from this model matches the entries the tests save.
  // The cache pointer must not be null.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override {
    const auto keys = arrays::zeros({1, 1, inputs.dim(-1), 4});
    for (auto& layer : *cache) layer->update(keys, keys);
    return arrays::zeros({1, inputs.dim(-1), 8});
  }
  using LMCommon::LanguageModel::callAsFunction;
  // Throws rather than returning an empty result, so a test that reaches this path fails instead
  // of passing by accident.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput&, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    throw std::logic_error("not used");
  }

 private:
  bool trimmable_;
};

// Counts upwards from the start value: range(4) is 1, 2, 3, 4. A shorter range is therefore a
// prefix of a longer one with the same start, which the disk tests rely on when they save 256 of
// 300 tokens.
std::vector<std::int64_t> range(std::int64_t n, std::int64_t from = 1) {
  std::vector<std::int64_t> tokens;
  for (std::int64_t i = 0; i < n; ++i) tokens.push_back(from + i);
  return tokens;
}

// Keeps the rule the code under test works with: each layer holds one position per token of the
// entry. No draft is set; tests that need one add it.
std::shared_ptr<PromptCacheEntry> entryOf(std::vector<std::int64_t> tokens, bool trimmable = true) {
  auto entry = std::make_shared<PromptCacheEntry>();
  // The length must be read here, before the next line moves the tokens away.
  entry->cache = filledList(2, static_cast<std::int64_t>(tokens.size()), trimmable);
  entry->tokens = std::move(tokens);
  return entry;
}

// Collects what the prompt cache code logs, so that tests can tell a disk read or a removal from
// its line.
struct Lines {
  std::vector<std::string> lines;
  CacheLog log() {
    // The callback holds a pointer to this object, which must outlive it and stay in place. The
    // line is copied into a string because a view need not last beyond the call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  bool has(const std::string& prefix) const {
    for (const auto& line : lines)
      if (line.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace

// The choice from memory alone. Each case gives a held entry and a new prompt, then checks that
// the entry, its caches, its draft and its token list all stop at the same position.
TEST(PromptCacheChoice, TheHeldEntryIsExtendedTrimmedOrReplaced) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> held;
    std::vector<std::int64_t> prompt;
    bool trimmable;
    bool reused;
    std::int64_t cached;
  };
  // At least one prompt token has to be left to evaluate. For the prompt {1, 2, 3} over the same
  // held tokens that means 3 shared, cut to 2. {1, 9, 9} shares one token, so a trimmable entry is
  // cut from 3 to 1, while an untrimmable one cannot go back and a new entry starts at 0.
  const std::vector<Case> cases = {
      {"a later turn extends the entry", {1, 2, 3}, {1, 2, 3, 4, 5}, true, true, 3},
      {"the same prompt again evaluates its last token", {1, 2, 3}, {1, 2, 3}, true, true, 2},
      {"only the first token shared", {1, 2, 3}, {1, 9, 9}, true, true, 1},
      {"only the first token shared, caches that cannot trim", {1, 2, 3}, {1, 9, 9}, false, false, 0},
      {"an untrimmable entry is still extended", {1, 2, 3}, {1, 2, 3, 4}, false, true, 3},
      {"nothing shared", {1, 2, 3}, {7, 8}, true, false, 0},
  };
  CacheMaker model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = entryOf(c.held, c.trimmable);
    // The draft caches start level with the main ones, so they have to be cut along with them.
    // They are trimmable even in the cases where the main caches are not.
    held->draft = filledList(1, static_cast<std::int64_t>(c.held.size()));
    const auto start = chooseStartingCache(held, c.prompt, {}, model, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(start.entry);
    // Compares pointers: reuse means the very same entry object, not an equal copy.
    EXPECT_EQ(start.entry == held, c.reused);
    EXPECT_EQ(start.cachedTokens, c.cached);
    EXPECT_EQ(start.entry->cache.front()->offset(), c.cached);
    // The token list must shrink with the caches. Left at {1, 2, 3} over caches cut to 1, it would
    // claim positions that are no longer there. A new entry has no tokens.
    EXPECT_EQ(static_cast<std::int64_t>(start.entry->tokens.size()), c.reused ? c.cached : 0);
    if (c.reused) {
      EXPECT_EQ(start.entry->draft->front()->offset(), c.cached);
    }
  }
}

// After a run the entry also holds generated tokens. Rebasing cuts it to the prompt, so here 7
// positions lose 3 and the draft's 6 lose 2, both ending at 4.
TEST(PromptCacheRebase, TheEntryIsCutBackToItsPromptOrDropped) {
  const auto prompt = range(4);
  auto entry = entryOf(range(7));  // the prompt and three generated tokens
  entry->draft = filledList(1, 6);
  ASSERT_TRUE(rebaseEntry(*entry, prompt));
  EXPECT_EQ(entry->tokens, prompt);
  for (const auto& layer : entry->cache) EXPECT_EQ(layer->offset(), 4);
  ASSERT_TRUE(entry->draft);
  EXPECT_EQ(entry->draft->front()->offset(), 4);

  // A draft with 3 positions cannot be cut to a prompt of 4. Only the draft is given up; the main
  // caches already fit and the call still succeeds.
  auto draftBehind = entryOf(range(4));
  draftBehind->draft = filledList(1, 3);
  ASSERT_TRUE(rebaseEntry(*draftBehind, prompt));
  EXPECT_FALSE(draftBehind->draft);

  // Three entries that cannot end at the prompt's 4 positions: one without caches, one that holds
  // only 3, and one that would have to lose 2 of its 6 but cannot trim.
  PromptCacheEntry empty;
  EXPECT_FALSE(rebaseEntry(empty, prompt));
  EXPECT_FALSE(rebaseEntry(*entryOf(range(3)), prompt));
  EXPECT_FALSE(rebaseEntry(*entryOf(range(6), /*trimmable=*/false), prompt));
}

// Every test gets a fresh directory, store and log, since GoogleTest builds a new fixture object
// for each.
class DiskPrefixTest : public ::testing::Test {
 protected:
  // Must stay declared before disk, whose initialiser reads dir.path(); members are initialised in
  // the order of their declaration.
  TestSupport::TempDirectory dir;
  DiskPrefix disk{MLXHelperCore::PromptCacheStore(dir.path(), 1 << 30), "tiny|/models/tiny|weights"};
  Lines lines;

  // Lists whatever lies in the directory, not only cache files, so a count of 1 also shows that a
  // save left nothing else behind. The order is unspecified, so tests index the result only when
  // it has one file.
  std::vector<fs::path> files() const {
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(dir.path())) result.push_back(entry.path());
    return result;
  }
};

// Three lengths that save nothing: 255 is one below the threshold, 300 is the whole entry, and no
// length means no shared prefix. Then 256, the smallest that is kept.
TEST_F(DiskPrefixTest, OnlyPrefixesOfAtLeast256TokensAreSavedFromCopies) {
  const auto entry = entryOf(range(300));
  savePromptPrefix(*entry, 255, disk, lines.log());
  savePromptPrefix(*entry, 300, disk, lines.log());  // the whole prompt: nothing after the prefix
  savePromptPrefix(*entry, std::nullopt, disk, lines.log());
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(lines.lines.empty());

  savePromptPrefix(*entry, 256, disk, lines.log());
  EXPECT_EQ(lines.lines, std::vector<std::string>{"prompt cache: saved 256 prefix tokens"});
  // The entry still has its 300 positions: the cut to 256 was made on copies, so a save does not
  // disturb the caches a run goes on with.
  for (const auto& layer : entry->cache) EXPECT_EQ(layer->offset(), 300);
  ASSERT_EQ(files().size(), 1u);
  // The key depends on the model key and on the prefix tokens. It names the file and is also
  // written into its metadata, which lets a load notice a file under the wrong name.
  const auto key = MLXHelperCore::PromptCacheKey::make(disk.modelKey, range(256));
  EXPECT_EQ(files()[0], disk.store.fileURL(key));
  const auto snapshot = LMCommon::loadPromptCacheSnapshot(files()[0]);
  EXPECT_EQ(snapshot.metadata.at("key"), key);
  EXPECT_EQ(snapshot.metadata.at("tokens"), "256");

  // Saved once per key: a second save only refreshes the file.
  savePromptPrefix(*entry, 256, disk, lines.log());
  // Still one line, so the second save did not log another write.
  EXPECT_EQ(lines.lines.size(), 1u);

  auto loaded = loadPromptPrefix(range(256), 2, disk, lines.log());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(lines.lines.back(), "prompt cache: loaded 256 prefix tokens from disk");
  EXPECT_EQ(loaded->tokens, range(256));
  for (const auto& layer : loaded->cache) EXPECT_EQ(layer->offset(), 256);
  EXPECT_FALSE(loaded->draft);
}

// Storing 256 of 300 positions needs a cut, which these caches refuse, so no file is written even
// though the length is over the threshold.
TEST_F(DiskPrefixTest, UntrimmableCachesAreNeverSaved) {
  savePromptPrefix(*entryOf(range(300), /*trimmable=*/false), 256, disk, lines.log());
  EXPECT_TRUE(files().empty());
}

// Three files that must not be used. Each refusal also removes the file, which the next step
// depends on: a save under a key that already has a file would only refresh it.
TEST_F(DiskPrefixTest, MismatchedAndUnreadableFilesAreLoggedAndRemoved) {
  savePromptPrefix(*entryOf(range(300)), 256, disk, lines.log());
  const auto key = MLXHelperCore::PromptCacheKey::make(disk.modelKey, range(256));
  const auto name = key + ".safetensors";

  // Another layer count.
  EXPECT_FALSE(loadPromptPrefix(range(256), 3, disk, lines.log()));
  EXPECT_EQ(lines.lines.back(), "prompt cache: ignoring mismatched " + name);
  EXPECT_TRUE(files().empty());

  // A file whose own key is another's (written for another model).
  DiskPrefix other{disk.store, "other|/models/other|weights"};
  // The same tokens under another model key give another file name in the same store. Renaming
  // that file to the name this model looks up leaves the key in its metadata as the only sign that
  // it is foreign.
  savePromptPrefix(*entryOf(range(300)), 256, other, lines.log());
  const auto otherKey = MLXHelperCore::PromptCacheKey::make(other.modelKey, range(256));
  fs::rename(disk.store.fileURL(otherKey), disk.store.fileURL(key));
  EXPECT_FALSE(loadPromptPrefix(range(256), 2, disk, lines.log()));
  EXPECT_EQ(lines.lines.back(), "prompt cache: ignoring mismatched " + name);
  EXPECT_TRUE(files().empty());

  // A truncated file.
  savePromptPrefix(*entryOf(range(300)), 256, disk, lines.log());
  // A safetensors file starts with an 8-byte length and a JSON header that describes the arrays.
  // 40 bytes cannot hold that header, so reading fails before any layout can be compared.
  fs::resize_file(disk.store.fileURL(key), 40);
  EXPECT_FALSE(loadPromptPrefix(range(256), 2, disk, lines.log()));
  // Only the start of the line is fixed; what follows is the reader's own error text.
  EXPECT_TRUE(lines.lines.back().starts_with("prompt cache: failed to load " + name + ": ")) << lines.lines.back();
  EXPECT_TRUE(files().empty());
}

// The prompt is the 256 saved tokens and two others, so the file would fit each time. Whether it
// is read depends on what memory holds and on the prompt's length.
TEST_F(DiskPrefixTest, TheDiskIsReadOnlyWhenMemoryDoesNotCoverThePrefix) {
  savePromptPrefix(*entryOf(range(300)), 256, disk, lines.log());
  lines.lines.clear();
  CacheMaker model;
  auto prompt = range(256);
  prompt.push_back(1000);
  prompt.push_back(1001);

  // The held entry covers the shared prefix: no disk read.
  auto held = entryOf(range(257));
  // The held entry's token 257 differs from the prompt's 1000, so it is cut from 257 to 256. That
  // equals the shared prefix, and the disk could add nothing.
  auto start = chooseStartingCache(held, prompt, {}, model, disk, 256, lines.log());
  EXPECT_EQ(start.entry, held);
  EXPECT_EQ(start.cachedTokens, 256);
  EXPECT_TRUE(lines.lines.empty());

  // A shorter held entry is replaced by the prefix from disk.
  start = chooseStartingCache(entryOf(range(10)), prompt, {}, model, disk, 256, lines.log());
  // Memory covered only 10 tokens against the 256 on disk, so the longer start wins.
  EXPECT_EQ(start.cachedTokens, 256);
  EXPECT_EQ(start.entry->cache.front()->offset(), 256);
  EXPECT_TRUE(lines.has("prompt cache: loaded 256 prefix tokens from disk"));

  // A prefix as long as the prompt is never looked up.
  lines.lines.clear();
  // The file for exactly these 256 tokens exists, but using it whole would leave nothing to
  // evaluate. With no held entry either, the run starts from 0.
  start = chooseStartingCache(nullptr, range(256), {}, model, disk, 256, lines.log());
  EXPECT_EQ(start.cachedTokens, 0);
  EXPECT_TRUE(lines.lines.empty());
}

// A check of byte sizes alone would let these files through, so shape and type have to be compared
// with the model's own caches. A mismatch costs a recomputation, not the request.
TEST_F(DiskPrefixTest, AFileOfTheRightSizeInAnotherShapeOrTypeIsRemovedAndThePromptComputed) {
  // Each holds as many bytes as the model's float32 [1, 1, n, 4] arrays.
  struct Case {
    arrays::Shape shape;
    arrays::Dtype dtype;
    const char* stored;
  };
  // For 300 positions each array has 4800 bytes: 2 x 300 x 2 x 4 and 300 x 8 x 2, against the
  // model's 300 x 4 x 4. The messages say 256 because the saved copies were cut to the prefix.
  const Case cases[] = {
      {{1, 2, 300, 2}, arrays::Dtype::Float32, "layer 0 array 0 is float32[1,2,256,2]"},
      {{1, 1, 300, 8}, arrays::Dtype::BFloat16, "layer 0 array 0 is bfloat16[1,1,256,8]"},
  };
  CacheMaker model;
  auto prompt = range(256);
  prompt.push_back(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    PromptCacheEntry odd;
    odd.tokens = range(300);
    for (int layer = 0; layer < 2; ++layer) {
      auto cache = std::make_shared<LMCommon::KVCacheSimple>();
      const auto keys = arrays::zeros(c.shape, c.dtype);
      cache->update(keys, keys);
      odd.cache.push_back(cache);
    }
    // Saving does not compare the layout with a model, so the odd file is written and is refused
    // only when a run looks it up.
    savePromptPrefix(odd, 256, disk, lines.log());
    ASSERT_EQ(files().size(), 1u);

    const auto start = chooseStartingCache(nullptr, prompt, {}, model, disk, 256, lines.log());
    EXPECT_EQ(start.cachedTokens, 0);
    EXPECT_EQ(start.entry->cache.front()->offset(), 0);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(lines.lines.back().starts_with("prompt cache: ignoring mismatched ")) << lines.lines.back();
    EXPECT_NE(lines.lines.back().find(c.stored), std::string::npos) << lines.lines.back();
  }

  // The model's own layout still loads.
  savePromptPrefix(*entryOf(range(300)), 256, disk, lines.log());
  // The same key as the refused files, now with the right layout: it loads and stays on disk, so
  // the refusals above came from the layout and not from the lookup.
  const auto start = chooseStartingCache(nullptr, prompt, {}, model, disk, 256, lines.log());
  EXPECT_EQ(start.cachedTokens, 256);
  EXPECT_EQ(files().size(), 1u);
}

TEST(PromptCacheLayout, AnotherKindIsAMismatchUnlessTheRunsCompressToIt) {
  // Sets keys and values directly because update() is given both for the same positions in these
  // tests, while one case needs them to differ in length.
  auto simple = [](std::int64_t keyPositions, std::int64_t valuePositions) {
    auto cache = std::make_shared<LMCommon::KVCacheSimple>();
    cache->setState({arrays::zeros({1, 1, keyPositions, 32}), arrays::zeros({1, 1, valuePositions, 32})});
    return cache;
  };
  // One position is enough for the reference layout: a stored cache of 8 positions still matches
  // it, so the number of positions is not part of the comparison.
  const LMCommon::KVCacheList layout{simple(1, 1)};
  const LMCommon::KVCacheList quantised{simple(8, 8)->toQuantized(32, 8)};
  struct Case {
    const char* name;
    LMCommon::KVCacheList stored;
    std::optional<std::string> convertedKind;
    std::optional<std::string> why;
  };
  // A quantised layer is accepted only if the kind the runs convert to has the same name; another
  // compressed kind does not count. Keys of 8 and values of 7 positions are refused although the
  // kind is right. No text means a match.
  const Case cases[] = {
      {"a quantised layer where the runs never quantise", quantised, std::nullopt,
       "layer 0 is a QuantizedKVCache, the model keeps a KVCache"},
      {"a quantised layer where the runs quantise", quantised, "QuantizedKVCache", std::nullopt},
      {"a quantised layer where the runs compress another way", quantised, "TurboQuantKVCache",
       "layer 0 is a QuantizedKVCache, the model keeps a KVCache"},
      {"values shorter than the keys", {simple(8, 7)}, std::nullopt, "layer 0 holds arrays of different lengths"},
      {"the model's own layout", {simple(8, 8)}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(promptCacheLayoutMismatch(c.stored, layout, c.convertedKind), c.why);
  }
}
