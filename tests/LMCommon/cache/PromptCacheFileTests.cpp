/*
 * Saves lists of KV caches to safetensors files and reads them back, checking that contents
 * survive exactly and that malformed files are refused with a fixed message. The tests either go
 * through savePromptCache or write tensors and string metadata by hand, then load with
 * loadPromptCacheSnapshot, which also returns model state, or with loadPromptCache, which does
 * not. Tensors are keyed by layer and array index; metadata keys start with 0 for a layer's own
 * strings, 1 for user metadata and model state, and 2 for class names. The fixture supplies the
 * directory the files go into.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

using namespace LMCommon;
namespace fs = std::filesystem;

namespace {

// Values climb in quarters from start and repeat after 97 elements, so they stay within start +
// 24. Quarters of that size are exact in float16 too, so the conversion loses nothing and round
// trips can be compared for equality.
arrays::Array ramp(arrays::Shape shape, float start, arrays::Dtype dtype = arrays::float32) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  std::vector<float> data;
  for (std::int64_t i = 0; i < n; ++i) data.push_back(start + float(i % 97) * 0.25f);
  return arrays::astype(arrays::Array(data, shape), dtype);
}

void expectSameArrays(const std::vector<arrays::Array>& a, const std::vector<arrays::Array>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].shape(), b[i].shape()) << "array " << i;
    EXPECT_EQ(a[i].dtype(), b[i].dtype()) << "array " << i;
    // equal works element by element, so the result is turned into integers and each must be 1. An
    // array without elements passes on shape and dtype alone.
    auto same = arrays::astype(arrays::equal(a[i], b[i]), arrays::int32).toVector<std::int32_t>();
    EXPECT_THAT(same, testing::Each(1)) << "array " << i;
  }
}

// Same kind, contents and settings, recursively through cache lists.
void expectSameCache(const KVCache& a, const KVCache& b) {
  // The checks hold for a cache list as well because its state and metaState carry the arrays,
  // class names and strings of its children in one flat sequence.
  EXPECT_EQ(cacheClassName(a), cacheClassName(b));
  EXPECT_EQ(a.offset(), b.offset());
  EXPECT_EQ(a.metaState(), b.metaState());
  expectSameArrays(a.state(), b.state());
}

class PromptCacheFile : public testing::Test {
 protected:
  fs::path file(const std::string& name = "cache.safetensors") const { return dir_ / name; }

  // A hand-made file, for contents the writer never produces.
  fs::path crafted(const std::map<std::string, arrays::Array>& tensors,
                   const std::map<std::string, std::string>& metadata) const {
    auto path = file("crafted.safetensors");
    arrays::saveSafetensors(path, tensors, metadata);
    return path;
  }

  // Declared before dir_ because members are initialised in declaration order and dir_ reads its
  // path.
  TestSupport::TempDirectory folder_;
  fs::path dir_ = folder_.path();
};

arrays::Array kv(float start = 0) { return ramp({1, 2, 3, 4}, start); }

}  // namespace

TEST_F(PromptCacheFile, EveryKindRoundTripsExactlyWithMetadataAndModelState) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(ramp({1, 2, 5, 8}, 0, arrays::float16), ramp({1, 2, 5, 8}, 1, arrays::float16));
  auto empty = std::make_shared<KVCacheSimple>();
  // Seven single steps overflow the four slots: with one kept position the ring ends up holding
  // steps 0, 4, 5 and 6, so offset and buffer length differ in the saved data.
  auto rotating = std::make_shared<RotatingKVCache>(4, 1);
  for (int step = 0; step < 7; ++step)
    rotating->update(ramp({1, 1, 1, 4}, float(step)), ramp({1, 1, 1, 4}, -float(step)));
  // Quantized caches are filled through updateQuantized; their plain update ends the process.
  auto quantized = std::make_shared<QuantizedKVCache>(32, 4);
  quantized->updateQuantized(ramp({1, 2, 3, 64}, 0), ramp({1, 2, 3, 64}, 2));
  auto chunked = std::make_shared<ChunkedKVCache>(8);
  chunked->update(kv(), kv(1));
  auto arraysCache = std::make_shared<ArraysCache>(3);
  // Slots 0 and 1 stay unset, so the file has to record which slot the one array belongs to.
  arraysCache->setSlot(2, ramp({1, 6}, 3));
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, ramp({1, 3, 4}, 1));
  mamba->setSlot(1, ramp({1, 2, 4, 4}, 2));
  auto innerRotating = std::make_shared<RotatingKVCache>(16);
  innerRotating->update(kv(5), kv(6));
  // The list gets copies of simple and mamba, since those two are layers in their own right as
  // well. The list inside the list makes the reader recurse.
  auto nested = std::make_shared<CacheList>(KVCacheList{
      simple->copy(), std::make_shared<CacheList>(KVCacheList{innerRotating, std::make_shared<KVCacheSimple>()}),
      mamba->copy()});
  KVCacheList caches{simple, empty, rotating, quantized, chunked, arraysCache, mamba, nested};

  LMOutput::State state;
  state.set(LMOutput::Key<arrays::Array>("b"), std::optional<arrays::Array>(ramp({2}, 7)));
  state.set(LMOutput::Key<arrays::Array>("a.x"), std::optional<arrays::Array>(ramp({3, 1}, 9)));
  savePromptCache(file(), caches, {{"key", "abc"}, {"tokens", "300"}}, state);

  // Entries are numbered in key order.
  auto raw = arrays::loadSafetensors(file());
  EXPECT_EQ(raw.metadata.at("1.__lm_state_0_key"), "a.x");
  EXPECT_EQ(raw.metadata.at("1.__lm_state_1_key"), "b");
  // With model state present, the stored class name carries a marker prefix; 2.7 is the class of
  // layer 7.
  EXPECT_EQ(raw.metadata.at("2.7"), "__lm_state_v1__:CacheList");
  EXPECT_EQ(raw.arrays.count("1.0"), 0u);  // the empty simple cache has no tensor

  auto snapshot = loadPromptCacheSnapshot(file());
  ASSERT_EQ(snapshot.cache.size(), caches.size());
  for (std::size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    expectSameCache(*caches[i], *snapshot.cache[i]);
  }
  EXPECT_EQ(snapshot.metadata, (std::map<std::string, std::string>{{"key", "abc"}, {"tokens", "300"}}));
  ASSERT_TRUE(snapshot.state);
  auto b = snapshot.state->get(LMOutput::Key<arrays::Array>("b"));
  ASSERT_TRUE(b);
  expectSameArrays({*b}, {ramp({2}, 7)});
  EXPECT_TRUE(snapshot.state->get(LMOutput::Key<arrays::Array>("a.x")));

  // The restored caches work on: the rotating one keeps its window.
  auto restoredRotating = snapshot.cache[2];
  // Both caches take the same step 7, which belongs in slot 1 over step 4. A write index restored
  // wrongly would put it elsewhere and show up in the comparison.
  restoredRotating->update(ramp({1, 1, 1, 4}, 7), ramp({1, 1, 1, 4}, -7));
  rotating->update(ramp({1, 1, 1, 4}, 7), ramp({1, 1, 1, 4}, -7));
  expectSameCache(*rotating, *restoredRotating);

  // loadPromptCache has no place in its result for model state, so it refuses the file instead of
  // dropping the state without notice.
  EXPECT_THAT([&] { loadPromptCache(file()); },
              testing::ThrowsMessage<KVCacheError>(testing::StrEq(
                  "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it")));
}

TEST_F(PromptCacheFile, WithoutModelStateTheFileCarriesNoMarker) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(kv(), kv(1));
  savePromptCache(file(), {simple}, {}, LMOutput::State());  // empty state = none
  // KVCacheSimple is stored under the name KVCache, here without the marker prefix.
  EXPECT_EQ(arrays::loadSafetensors(file()).metadata.at("2.0"), "KVCache");
  auto [caches, metadata] = loadPromptCache(file());
  ASSERT_EQ(caches.size(), 1u);
  expectSameCache(*simple, *caches[0]);
  EXPECT_TRUE(metadata.empty());
  EXPECT_FALSE(loadPromptCacheSnapshot(file()).state);

  // An empty list reads back empty, with its metadata.
  savePromptCache(file("empty.safetensors"), {}, {{"k", "v"}});
  auto snapshot = loadPromptCacheSnapshot(file("empty.safetensors"));
  EXPECT_TRUE(snapshot.cache.empty());
  EXPECT_EQ(snapshot.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_F(PromptCacheFile, WriterRefusesReservedKeysAndStateWithoutCaches) {
  auto simple = std::make_shared<KVCacheSimple>();
  EXPECT_THAT(
      [&] {
        savePromptCache(file(), {simple}, {{"__lm_state_x", "1"}});
      },
      testing::ThrowsMessage<KVCacheError>(
          testing::StrEq("User metadata uses the reserved prompt cache state namespace")));
  // The reserved key is caught before a file appears, so a refused save leaves nothing behind.
  EXPECT_FALSE(fs::exists(file()));

  LMOutput::State state;
  state.set(LMOutput::Key<arrays::Array>("a"), std::optional<arrays::Array>(ramp({1}, 0)));
  EXPECT_THAT([&] { savePromptCache(file(), {}, {}, state); },
              testing::ThrowsMessage<KVCacheError>(testing::StrEq("Model state requires at least one prompt cache")));
  LMOutput::State notArrays;
  // An int can sit in the state in memory but has no form in the file; it is refused with the
  // state's own error type and again leaves no file.
  notArrays.set(LMOutput::Key<int>("n"), std::optional<int>(3));
  EXPECT_THROW(savePromptCache(file(), {simple}, {}, notArrays), LMOutput::State::SerializationError);
  EXPECT_FALSE(fs::exists(file()));

  // The prefix further inside a key is allowed.
  savePromptCache(file(), {simple}, {{"x__lm_state_", "1"}});
  EXPECT_EQ(loadPromptCache(file()).second.at("x__lm_state_"), "1");
}

TEST_F(PromptCacheFile, MetadataKeysAreGroupedByTheirNonEmptyParts) {
  // Keys are split at dots and empty parts dropped: 1.a..b becomes group 1 with key a.b, and 1.
  // has nothing left to name, so it vanishes. The entries marked ignored have too few parts, an
  // unknown group, a negative index or an index far too large; if the last one counted, it would
  // demand a huge list. Only 0.0.0 and 2.0 describe a layer, hence one cache.
  auto path = crafted({}, {{"0.0.0", ""},
                           {"2.0", "KVCache"},
                           {"1.a..b", "1"},
                           {"1..c", "2"},
                           {"1.d.", "3"},
                           {"1.", "4"},
                           {"0.7", "ignored"},
                           {"3.0", "ignored"},
                           {"0.-1.0", "ignored"},
                           {"2.99999999999999", "ignored"}});
  auto snapshot = loadPromptCacheSnapshot(path);
  EXPECT_EQ(snapshot.cache.size(), 1u);
  EXPECT_EQ(snapshot.metadata, (std::map<std::string, std::string>{{"a.b", "1"}, {"c", "2"}, {"d", "3"}}));
}

TEST_F(PromptCacheFile, DamagedFilesAreRefusedByMessage) {
  using Meta = std::map<std::string, std::string>;
  using Tensors = std::map<std::string, arrays::Array>;
  // The smallest valid file: one layer whose only string is the empty placeholder of a simple
  // cache, with no tensors.
  const Meta oneSimple{{"0.0.0", ""}, {"2.0", "KVCache"}};
  // base is taken by value, so each case changes its own copy; a key already there is overwritten,
  // which is how a case breaks a valid entry.
  auto with = [](Meta base, const Meta& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  // Together with stateTensor this forms a complete file with one state entry. Version, count,
  // key, tensor and the marker on the class name have to agree, and the state cases below put them
  // out of step.
  const Meta validState{{"1.__lm_state_version", "1"},
                        {"1.__lm_state_count", "1"},
                        {"1.__lm_state_0_key", "k"},
                        {"2.0", "__lm_state_v1__:KVCache"},
                        {"0.0.0", ""}};
  const Tensors stateTensor{{"__lm_state_tensor_0", ramp({2}, 0)}};
  struct Case {
    const char* name;
    Tensors tensors;
    Meta metadata;
    std::string message;
  };
  // The text tells which check fires first when several could. A state count of nine trillion
  // stops at entry 1, the first one missing, just as a count of 2 does, so the reader must not
  // allocate by the declared count. The same goes for the slot count of ArraysCache. List metadata
  // is read in sequence: child count, then for each child its class name, array count, string
  // count and strings; 1, KVCache, 0 thus ends before the string count and is truncated.
  const std::vector<Case> cases{
      {"counts differ", {}, with(oneSimple, {{"2.1", "KVCache"}}), "Mismatch in cache counts"},
      {"layer out of range",
       {{"3.0", kv()}},
       with(oneSimple, {{"0.1.0", ""}, {"0.2.0", ""}, {"2.1", "KVCache"}, {"2.2", "KVCache"}}),
       "Corrupt prompt cache: invalid array key '3.0'."},
      {"three-part tensor key", {{"0.0.1", kv()}}, oneSimple, "Corrupt prompt cache: invalid array key '0.0.1'."},
      {"gap in indices",
       {{"0.0", kv()}, {"0.2", kv()}},
       oneSimple,
       "Corrupt prompt cache: cache 0 has non-contiguous array indices."},
      {"reserved key without version",
       {},
       with(oneSimple, {{"1.__lm_state_x", "1"}}),
       "Unsupported prompt cache state format"},
      {"state count zero", stateTensor, with(validState, {{"1.__lm_state_count", "0"}}),
       "Invalid prompt cache state count"},
      {"state entry missing", stateTensor, with(validState, {{"1.__lm_state_count", "2"}}),
       "Invalid prompt cache state entry at index 1"},
      {"huge state count", stateTensor, with(validState, {{"1.__lm_state_count", "9000000000000"}}),
       "Invalid prompt cache state entry at index 1"},
      {"duplicate state key",
       {{"__lm_state_tensor_0", ramp({2}, 0)}, {"__lm_state_tensor_1", ramp({2}, 0)}},
       with(validState, {{"1.__lm_state_count", "2"}, {"1.__lm_state_1_key", "k"}}),
       "Duplicate prompt cache state key: k"},
      {"extra reserved key", stateTensor, with(validState, {{"1.__lm_state_extra", "1"}}),
       "Unexpected prompt cache state metadata"},
      {"extra state tensor",
       {{"__lm_state_tensor_0", ramp({2}, 0)}, {"__lm_state_tensor_7", ramp({2}, 0)}},
       validState,
       "Unexpected prompt cache state tensors"},
      {"state without marker", stateTensor, with(validState, {{"2.0", "KVCache"}}),
       "Prompt cache model state is missing its compatibility marker"},
      {"marker without state",
       {},
       with(oneSimple, {{"2.0", "__lm_state_v1__:KVCache"}}),
       "Prompt cache compatibility marker has no model state"},
      {"simple placeholder",
       {},
       with(oneSimple, {{"0.0.0", "x"}}),
       "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder."},
      {"simple two strings",
       {},
       with(oneSimple, {{"0.0.1", ""}, {"2.0", "KVCacheSimple"}}),
       "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"simple one array",
       {{"0.0", kv()}},
       oneSimple,
       "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"simple rank 3",
       {{"0.0", ramp({2, 3, 4}, 0)}, {"0.1", ramp({2, 3, 4}, 0)}},
       oneSimple,
       "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"rotating wrapped flag",
       {},
       {{"2.0", "RotatingKVCache"},
        {"0.0.0", "0"},
        {"0.0.1", "4"},
        {"0.0.2", "256"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"0.0.5", "requested"},
        {"0.0.6", "maybe"}},
       "Corrupt prompt cache: invalid RotatingKVCache wrapped flag 'maybe'."},
      {"rotating capacity origin",
       {},
       {{"2.0", "RotatingKVCache"},
        {"0.0.0", "0"},
        {"0.0.1", "4"},
        {"0.0.2", "256"},
        {"0.0.3", "0"},
        {"0.0.4", "0"},
        {"0.0.5", "native"}},
       "Corrupt prompt cache: invalid RotatingKVCache capacity origin 'native'."},
      {"rotating maxSize None",
       {},
       {{"2.0", "RotatingKVCache"},
        {"0.0.0", "0"},
        {"0.0.1", "None"},
        {"0.0.2", "256"},
        {"0.0.3", "0"},
        {"0.0.4", "0"}},
       "Corrupt prompt cache: RotatingKVCache metadata must contain integers."},
      {"quantized not integers",
       {},
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "0"}, {"0.0.2", "64"}, {"0.0.3", "four"}},
       "Corrupt prompt cache: QuantizedKVCache metadata must contain integers."},
      {"quantized three arrays",
       {{"0.0", kv()}, {"0.1", kv()}, {"0.2", kv()}},
       {{"2.0", "QuantizedKVCache"}, {"0.0.0", "256"}, {"0.0.1", "0"}, {"0.0.2", "64"}, {"0.0.3", "4"}},
       "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
      {"chunked size",
       {},
       {{"2.0", "ChunkedKVCache"}, {"0.0.0", "big"}, {"0.0.1", "0"}},
       "Corrupt prompt cache: ChunkedKVCache metadata must contain integers."},
      {"unknown class", {}, with(oneSimple, {{"2.0", "FancyCache"}}), "Unknown cache class: FancyCache"},
      {"empty class name", {}, with(oneSimple, {{"2.0", ""}}), "Unknown cache class: "},
      {"huge arrays slot count",
       {},
       {{"2.0", "ArraysCache"}, {"0.0.0", "99999999999"}, {"0.0.1", ""}},
       "Corrupt prompt cache: invalid ArraysCache state or metadata shape."},
      {"list without count", {}, {{"2.0", "CacheList"}, {"0.0.0", "x"}}, "CacheList metaState missing child count"},
      {"list negative count",
       {},
       {{"2.0", "CacheList"}, {"0.0.0", "-1"}},
       "Corrupt prompt cache: invalid CacheList state or metadata shape."},
      {"list truncated",
       {},
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "0"}},
       "CacheList metaState truncated"},
      {"list bad state count",
       {},
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "two"}, {"0.0.3", "1"}},
       "CacheList: invalid stateCount for child"},
      {"list bad meta count",
       {},
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "0"}, {"0.0.3", "one"}},
       "CacheList: invalid metaStateCount for child"},
      // Declares two arrays where one remains: the child's own check fails.
      {"list child short of arrays",
       {{"0.0", kv()}},
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "KVCache"}, {"0.0.2", "2"}, {"0.0.3", "1"}, {"0.0.4", ""}},
       "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
      {"list child unknown",
       {},
       {{"2.0", "CacheList"}, {"0.0.0", "1"}, {"0.0.1", "Nope"}, {"0.0.2", "0"}, {"0.0.3", "0"}},
       "Unknown cache class: Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, which is loaded before the next one is written.
    auto path = crafted(c.tensors, c.metadata);
    EXPECT_THAT([&] { loadPromptCacheSnapshot(path); },
                testing::ThrowsMessage<KVCacheError>(testing::StrEq(c.message)));
  }
}

TEST_F(PromptCacheFile, OlderRotatingMetadataAndNestedListsStillRead) {
  // Five strings without origin and wrapped flag: keep 0, capacity 8, step 256, offset 3, write
  // index 3. Both tensors have three positions on axis 2, which matches the offset.
  auto path = crafted(
      {{"0.0", kv()}, {"0.1", kv(1)}},
      {{"2.0", "RotatingKVCache"}, {"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "256"}, {"0.0.3", "3"}, {"0.0.4", "3"}});
  auto caches = loadPromptCache(path).first;
  ASSERT_EQ(caches.size(), 1u);
  EXPECT_EQ(caches[0]->offset(), 3);
  EXPECT_EQ(caches[0]->maxSize(), 8);
}

TEST_F(PromptCacheFile, TruncatedFileFailsWithAReadError) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(kv(), kv(1));
  savePromptCache(file(), {simple}, {{"key", "k"}});
  const auto size = fs::file_size(file());
  // A safetensors file starts with an eight-byte header length, then a JSON header, then the
  // tensor data. 4 bytes cut the length itself, 40 cut the header, and size - 8 drops the last two
  // floats of the data. The literals are spelled as uintmax_t because the braced list needs a
  // single element type.
  for (auto keep : {std::uintmax_t{4}, std::uintmax_t{40}, size - 8}) {
    // A fresh copy each time, since the resize shortens it in place.
    fs::copy_file(file(), file("cut.safetensors"), fs::copy_options::overwrite_existing);
    fs::resize_file(file("cut.safetensors"), keep);
    // Any standard exception will do, as the failure may come from the safetensors reader rather
    // than from the cache code.
    EXPECT_THROW(loadPromptCacheSnapshot(file("cut.safetensors")), std::exception) << keep;
  }
}
