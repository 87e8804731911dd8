/*
 * Checks how a folder of MLX weights is read, by writing small JSON and weight files into a
 * temporary folder and comparing what the inspector returns or refuses. Many tests start from one
 * base configuration, change single keys and build a fresh folder from the result. Refusals are
 * compared by their exact text, so a reworded message or a different order of checks fails here.
 * The weight list, the sliding window, the embedder decision and the chat template are also tested
 * by calling their functions directly, without a full inspection.
 */
#include <StorageKit/MLXModelInspector.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/GGUFInspector.hpp>

#include "ModelFixtures.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A complete small model folder: configuration, one weight file, tokenizer.
fs::path mlxFolder(const TempDir& dir, const json& config, const std::string& name = "Model-4bit") {
  // The folder name is more than a label: inspection also looks for embedder hints in it, so a
  // test that picks a name containing "embed" can change the result.
  const auto folder = dir / name;
  writeFile(folder / "config.json", config.dump());
  // Tests rely on this size, as weightsBytes is expected to include exactly 1000 bytes for this
  // file. The content is no real safetensors header, so these tests also require that inspection
  // gets by without parsing tensors.
  writeFile(folder / "model.safetensors", std::string(1000, 'w'));
  writeFile(folder / "tokenizer.json", "{}");
  return folder;
}

json llamaConfig() {
  // There is no explicit head dimension here, so it has to be derived as 2048 / 32 = 64. The
  // context length of 131072 is far above the minimum that chat models need.
  return {{"model_type", "llama"},    {"num_hidden_layers", 16}, {"num_attention_heads", 32},
          {"num_key_value_heads", 8}, {"hidden_size", 2048},     {"max_position_embeddings", 131072},
          {"torch_dtype", "bfloat16"}};
}

// Turns the outcome of an inspection into one string, so that success and refusal can be compared
// in the same way. An exception of another type isn't caught here and fails the calling test.
std::string refusal(const fs::path& folder) {
  try {
    MLXModelInspector::inspect(folder);
  } catch (const OrvaneCore::UserFacingError& e) {
    // A wrong kind is recorded without stopping, and the text is still returned for the caller's
    // own comparison.
    EXPECT_EQ(e.kind(), OrvaneCore::UserFacingError::Case::modelFileUnreadable);
    return std::get<std::string>(e.payload());
  }
  // The angle brackets keep this marker distinct from the refusal sentences, so a test that
  // expects success can't be satisfied by a message.
  return "<inspected>";
}

}  // namespace

TEST(MLXModelInspector, RefusalsInOrder) {
  // One folder grows file by file. Each step removes only the reason given last, so the next
  // message shows which check comes after it.
  TempDir dir;
  const auto folder = dir / "m";
  fs::create_directories(folder);
  EXPECT_EQ(refusal(folder), "this folder has no config.json, so it isn\u2019t an MLX model.");
  // This is well-formed JSON, but the top level is an array instead of an object. It gets the same
  // text as the truncated file below.
  writeFile(folder / "config.json", "[1, 2]");
  EXPECT_EQ(refusal(folder), "config.json isn\u2019t valid JSON.");
  writeFile(folder / "config.json", "{\"model_type\": ");
  EXPECT_EQ(refusal(folder), "config.json isn\u2019t valid JSON.");
  writeFile(folder / "config.json", llamaConfig().dump());
  EXPECT_EQ(refusal(folder), "this folder has no .safetensors weights.");  // before the missing tokenizer
  // With an index present, the needed files come from its weight_map and not from the files found
  // in the folder. That is how a shard that isn't there can be named.
  writeFile(folder / "model.safetensors.index.json",
            json{{"weight_map", {{"a", "model-00001-of-00002.safetensors"}, {"b", "model-00002-of-00002.safetensors"}}}}
                .dump());
  writeFile(folder / "model-00001-of-00002.safetensors", "x");
  EXPECT_EQ(refusal(folder), "the weight file model-00002-of-00002.safetensors is missing (1 of 2).");
  writeFile(folder / "model-00002-of-00002.safetensors", "x");
  EXPECT_EQ(refusal(folder), "this folder has no tokenizer.json.");
  writeFile(folder / "tokenizer.json", "{}");
  EXPECT_EQ(refusal(folder), "<inspected>");
}

