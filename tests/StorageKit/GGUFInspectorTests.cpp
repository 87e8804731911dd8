/*
 * Checks what is learned about a model from its GGUF metadata, its file name and the files beside
 * it. Most tests write small files into a temporary folder, inspect one and compare the facts:
 * which shards belong together, which projector goes with the model, its label and display name,
 * and the memory profile built from them. Model roles are tested on info values filled in by hand,
 * without any file.
 */
#include <StorageKit/GGUFInspector.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>

#include "ModelFixtures.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
namespace fs = std::filesystem;

namespace {

// Leaves out the key length on purpose of the shared tests: head size then has to be derived from
// the embedding length and head count. Its single tensor gives a known parameter count, 4096 *
// 4096 = 16,777,216.
GGUFModel llamaModel() {
  GGUFModel m;
  m.str("general.architecture", "llama")
      .u32("llama.block_count", 32)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .u32("llama.embedding_length", 4096)
      .u32("llama.context_length", 8192)
      .tensor("blk.0.attn_q.weight", {4096, 4096});
  return m;
}

// Gives the reason carried by the error, or an empty string if the file was accepted, so comparing
// with a real reason then fails. Another type of exception is not caught here and fails the
// calling test.
std::string refusalReason(const fs::path& file) {
  try {
    GGUFInspector::inspect(file);
  } catch (const OrvaneCore::UserFacingError& e) {
    EXPECT_EQ(e.kind(), OrvaneCore::UserFacingError::Case::modelFileUnreadable);
    return std::get<std::string>(e.payload());
  }
  return "";
}

}  // namespace

TEST(GGUFInspector, RefusesProjectorAndAdapterFiles) {
  TempDir dir;
  GGUFModel{}.str("general.type", "mmproj").write(dir / "a.gguf");
  GGUFModel{}.str("general.type", "adapter").write(dir / "b.gguf");
  // These three are accepted: the type has to be the exact lower-case text, so neither the number
  // 1 nor MMPROJ leads to a refusal.
  GGUFModel{}.str("general.type", "model").write(dir / "c.gguf");
  GGUFModel{}.u32("general.type", 1).write(dir / "d.gguf");
  GGUFModel{}.str("general.type", "MMPROJ").write(dir / "e.gguf");
  EXPECT_EQ(refusalReason(dir / "a.gguf"),
            "this is a vision projector (mmproj), not a model. Open the main model file instead.");
  EXPECT_EQ(refusalReason(dir / "b.gguf"), "this is a LoRA adapter, not a model. Open a full model file instead.");
  for (auto name : {"c.gguf", "d.gguf", "e.gguf"}) EXPECT_NO_THROW(GGUFInspector::inspect(dir / name)) << name;
  // A file that can't be opened gives a GGUFError, not the user-facing refusal used for the wrong
  // kind of model.
  EXPECT_THROW(GGUFInspector::inspect(dir / "missing.gguf"), GGUFError);
}

TEST(GGUFInspector, SplitModelsAreReadFromTheirFirstShard) {
  TempDir dir;
  auto shard = [&](int i) { return dir / ("Big-Q4_K_M-0000" + std::to_string(i) + "-of-00003.gguf"); };
  llamaModel().write(shard(1), 100);
  // Further shards carry tensors but no metadata of their own, so facts about the model have to
  // come from the first one.
  GGUFModel{}.tensor("blk.1.attn_q.weight", {10, 10}).write(shard(2), 200);
  GGUFModel{}.tensor("blk.2.attn_q.weight", {10, 20}).write(shard(3), 300);
  // Whole file sizes, headers included, because that is what weightsBytes adds up.
  const auto sizes =
      GGUFInspector::fileSize(shard(1)) + GGUFInspector::fileSize(shard(2)) + GGUFInspector::fileSize(shard(3));

  // Any shard may be opened; the result still points at the first one and covers the whole set.
  auto info = GGUFInspector::inspect(shard(2));
  EXPECT_EQ(info.url, shard(1));
  EXPECT_EQ(info.shardCount, 3);
  EXPECT_EQ(info.weightsBytes, sizes);
  // The further shards add 10 * 10 = 100 and 10 * 20 = 200 parameters.
  EXPECT_EQ(info.totalParams, 4096u * 4096u + 100u + 200u);
  EXPECT_EQ(info.displayName(), "Big-Q4_K_M-00001-of-00003");

  // A damaged further shard adds no tensors; a missing one is left out.
  writeFile(shard(3), "not a gguf file");
  EXPECT_EQ(GGUFInspector::inspect(shard(1)).totalParams, 4096u * 4096u + 100u);
  fs::remove(shard(2));
  info = GGUFInspector::inspect(shard(1));
  // The count is of files found, not the 3 in the name: shards 1 and 3 are left. The damaged shard
  // 3 still adds its bytes to the size although its tensors can't be read.
  EXPECT_EQ(info.shardCount, 2);
  EXPECT_EQ(info.weightsBytes, GGUFInspector::fileSize(shard(1)) + GGUFInspector::fileSize(shard(3)));

  const auto single = dir / "One-00001-of-00001.gguf";
  llamaModel().write(single);
  // A set of one also fits the shard pattern and must give exactly that file.
  EXPECT_EQ(GGUFInspector::shardURLs(single), std::vector<fs::path>{single});
  EXPECT_EQ(GGUFInspector::inspect(single).shardCount, 1);
  // Shard names none of which exist fall back to the given file.
  EXPECT_EQ(GGUFInspector::shardURLs(dir / "Gone-00002-of-00004.gguf"),
            std::vector<fs::path>{dir / "Gone-00002-of-00004.gguf"});
}

