/*
 * Checks how inspection results for a GGUF file or an MLX folder become library records. Each test
 * takes a filled info struct, or inspects a small model written to a temporary folder, passes it
 * with a source, a registration context, a date and a volume environment to fromGGUF or fromMLX,
 * and compares the resulting fields. Values set in the context win over derived ones, except that
 * vision found in the model is added to the context's capabilities. The last test covers the JSON
 * form of the context itself.
 */
#include <StorageKit/LocalModel.hpp>

#include <gtest/gtest.h>

#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/MLXModelInspector.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/RegistrationContext.hpp>

#include "ModelFixtures.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
using OrvaneCore::ModelCapabilities;
namespace fs = std::filesystem;

namespace {

// A fixed date is passed in, so records can be compared exactly without reading the clock.
const OrvaneCore::Date added = OrvaneCore::Date(std::chrono::seconds(1'700'000'000));

// Replaces both volume probes with constant answers, so results do not depend on the disks of the
// machine running the tests. The lambda captures the identifier by value because it is called
// after this function has returned.
VolumeEnvironment volume(std::optional<std::string> uuid) {
  VolumeEnvironment env;
  env.volumeUUID = [uuid](const fs::path&) { return uuid; };
  env.isMounted = [](const fs::path&) { return true; };
  return env;
}

// The path holds a sub/.. detour on purpose, so that tests can see it normalised. Tests change
// single fields of the returned copy; it starts with no projector and no template flags.
GGUFModelInfo ggufInfo() {
  GGUFModelInfo info;
  info.url = "/models/sub/../qwen3-8b-Q4_K_M.gguf";
  info.architecture = "qwen3";
  info.name = "Qwen3 8B";
  info.blockCount = 36;
  info.headCount = 32;
  info.headCountKV = 8;
  info.embeddingLength = 4096;
  info.contextLength = 40960;
  info.fileType = 15;
  info.weightsBytes = 5'000;
  return info;
}

// Uses the same head counts and width as the GGUF sample, so both factories must arrive at the
// same 8 KV heads and a head size of 128.
MLXModelInfo mlxInfo() {
  MLXModelInfo info;
  info.directory = "/models/Qwen3-8B-4bit";
  info.modelType = "qwen3";
  info.layers = 36;
  info.headCount = 32;
  info.headCountKV = 8;
  info.hiddenSize = 4096;
  info.maxPositions = 40960;
  info.quantBits = 4;
  info.weightFiles = {"model.safetensors"};
  info.weightsBytes = 4'000;
  return info;
}

}  // namespace

TEST(LocalModelFromGGUF, DerivesEveryField) {
  auto info = ggufInfo();
  info.mmprojURL = "/models/./mmproj-F16.gguf";
  info.mmprojBytes = 700;
  info.templateSupportsTools = true;
  info.templateHasThinkingToggle = true;
  auto m = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume("VOL-1"));
  // The detour is gone from the stored path, and the identifier on the next line matches the one
  // for the clean path, so two spellings of one file give one record id.
  EXPECT_EQ(m.rootPath, "/models/qwen3-8b-Q4_K_M.gguf");
  EXPECT_EQ(m.id, LocalModel::importID(LibrarySource::importFolder, "/models/qwen3-8b-Q4_K_M.gguf"));
  // The display name is the model's own name followed by the quantisation.
  EXPECT_EQ(m.displayName, "Qwen3 8B Q4_K_M");
  EXPECT_EQ(m.engine, OrvaneCore::EngineID::llamaCpp);
  EXPECT_EQ(m.format, OrvaneCore::ModelFormat::gguf);
  EXPECT_EQ(m.quant, "Q4_K_M");
  EXPECT_EQ(m.mmprojPath, "/models/mmproj-F16.gguf");
  // Weights and projector are added together: 5,000 + 700.
  EXPECT_EQ(m.sizeBytes, 5'700u);
  EXPECT_EQ(m.arch, "qwen3");
  EXPECT_EQ(m.layers, 36);
  EXPECT_EQ(m.kvHeads, 8);
  // Embedding length divided by head count: 4096 / 32 = 128.
  EXPECT_EQ(m.headDim, 128);
  EXPECT_EQ(m.maxContext, 40960);
  ModelCapabilities caps;
  // Tool calling comes from the template, reasoning from its thinking toggle and vision from the
  // projector file. Chat stays at its default, which is on.
  caps.toolCalling = caps.reasoning = caps.vision = true;
  EXPECT_EQ(m.capabilities, caps);
  EXPECT_EQ(m.source, LibrarySource::importFolder);
  EXPECT_EQ(m.addedAt, added);
  EXPECT_EQ(m.lastUsedAt, std::nullopt);
  EXPECT_EQ(m.volumeID, "VOL-1");
  EXPECT_EQ(m.kvLayoutJSON, "{}");  // a plain model stores the empty layout

  // The source is part of the identifier, so the same file imported from two places gives two
  // distinct ids.
  EXPECT_NE(LocalModel::fromGGUF(info, LibrarySource::importOllama, {}, added, volume("VOL-1")).id, m.id);
  EXPECT_EQ(LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt)).volumeID,
            std::nullopt);
}

