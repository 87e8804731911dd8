/*
 * Checks the steps from a repository's file list to a fit estimate: grouping files into models,
 * choosing a projector, building a catalogue variant and deriving the profile that the estimate
 * needs. Input is made in memory from sibling lists and JSON text, so no hub is involved. A group
 * from the first step is the input of the later ones, which is why the variant and fit tests start
 * by grouping or building one.
 */
#include <CatalogKit/HFFileGroup.hpp>

#include <FitKit/FitEstimator.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using HardwareKit::HardwareSnapshot;
using OrvaneCore::JSON;

namespace {

// An empty size means that the size is unknown, which several tests treat differently from a known
// one.
HFSibling file(std::string path, std::optional<std::uint64_t> size) { return {std::move(path), size, std::nullopt}; }

// Keeps the order of the groups, so comparing the result checks the sorting as well.
std::vector<std::string> groupIds(const std::vector<HFFileGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.id);
  return out;
}

using Ids = std::vector<std::string>;

}  // namespace

TEST(HFFileGrouper, SingleFilesAndProjectors) {
  auto g = HFFileGrouper::groupGGUF({file("model-Q8_0.gguf", 800), file("mmproj-model-f16.gguf", 50),
                                     file("model-Q4_K_M.gguf", 400), file("README.md", 1),
                                     file("sub/nosize-Q2_K.gguf", std::nullopt)});
  // Sorted by size with an unknown size counted as 0, giving 0, 400, 800. The README is dropped
  // and the mmproj file goes to the projectors.
  EXPECT_EQ(groupIds(g.models), (Ids{"sub/nosize-Q2_K.gguf", "model-Q4_K_M.gguf", "model-Q8_0.gguf"}));
  EXPECT_EQ(g.models[1].quant, "Q4_K_M");
  EXPECT_EQ(g.models[0].totalBytes(), 0u);
  ASSERT_EQ(g.projectors.size(), 1u);
  EXPECT_EQ(g.projectors[0].path, "mmproj-model-f16.gguf");
  EXPECT_EQ(g.models[0].displayName(), "nosize-Q2_K.gguf");
}

TEST(HFFileGrouper, Shards) {
  // Listed out of order on purpose: the files must come back in shard order.
  auto g = HFFileGrouper::groupGGUF({file("m/model-Q4_K_M-00003-of-00003.gguf", 1),
                                     file("m/model-Q4_K_M-00001-of-00003.gguf", 1),
                                     file("m/model-Q4_K_M-00002-of-00003.gguf", 1)});
  ASSERT_EQ(g.models.size(), 1u);
  // The id is the path shared by the shards, with its folder but without the shard numbers and
  // extension.
  EXPECT_EQ(g.models[0].id, "m/model-Q4_K_M");
  EXPECT_TRUE(g.models[0].isComplete);
  EXPECT_TRUE(g.models[0].isSharded());
  EXPECT_EQ(g.models[0].files[0].path, "m/model-Q4_K_M-00001-of-00003.gguf");
  EXPECT_EQ(g.models[0].files[2].path, "m/model-Q4_K_M-00003-of-00003.gguf");
  EXPECT_EQ(g.models[0].quant, "Q4_K_M");

  g = HFFileGrouper::groupGGUF({file("x-00001-of-00003.gguf", 1), file("x-00003-of-00003.gguf", 1)});
  EXPECT_FALSE(g.models[0].isComplete);
  // After sorting, 00001-of-00002 comes first and asks for two files. Two are present, so the
  // group is complete although the other name says three.
  g = HFFileGrouper::groupGGUF({file("x-00002-of-00003.gguf", 1), file("x-00001-of-00002.gguf", 1)});
  EXPECT_TRUE(g.models[0].isComplete);  // only the first shard's total counts
  // A lone 1-of-1 file and one with an upper-case extension keep their full names as ids. Their
  // sizes are equal, so the id decides the order.
  g = HFFileGrouper::groupGGUF({file("solo-00001-of-00001.gguf", 1), file("caps-00001-of-00002.GGUF", 1)});
  EXPECT_EQ(groupIds(g.models), (Ids{"caps-00001-of-00002.GGUF", "solo-00001-of-00001.gguf"}));
}

TEST(HFFileGrouper, ProjectorPreference) {
  auto pick = [](std::vector<HFSibling> projectors) {
    auto p = HFFileGrouper::preferredProjector(projectors);
    return p ? p->path : "none";
  };
  // Precision comes before size: F16 beats BF16, and BF16 beats Q8_0, in either case of letters,
  // even when the file is larger.
  EXPECT_EQ(pick({file("mmproj-BF16.gguf", 1), file("mmproj-F16.gguf", 9)}), "mmproj-F16.gguf");
  EXPECT_EQ(pick({file("mmproj-Q8_0.gguf", 1), file("mmproj-bf16.gguf", 9)}), "mmproj-bf16.gguf");
  // With neither F16 nor BF16 the smallest known size wins, and an unknown size comes after the
  // known ones. If all are unknown, the first is taken.
  EXPECT_EQ(pick({file("a-Q4_K_M.gguf", 9), file("b-Q4_K_M.gguf", 3), file("c-Q4_K_M.gguf", std::nullopt)}),
            "b-Q4_K_M.gguf");
  EXPECT_EQ(pick({file("a-Q4_K_M.gguf", std::nullopt), file("b-Q4_K_M.gguf", std::nullopt)}), "a-Q4_K_M.gguf");
  EXPECT_EQ(pick({}), "none");
}