TEST(GGUFInspector, ProjectorPreferenceThenSmallest) {
  TempDir dir;
  const auto model = dir / "model-mmproj-Q4_K_M.gguf";  // its own name never makes it a projector
  llamaModel().write(model);
  EXPECT_EQ(GGUFInspector::projectorURL(model), std::nullopt);

  GGUFModel{}.write(dir / "mmproj-model-Q5_K_M.gguf", 100);
  GGUFModel{}.write(dir / "mmproj-model-Q4_0.gguf", 50);
  GGUFModel{}.write(dir / "mmproj-model-Q6_K.gguf", 50);
  // This file is empty and would win on size if the extension didn't matter.
  writeFile(dir / "notes-mmproj.txt", "");
  EXPECT_EQ(GGUFInspector::projectorURL(model), dir / "mmproj-model-Q4_0.gguf");  // smallest, earliest name

  GGUFModel{}.write(dir / ".mmproj-hidden.gguf");  // hidden files are candidates too
  EXPECT_EQ(GGUFInspector::projectorURL(model), dir / ".mmproj-hidden.gguf");

  // From here on precision in the name outranks size: the BF16 file is chosen although smaller
  // projectors, the hidden one among them, are still in the folder.
  GGUFModel{}.write(dir / "mmproj-model-Q8_0.gguf", 900);
  GGUFModel{}.write(dir / "mmproj-model-BF16.gguf", 900);
  EXPECT_EQ(GGUFInspector::projectorURL(model), dir / "mmproj-model-BF16.gguf");
  // Name and extension are in capitals, so this file is found only if both are matched without
  // regard to case.
  GGUFModel{}.write(dir / "MMPROJ-model-F16.GGUF", 900);
  EXPECT_EQ(GGUFInspector::projectorURL(model), dir / "MMPROJ-model-F16.GGUF");

  auto info = GGUFInspector::inspect(model);
  EXPECT_EQ(info.mmprojURL, dir / "MMPROJ-model-F16.GGUF");
  EXPECT_EQ(info.mmprojBytes, GGUFInspector::fileSize(dir / "MMPROJ-model-F16.GGUF"));
  // A folder that can't be listed means no projector, not an error.
  EXPECT_EQ(GGUFInspector::projectorURL(dir / "no-such-folder" / "m.gguf"), std::nullopt);
}

TEST(GGUFInspector, FileSizeFollowsLinksAndIsZeroWhenUnreadable) {
  TempDir dir;
  writeFile(dir / "target.gguf", std::string(1234, 'x'));
  fs::create_symlink(dir / "target.gguf", dir / "link.gguf");
  EXPECT_EQ(GGUFInspector::fileSize(dir / "link.gguf"), 1234u);
  // A missing file and an empty one look alike to a caller of fileSize, since both give 0.
  EXPECT_EQ(GGUFInspector::fileSize(dir / "missing.gguf"), 0u);
}