TEST(LocalModelFromGGUF, ContextOverridesButProjectorStillMeansVision) {
  auto info = ggufInfo();
  info.mmprojURL = "/models/mmproj.gguf";
  RegistrationContext context;
  context.id = "catalogue:qwen3-8b";
  context.catalogueModelID = "qwen3-8b";
  context.displayName = "qwen3:8b";
  context.hfRepo = "Qwen/Qwen3-8B-GGUF";
  context.licenceName = "Apache 2.0";
  context.licenceURL = "https://example.invalid/licence";
  ModelCapabilities catalogue;
  catalogue.coding = true;
  // The context receives a copy here, before vision is switched on in the local variable below.
  // The record's vision flag can therefore only come from the projector.
  context.capabilities = catalogue;
  auto m = LocalModel::fromGGUF(info, LibrarySource::download, context, added, volume(std::nullopt));
  EXPECT_EQ(m.id, "catalogue:qwen3-8b");
  EXPECT_EQ(m.catalogueModelID, "qwen3-8b");
  EXPECT_EQ(m.displayName, "qwen3:8b");
  EXPECT_EQ(m.quant, "Q4_K_M");  // derived when the context has none
  EXPECT_EQ(m.hfRepo, "Qwen/Qwen3-8B-GGUF");
  EXPECT_EQ(m.licenceName, "Apache 2.0");
  EXPECT_EQ(m.licenceURL, "https://example.invalid/licence");
  catalogue.vision = true;
  EXPECT_EQ(m.capabilities, catalogue);
}

// Walks one info struct through several roles, so each block depends on the fields left by the one
// before it until ggufInfo() is called again.
TEST(LocalModelFromGGUF, RolesAndHeadFallbacks) {
  auto info = ggufInfo();
  info.url = "/models/bge-reranker-v2.gguf";
  info.architecture = "bert";  // reads as an embedding model too; the reranker wins
  auto m = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  EXPECT_FALSE(m.capabilities.chat);
  EXPECT_TRUE(m.capabilities.rerank);
  EXPECT_FALSE(m.capabilities.embeddings);

  // Only the file name changes. With the reranker hint gone, the bert architecture alone now makes
  // it an embedding model.
  info.url = "/models/model.gguf";
  m = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  EXPECT_TRUE(m.capabilities.embeddings);
  EXPECT_FALSE(m.capabilities.chat);

  info.architecture = "whisper";
  info.name = "whisper-small";
  m = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  // Every flag is off: the model is neither chat, embedding nor reranking, and chat has to be
  // cleared explicitly because it defaults to on.
  EXPECT_EQ(m.capabilities, ModelCapabilities{.chat = false});

  info = ggufInfo();
  // Without a KV head count the full head count of 32 is used, meaning that no heads share keys
  // and values.
  info.headCountKV.reset();
  m = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  EXPECT_EQ(m.kvHeads, 32);
  // A head count of zero and a missing one both leave the head size empty, so a malformed file
  // cannot cause a division by zero.
  for (std::optional<std::int64_t> heads : {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{}}) {
    info.headCount = heads;
    EXPECT_EQ(LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt)).headDim,
              std::nullopt);
  }
}