TEST(MLXModelInspector, AChatModelWithFewerThan256PositionsIsRefusedByKeyAndValue) {
  TempDir dir;
  auto config = llamaConfig();
  // 128 is below the limit of 256. The message must quote both the key and the value, so that the
  // user can find the entry.
  config["max_position_embeddings"] = 128;
  EXPECT_EQ(refusal(mlxFolder(dir, config, "short")),
            "its max_position_embeddings is 128, and Orvane needs a context of at least 256 tokens.");
  // Exactly 256 is accepted, so the comparison has to refuse only smaller values.
  config["max_position_embeddings"] = 256;
  EXPECT_EQ(refusal(mlxFolder(dir, config, "enough")), "<inspected>");
  // Embedders keep their own limit.
  json bert{{"model_type", "bert"}, {"max_position_embeddings", 128}};
  EXPECT_EQ(refusal(mlxFolder(dir, bert, "embedder")), "<inspected>");
}

TEST(MLXModelInspector, AHostileConfigurationNestedTooDeeplyIsRefusedNotACrash) {
  TempDir dir;
  // The nested value is placed under three different keys, because the depth limit has to hold
  // wherever the nesting occurs.
  for (const char* key : {"text_config", "quantization", "vision_config"}) {
    SCOPED_TRACE(key);
    std::string nested;
    // Opens 10,000 objects inside each other. The same number of closing braces follows the
    // innermost 1, so the text is well formed and depth is the only ground for refusal.
    for (int i = 0; i < 10'000; ++i) nested += "{\"a\": ";
    nested += "1";
    nested += std::string(10'000, '}');
    auto folder = mlxFolder(dir, llamaConfig(), key);
    // Replaces the valid configuration that mlxFolder just wrote. Assembling it as text means that
    // the test never builds a json value of this depth itself.
    writeFile(folder / "config.json", R"({"model_type": "llama", ")" + std::string(key) + "\": " + nested + "}");
    EXPECT_EQ(refusal(folder), "config.json isn\u2019t valid JSON.");
  }
  // 512 levels are still read.
  std::string deep = std::string(511, '[') + std::string(511, ']');
  auto folder = mlxFolder(dir, llamaConfig(), "deep");
  // The 511 arrays sit inside the outer object, which adds the last of the 512 levels.
  writeFile(folder / "config.json", R"({"model_type": "llama", "extra": )" + deep + "}");
  EXPECT_EQ(refusal(folder), "<inspected>");
}

TEST(MLXModelInspector, WeightFilesFromIndexOrListing) {
  TempDir dir;
  const auto folder = dir / "m";
  // Written in reverse order, so that the expected list shows sorting by name and not order of
  // creation.
  writeFile(folder / "b.safetensors", "12");
  writeFile(folder / "a.safetensors", "1");
  writeFile(folder / "notes.txt", "");
  EXPECT_EQ(MLXModelInspector::weightFiles(folder), (std::vector<std::string>{"a.safetensors", "b.safetensors"}));

  // Two tensors share w-2, which must be listed once. Neither of the named files exists, so the
  // function reports what the index asks for and leaves the check for missing files to its caller.
  writeFile(
      folder / "model.safetensors.index.json",
      json{{"weight_map", {{"x", "w-2.safetensors"}, {"y", "w-1.safetensors"}, {"z", "w-2.safetensors"}}}}.dump());
  EXPECT_EQ(MLXModelInspector::weightFiles(folder), (std::vector<std::string>{"w-1.safetensors", "w-2.safetensors"}));

  // Unusable indexes fall back to the listing: empty map, a non-string
  // value, a name that leaves the folder.
  for (const json& map :
       {json::object(), json{{"x", 3}}, json{{"x", "../other/w.safetensors"}}, json{{"x", "/etc/passwd"}}}) {
    // Each pass overwrites the index, while a.safetensors and b.safetensors stay in place as the
    // expected fallback.
    writeFile(folder / "model.safetensors.index.json", json{{"weight_map", map}}.dump());
    EXPECT_EQ(MLXModelInspector::weightFiles(folder), (std::vector<std::string>{"a.safetensors", "b.safetensors"}))
        << map.dump();
  }
  // A folder that doesn't exist gives an empty list and no exception.
  EXPECT_TRUE(MLXModelInspector::weightFiles(dir / "missing").empty());
}

