/*
 * Checks what inspecting a model on disk reports, and how those facts reach a load request. Small
 * GGUF files and MLX folders are written to a temporary directory, then `ModelFileInfo::inspect`
 * runs as a task and the test waits for its result. The route depends on the stated format or,
 * without one, on what is found at the path. An `InspectedModel` wraps the facts, and its
 * `loadRequest()` carries them on with plain engine settings.
 */
#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/ModelFileInfo.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <conc/TaskHandle.hpp>

#include <tinymodel/TinyModel.hpp>

#include "StorageKit/ModelFixtures.hpp"

using namespace Orvane;
using OrvaneCore::ModelFormat;
using StorageKitTests::GGUFModel;
using StorageKitTests::TempDir;
namespace fs = std::filesystem;

namespace {

// Blocks until the task ends. An error inside the task comes out of `get()`, which the
// EXPECT_THROW checks rely on. Waiting here also keeps the caller's `url` alive while the task
// uses it, even when it is a temporary.
ModelFileInfo inspectedFile(const fs::path& url, std::optional<ModelFormat> format = std::nullopt) {
  return conc::spawn(conc::globalExecutor(), ModelFileInfo::inspect(url, format)).get();
}

GGUFModel qwenGGUF(const std::string& name) {
  GGUFModel m;
  // The model's own keys start with the architecture's name, so changing "qwen3" here means
  // changing the prefix of the keys below too.
  m.str("general.architecture", "qwen3")
      .str("general.name", name)
      .u32("general.file_type", 15)
      .u32("qwen3.block_count", 4)
      .u32("qwen3.attention.head_count", 8)
      .u32("qwen3.attention.head_count_kv", 2)
      .u32("qwen3.embedding_length", 512)
      .u32("qwen3.context_length", 40960)
      .str("tokenizer.chat_template", "{{ messages }}");
  return m;
}

// The folder's name matters beyond its location, as inspection shows it as the model's display
// name.
fs::path tinyMLXFolder(const TempDir& dir, const std::string& name, tinymodel::WeightFormat format) {
  tinymodel::TinyModelOptions options;
  options.format = format;
  const auto folder = dir / name;
  tinymodel::writeFolder(folder, options);
  return folder;
}

}  // namespace