// Goes through a real file and the inspector, since the layout depends on details such as the
// sliding window that the hand-filled samples leave out.
TEST(LocalModelFromGGUF, StoresTheKVLayoutOfAnInspectedFile) {
  TempDir dir;
  GGUFModel m;
  m.str("general.architecture", "gemma3")
      .u32("gemma3.block_count", 26)
      .u32("gemma3.attention.head_count", 8)
      .u32("gemma3.attention.head_count_kv", 4)
      .u32("gemma3.attention.key_length", 256)
      .u32("gemma3.attention.sliding_window", 512);
  m.write(dir / "gemma.gguf");
  auto info = GGUFInspector::inspect(dir / "gemma.gguf");
  auto record = LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  auto layout = record.kvLayout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->slidingWindow, info.slidingWindow);
  // The stored text must equal the encoding of the layout in the inspector's memory profile, which
  // ties the record to the same numbers the profile reports.
  EXPECT_EQ(record.kvLayoutJSON, LocalModel::encodeKVLayout(info.memoryProfile()->kvLayout()));

  // No architecture: no profile, still the empty layout.
  info.architecture.reset();
  info.blockCount.reset();
  EXPECT_EQ(LocalModel::fromGGUF(info, LibrarySource::importFolder, {}, added, volume(std::nullopt)).kvLayoutJSON,
            "{}");
}

