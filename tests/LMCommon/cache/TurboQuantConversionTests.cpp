/*
 * Covers how full-precision layer caches are replaced by compressed ones, how their status is
 * reported, and how they survive a prompt cache file. Conversion walks the leaves of the cache
 * list, replaces eligible layers with caches that still hold raw positions, and leaves coding for
 * a later step. The tests therefore call the compression explicitly wherever they need coded
 * arrays. Results are mostly compared as a string with one letter per leaf, which makes the choice
 * for each layer position visible. The file tests save, reload and compare attention output, then
 * damage one part of the state or metadata at a time.
 */
#include "AttentionReference.hpp"
#include "shared/ScratchFolder.hpp"

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/TurboQuantConversion.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

// With n of 0 the cache is left without any update, so it has no arrays at all, not arrays of
// length zero. Fixed seeds make each call with the same arguments produce the same contents.
std::shared_ptr<KVCacheSimple> holding(std::int64_t n, std::int64_t keyDim = 64, std::int64_t valueDim = 64) {
  auto cache = std::make_shared<KVCacheSimple>();
  if (n > 0) cache->update(randomArray({1, 2, n, keyDim}, 1), randomArray({1, 2, n, valueDim}, 2));
  return cache;
}

// Returns null for any other cache kind, so the tests also use it as a yes or no question about
// whether a layer was converted.
std::shared_ptr<TurboQuantKVCache> turbo(const std::shared_ptr<KVCache>& cache) {
  return std::dynamic_pointer_cast<TurboQuantKVCache>(cache);
}
std::shared_ptr<QuantizedKVCache> quantized(const std::shared_ptr<KVCache>& cache) {
  return std::dynamic_pointer_cast<QuantizedKVCache>(cache);
}

// "T" TurboQuant, "Q" 8-bit affine (group 64), "S" simple, "R" rotating.
std::string kinds(const KVCacheList& caches) {
  // A lower-case letter marks the right cache kind with unexpected parameters, so a wrong seed,
  // width or group size fails the string comparison too. Nested lists are flattened, giving one
  // letter per leaf.
  std::string out;
  for (const auto& leaf : kvCacheLeaves(caches)) {
    if (auto t = turbo(leaf.cache))
      out += t->seed() == 42 ? "T" : "t";
    else if (auto q = quantized(leaf.cache))
      out += q->bits() == 8 && q->groupSize() == 64 ? "Q" : "q";
    else if (std::dynamic_pointer_cast<RotatingKVCache>(leaf.cache))
      out += "R";
    else
      out += "S";
  }
  return out;
}

}  // namespace