TEST(ModelFileInfo, GGUFFactsAndDisplayNames) {
  TempDir dir;
  // The model and the projector share the folder "models" so that they get paired. The second
  // model sits in "solo", where there is nothing to pair with.
  qwenGGUF("Qwen3 8B").write(dir / "models/Qwen3-8B-Q4_K_M.gguf", 64);
  GGUFModel{}.str("general.architecture", "clip").write(dir / "models/mmproj-Qwen3-8B-f16.gguf", 300);
  qwenGGUF("").write(dir / "solo/Qwen3-8B-Q4_K_M.gguf");

  const auto info = inspectedFile(dir / "models/Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(info.format, ModelFormat::gguf);
  // The stored name "Qwen3 8B" followed by the quantization label "Q4_K_M".
  EXPECT_EQ(info.displayName, "Qwen3 8B Q4_K_M");
  EXPECT_EQ(info.architecture, "qwen3");
  EXPECT_EQ(info.quantLabel, "Q4_K_M");
  EXPECT_EQ(info.contextLength, 40960);
  EXPECT_TRUE(info.hasChatTemplate);
  // The weights are counted as the size of the whole file, header included.
  EXPECT_EQ(info.weightsBytes, fs::file_size(dir / "models/Qwen3-8B-Q4_K_M.gguf"));
  ASSERT_TRUE(info.memoryProfile);
  EXPECT_EQ(info.memoryProfile->layers, 4);
  // The model's own header says nothing of vision; this comes from the projector found beside it.
  EXPECT_TRUE(info.memoryProfile->hasVisionProjector);
  // The paired projector is the one a load uses until an option says otherwise.
  EXPECT_EQ(info.pairedProjectorURL, dir / "models/mmproj-Qwen3-8B-f16.gguf");
  EXPECT_EQ(info.mmprojURL, info.pairedProjectorURL);
  EXPECT_EQ(info.pairedProjectorBytes, fs::file_size(dir / "models/mmproj-Qwen3-8B-f16.gguf"));
  EXPECT_FALSE(info.isEmbedder);
  EXPECT_FALSE(info.isRerankModel);

  // An empty stored name shows the file name without its extension.
  const auto solo = inspectedFile(dir / "solo/Qwen3-8B-Q4_K_M.gguf", ModelFormat::gguf);
  EXPECT_EQ(solo.displayName, "Qwen3-8B-Q4_K_M");
  EXPECT_FALSE(solo.mmprojURL);
  EXPECT_EQ(solo.pairedProjectorBytes, 0u);
}

TEST(ModelFileInfo, EmbedderAndRerankerRules) {
  struct Case {
    std::string file, name, arch;
    std::optional<std::uint32_t> pooling;
    bool embedder, reranker;
  };
  // The word may stand in the file name or in the stored name, in either letter case. Reranking
  // wins when both match, as in "bge-rerank-embed". With neutral names, the architecture
  // "nomic-bert" or a pooling type of 1 still makes an embedder, but a pooling type of 0 does not.
  const std::vector<Case> cases{
      {"nomic-EmBed-text.gguf", "Text", "llama", {}, true, false},
      {"bge-rerank-embed.gguf", "Text", "llama", {}, false, true},
      {"plain.gguf", "Jina Reranker", "qwen3", {}, false, true},
      {"plain.gguf", "E5 Embedding", "llama", {}, true, false},
      {"plain.gguf", "Text", "nomic-bert", {}, true, false},
      {"plain.gguf", "Text", "llama", 1, true, false},
      {"plain.gguf", "Text", "llama", 0, false, false},
      {"plain.gguf", "Text", "llama", {}, false, false},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    GGUFModel m;
    m.str("general.architecture", c.arch).str("general.name", c.name);
    // Left out when the row gives no pooling type, so a missing key is tested apart from a stored
    // 0. For "llama" the key is "llama.pooling_type".
    if (c.pooling) m.u32(c.arch + ".pooling_type", *c.pooling);
    // A numbered folder per row keeps the repeated name "plain.gguf" from overwriting an earlier
    // file and keeps the models from being neighbours.
    const auto file = dir / (std::to_string(n++) + "/" + c.file);
    m.write(file);
    InspectedModel model;
    model.info = inspectedFile(file);
    EXPECT_EQ(model.info.isEmbedder, c.embedder) << c.file << " " << c.name << " " << c.arch;
    EXPECT_EQ(model.info.isRerankModel, c.reranker) << c.file << " " << c.name;
    const auto request = model.loadRequest();
    // The two flags must also reach the request, where they select the embedding or reranking
    // mode.
    EXPECT_EQ(request.embeddingsOnly, c.embedder);
    EXPECT_EQ(request.reranking, c.reranker);
  }
}

TEST(ModelFileInfo, MLXFoldersAndTheirLabels) {
  TempDir dir;
  const auto q4 = tinyMLXFolder(dir, "Tiny-4bit", tinymodel::WeightFormat::affine4);
  const auto bf16 = tinyMLXFolder(dir, "Tiny-bf16", tinymodel::WeightFormat::bfloat16);
  const auto plain = tinyMLXFolder(dir, "Tiny-plain", tinymodel::WeightFormat::float32);
  // Both spellings of the type key are removed, because either could still supply a label. With
  // neither present the label stays empty, as the last check expects.
  auto config = nlohmann::json::parse(std::ifstream(plain / "config.json"));
  config.erase("torch_dtype");
  config.erase("dtype");
  StorageKitTests::writeFile(plain / "config.json", config.dump());

  const auto info = inspectedFile(q4);  // detected as MLX without a format
  EXPECT_EQ(info.format, ModelFormat::mlx);
  EXPECT_EQ(info.url, q4);
  EXPECT_EQ(info.displayName, "Tiny-4bit");
  EXPECT_EQ(info.architecture, "llama");
  EXPECT_EQ(info.quantLabel, "4bit");
  EXPECT_GT(info.weightsBytes, 0u);
  EXPECT_TRUE(info.hasChatTemplate);
  EXPECT_TRUE(info.memoryProfile);
  EXPECT_FALSE(info.mmprojURL);
  EXPECT_FALSE(info.pairedProjectorURL);
  EXPECT_FALSE(info.isRerankModel);

  EXPECT_EQ(inspectedFile(bf16, ModelFormat::mlx).quantLabel, "BF16");
  EXPECT_EQ(inspectedFile(plain).quantLabel, std::nullopt);
}

TEST(ModelFileInfo, InspectionRoutesAndErrors) {
  TempDir dir;
  qwenGGUF("Q").write(dir / "m.gguf");
  fs::create_directories(dir / "empty");
  // A config without weights is not enough to count as an MLX folder.
  StorageKitTests::writeFile(dir / "no-weights/config.json", "{}");

  // Not MLX folders, so the GGUF inspector reads them and fails (the MLX
  // inspector would have refused them with a user-facing error).
  for (const char* folder : {"no-weights", "empty"}) {
    // The handler for UserFacingError must come first, or a more general one could take the error
    // and hide that the wrong inspector ran. ADD_FAILURE lets the loop go on to the second folder.
    try {
      inspectedFile(dir / folder);
      ADD_FAILURE() << folder << " was read";
    } catch (const OrvaneCore::UserFacingError&) {
      ADD_FAILURE() << folder << " was read as MLX";
    } catch (const std::exception&) {}
  }
  // A path that doesn't exist also takes the GGUF route, so the error is the reader's own type.
  EXPECT_THROW(inspectedFile(dir / "missing.gguf"), StorageKit::GGUFError);
  // A stated format is obeyed: a GGUF file read as MLX is refused.
  EXPECT_THROW(inspectedFile(dir / "m.gguf", ModelFormat::mlx), OrvaneCore::UserFacingError);
  // The inspector's own refusal of a projector passes through unchanged.
  GGUFModel{}.str("general.type", "mmproj").write(dir / "p.gguf");
  EXPECT_THROW(inspectedFile(dir / "p.gguf"), OrvaneCore::UserFacingError);
}

TEST(InspectedModel, ModelKeyAndPlainLoadRequest) {
  InspectedModel model;
  // The detour is deliberate: "a/.." cancels out and "." drops away, so the key becomes
  // "file:/Users/a/m.gguf". Two spellings of one path thus share a key, while the request's
  // `modelURL` keeps the path as written.
  model.info.url = "/Users/a/../a/./m.gguf";
  model.info.mmprojURL = "/Users/a/mmproj.gguf";
  model.contextTokens = 8192;
  model.kvQuant = OrvaneCore::KVQuant::q8_0;
  model.parallelSlots = 2;
  EXPECT_EQ(model.modelKey(), "file:/Users/a/m.gguf");

  const auto request = model.loadRequest();
  EXPECT_EQ(request.modelID, OrvaneCore::OrvaneModelID("file:/Users/a/m.gguf"));
  EXPECT_EQ(request.modelURL, model.info.url);
  EXPECT_EQ(request.mmprojURL, model.info.mmprojURL);
  EXPECT_EQ(request.contextLength, 8192);
  EXPECT_EQ(request.kvQuant, OrvaneCore::KVQuant::q8_0);
  EXPECT_EQ(request.parallelSlots, 2);
  EXPECT_EQ(request.gpuLayers, 99);
  EXPECT_TRUE(request.flashAttention);
  EXPECT_FALSE(request.embeddingsOnly);
  EXPECT_FALSE(request.reranking);
  // These extras stay unset in a plain request; cache reuse, expert layers and tuning come in
  // through `LoadOptions::loadRequest()`.
  EXPECT_FALSE(request.cacheReuse || request.cpuMoELayers || request.tuning || request.draftModelURL ||
               request.promptCacheDirectory || request.pooling);

  model.libraryID = "qwen3-8b-q4";
  // A library ID takes the place of the path-based key and is used without the "file:" prefix.
  EXPECT_EQ(model.modelKey(), "qwen3-8b-q4");
  EXPECT_EQ(model.loadRequest().modelID, OrvaneCore::OrvaneModelID("qwen3-8b-q4"));
}