TEST(GGUFInspector, ReadsFactsFromArchitectureKeys) {
  TempDir dir;
  auto m = llamaModel();
  // The name says Qwen3 while the architecture stays llama, which shows that the name has no say
  // in which keys are read.
  m.str("general.name", "Qwen3 8B")
      .u32("general.file_type", 15)
      .str("tokenizer.chat_template", "{% if tools %}<tool_call>{% endif %}{% if enable_thinking %}{% endif %}");
  m.write(dir / "qwen3-8b.gguf");
  auto info = GGUFInspector::inspect(dir / "qwen3-8b.gguf");
  EXPECT_EQ(info.architecture, "llama");
  EXPECT_EQ(info.blockCount, 32);
  EXPECT_EQ(info.headCount, 32);
  EXPECT_EQ(info.headCountKV, 8);
  EXPECT_EQ(info.embeddingLength, 4096);
  EXPECT_EQ(info.contextLength, 8192);
  EXPECT_EQ(info.keyLength, std::nullopt);
  // Derived, as there is no key length: 4096 / 32 = 128.
  EXPECT_EQ(info.headDim(), 128);
  EXPECT_TRUE(info.hasChatTemplate);
  EXPECT_TRUE(info.templateSupportsTools);
  EXPECT_TRUE(info.templateHasThinkingToggle);
  EXPECT_EQ(info.quantLabel(), "Q4_K_M");
  // The stored name lacks the quantisation label, so it is added at the end.
  EXPECT_EQ(info.displayName(), "Qwen3 8B Q4_K_M");
  EXPECT_EQ(info.totalParams, 4096u * 4096u);

  auto profile = info.memoryProfile();
  // The lines below dereference the profile, so the test must stop here if there is none.
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->layers, 32);
  EXPECT_EQ(profile->kvHeads, 8);
  EXPECT_EQ(profile->headDim, 128);
  EXPECT_EQ(profile->maxContext, 8192);
  // The profile counts in billions: 16,777,216 / 1e9 is about 0.0168. With value_or(0) a missing
  // count fails the comparison instead of throwing or being read while unset.
  EXPECT_DOUBLE_EQ(profile->totalParamsB.value_or(0), 4096.0 * 4096.0 / 1e9);
  EXPECT_FALSE(profile->hasVisionProjector);
  EXPECT_EQ(profile->visionFamily, std::nullopt);
}

TEST(GGUFInspector, LenientReadings) {
  TempDir dir;
  // No architecture: no arch keys, no layout, no profile.
  GGUFModel{}.u32("llama.block_count", 32).u32("general.file_type", 5).write(dir / "m-Q6_K.gguf");
  auto info = GGUFInspector::inspect(dir / "m-Q6_K.gguf");
  EXPECT_EQ(info.blockCount, std::nullopt);
  EXPECT_EQ(info.memoryProfile(), std::nullopt);
  EXPECT_EQ(info.quantLabel(), "Q6_K");  // 5 has no name: the file name decides
  // The file name already ends in the label, which must not appear twice.
  EXPECT_EQ(info.displayName(), "m-Q6_K");

  // A per-layer KV-head list reads as its largest entry; a non-string
  // template counts as present but probes as empty.
  GGUFModel per;
  per.str("general.architecture", "llama")
      .str("general.name", "")
      .i32s("llama.attention.head_count_kv", {8, 2})
      .u32("tokenizer.chat_template", 3);
  per.write(dir / "per.gguf");
  info = GGUFInspector::inspect(dir / "per.gguf");
  EXPECT_EQ(info.headCountKV, 8);
  EXPECT_TRUE(info.hasChatTemplate);
  EXPECT_FALSE(info.templateSupportsTools);
  // An empty general.name counts as no name, so the file name without its extension is used.
  EXPECT_EQ(info.displayName(), "per");

  // A tensor directory that cannot be read: metadata still counts.
  auto broken = llamaModel();
  broken.brokenTensor().write(dir / "broken.gguf");
  info = GGUFInspector::inspect(dir / "broken.gguf");
  EXPECT_EQ(info.blockCount, 32);
  // Unset rather than 0, so that an unknown count can't be taken for a model without parameters.
  EXPECT_EQ(info.totalParams, std::nullopt);
}