TEST(TurboQuantConversion, BoundaryLayersKeepEightBitAffineWhenTheWidthsAreLow) {
  // The number of protected layers shrinks with the depth: 28 layers keep two at each end, 3
  // layers keep one at each end, and 2 layers are both ends. Raw keys with 4-bit values protect
  // none, while the same raw keys with 2-bit values do.
  struct Case {
    const char* scheme;
    std::int64_t layers, keyBits, valueBits;
    std::string expected;
  } cases[] = {
      {"turbo4", 28, 4, 4, "QQ" + std::string(24, 'T') + "QQ"},
      {"turbo8v4", 28, 8, 4, std::string(28, 'T')},
      {"turbo3", 3, 3, 3, "QTQ"},
      {"turbo0v2", 2, 0, 2, "QQ"},
      {"turbo0v4", 2, 0, 4, "TT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    KVCacheList caches;
    for (std::int64_t i = 0; i < c.layers; ++i) caches.push_back(holding(3, 128, 128));
    EXPECT_TRUE(maybeTurboQuantizeKVCache(caches, c.keyBits, c.valueBits, 0));
    EXPECT_EQ(kinds(caches), c.expected);
    for (const auto& cache : caches) {
      EXPECT_EQ(cache->offset(), 3);
      if (auto t = turbo(cache)) {
        // Positions are handed over raw; coding waits for the first step.
        EXPECT_FALSE(t->isCompressed());
        // Two arrays are the raw keys and values; a coded cache has a different layout.
        EXPECT_EQ(t->state().size(), 2u);
        // The general width is the larger of the two, so raw keys (0) with 4-bit values report 4.
        EXPECT_EQ(t->bits(), std::max(c.keyBits, c.valueBits));
        EXPECT_EQ(t->keyBits(), c.keyBits);
      }
    }
  }
}

TEST(TurboQuantConversion, ConvertsOnlyLayersPastTheStart) {
  // The offset must be strictly greater than the start: 5 after start 5 waits, 6 converts. An
  // empty layer therefore waits even with start 0.
  struct Case {
    std::int64_t offset, start;
    bool converts;
  } cases[] = {{1, 0, true}, {0, 0, false}, {5, 5, false}, {6, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " after start " << c.start);
    KVCacheList caches{holding(c.offset)};
    EXPECT_EQ(maybeTurboQuantizeKVCache(caches, 0, 4, c.start), c.converts);
    EXPECT_EQ(turbo(caches[0]) != nullptr, c.converts);
  }
  // The conversion is idempotent: converted layers are left as they are.
  KVCacheList caches{holding(4)};
  maybeTurboQuantizeKVCache(caches, 4, 4, 0);
  auto first = caches[0];
  // True here means that nothing is left to wait for, not that something changed. The pointer
  // comparison below shows that the converted cache was not rebuilt.
  EXPECT_TRUE(maybeTurboQuantizeKVCache(caches, 4, 4, 0));
  EXPECT_EQ(caches[0].get(), first.get());
}

TEST(TurboQuantConversion, LayersThatCannotBeStoredStayFullPrecisionWithoutWaiting) {
  // Eight-bit keys need a group size dividing the head dimension; codebook
  // coding needs equal key and value head dimensions.
  KVCacheList affineKeys{holding(3, 80, 80)};
  // The call still returns true for a layer it cannot convert. Returning false would tell the
  // caller to keep trying on later steps, though the head dimension will not change.
  EXPECT_TRUE(maybeTurboQuantizeKVCache(affineKeys, 8, 4, 0));
  EXPECT_EQ(kinds(affineKeys), "S");
  // Raw keys do not lift the rule: with key width 0, unequal head dimensions of 64 and 128 still
  // rule the layer out.
  KVCacheList uneven{holding(3, 64, 128)};
  EXPECT_TRUE(maybeTurboQuantizeKVCache(uneven, 0, 4, 0));
  EXPECT_EQ(kinds(uneven), "S");
  // The compatibility check says the same before anything is converted.
  KVCacheConfiguration configuration;
  configuration.strategy = KVCacheConfiguration::Strategy::turboQuant(TurboQuantKVCacheConfiguration::keys0Values4());
  EXPECT_EQ(KVCacheLeaf({0}, uneven[0]).isCompatible(configuration, {}), false);
  EXPECT_EQ(KVCacheLeaf({0}, holding(3, 64, 64)).isCompatible(configuration, {}), true);
}

TEST(TurboQuantConversion, LeavesInsideCacheListsAreConvertedInPlace) {
  auto inner = std::make_shared<CacheList>(KVCacheList{std::make_shared<ArraysCache>(2), holding(3)});
  auto outer = std::make_shared<CacheList>(KVCacheList{holding(3), inner});
  KVCacheList caches{holding(3), outer};
  EXPECT_TRUE(maybeTurboQuantizeKVCache(caches, 0, 4, 0));
  // Both containers must remain the same objects, with just their elements replaced, so that code
  // already holding a pointer to a list sees the converted layers. The ArraysCache beside the
  // inner leaf does not stop the conversion.
  EXPECT_EQ(caches[1].get(), outer.get());
  EXPECT_EQ((*outer)[1].get(), inner.get());
  EXPECT_TRUE(turbo((*inner)[1]));  // path [1, 1, 1]
  EXPECT_TRUE(turbo((*outer)[0]));
}

TEST(TurboQuantConversionDeathTest, SlidingWindowNoticeIsPrintedOncePerProcess) {
  // This style runs the test binary again for the child instead of merely forking. A plain fork
  // would inherit the once-only flag if an earlier test in the same process had already printed
  // the notice.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts a fresh process, so the once-only flag is unset there.
  auto run = [] {
    KVCacheList caches;
    for (int i = 0; i < 5; ++i) caches.push_back(std::make_shared<RotatingKVCache>(16));
    caches.push_back(holding(3));
    caches.push_back(holding(3));
    // Standard output is captured across both conversion calls, so the exact comparison below
    // fails if the notice is missing, printed twice or joined by other output.
    testing::internal::CaptureStdout();
    maybeTurboQuantizeKVCache(caches, 0, 4, 0);
    maybeTurboQuantizeKVCache(caches, 0, 4, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string notice = turboQuantRotatingLayersNotice({{0}, {1}, {2}, {3}, {4}}) + "\n";
    // The verdict goes to standard error because that is the stream a death test matches against.
    // The explicit exit then supplies the code 0 that the parent expects.
    std::fprintf(stderr, "exactly one notice: %d, layers: %s\n", printed == notice ? 1 : 0, kinds(caches).c_str());
    std::exit(0);
  };
  const std::string notice =
      "[TurboQuant] KV compression was requested, but layer(s) at index 0, 1, 2, 3, 4 use RotatingKVCache "
      "(sliding-window) and will stay fp16. TurboQuant only compresses non-rotating (global) KV cache layers.";
  EXPECT_EQ(turboQuantRotatingLayersNotice({{0}, {1}, {2}, {3}, {4}}), notice);
  // A nested layer is named by its path joined with dots, while commas separate the layers.
  EXPECT_THAT(turboQuantRotatingLayersNotice({{2, 0, 1}, {3}}), testing::HasSubstr("at index 2.0.1, 3 use"));
  // The five sliding-window layers stay as they are, and the two simple layers after them are
  // still converted.
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), testing::HasSubstr("exactly one notice: 1, layers: RRRRRTT"));
}

