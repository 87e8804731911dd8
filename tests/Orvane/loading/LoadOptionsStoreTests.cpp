/*
 * Checks how per-model load options survive the trip between memory and a JSON file. Text goes in
 * through a file and `read`, or directly through `decode`; the two differ on bad input, where
 * `read` gives an empty store and `decode` throws. In the other direction `save` writes exactly
 * what `encoded` returns, making folders as needed. Reading is lenient about unknown members while
 * writing is strict about order and escaping, so a file that is read and saved comes back in the
 * store's own form.
 */
#include <Orvane/loading/LoadOptionsStore.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include "StorageKit/ModelFixtures.hpp"

using namespace Orvane;
using OrvaneCore::KVQuant;
namespace fs = std::filesystem;

namespace {

// Opened in binary mode so that the bytes can be compared with `encoded` unchanged.
std::string storeFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes to the same file name each time, so a call replaces the text of the one before.
LoadOptionsStore storeFromText(const StorageKitTests::TempDir& dir, const std::string& text) {
  StorageKitTests::writeFile(dir / "model-load-options.json", text);
  return LoadOptionsStore::read(dir / "model-load-options.json");
}

}  // namespace

TEST(LoadOptionsStore, RecordsDecodeTolerantly) {
  StorageKitTests::TempDir dir;
  // Covers three leniencies at once: `null` counts as absent, the unknown "extra" is skipped, and
  // members left out take their defaults.
  auto store = storeFromText(dir, R"({"options": {"m": {"contextTokens": 8192, "gpuLayers": null, "extra": [1]}}})");
  ASSERT_EQ(store.options.size(), 1u);
  LoadOptions expected;
  expected.contextTokens = 8192;
  // Refers into `store`, so it must not be used once `store` is assigned again at the end of the
  // test.
  const auto& read = store.options.at("m");
  EXPECT_EQ(read, expected);
  EXPECT_FALSE(read.kvQuant);
  EXPECT_FALSE(read.gpuLayers);
  EXPECT_TRUE(read.flashAttention);
  EXPECT_EQ(read.cacheReuse, 256);
  EXPECT_EQ(read.projector, "");
  EXPECT_EQ(read.draft, "off");
  EXPECT_EQ(read.temperature, 0.7);
  EXPECT_EQ(read.topP, 1.0);

  // One bad record, a missing "options" or a damaged file reads as an empty store.
  for (const char* text : {
           R"({"options": {"a": {}, "b": {"gpuLayers": "12"}}})",
           R"({"options": {"a": {"kvQuant": "q5_1"}}})",
           R"({"options": {"a": {"temperature": "hot"}}})",
           R"({"options": {"a": []}})",
           R"({"remembered": {}})",
           R"([])",
           "{\"options\": {",
       }) {
    // One bad record costs the whole store: in the first text "a" is valid but is lost along with
    // "b", whose number is written as a string.
    EXPECT_TRUE(storeFromText(dir, text).options.empty()) << text;
    EXPECT_THROW(LoadOptionsStore::decode(text), OrvaneCore::DecodingError) << text;
  }
  // A path that cannot be read as a file gives an empty store too, without throwing.
  EXPECT_TRUE(LoadOptionsStore::read(dir / "missing.json").options.empty());
  EXPECT_TRUE(LoadOptionsStore::read(dir.path()).options.empty());  // a folder, not a file
  // Slashes are accepted escaped or not; a whole temperature is a number.
  store = storeFromText(dir, R"({"options": {"file:\/a\/b": {"temperature": 1}, "file:/c": {}}})");
  EXPECT_EQ(store.options.at("file:/a/b").temperature, 1.0);
  EXPECT_TRUE(store.options.contains("file:/c"));
}