TEST(GGUFInspector, SlidingWindowLayoutAndProjectorReachTheProfile) {
  TempDir dir;
  GGUFModel m;
  m.str("general.architecture", "gemma3")
      .u32("gemma3.block_count", 26)
      .u32("gemma3.attention.head_count", 8)
      .u32("gemma3.attention.head_count_kv", 4)
      .u32("gemma3.attention.key_length", 256)
      .u32("gemma3.attention.sliding_window", 512);
  m.write(dir / "gemma.gguf");
  // Lies beside the model under a projector name, which is all that links the two; the inspection
  // finds it and passes its size on to the profile.
  GGUFModel{}.write(dir / "mmproj-gemma-f16.gguf", 10);
  auto info = GGUFInspector::inspect(dir / "gemma.gguf");
  ASSERT_TRUE(info.slidingWindow);
  EXPECT_EQ(info.slidingWindow->tokens, 512);
  auto profile = info.memoryProfile();
  ASSERT_TRUE(profile);
  // Read straight from the key length. This model has no embedding length, so the division used
  // for the llama model isn't possible.
  EXPECT_EQ(profile->headDim, 256);
  EXPECT_EQ(profile->slidingWindow, info.slidingWindow);
  EXPECT_TRUE(profile->hasVisionProjector);
  EXPECT_EQ(profile->mmprojBytes, info.mmprojBytes);
  EXPECT_EQ(profile->visionFamily, FitKit::VisionFamily::gemma3);
}

TEST(GGUFModelInfo, Roles) {
  struct Case {
    const char* file;
    std::optional<std::string> name, arch;
    std::optional<std::int64_t> pooling;
    bool reranker, embedding, speech;
  };
  // A reranker is not also an embedding model, even with a bert architecture or a pooling type
  // set. Without such a name, pooling type 4 makes an embedding model and 0 does not. For speech,
  // OuteTTS and kokoro-tts count, but the letters tts inside Mattsson don't, and asr-model stays
  // out while parakeet-asr is in.
  const Case cases[] = {
      {"bge-ReRanker-v2.gguf", std::nullopt, "bert", std::nullopt, true, false, false},
      {"model.gguf", "Qwen3 Reranker", std::nullopt, 1, true, false, false},
      {"model.gguf", std::nullopt, "nomic-bert", std::nullopt, false, true, false},
      {"model.gguf", std::nullopt, "qwen3", 4, false, true, false},
      {"model.gguf", std::nullopt, "qwen3", 0, false, false, false},
      {"Qwen3-Embedding-0.6B.gguf", std::nullopt, "qwen3", std::nullopt, false, true, false},
      {"ggml-whisper-base.gguf", std::nullopt, std::nullopt, std::nullopt, false, false, true},
      {"model.gguf", "OuteTTS-0.3", std::nullopt, std::nullopt, false, false, true},
      {"model.gguf", "Mattsson 7B", std::nullopt, std::nullopt, false, false, false},
      {"model.gguf", "kokoro-tts-v1", std::nullopt, std::nullopt, false, false, true},
      {"parakeet-asr.gguf", std::nullopt, std::nullopt, std::nullopt, false, false, true},
      {"asr-model.gguf", std::nullopt, std::nullopt, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    GGUFModelInfo info;
    // The path need not exist: the three answers rest on the file name and the fields set here.
    info.url = fs::path("/models") / c.file;
    info.name = c.name;
    info.architecture = c.arch;
    info.poolingType = c.pooling;
    EXPECT_EQ(info.isRerankerModel(), c.reranker) << c.file << " " << c.name.value_or("");
    EXPECT_EQ(info.isEmbeddingModel(), c.embedding) << c.file << " " << c.name.value_or("");
    EXPECT_EQ(info.isSpeechModel(), c.speech) << c.file << " " << c.name.value_or("");
  }
}

TEST(GGUFFileType, NamesAndGaps) {
  // 0 to 38 makes 39 numbers, and without the six gaps checked below 33 are left. The other two
  // values, 39 and -1, lie just outside that range and must give no name either.
  EXPECT_EQ(GGUFFileType::names().size(), 33u);
  EXPECT_EQ(GGUFFileType::name(0), "F32");
  EXPECT_EQ(GGUFFileType::name(38), "MXFP4_MOE");
  for (std::int64_t gap : {4, 5, 6, 33, 34, 35, 39, -1}) EXPECT_EQ(GGUFFileType::name(gap), std::nullopt) << gap;
}