TEST(TurboQuantConversion, OlderSchemeNamesConvertThroughTheSameRoute) {
  KVCacheList caches{holding(2), holding(2), holding(2)};
  // No affine width is given, so the scheme name alone selects the conversion. Three layers at 3
  // bits give the same pattern as the direct call.
  maybeCompressKVCache(caches, std::nullopt, 64, 0, std::string("turbo3"));
  EXPECT_EQ(kinds(caches), "QTQ");
}

TEST(TurboQuantStatus, LayersArePendingUntilCompressedThenActive) {
  KVCacheConfiguration configuration;
  configuration.strategy = KVCacheConfiguration::Strategy::turboQuant(TurboQuantKVCacheConfiguration::keys0Values4());
  KVCachePlan plan{configuration, {}};
  KVCacheList caches{std::make_shared<TurboQuantKVCache>(4, 0, 4, 42)};
  // This pointer refers to the object inside the list, so compressing through it changes what the
  // next status query sees.
  auto cache = turbo(caches[0]);
  cache->update(randomArray({1, 2, 3, 64}, 1), randomArray({1, 2, 3, 64}, 2));
  auto pending = kvCacheLayerStatuses(caches, plan).front();
  EXPECT_EQ(pending.state, KVCacheLayerStatus::State::pending);
  EXPECT_EQ(pending.reason, KVCacheLayerStatus::Reason::awaitingCompressionStart);
  EXPECT_EQ(pending.resolvedStrategy, KVCacheStrategyIdentifier::turboQuant());
  cache->compressRawStore();
  auto active = kvCacheLayerStatuses(caches, plan).front();
  EXPECT_EQ(active.state, KVCacheLayerStatus::State::active);
  EXPECT_EQ(active.reason, std::nullopt);
  // Status is judged against the plan as well as the cache: the same compressed layer that was
  // active above is skipped once the plan asks for affine storage.
  KVCacheConfiguration affine;
  affine.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(8, 64, 0));
  auto other = kvCacheLayerStatuses(caches, KVCachePlan{affine, {}}).front();
  EXPECT_EQ(other.state, KVCacheLayerStatus::State::skipped);
  EXPECT_EQ(other.reason, KVCacheLayerStatus::Reason::differentStrategy);
}