TEST(MLXModelInspector, ReadsConfiguration) {
  TempDir dir;
  auto config = llamaConfig();
  // The nested and the top-level values differ on purpose, to show which one wins. The layer count
  // comes from here (34, not 27), but the model type is taken from the top level.
  config["text_config"] = {{"num_hidden_layers", 34}, {"model_type", "gemma3_text"}, {"hidden_size", nullptr}};
  config["num_hidden_layers"] = 27;
  config["model_type"] = "gemma3";
  config["quantization"] = {{"bits", 4}, {"group_size", 64}};
  const auto folder = mlxFolder(dir, config);
  // Brings the total to 1000 + 500 = 1500 bytes. It sorts before model.safetensors because "-"
  // comes before "." in ASCII.
  writeFile(folder / "model-2.safetensors", std::string(500, 'w'));

  // The trailing "/./" must disappear from the stored directory, so that one folder doesn't appear
  // under two spellings.
  auto info = MLXModelInspector::inspect(fs::path(folder.string() + "/./"));
  EXPECT_EQ(info.directory, folder);
  EXPECT_EQ(info.layers, 34);
  EXPECT_EQ(info.modelType, "gemma3");
  EXPECT_EQ(info.hiddenSize, 2048);  // null in the text configuration counts as missing
  EXPECT_EQ(info.quantBits, 4);
  EXPECT_EQ(info.quantGroupSize, 64);
  // The configuration also has a torch_dtype of bfloat16, so the label shows that quantisation
  // bits take precedence over the data type.
  EXPECT_EQ(info.quantLabel(), "4bit");
  EXPECT_EQ(info.weightFiles, (std::vector<std::string>{"model-2.safetensors", "model.safetensors"}));
  EXPECT_EQ(info.weightsBytes, 1500u);
  EXPECT_TRUE(info.hasTokenizer);
  EXPECT_FALSE(info.hasChatTemplate);
  EXPECT_EQ(info.explicitHeadDim, std::nullopt);
  // Derived as 2048 / 32, while explicitHeadDim stays empty because the configuration names no
  // head dimension.
  EXPECT_EQ(info.headDim(), 64);
  ASSERT_TRUE(info.layout);
  EXPECT_EQ(info.layout->headDim, 64);
  // Both values come from the same folder, reached by differently written paths, so their hashes
  // must agree.
  EXPECT_EQ(std::hash<MLXModelInfo>{}(info), std::hash<MLXModelInfo>{}(MLXModelInspector::inspect(folder)));
}