TEST(HFFileGrouper, MLXFolders) {
  // The extra text is pasted in after the siblings array, so it has to begin with a comma.
  auto repo = [](const char* files, const char* extra = "") {
    return HFRepoDetail::fromJSON(JSON::parse(std::string(R"({"id": "o/m-4bit", "siblings": )") + files + extra + "}"));
  };
  EXPECT_EQ(HFFileGrouper::mlxGroup(repo(R"([{"rfilename": "README.md"}, {"rfilename": ".gitattributes"}])")),
            std::nullopt);
  auto g = HFFileGrouper::mlxGroup(repo(R"([{"rfilename": "model.safetensors", "size": 10}])"));
  ASSERT_TRUE(g);
  // Weights without config.json still form a group, but an incomplete one.
  EXPECT_FALSE(g->isComplete);
  g = HFFileGrouper::mlxGroup(
      repo(R"([{"rfilename": "weights/config.json"}, {"rfilename": "model.safetensors", "size": 10}])"));
  // A config.json in a subfolder does not count; it must lie at the top level.
  EXPECT_FALSE(g->isComplete);
  g = HFFileGrouper::mlxGroup(
      repo(R"([{"rfilename": "tokenizer.json", "size": 5}, {"rfilename": "config.json", "size": 1},
                                       {"rfilename": "README.md"}, {"rfilename": "model.safetensors", "size": 10}])",
           R"(, "config": {"quantization_config": {"bits": 4}})"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->isComplete);
  EXPECT_EQ(g->quant, "4bit");
  // The README is left out, leaving 1 + 5 + 10 = 16 bytes in total, of which the weights are the
  // 10 of the safetensors file.
  EXPECT_EQ(g->files.size(), 3u);
  EXPECT_EQ(g->files[0].path, "config.json");
  EXPECT_EQ(g->totalBytes(), 16u);
  EXPECT_EQ(g->weightsBytes(), 10u);
  // The repository's name ends in "4bit", yet quant stays empty: it is taken from the config's
  // quantization bits, not from the name.
  EXPECT_EQ(HFFileGrouper::mlxGroup(repo(R"([{"rfilename": "config.json"}])"))->quant, std::nullopt);

  // An MLX variant stands for the whole folder, so its id has no file part, and the projector
  // passed in is ignored.
  auto v = HFFileGrouper::variant("o/m-4bit", *g, file("mmproj.gguf", 1));
  EXPECT_EQ(v.id, "hf:o/m-4bit");
  EXPECT_EQ(v.engine, "mlx");
  EXPECT_EQ(v.format, "mlx");
  EXPECT_EQ(v.mmproj, std::nullopt);
  EXPECT_EQ(v.weightsBytes, 10u);
}

TEST(HFFileGrouper, GGUFVariant) {
  auto g = HFFileGrouper::groupGGUF({file("model.gguf", std::nullopt)}).models[0];
  auto v = HFFileGrouper::variant("owner/name", g, file("mmproj-f16.gguf", std::nullopt));
  EXPECT_EQ(v.id, "hf:owner/name/model.gguf");
  EXPECT_EQ(v.engine, "llama.cpp");
  EXPECT_EQ(v.format, "gguf");
  // An unknown size is written as 0 in the file entries, while weightsBytes stays empty instead of
  // claiming 0 bytes.
  EXPECT_EQ(v.files, (std::vector<CatalogueFile>{{"model.gguf", 0, std::nullopt}}));
  EXPECT_EQ(v.mmproj, (CatalogueFile{"mmproj-f16.gguf", 0, std::nullopt}));
  EXPECT_EQ(v.weightsBytes, std::nullopt);
}