TEST(TurboQuantPromptCacheFile, EveryFormIsSavedAndRestored) {
  ScratchFolder folder;
  KVCacheList caches;
  // Key width 0 keeps raw keys, 8 stores affine keys and 3 stores codebook codes, so the three
  // caches save differently shaped states.
  for (std::int64_t keyBits : {0, 8, 3}) {
    auto cache = std::make_shared<TurboQuantKVCache>(4, keyBits, 4, 42);
    cache->update(randomArray({1, 2, 40, 64}, keyBits + 1), randomArray({1, 2, 40, 64}, keyBits + 2));
    cache->compressRawStore();
    caches.push_back(cache);
  }
  // This cache is never compressed, and its seed and widths differ from the others. Restoring must
  // bring back the uncompressed form and these parameters instead of falling back to common ones.
  auto raw = std::make_shared<TurboQuantKVCache>(2, 2, 2, 7);
  raw->update(randomArray({1, 2, 5, 64}, 9), randomArray({1, 2, 5, 64}, 10));
  caches.push_back(raw);
  caches.push_back(std::make_shared<CacheList>(KVCacheList{caches[2]->copy()}));
  const auto path = folder.path() / "turbo.safetensors";
  savePromptCache(path, caches, {{"k", "v"}});
  auto restored = loadPromptCacheSnapshot(path).cache;
  ASSERT_EQ(restored.size(), caches.size());
  // Four query heads against two key and value heads make each stored head serve two queries, so
  // the comparison covers shared heads too.
  auto q = randomArray({1, 4, 1, 64}, 20), step = randomArray({1, 2, 1, 64}, 21);
  // The loop stops at four because the fifth entry is a list, not a TurboQuant cache; its nested
  // layer is checked separately below.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto original = turbo(caches[i]), back = turbo(restored[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->metaState(), original->metaState());
    EXPECT_EQ(back->isCompressed(), original->isCompressed());
    EXPECT_EQ(back->state().size(), original->state().size());
    auto expected = original->compressedAttention(q, step, step, AttentionMaskMode::none(), 0.125f);
    // A difference of exactly 0 is required: the file must keep the arrays bit for bit, and the
    // restored seed must lead to the same rotation.
    EXPECT_EQ(maxAbsDiff(back->compressedAttention(q, step, step, AttentionMaskMode::none(), 0.125f), expected), 0.0f);
  }
  auto nested = std::dynamic_pointer_cast<CacheList>(restored[4]);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(turbo((*nested)[0]));
}

TEST(TurboQuantPromptCacheFile, DamagedLayersAreRefusedByMessage) {
  auto cache = std::make_shared<TurboQuantKVCache>(4, 4, 4, 42);
  cache->update(randomArray({1, 2, 4, 64}, 1), randomArray({1, 2, 4, 64}, 2));
  cache->compressRawStore();
  // The four arrays are key codes, key norms, value codes and value norms, in that order. In the
  // metadata, the first value is the offset and the last is the seed.
  const auto state = cache->state();
  const std::vector<std::string> meta = cache->metaState();
  // The arrays and metadata are taken by value, so each case damages its own copy and the good
  // originals stay usable. Just KVCacheError is turned into text; any other exception fails the
  // test.
  auto message = [](std::vector<arrays::Array> s, std::vector<std::string> m) -> std::string {
    try {
      restorePromptCacheLayer("TurboQuantKVCache", std::move(s), m);
    } catch (const KVCacheError& e) {
      return e.message();
    }
    return "restored";
  };
  const std::string badMeta = "Invalid TurboQuantKVCache metaState";
  // The first group fails while parsing: four values instead of five, a letter, a negative seed,
  // and 2^64, which is one more than an unsigned 64-bit seed can hold. The largest seed, 2^64 - 1,
  // is accepted.
  EXPECT_EQ(message(state, {"4", "4", "4", "4"}), badMeta);
  EXPECT_EQ(message(state, {"4", "4", "x", "4", "42"}), badMeta);
  EXPECT_EQ(message(state, {"4", "4", "4", "4", "-1"}), badMeta);
  EXPECT_EQ(message(state, {"4", "4", "4", "4", "18446744073709551616"}), badMeta);
  EXPECT_EQ(message(state, {"4", "4", "4", "4", "18446744073709551615"}), "restored");
  // Here each value parses, but a width of 5 is refused, which gives a different message from the
  // parsing failures above.
  EXPECT_EQ(message(state, {"4", "5", "5", "4", "42"}), "Corrupt prompt cache: invalid TurboQuantKVCache metadata.");
  const std::string badState = "Corrupt prompt cache: invalid TurboQuantKVCache state.";
  EXPECT_EQ(message({state[0], state[1], state[2]}, meta), badState);            // three arrays need raw keys
  EXPECT_EQ(message({state[0], state[1], state[3], state[2]}, meta), badState);  // norms where codes belong
  EXPECT_EQ(message(state, {"9", "4", "4", "4", "42"}), badState);               // offset beyond the arrays
  // Value codes cut to three positions no longer match norms for four, so the arrays must agree
  // with one another as well as with the offset.
  EXPECT_EQ(message({state[0], state[1], arrays::sliceAxis(state[2], 2, 0, 3), state[3]}, meta), badState);
  // No arrays together with offset 0 is a valid empty cache, not damage.
  EXPECT_EQ(message({}, {"0", "4", "4", "4", "42"}), "restored");
}