TEST(MLXModelInspector, QuantisationLabels) {
  struct Case {
    json extra;
    std::optional<std::string> label;
  };
  // Known data types are shortened whatever their letter case, and an unknown one is passed on as
  // written. A value of the wrong type blocks the fallback key: torch_dtype 3 hides a usable
  // dtype, whereas null counts as missing and lets it through. In the same way the string "4bit"
  // under quantization hides quantization_config. A boolean true is read as the number 1.
  const Case cases[] = {
      {{{"torch_dtype", "BFloat16"}}, "bf16"},
      {{{"torch_dtype", "float16"}}, "f16"},
      {{{"dtype", "float32"}}, "f32"},
      {{{"torch_dtype", "float8_e4m3"}}, "float8_e4m3"},
      {{{"torch_dtype", 3}, {"dtype", "float16"}}, std::nullopt},
      {{{"torch_dtype", nullptr}, {"dtype", "float16"}}, "f16"},
      {{{"quantization", "4bit"}, {"quantization_config", {{"bits", 8}}}}, std::nullopt},
      {{{"quantization_config", {{"bits", 8}, {"group_size", 32}}}}, "8bit"},
      {{{"quantization", {{"bits", true}}}}, "1bit"},
      {json::object(), std::nullopt},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    json config = {{"model_type", "llama"}};
    config.update(c.extra);
    // The counter gives each case its own folder, so no case reads files left by another.
    auto info = MLXModelInspector::inspect(mlxFolder(dir, config, "m" + std::to_string(n++)));
    EXPECT_EQ(info.quantLabel(), c.label) << c.extra.dump();
  }
}

TEST(MLXModelInspector, LayoutUsesHeadFallbacks) {
  TempDir dir;
  json config = {
      {"model_type", "mistral"}, {"num_hidden_layers", 32}, {"num_attention_heads", 32}, {"hidden_size", 4096}};
  auto info = MLXModelInspector::inspect(mlxFolder(dir, config));
  ASSERT_TRUE(info.layout);
  // Without num_key_value_heads, every attention head counts as a key-value head, hence 32.
  EXPECT_EQ(info.layout->kvHeads, 32);
  // 4096 / 32 = 128, as no head dimension is given.
  EXPECT_EQ(info.layout->headDim, 128);
  auto profile = info.memoryProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->kvHeads, 32);
  EXPECT_EQ(profile->headDim, 128);
  EXPECT_EQ(profile->weightsBytes, 1000u);

  // The head dimension can now be neither read nor derived. Layout and memory profile must then be
  // empty instead of holding a guessed number.
  config.erase("hidden_size");
  info = MLXModelInspector::inspect(mlxFolder(dir, config, "nohead"));
  EXPECT_EQ(info.layout, std::nullopt);
  EXPECT_EQ(info.memoryProfile(), std::nullopt);
}

