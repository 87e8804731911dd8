/*
 * Checks what is read out of GGUF file names: the quantization tag, the place of a file in a split
 * model, and whether it is a projector. Names are plain text here and no file is created. Shard
 * names are also built and read back, so shardFileName and shard have to agree on one format.
 */
#include <OrvaneCore/ids/GGUFFilename.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore::GGUFFilename {
namespace {

TEST(GGUFFilename, QuantizationIsTheLastTagUpperCased) {
  // With several tags the last one wins, so "model-Q4_K_M-f16.gguf" gives "F16". Lower case is
  // accepted and raised in the result.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Qwen3-8B-UD-Q4_K_XL.gguf", "UD-Q4_K_XL"},
      {"llama-3.2-1b-instruct-q8_0.gguf", "Q8_0"},
      {"gemma-2-9b-it-IQ2_XXS.gguf", "IQ2_XXS"},
      {"model-bf16.gguf", "BF16"},
      {"gpt-oss-20b-MXFP4.gguf", "MXFP4"},
      {"gpt-oss-120b-mxfp4_moe.gguf", "MXFP4_MOE"},
      {"model-Q4_K_M-f16.gguf", "F16"},
      {"model-F32.gguf", "F32"},
      {"model-ud-iq1_s.gguf", "UD-IQ1_S"},
      {"model-UD-x-Q5_1.gguf", "Q5_1"},          // "UD-" only counts right before a tag
      {"Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},  // "_" must be followed by a letter or digit
      {"Qwen3-8B.gguf", std::nullopt},           // "Q" needs a digit after it
      {"model.gguf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(quantization(name), expected) << name;
}

TEST(GGUFFilename, QuantizationCopesWithLongNames) {
  std::string name = "Q4";
  // The whole name is one tag of 2 + 200000 characters. Matching that recursed once for each "_K"
  // could run out of stack here.
  for (int i = 0; i < 100000; ++i) name += "_K";
  EXPECT_EQ(quantization(name + ".gguf")->size(), name.size());
}

TEST(GGUFFilename, ShardsOfSplitModels) {
  // Both numbers need exactly five digits, and a total of 1 is no split. The index is not held
  // against the total, so 4 of 3 and 0 of 2 are read as they stand. With the suffix given twice,
  // only the last is taken off.
  const std::pair<const char*, std::optional<Shard>> cases[] = {
      {"model-Q4_K_M-00001-of-00003.gguf", Shard{"model-Q4_K_M", 1, 3}},
      {"model-00004-of-00003.gguf", Shard{"model", 4, 3}},
      {"model-00000-of-00002.gguf", Shard{"model", 0, 2}},
      {"a-00001-of-00002-00001-of-00002.gguf", Shard{"a-00001-of-00002", 1, 2}},
      {"-00001-of-00002.gguf", Shard{"", 1, 2}},
      {"model-00001-of-00001.gguf", std::nullopt},
      {"model-00001-of-00003.GGUF", std::nullopt},
      {"model-1-of-3.gguf", std::nullopt},
      {"model-000001-of-00003.gguf", std::nullopt},
      {"model-0001-of-00003.gguf", std::nullopt},
      {"model-00001-OF-00003.gguf", std::nullopt},
      {"model-00001-of-00003.gguf.part", std::nullopt},
      {"mo\ndel-00001-of-00003.gguf", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(shard(name), expected) << name;
}

TEST(GGUFFilename, ShardNamesArePaddedToFiveDigitsAndReadBack) {
  EXPECT_EQ(shardFileName("model", 2, 3), "model-00002-of-00003.gguf");
  // Five digits are a minimum width, so a longer number is written in full.
  EXPECT_EQ(shardFileName("base", 123456, 3), "base-123456-of-00003.gguf");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(shard(shardFileName("m-Q8_0", i, 3)), (Shard{"m-Q8_0", i, 3}));
  std::unordered_set<Shard> set{Shard{"m", 1, 2}};
  EXPECT_EQ(set.count(Shard{"m", 1, 2}), 1u);
  EXPECT_EQ(set.count(Shard{"m", 2, 2}), 0u);
}

TEST(GGUFFilename, ProjectorFiles) {
  // The marker may stand anywhere and in either case, but must be unbroken.
  EXPECT_TRUE(isProjector("MMPROJ-model-f16.gguf"));
  EXPECT_TRUE(isProjector("gemma-3-4b-it-mmproj-BF16.gguf"));
  EXPECT_FALSE(isProjector("model.gguf"));
  EXPECT_FALSE(isProjector("mm-proj.gguf"));
}

}  // namespace
}  // namespace OrvaneCore::GGUFFilename