TEST(HFFit, Profiles) {
  auto detail = HFRepoDetail::fromJSON(JSON::parse(
      R"({"id": "o/m", "gguf": {"total": 8000000000, "architecture": "qwen2vl", "context_length": 32768}})"));
  auto g = HFFileGrouper::groupGGUF({file("m-Q4_K_M.gguf", 4'800'000'000)}).models[0];
  auto config = HFModelConfig::decode(R"({"num_hidden_layers": 28, "num_key_value_heads": 4, "head_dim": 128,
                                         "sliding_window": 4096, "max_position_embeddings": 131072})");
  auto [p, rough] = HFFit::profile(g, detail, config, file("mmproj-F16.gguf", 600));
  EXPECT_FALSE(rough);
  EXPECT_EQ(p.layers, 28);
  EXPECT_EQ(p.kvHeads, 4);
  EXPECT_EQ(p.totalParamsB, 8);
  // The config's context length takes precedence over the 32768 from the GGUF data.
  EXPECT_EQ(p.maxContext, 131072);
  EXPECT_TRUE(p.hasVisionProjector);
  EXPECT_EQ(p.mmprojBytes, 600u);
  EXPECT_EQ(p.visionFamily, FitKit::VisionFamily::qwenVL);

  // Heads without a head size: rough, from the GGUF parameter count and context.
  auto partial = HFModelConfig::decode(R"({"num_hidden_layers": 28, "num_attention_heads": 16})");
  // Without head_dim the config is too incomplete to use, so even its 28 layers are dropped and
  // the layers, heads and head size come from the parametric profile.
  std::tie(p, rough) = HFFit::profile(g, detail, partial, std::nullopt);
  EXPECT_TRUE(rough);
  EXPECT_EQ(p.layers, 45);
  EXPECT_EQ(p.kvHeads, 8);
  EXPECT_EQ(p.headDim, 128);
  EXPECT_EQ(p.maxContext, 32768);
  EXPECT_FALSE(p.hasVision());

  auto mlx = HFFileGroup{"o/m",
                         std::nullopt,
                         {file("config.json", 1), file("model.safetensors", 100)},
                         true,
                         OrvaneCore::ModelFormat::mlx};
  auto vision = HFModelConfig::decode(R"({"model_type": "qwen2_5_vl", "vision_config": {}})");
  // For MLX the projector file is ignored; the vision family follows from the config instead.
  std::tie(p, rough) = HFFit::profile(mlx, HFRepoDetail{"o/m"}, vision, file("mmproj.gguf", 5));
  EXPECT_EQ(p.visionFamily, FitKit::VisionFamily::qwenVL);
  EXPECT_FALSE(p.hasVisionProjector);
  EXPECT_EQ(p.weightsBytes, 100u);
  // Without a parameter count, it is derived from the weights at 4.8 bits each. 100 bytes give
  // about 0.00000017 billion, so the lower bound of 0.1 applies.
  EXPECT_EQ(p.totalParamsB, 100 * 8 / 4.8 / 1e9 > 0.1 ? 100 * 8 / 4.8 / 1e9 : 0.1);

  const auto h = HardwareSnapshot::reference(16, HardwareKit::ChipFamily{1, {}}, 8);
  auto f = HFFit::estimate(g, detail, config, h, std::nullopt, 0);
  EXPECT_FALSE(f.isRoughEstimate);
  EXPECT_TRUE(f.tokensPerSecond.has_value());
  EXPECT_EQ(f.result.breakdown.engineBytes, FitKit::FitEstimator::Constants::llamaCppEngineBytes);
}

TEST(HFFit, RoughEstimateOfASearchResult) {
  const auto h = HardwareSnapshot::reference(16, HardwareKit::ChipFamily{1, {}}, 8);
  auto f = HFFit::roughEstimate(HFModelSummary{"org/Model-8B-Instruct"}, false, h);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->isRoughEstimate);
  // The name is the only hint: "8B" means 8 billion parameters, and at 4.8 bits each that is 8 ×
  // 4.8 / 8 = 4.8 billion bytes.
  EXPECT_EQ(f->result.breakdown.weightsBytes, 4'800'000'000u);
  // Feeds the context and cache quantisation chosen by the estimate back into the estimator, which
  // must then give the same result.
  EXPECT_EQ(f->result, FitKit::FitEstimator::estimate(FitKit::FitRequest{
                           ParametricProfile::profile(4'800'000'000, 8, std::nullopt), f->contextTokens, f->kvQuant,
                           OrvaneCore::EngineID::llamaCpp, h, 0, 1, 0, 0}));
  EXPECT_EQ(ParametricProfile::profile(4'800'000'000, 8, std::nullopt).layers, 45);
  EXPECT_EQ(ParametricProfile::profile(600'000'000, 1, std::nullopt).layers, 24);
  // Neither a size nor a parameter count in the name leaves nothing to estimate from.
  EXPECT_EQ(HFFit::roughEstimate(HFModelSummary{"org/model"}, false, h), std::nullopt);
  HFModelSummary mlx{"org/model"};
  mlx.safetensorsBytes = 2'000'000'000;
  f = HFFit::roughEstimate(mlx, true, h);
  ASSERT_TRUE(f);
  // The flag also selects the engine, so the MLX memory allowance is used here.
  EXPECT_EQ(f->result.breakdown.engineBytes, FitKit::FitEstimator::Constants::mlxEngineBytes);
  EXPECT_EQ(HFFit::roughEstimate(mlx, false, h), std::nullopt);  // the size counts only for MLX
}