TEST(MLXModelInspector, SlidingWindowFromConfiguration) {
  const json none = json::object();
  std::vector<std::string> types(26, "full_attention");
  // Layers 0 to 20 slide and the last five are full, which makes 21 sliding layers out of 26.
  for (int i = 0; i < 21; ++i) types[static_cast<std::size_t>(i)] = "sliding_attention";
  struct Case {
    const char* name;
    json config;
    std::optional<std::int64_t> layers;
    std::optional<FitKit::SlidingWindow> window;
  };
  // Layer types are counted only up to the layer count, so 10 layers give 10 sliding ones. A
  // pattern of six makes every sixth layer full: 26 / 6 gives 4 full layers and leaves 22. The off
  // switch, written as false or 0, beats both sources. A window size alone gives no window, since
  // nothing says which layers use it.
  const Case cases[] = {
      {"layer types", {{"sliding_window", 4096}, {"layer_types", types}}, 26, FitKit::SlidingWindow{4096, 21}},
      {"layer types past the layer count",
       {{"sliding_window", 4096}, {"layer_types", types}},
       10,
       FitKit::SlidingWindow{4096, 10}},
      {"switched off",
       {{"sliding_window", 4096}, {"use_sliding_window", false}, {"layer_types", types}},
       26,
       std::nullopt},
      {"switched off by zero",
       {{"sliding_window", 4096}, {"use_sliding_window", 0}, {"sliding_window_pattern", 6}},
       26,
       std::nullopt},
      {"pattern of six",
       {{"sliding_window", 4096}, {"sliding_window_pattern", 6}},
       26,
       FitKit::SlidingWindow{4096, 22}},
      {"window alone", {{"sliding_window", 4096}}, 26, std::nullopt},
      {"no layers", {{"sliding_window", 4096}, {"sliding_window_pattern", 6}}, std::nullopt, std::nullopt},
      {"zero window", {{"sliding_window", 0}, {"sliding_window_pattern", 6}}, 26, std::nullopt},
      {"no sliding entries", {{"sliding_window", 4096}, {"layer_types", {"full_attention"}}}, 26, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MLXModelInspector::slidingWindow(c.layers, none, c.config), c.window) << c.name;

  // Through inspection, the layout's window replaces the configuration's.
  TempDir dir;
  json config = llamaConfig();
  config["sliding_window"] = 4096;
  config["layer_types"] = types;
  config["num_hidden_layers"] = 26;
  // Six of the 26 layers keep no cache of their own, which leaves 20. The first 20 types all
  // slide, so the window covers 20 layers instead of the 21 that the configuration alone would
  // give.
  config["num_kv_shared_layers"] = 6;
  auto info = MLXModelInspector::inspect(mlxFolder(dir, config));
  EXPECT_EQ(info.slidingWindow, (FitKit::SlidingWindow{4096, 20}));
  EXPECT_EQ(info.memoryProfile()->kvLayers, 20);
}

TEST(MLXModelInspector, VisionAndEmbeddingRoles) {
  TempDir dir;
  json config = llamaConfig();
  // A null entry counts as absent, while the empty object below is enough to mark a vision model.
  config["vision_config"] = nullptr;
  EXPECT_FALSE(MLXModelInspector::inspect(mlxFolder(dir, config, "a")).isVision);
  config["vision_config"] = json::object();
  config["model_type"] = "qwen2_5_vl";
  auto vision = MLXModelInspector::inspect(mlxFolder(dir, config, "b"));
  EXPECT_TRUE(vision.isVision);
  EXPECT_EQ(vision.memoryProfile()->visionFamily, FitKit::VisionFamily::qwenVL);
  EXPECT_FALSE(vision.memoryProfile()->hasVisionProjector);
  // This configuration has no vision_config at all, so the preprocessor file alone has to mark the
  // model as vision.
  const auto withPreprocessor = mlxFolder(dir, llamaConfig(), "c");
  writeFile(withPreprocessor / "preprocessor_config.json", "{}");
  EXPECT_TRUE(MLXModelInspector::inspect(withPreprocessor).isVision);

  // The type qwen3 doesn't settle whether a model embeds or chats, so the name decides. It may
  // come from the folder or from _name_or_path, in any letter case.
  json qwen3 = {{"model_type", "qwen3"}};
  EXPECT_TRUE(MLXModelInspector::inspect(mlxFolder(dir, qwen3, "Qwen3-Embedding-0.6B-4bit")).isEmbedder);
  EXPECT_FALSE(MLXModelInspector::inspect(mlxFolder(dir, qwen3, "Qwen3-0.6B-4bit")).isEmbedder);
  qwen3["_name_or_path"] = "Qwen/Qwen3-EMBEDDING-0.6B";
  EXPECT_TRUE(MLXModelInspector::inspect(mlxFolder(dir, qwen3, "plain")).isEmbedder);
  // The name still says EMBEDDING, but a vision configuration takes precedence over it.
  qwen3["vision_config"] = json::object();
  EXPECT_FALSE(MLXModelInspector::inspect(mlxFolder(dir, qwen3, "plain-vision")).isEmbedder);
}

TEST(MLXModelInspector, EmbedderTest) {
  struct Case {
    std::optional<std::string> type;
    std::vector<std::string> architectures, names;
    bool embedder;
  };
  // A name counts only for a type that leaves the question open, such as qwen3; it turns neither a
  // missing type nor llama into an embedder. The type bert is enough by itself, but a sequence
  // classification architecture rules the role out.
  const Case cases[] = {
      {std::nullopt, {}, {"embed"}, false},
      {"bert", {}, {}, true},
      {"bert", {"BertModel"}, {}, true},
      {"xlm-roberta", {"XLMRobertaForSequenceClassification"}, {}, false},
      {"qwen3", {}, {"x", "my-EmBed-model"}, true},
      {"qwen3", {}, {"x", ""}, false},
      {"llama", {}, {"embedding"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MLXModelInspector::isEmbedder(c.type, c.architectures, c.names), c.embedder) << c.type.value_or("<none>");
}

TEST(MLXModelInspector, ChatTemplatePresenceAndText) {
  TempDir dir;
  const auto folder = mlxFolder(dir, llamaConfig());
  writeFile(folder / "tokenizer_config.json", json{{"chat_template", nullptr}}.dump());
  EXPECT_FALSE(MLXModelInspector::hasChatTemplate(folder));
  EXPECT_EQ(MLXModelInspector::chatTemplateText(folder), std::nullopt);

  // A damaged tokenizer configuration means no template here, not an error.
  writeFile(folder / "tokenizer_config.json", "{broken");
  EXPECT_FALSE(MLXModelInspector::hasChatTemplate(folder));

  writeFile(folder / "tokenizer_config.json", json{{"chat_template", "{% if tools %}<tool_call>{% endif %}"}}.dump());
  // The byte 0xff is never valid in UTF-8. It must come back as U+FFFD, the bytes ef bf bd below,
  // instead of making the whole template unreadable.
  writeFile(folder / "chat_template.jinja", "{%- if enable_thinking %}\xff{% endif %}");
  EXPECT_TRUE(MLXModelInspector::hasChatTemplate(folder));
  // Both sources are joined with a newline, the separate template file first. The tool marker is
  // in one and the thinking switch in the other, so the two flags checked below need the joined
  // text.
  EXPECT_EQ(MLXModelInspector::chatTemplateText(folder),
            "{%- if enable_thinking %}\xef\xbf\xbd{% endif %}\n{% if tools %}<tool_call>{% endif %}");
  auto info = MLXModelInspector::inspect(folder);
  EXPECT_TRUE(info.hasChatTemplate);
  EXPECT_TRUE(info.templateSupportsTools);
  EXPECT_TRUE(info.templateHasThinkingToggle);

  const auto named = mlxFolder(dir, llamaConfig(), "named");
  writeFile(named / "chat_template.json", "{}");  // presence alone counts
  EXPECT_TRUE(MLXModelInspector::hasChatTemplate(named));
  EXPECT_EQ(MLXModelInspector::chatTemplateText(named), std::nullopt);
  // A template may also be a list of named entries. The one without a template text is skipped,
  // and the others are joined in list order.
  writeFile(named / "tokenizer_config.json",
            json{{"chat_template", json::array({{{"name", "default"}, {"template", "A"}},
                                                {{"name", "rag"}},
                                                {{"name", "tool_use"}, {"template", "B"}}})}}
                .dump());
  EXPECT_EQ(MLXModelInspector::chatTemplateText(named), "A\nB");
}

TEST(MLXModelInspector, ModelFolderTest) {
  TempDir dir;
  EXPECT_TRUE(MLXModelInspector::isModelFolder(mlxFolder(dir, llamaConfig())));
  // Configuration and weights are each tested alone, because only the two together make a model
  // folder.
  writeFile(dir / "only-config" / "config.json", "{}");
  EXPECT_FALSE(MLXModelInspector::isModelFolder(dir / "only-config"));
  writeFile(dir / "only-weights" / "w.safetensors", "");
  EXPECT_FALSE(MLXModelInspector::isModelFolder(dir / "only-weights"));
  EXPECT_FALSE(MLXModelInspector::isModelFolder(dir / "missing"));
}