TEST(LocalModelFromMLX, DerivesEveryField) {
  auto info = mlxInfo();
  info.templateSupportsTools = true;
  auto m = LocalModel::fromMLX(info, LibrarySource::importLMStudio, {}, added, volume("VOL-2"));
  EXPECT_EQ(m.rootPath, "/models/Qwen3-8B-4bit");
  EXPECT_EQ(m.id, LocalModel::importID(LibrarySource::importLMStudio, "/models/Qwen3-8B-4bit"));
  EXPECT_NE(m.id, LocalModel::fromMLX(info, LibrarySource::importFolder, {}, added, volume("VOL-2")).id);
  // The sample has no name of its own, so the folder name serves as the display name. Nothing is
  // appended, unlike the GGUF case.
  EXPECT_EQ(m.displayName, "Qwen3-8B-4bit");
  EXPECT_EQ(m.engine, OrvaneCore::EngineID::mlx);
  EXPECT_EQ(m.format, OrvaneCore::ModelFormat::mlx);
  // Built from the bit count of 4 and not taken from the folder name's suffix alone.
  EXPECT_EQ(m.quant, "4bit");
  EXPECT_EQ(m.mmprojPath, std::nullopt);
  EXPECT_EQ(m.sizeBytes, 4'000u);
  EXPECT_EQ(m.arch, "qwen3");
  EXPECT_EQ(m.layers, 36);
  EXPECT_EQ(m.kvHeads, 8);
  EXPECT_EQ(m.headDim, 128);
  EXPECT_EQ(m.maxContext, 40960);
  EXPECT_EQ(m.capabilities, (ModelCapabilities{.toolCalling = true}));
  EXPECT_EQ(m.volumeID, "VOL-2");
  EXPECT_EQ(m.kvLayoutJSON, "{}");

  info.isEmbedder = true;
  // Both head counts are removed together, because a remaining head count would still serve as the
  // fallback for the KV heads.
  info.headCountKV.reset();
  info.headCount.reset();
  m = LocalModel::fromMLX(info, LibrarySource::importFolder, {}, added, volume(std::nullopt));
  // Being an embedder turns chat off but leaves the tool flag that the template had set.
  EXPECT_EQ(m.capabilities, (ModelCapabilities{.chat = false, .toolCalling = true, .embeddings = true}));
  EXPECT_EQ(m.kvHeads, std::nullopt);
  EXPECT_EQ(m.headDim, std::nullopt);
  EXPECT_EQ(m.volumeID, std::nullopt);
  EXPECT_EQ(m.kvLayoutJSON, "{}");  // no memory profile
}

// The context lists coding and reasoning but no vision, and the folder's own vision flag is added
// to them. Quantisation is not in the context, so it is still derived.
TEST(LocalModelFromMLX, ContextCapabilitiesKeepTheFolderVision) {
  auto info = mlxInfo();
  info.isVision = true;
  RegistrationContext context;
  context.displayName = "My model";
  context.capabilities = ModelCapabilities{.coding = true, .reasoning = true};
  auto m = LocalModel::fromMLX(info, LibrarySource::download, context, added, volume(std::nullopt));
  EXPECT_EQ(m.displayName, "My model");
  EXPECT_EQ(m.quant, "4bit");
  EXPECT_EQ(m.capabilities, (ModelCapabilities{.coding = true, .vision = true, .reasoning = true}));
}

TEST(LocalModelFromMLX, StoresTheLayoutOfAnInspectedFolder) {
  TempDir dir;
  const auto folder = dir / "hybrid";
  // An interval of 4 over 8 layers makes every fourth one a full attention layer: 8 / 4 = 2 layers
  // keep a KV cache and the remaining 6 hold recurrent state.
  writeFile(folder / "config.json", R"({"model_type": "qwen3_next", "num_hidden_layers": 8,
        "num_attention_heads": 16, "num_key_value_heads": 2, "head_dim": 256, "full_attention_interval": 4,
        "linear_num_key_heads": 16, "linear_key_head_dim": 128, "linear_num_value_heads": 32,
        "linear_value_head_dim": 128})");
  writeFile(folder / "model.safetensors", "w");
  writeFile(folder / "tokenizer.json", "{}");
  auto record = LocalModel::fromMLX(MLXModelInspector::inspect(folder), LibrarySource::importFolder, {}, added,
                                    volume(std::nullopt));
  // Compares the literal text, so key names and their order are fixed as well. Layout fields
  // without a value, such as the sliding window, are not written.
  EXPECT_EQ(record.kvLayoutJSON, R"({"kvLayers":2,"recurrentLayers":6,"recurrentStateBytes":2195456})");
}

TEST(RegistrationContext, CodesPresentFieldsUnderMemberNames) {
  RegistrationContext context;
  context.catalogueModelID = "qwen3-8b";
  context.licenceURL = "https://example.invalid/l";
  context.capabilities = ModelCapabilities{.vision = true};
  OrvaneCore::JSONEncoder encoder;
  // Sorted keys make the text predictable, which the literal comparison below needs.
  encoder.sortedKeys = true;
  // Fields that were not set are left out entirely, while capabilities are written in full: only
  // vision was given, yet chat appears as true and the others as false.
  EXPECT_EQ(encoder.encode(context),
            R"({"capabilities":{"chat":true,"coding":false,"documents":false,"embeddings":false,"reasoning":false,)"
            R"("rerank":false,"toolCalling":false,"vision":true},"catalogueModelID":"qwen3-8b",)"
            R"("licenceURL":"https://example.invalid/l"})");
  OrvaneCore::JSONDecoder decoder;
  EXPECT_EQ(decoder.decode<RegistrationContext>(encoder.encode(context)), context);
  // An empty object is a valid context, so no field is required when decoding.
  EXPECT_EQ(decoder.decode<RegistrationContext>("{}"), RegistrationContext{});
  EXPECT_EQ(std::hash<RegistrationContext>{}(context), std::hash<RegistrationContext>{}(RegistrationContext(context)));
}