TEST(LoadOptionsStore, SaveWritesSortedEscapedMembersAndReadsBack) {
  StorageKitTests::TempDir dir;
  const auto file = dir / "data/orvane/model-load-options.json";  // folders made on save
  LoadOptionsStore store;
  // A record with defaults alone, to show which members are written when nothing was set.
  store.options["file:/home/u/models/Qwen3-8B.gguf"] = LoadOptions{};
  LoadOptions custom;
  custom.contextTokens = 16384;
  custom.kvQuant = KVQuant::q4_0;
  custom.gpuLayers = 20;
  custom.projector = "/home/u/mmproj.gguf";
  custom.temperature = 0.25;
  custom.topP = 0.9;
  store.options["qwen3-8b"] = custom;
  store.save(file);

  const auto text = storeFileText(file);
  EXPECT_EQ(text, store.encoded());
  EXPECT_NE(text.find(R"("file:\/home\/u\/models\/Qwen3-8B.gguf": {)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("projector": "\/home\/u\/mmproj.gguf")"), std::string::npos) << text;
  // Visits every slash in the text and looks at the character before it.
  for (auto slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1))
    EXPECT_EQ(text[slash - 1], '\\') << "unescaped at " << slash;
  // Only the set optional members are written; members sorted one per line.
  const auto firstRecord = text.substr(0, text.find('}'));
  // "file:" sorts before "qwen3-8b", so the text up to the first closing brace holds the default
  // record, whose unset optionals must be missing.
  EXPECT_EQ(firstRecord.find("kvQuant"), std::string::npos);
  EXPECT_EQ(firstRecord.find("gpuLayers"), std::string::npos);
  std::vector<std::string> keys;
  // Starts at the second record and takes the first quoted word of each line that has a key. A
  // line such as "topP": 0.9 gives topP; lines with just a brace give nothing.
  std::istringstream lines(text.substr(text.find("\"qwen3-8b\"")));
  for (std::string line; std::getline(lines, line);)
    if (auto q = line.find('"'); q != std::string::npos && line.find("\":") != std::string::npos)
      keys.push_back(line.substr(q + 1, line.find('"', q + 1) - q - 1));
  const std::vector<std::string> sorted{
      "qwen3-8b",       "batchSize",      "cacheReuse",  "contextTokens", "cpuMoELayers",
      "draft",          "flashAttention", "gpuLayers",   "kvQuant",       "lockMemory",
      "maxReplyTokens", "projector",      "temperature", "threads",       "topP"};
  // The model id comes first because its line opens the record. `kvQuant` and `gpuLayers` are
  // present here because this record sets them.
  EXPECT_EQ(keys, sorted);

  EXPECT_EQ(LoadOptionsStore::read(file), store);
}

// Saving writes what the store holds and does not merge with the file, so whatever decoding
// skipped is lost on the next save.
TEST(LoadOptionsStore, UnknownMembersAndDamagedFilesAreReplacedOnSave) {
  StorageKitTests::TempDir dir;
  auto store = storeFromText(dir, R"({"version": 2, "options": {"m": {"threads": 8, "future": true}}})");
  ASSERT_EQ(store.options.at("m").threads, 8);
  store.save(dir / "model-load-options.json");
  const auto text = storeFileText(dir / "model-load-options.json");
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("version"), std::string::npos);

  // A damaged file reads as empty; the next save overwrites it.
  auto empty = storeFromText(dir, "not json");
  empty.options["n"] = LoadOptions{};
  empty.save(dir / "model-load-options.json");
  EXPECT_EQ(LoadOptionsStore::read(dir / "model-load-options.json"), empty);

  // A folder that cannot be made fails the save and leaves nothing behind.
  StorageKitTests::writeFile(dir / "plain-file", "x");
  // The parent is a plain file, so no folder can be made there. The save has to throw, and the
  // file in the way must keep its content.
  EXPECT_ANY_THROW(empty.save(dir / "plain-file/model-load-options.json"));
  EXPECT_EQ(storeFileText(dir / "plain-file"), "x");
}
