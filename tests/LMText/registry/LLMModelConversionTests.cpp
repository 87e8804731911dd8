// Conversion of tiny model folders into quantised folders through the text
// model factory's entry points, read back by the real weight loader: the
// converted folder must compute exactly what the same checkpoint quantised
// here, tensor by tensor, computes.
#include "DenseModelTestSupport.hpp"

#include <LMCommon/conversion/ModelConversion.hpp>
#include <LMText/families/ssm/FalconH1.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <jsontext/Parse.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <mutex>

using namespace LMTextTesting;
using arrays::Array;
using arrays::QuantizationMode;
using LMCommon::ModelConversionError;
using LMCommon::ModelConversionOptions;
using LMCommon::ModelConversionProgress;
using LMCommon::ModelConversionQuantization;
using LMCommon::ModelConversionQuantizationDecision;
using LMCommon::ModelConversionStage;
namespace fs = std::filesystem;

namespace {

nlohmann::json conversionConfig(const fs::path& folder) {
  std::ifstream in(folder / "config.json");
  return jsontext::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// A copy of the float32 folder whose two-dimensional ".weight" tensors are
// quantised with the array layer's quantiser where `quantize` says so (and
// the width fits the group size), with the matching config.json.
void quantizeCopy(const fs::path& source, const fs::path& copy, int groupSize, int bits, QuantizationMode mode,
                  const std::function<bool(const std::string&)>& quantize = nullptr) {
  // The copy brings the tokenizer and configuration files along. The weights file and config.json
  // are then rewritten in the copy, so the source folder stays unchanged and can serve several
  // comparisons.
  fs::copy(source, copy, fs::copy_options::recursive);
  auto contents = arrays::loadSafetensors(source / "model.safetensors");
  std::map<std::string, Array> out;
  // The folder-wide settings and the per-layer entries share this one object: layer paths are
  // added beside group_size, bits and mode.
  nlohmann::json quantization{
      {"group_size", groupSize}, {"bits", bits}, {"mode", std::string(arrays::quantizationModeName(mode))}};
  for (const auto& [key, w] : contents.arrays) {
    const std::string suffix = ".weight";
    // The key must be longer than the suffix, so the layer path cut from it is never empty and can
    // serve as a key in the quantisation block.
    const bool matrix = w.ndim() == 2 && key.size() > suffix.size() &&
                        key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string prefix = matrix ? key.substr(0, key.size() - suffix.size()) : "";
    // Groups run along the last axis, so its width must be a multiple of the group size. A width
    // of 100 with groups of 64 leaves 100 % 64 = 36 and the tensor is copied as it is.
    if (!matrix || w.shape()[1] % groupSize != 0 || (quantize && !quantize(prefix))) {
      out[key] = w;
      // Every matrix left alone is marked false, also one whose width did not fit. The converter
      // itself records only the skips it was asked for, so the two config files can differ while
      // the loaded models agree.
      if (matrix) quantization[prefix] = false;
      continue;
    }
    auto [wq, scales, biases] = arrays::quantize(w, groupSize, bits, mode);
    out[key] = wq;
    out[prefix + ".scales"] = scales;
    // A mode without biases hands back an invalid array, which must not be written as a tensor.
    if (biases.valid()) out[prefix + ".biases"] = biases;
  }
  arrays::saveSafetensors(copy / "model.safetensors", out);
  mergeIntoConfig(copy, nlohmann::json{{"quantization", quantization}}.dump());
}

// The ids run up to 250, so a tiny model used with this prompt needs a vocabulary larger than
// that.
const std::vector<std::int32_t> conversionPrompt{5, 17, 42, 99, 3, 250, 7, 64, 11, 12, 13, 200};

// Both sides of a comparison run the same prompt through this, and the tests ask for a largest
// difference of exactly 0.0f: the weights must agree bit for bit in effect, not just closely.
std::vector<float> promptLogits(LMCommon::LanguageModel& model) {
  return logitValues(model.callAsFunction(tokenArray(conversionPrompt), nullptr));
}

// The cast goes sideways, from the language model interface to the module tree the same object
// also derives from. An unknown path gives "missing", so an expectation on a type name fails with
// a readable text instead of a crash.
std::string leafType(LMCommon::LanguageModel& model, const std::string& path) {
  auto* tree = dynamic_cast<arrays::nn::Module*>(&model);
  for (auto& [p, layer] : tree->leafModules())
    if (p == path) return layer->typeName();
  return "missing";
}

// Returns a copy of the caught error so the caller can check its kind and text. An exception of
// another type is not caught here and reaches the test framework.
template <class Error>
Error failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const Error& error) {
    return error;
  }
  // Thrown after the try block, so this handler cannot catch it and pass it off as the expected
  // failure, even where Error is std::runtime_error.
  throw std::runtime_error("the step did not fail as expected");
}

// A downloader over local folders: each repository maps to a folder; every
// call is recorded and reports two progress steps.
struct FolderDownloader : LMCommon::Downloader {
  std::map<std::string, fs::path> folders;
  std::vector<std::string> calls;
  // Grows by one entry per call, in step with `calls`, so the same index in both describes the
  // same download.
  std::vector<std::vector<std::string>> patterns;
  std::vector<std::string>* events = nullptr;
  // The body is a coroutine, so taking the strings and patterns by value keeps them alive in its
  // frame for as long as the task runs.
  conc::Task<fs::path> download(std::string id, std::optional<std::string> revision, std::vector<std::string> asked,
                                bool useLatest, LMCommon::ProgressHandler progress) override {
    // Recorded before the lookup, so a failed download is listed too. An id without a revision
    // reads "org/Model@none", and one asking for the latest state gets " latest" at the end.
    calls.push_back(id + "@" + revision.value_or("none") + (useLatest ? " latest" : ""));
    patterns.push_back(asked);
    // Reports 1 of 4 and then 4 of 4, which a listener sees as the fractions 0.25 and 1.00.
    for (std::int64_t done : {1, 4}) progress(LMCommon::Progress{done, 4});
    auto folder = folders.find(id);
    if (folder == folders.end()) throw std::runtime_error("no repository " + id);
    co_return folder->second;
  }
};

}  // namespace

TEST(LLMModelConversion, DefaultsGiveFourBitAffineGroupsAndTheLogitsOfTheSameQuantisation) {
  tinymodel::TinyModelOptions options;
  // Untying gives the model an lm_head layer of its own, which the type check near the end of the
  // test needs.
  options.tieWordEmbeddings = false;
  TinyModelFolder source(options);
  ScratchFolder work;
  const fs::path output = work.path() / "converted";
  std::vector<ModelConversionProgress> progress;
  TextModelFactory factory;
  // Bits and group size are both left absent, so the 4 and 64 expected below have to come from the
  // affine mode's defaults.
  const auto result = run(factory.factory.convert(
      source.path(), std::nullopt, output, ModelConversionOptions(std::nullopt, std::nullopt, QuantizationMode::affine),
      [&](const ModelConversionProgress& p) { progress.push_back(p); }));

  EXPECT_EQ(result.outputDirectory, output);
  // All the weights fit under the default shard limit, so there is one file and its name carries
  // no shard numbers.
  EXPECT_EQ(result.weightsURLs, (std::vector<fs::path>{output / "model.safetensors"}));
  EXPECT_EQ(result.weightsURL, output / "model.safetensors");
  const nlohmann::json expected{{"bits", 4}, {"group_size", 64}, {"mode", "affine"}};
  const nlohmann::json config = conversionConfig(output);
  EXPECT_EQ(config["quantization"], expected);
  // The same block is written under both keys, so a reader that knows either one finds the
  // settings.
  EXPECT_EQ(config["quantization_config"], expected);
  EXPECT_TRUE(fs::exists(output / "tokenizer.json"));
  // The index is written even when there is just one weights file.
  EXPECT_TRUE(fs::exists(output / "model.safetensors.index.json"));
  EXPECT_EQ(arrays::loadSafetensors(output / "model.safetensors").metadata.at("format"), "mlx");

  std::vector<ModelConversionStage> stages;
  for (const auto& p : progress) {
    stages.push_back(p.stage);
    // A conversion from a local folder reports its stages without a fraction; fractions appear
    // with the download stage in the repository test.
    EXPECT_FALSE(p.fractionCompleted);
    EXPECT_FALSE(p.message);
  }
  // The exact order matters: config.json is updated last, after the weights have been saved.
  EXPECT_EQ(stages,
            (std::vector<ModelConversionStage>{ModelConversionStage::copyingFiles, ModelConversionStage::loadingWeights,
                                               ModelConversionStage::quantizing, ModelConversionStage::savingWeights,
                                               ModelConversionStage::updatingConfiguration}));

  // The reference is quantised directly from the source tensors, so a mistake in the converter
  // cannot cancel itself out by appearing on both sides.
  quantizeCopy(source.path(), work.path() / "by-hand", 64, 4, QuantizationMode::affine);
  auto converted = factory.load(output);
  auto byHand = factory.load(work.path() / "by-hand");
  EXPECT_EQ(leafType(*converted.model, "lm_head"), "QuantizedLinear");
  EXPECT_EQ(leafType(*converted.model, "model.embed_tokens"), "QuantizedEmbedding");
  EXPECT_EQ(largestDifference(promptLogits(*converted.model), promptLogits(*byHand.model)), 0.0f);
}

TEST(LLMModelConversion, MicroscaledModesLoadBackAsTheSameQuantisation) {
  struct Case {
    QuantizationMode mode;
    int bits, groupSize;
  } cases[] = {{QuantizationMode::mxfp4, 4, 32}, {QuantizationMode::mxfp8, 8, 32}, {QuantizationMode::nvfp4, 4, 32}};
  // The embeddings stay as the tiny model's options set them; the mode alone is varied, and each
  // mode must supply its own bits and group size.
  tinymodel::TinyModelOptions options;
  TinyModelFolder source(options);
  TextModelFactory factory;
  for (const Case& c : cases) {
    const std::string name(arrays::quantizationModeName(c.mode));
    SCOPED_TRACE(name);
    // A new folder for each mode is needed because converting into an existing output folder is
    // refused unless overwriting is asked for.
    ScratchFolder work;
    run(factory.factory.convert(source.path(), std::nullopt, work.path() / "converted",
                                ModelConversionOptions(std::nullopt, std::nullopt, c.mode), nullptr));
    const nlohmann::json expected{{"bits", c.bits}, {"group_size", c.groupSize}, {"mode", name}};
    EXPECT_EQ(conversionConfig(work.path() / "converted")["quantization"], expected);
    quantizeCopy(source.path(), work.path() / "by-hand", c.groupSize, c.bits, c.mode);
    auto converted = factory.load(work.path() / "converted");
    auto byHand = factory.load(work.path() / "by-hand");
    EXPECT_EQ(largestDifference(promptLogits(*converted.model), promptLogits(*byHand.model)), 0.0f);
  }
}

TEST(LLMModelConversion, SkippedAndUnfitLayersStayAtFullPrecisionAndOnlyTheSkipIsRecorded) {
  tinymodel::TinyModelOptions options;
  options.tieWordEmbeddings = false;
  options.intermediateSize = 100;  // down_proj's input under group size 64
  TinyModelFolder source(options);
  ScratchFolder work;
  std::vector<std::string> asked;
  ModelConversionOptions conversion(std::nullopt, std::nullopt, QuantizationMode::affine);
  // Covers the three answers a predicate can give: leave the layer alone, use settings named for
  // it, or use the conversion's defaults. The paths are collected to check who was asked and in
  // which order.
  conversion.quantizationPredicate = [&](const std::string& path, const arrays::nn::Module&) {
    asked.push_back(path);
    if (path == "lm_head") return ModelConversionQuantizationDecision::skip();
    // These settings equal the defaults of 4 bits and groups of 64, so the layer is quantised
    // without an entry of its own in the configuration.
    if (path == "model.layers.0.self_attn.q_proj")
      return ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{4, 64});
    return ModelConversionQuantizationDecision::quantize();
  };
  TextModelFactory factory;
  run(factory.factory.convert(source.path(), std::nullopt, work.path() / "converted", conversion, nullptr));

  EXPECT_FALSE(asked.empty());
  // Layers are asked about in path order, which makes the outcome of a predicate that keeps state
  // repeatable.
  EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
  // The down_proj layers are missing here although they stay at full precision: their width of 100
  // rules them out again from the shapes alone, whereas the skip of lm_head was a choice and has
  // to be written down.
  const nlohmann::json expected{{"bits", 4}, {"group_size", 64}, {"mode", "affine"}, {"lm_head", false}};
  EXPECT_EQ(conversionConfig(work.path() / "converted")["quantization"], expected);
  EXPECT_EQ(conversionConfig(work.path() / "converted")["quantization_config"], expected);

  auto converted = factory.load(work.path() / "converted");
  EXPECT_EQ(leafType(*converted.model, "lm_head"), "Linear");
  EXPECT_EQ(leafType(*converted.model, "model.layers.0.mlp.down_proj"), "Linear");
  EXPECT_EQ(leafType(*converted.model, "model.layers.0.self_attn.q_proj"), "QuantizedLinear");
  // The callback refuses lm_head alone. The width check in quantizeCopy leaves out down_proj by
  // itself, so both folders keep the same layers unquantised.
  quantizeCopy(source.path(), work.path() / "by-hand", 64, 4, QuantizationMode::affine,
               [](const std::string& layer) { return layer != "lm_head"; });
  auto byHand = factory.load(work.path() / "by-hand");
  EXPECT_EQ(largestDifference(promptLogits(*converted.model), promptLogits(*byHand.model)), 0.0f);
}

TEST(LLMModelConversion, ALearnedDefaultDescribesEveryLayerOfAModelWithSwitchLayers) {
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen3Moe;
  options.tieWordEmbeddings = false;
  TinyModelFolder source(options);
  ScratchFolder work;
  const fs::path output = work.path() / "converted";

  std::ifstream in(source.path() / "config.json");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The model is built here instead of by the factory so that the test still holds it after the
  // conversion and can compare it with the reloaded one.
  auto model = run(LMText::LLMTypeRegistry::shared().createModel(bytes, "qwen3_moe"));
  // Bits given, group size learned; the attention projections of the first
  // layer at 8 bits, group size 32.
  ModelConversionOptions conversion(4, std::nullopt, QuantizationMode::affine);
  conversion.quantizationPredicate = [](const std::string& path, const arrays::nn::Module&) {
    // An rfind that may only match at position 0 is a starts-with test. Paths containing "norm"
    // under the same prefix fall through to the default decision.
    return path.rfind("model.layers.0.self_attn.", 0) == 0 && path.find("norm") == std::string::npos
               ? ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{8, 32})
               : ModelConversionQuantizationDecision::quantize();
  };
  // Converts the passed model in place: afterwards its own layers are the quantised ones, which
  // the checks below and the final comparison of logits use.
  LMCommon::convert(source.path(), std::nullopt, *model, output, conversion, nullptr, std::nullopt);
  EXPECT_NE(leafType(*model, "model.layers.0.mlp.switch_mlp.gate_proj"), "missing");
  EXPECT_EQ(leafType(*model, "model.layers.0.mlp.switch_mlp.gate_proj"), "QuantizedSwitchLinear");

  const nlohmann::json quantization = conversionConfig(output)["quantization"];
  EXPECT_EQ(quantization["bits"], 4);
  // The absent group size settles at 64 even though the first layer's attention uses 32; those
  // layers carry their own full entry instead.
  EXPECT_EQ(quantization["group_size"], 64);
  const nlohmann::json eight{{"bits", 8}, {"group_size", 32}, {"mode", "affine"}};
  EXPECT_EQ(quantization["model.layers.0.self_attn.q_proj"], eight);
  EXPECT_EQ(quantization["model.layers.0.self_attn.o_proj"], eight);

  TextModelFactory factory;
  auto loaded = factory.load(output);
  EXPECT_EQ(leafType(*loaded.model, "model.layers.0.mlp.switch_mlp.gate_proj"), "QuantizedSwitchLinear");
  // Compares the in-memory model with the folder read back, so saving, the per-layer settings and
  // loading must together lose nothing.
  EXPECT_EQ(largestDifference(promptLogits(*loaded.model), promptLogits(*model)), 0.0f);
}

TEST(LLMModelConversion, SmallShardLimitsCutTheWeightsIntoIndexedFilesThatLoadTheSame) {
  tinymodel::TinyModelOptions options;
  TinyModelFolder source(options);
  ScratchFolder work;
  TextModelFactory factory;
  // The two option sets start out identical, so any difference between the outputs can come only
  // from the shard limit set next.
  ModelConversionOptions whole(8, 32, QuantizationMode::affine), sharded = whole;
  // The limit is in bytes and small enough to cut even the tiny model into several files.
  sharded.maxShardSize = 20000;
  run(factory.factory.convert(source.path(), std::nullopt, work.path() / "whole", whole, nullptr));
  const auto result =
      run(factory.factory.convert(source.path(), std::nullopt, work.path() / "sharded", sharded, nullptr));
  ASSERT_GT(result.weightsURLs.size(), 2u);
  const std::string count = std::to_string(result.weightsURLs.size());
  // Both numbers are padded to five digits. With 12 files the count is "12", three zeros go in
  // front, and the second file is model-00002-of-00012.safetensors.
  EXPECT_EQ(result.weightsURLs[1].filename().string(),
            "model-00002-of-" + std::string(5 - count.size(), '0') + count + ".safetensors");
  // The index must give the sum of the tensors' bytes, which is less than the sum of the file
  // sizes because each file also has a header.
  std::int64_t total = 0;
  for (const auto& file : result.weightsURLs)
    for (const auto& [name, array] : arrays::loadSafetensors(file).arrays) total += array.nbytes();
  std::ifstream in(work.path() / "sharded" / "model.safetensors.index.json");
  const nlohmann::json index = jsontext::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(index["metadata"]["total_size"], total);
  auto one = factory.load(work.path() / "whole");
  auto many = factory.load(work.path() / "sharded");
  EXPECT_EQ(largestDifference(promptLogits(*one.model), promptLogits(*many.model)), 0.0f);
}

TEST(LLMModelConversion, ChecksThatFailLateOrEarlyLeaveTheOutputAsTheySay) {
  tinymodel::TinyModelOptions options;
  TinyModelFolder source(options);
  TextModelFactory factory;
  {
    // The shard limit is found only when the weights are saved.
    ScratchFolder work;
    ModelConversionOptions zero(std::nullopt, std::nullopt, QuantizationMode::affine);
    zero.maxShardSize = 0;
    const auto error = failureOf<ModelConversionError>(
        [&] { run(factory.factory.convert(source.path(), std::nullopt, work.path() / "out", zero, nullptr)); });
    EXPECT_EQ(error, ModelConversionError::invalidShardSize(0));
    const std::string text = error.what();
    // The message has to end with the refused value, here 0 and a full stop.
    EXPECT_EQ(text.substr(text.size() - 2), "0.");
    // The failure comes after the copying stage, so the side files and config.json are already in
    // place while the weights are not.
    EXPECT_TRUE(fs::exists(work.path() / "out" / "tokenizer.json"));
    EXPECT_TRUE(fs::exists(work.path() / "out" / "config.json"));
    EXPECT_FALSE(fs::exists(work.path() / "out" / "model.safetensors"));
    // Converting there again needs overwriting.
    EXPECT_EQ(failureOf<ModelConversionError>([&] {
                run(factory.factory.convert(source.path(), std::nullopt, work.path() / "out",
                                            ModelConversionOptions(4, 64, QuantizationMode::affine), nullptr));
              }).kind(),
              ModelConversionError::Kind::outputDirectoryExists);
    ModelConversionOptions overwrite(4, 64, QuantizationMode::affine);
    // With overwriting allowed, the half-finished folder from the failed attempt can be completed
    // instead of blocking the path.
    overwrite.overwriteExistingOutput = true;
    run(factory.factory.convert(source.path(), std::nullopt, work.path() / "out", overwrite, nullptr));
    EXPECT_TRUE(fs::exists(work.path() / "out" / "model.safetensors"));
  }
  // Both combinations can be judged from the options alone: a group size of 0, and the q4Zero
  // calibration with 8 bits. They are refused before the output folder is created, unlike the
  // shard limit above.
  for (auto [bits, groupSize, calibration, kind] :
       {std::tuple{std::optional<int>(4), std::optional<int>(0),
                   LMCommon::ModelConversionQuantizationCalibration::standard,
                   ModelConversionError::Kind::invalidGroupSize},
        std::tuple{std::optional<int>(8), std::optional<int>(),
                   LMCommon::ModelConversionQuantizationCalibration::q4Zero,
                   ModelConversionError::Kind::incompatibleCalibration}}) {
    ScratchFolder work;
    ModelConversionOptions refused(bits, groupSize, QuantizationMode::affine, calibration);
    EXPECT_EQ(failureOf<ModelConversionError>([&] {
                run(factory.factory.convert(source.path(), std::nullopt, work.path() / "out", refused, nullptr));
              }).kind(),
              kind);
    EXPECT_FALSE(fs::exists(work.path() / "out"));
  }
}

TEST(LLMModelConversion, TheEntryPointsRefuseWhatTheyCannotConvertBeforeBuildingAModel) {
  ScratchFolder work;
  TextModelFactory factory;
  // Two levels are needed because the error text names the model by the last two parts of its
  // path, org/Model-7B.
  const fs::path folder = work.path() / "org" / "Model-7B";
  fs::create_directories(folder);
  // Every call reads the folder afresh, so the test changes config.json between calls. One output
  // path serves them all, since none may get as far as creating it.
  auto attempt = [&] {
    run(factory.factory.convert(folder, std::nullopt, work.path() / "out",
                                ModelConversionOptions(std::nullopt, std::nullopt, QuantizationMode::affine), nullptr));
  };
  {
    const auto error = failureOf<LMCommon::ModelFactoryError>(attempt);
    EXPECT_EQ(error.kind(), LMCommon::ModelFactoryError::Kind::configurationFileError);
    EXPECT_NE(error.errorDescription().find("'config.json' for model 'org/Model-7B'"), std::string::npos)
        << error.errorDescription();
  }
  // A type no registry knows: the quantisation key is refused first.
  std::ofstream(folder / "config.json") << R"({"model_type":"no_such_type","quantization_config":{}})";
  // An empty quantization_config object is enough for the refusal, and it must win over the
  // unknown model type. The temporary stream above closes at the end of its statement, so the file
  // is complete before this call.
  EXPECT_EQ(failureOf<ModelConversionError>(attempt), ModelConversionError::sourceAlreadyQuantized(folder));
  // Rewriting the file also removes the quantisation key; otherwise the previous refusal would
  // come first and the mistyped model_type would go unseen.
  std::ofstream(folder / "config.json", std::ios::trunc) << R"({"model_type":7})";
  EXPECT_EQ(failureOf<LMCommon::ModelFactoryError>(attempt).kind(),
            LMCommon::ModelFactoryError::Kind::configurationDecodingError);
  EXPECT_FALSE(fs::exists(work.path() / "out"));
}

TEST(LLMModelConversion, ALocalFolderServesAsModelAndTokenizerFolder) {
  ScratchFolder work;
  const fs::path folder = work.path() / "org" / "Model-7B";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  std::ofstream(folder / "chat_template.jinja") << "{{ messages }}";
  TextModelFactory factory;
  // With no tokenizer folder given, the model folder has to supply the tokenizer files and the
  // chat template as well.
  run(factory.factory.convert(folder, std::nullopt, work.path() / "out",
                              ModelConversionOptions(8, 64, QuantizationMode::affine), nullptr));
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja"})
    EXPECT_TRUE(fs::exists(work.path() / "out" / name)) << name;
  EXPECT_EQ(conversionConfig(work.path() / "out")["quantization"]["bits"], 8);
}

TEST(LLMModelConversion, RepositoriesComeThroughTheDownloaderWithItsProgressFirst) {
  ScratchFolder work;
  const fs::path model = work.path() / "model", tokenizer = work.path() / "tokenizer";
  tinymodel::writeFolder(model, tinymodel::TinyModelOptions{});
  tinymodel::writeFolder(tokenizer, tinymodel::TinyModelOptions{});
  // The marker lets the last check on this output tell which of two otherwise equal folders the
  // copied file came from.
  std::ofstream(tokenizer / "tokenizer_config.json", std::ios::trunc) << R"({"marker":"from the tokenizer"})";
  FolderDownloader downloader;
  downloader.folders = {{"org/Model", model}, {"org/Tokenizer", tokenizer}};
  TextModelFactory factory;

  std::vector<std::string> events;
  // Model and tokenizer have different repositories and revisions, so a mix-up between them would
  // show in the recorded calls.
  LMCommon::ModelConfiguration configuration("org/Model", "main", LMCommon::TokenizerSource::id("org/Tokenizer", "v2"));
  run(factory.factory.convert(
      downloader, configuration, work.path() / "out",
      ModelConversionOptions(std::nullopt, std::nullopt, QuantizationMode::affine), true,
      [&](const LMCommon::Progress& p) { events.push_back("download " + std::to_string(p.completedUnitCount)); },
      [&](const ModelConversionProgress& p) {
        // to_string gives six decimals, so the cut to four characters turns "0.250000" into
        // "0.25".
        events.push_back(LMCommon::modelConversionStageName(p.stage) +
                         (p.fractionCompleted ? " " + std::to_string(*p.fractionCompleted).substr(0, 4) : ""));
      }));
  // Each report reaches the download handler first and then appears as a downloading stage. The
  // downloader reports for both repositories, yet only one pair is expected: the tokenizer's
  // progress is not passed on.
  EXPECT_EQ(events, (std::vector<std::string>{"download 1", "downloading 0.25", "download 4", "downloading 1.00",
                                              "copyingFiles", "loadingWeights", "quantizing", "savingWeights",
                                              "updatingConfiguration"}));
  EXPECT_EQ(downloader.calls, (std::vector<std::string>{"org/Model@main latest", "org/Tokenizer@v2 latest"}));
  // The model is fetched with the full set of patterns and the tokenizer repository with the side
  // file patterns.
  EXPECT_EQ(downloader.patterns, (std::vector<std::vector<std::string>>{LMCommon::modelConversionDownloadPatterns(),
                                                                        LMCommon::modelConversionSidecarPatterns()}));
  std::ifstream copied(work.path() / "out" / "tokenizer_config.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(copied), {}).find("from the tokenizer"), std::string::npos);

  // The convenience form: both values absent, standard, 5 GiB, no
  // overwriting; its handler sees the download reports.
  std::vector<std::int64_t> reports;
  // Kept as a lambda because it runs twice: the first call creates the folder, and the second,
  // with overwriting off, must be refused because of it.
  auto convenience = [&] {
    return run(factory.factory.convert(downloader, LMCommon::ModelConfiguration("org/Model"), work.path() / "short",
                                       std::nullopt, std::nullopt, QuantizationMode::affine, false,
                                       [&](const LMCommon::Progress& p) { reports.push_back(p.completedUnitCount); }));
  };
  const auto result = convenience();
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(result.weightsURLs, (std::vector<fs::path>{work.path() / "short" / "model.safetensors"}));
  EXPECT_EQ(conversionConfig(work.path() / "short")["quantization"],
            (nlohmann::json{{"bits", 4}, {"group_size", 64}, {"mode", "affine"}}));
  EXPECT_EQ(failureOf<ModelConversionError>([&] { convenience(); }).kind(),
            ModelConversionError::Kind::outputDirectoryExists);
  // A local folder is used where it is, without a download.
  const std::size_t calls = downloader.calls.size();
  // Built from a path instead of an id. The count of recorded calls stays the same, which shows
  // that the downloader was not asked at all.
  run(factory.factory.convert(downloader, LMCommon::ModelConfiguration(model), work.path() / "local", std::nullopt,
                              std::nullopt, QuantizationMode::affine, false, nullptr));
  EXPECT_EQ(downloader.calls.size(), calls);
  EXPECT_TRUE(fs::exists(work.path() / "local" / "model.safetensors"));
  // A repository the downloader cannot fetch fails with its error.
  EXPECT_THROW(
      run(factory.factory.convert(downloader, LMCommon::ModelConfiguration("org/Missing"), work.path() / "never",
                                  std::nullopt, std::nullopt, QuantizationMode::affine, false, nullptr)),
      std::runtime_error);
}

namespace {

// A model without parameters over a weights file without tensors.
struct ParameterlessModel : LMCommon::BaseLanguageModel, arrays::nn::Module {};

}  // namespace

TEST(LLMModelConversion, AModelWithoutWeightsFailsAfterTheFolderWasPrepared) {
  ScratchFolder work;
  fs::create_directories(work.path() / "model");
  // A valid weights file with an empty tensor map gets the conversion past loading, so the failure
  // belongs to the saving step.
  arrays::saveSafetensors(work.path() / "model" / "model.safetensors", std::map<std::string, Array>{});
  ParameterlessModel model;
  const auto error = failureOf<ModelConversionError>([&] {
    // The source folder has no config.json, and still the missing weights are the error reported:
    // saving comes before the configuration is updated.
    LMCommon::convert(work.path() / "model", std::nullopt, model, work.path() / "out",
                      ModelConversionOptions(4, 64, QuantizationMode::affine), nullptr, std::nullopt);
  });
  EXPECT_EQ(error, ModelConversionError::noWeightsToSave());
  EXPECT_STREQ(error.what(), "The converted model has no weights to save.");
  EXPECT_TRUE(fs::is_directory(work.path() / "out"));
}

TEST(LLMModelConversion, Q4ZeroLinearLayersLoadBackAsDTimesQMinusEight) {
  tinymodel::TinyModelOptions options;
  TinyModelFolder source(options);
  ScratchFolder work;
  TextModelFactory factory;
  run(factory.factory.convert(source.path(), std::nullopt, work.path() / "converted",
                              ModelConversionOptions(std::nullopt, std::nullopt, QuantizationMode::affine,
                                                     LMCommon::ModelConversionQuantizationCalibration::q4Zero),
                              nullptr));
  // With this calibration the absent values settle at 4 bits and groups of 32, where the standard
  // affine default is groups of 64.
  EXPECT_EQ(conversionConfig(work.path() / "converted")["quantization"],
            (nlohmann::json{{"bits", 4}, {"group_size", 32}, {"mode", "affine"}}));
  auto converted = factory.load(work.path() / "converted");
  auto* tree = dynamic_cast<arrays::nn::Module*>(converted.model.get());
  const auto sourceWeights = arrays::loadSafetensors(source.path() / "model.safetensors").arrays;
  int checked = 0;
  for (auto& [path, layer] : tree->leafModules()) {
    auto* linear = dynamic_cast<arrays::nn::QuantizedLinear*>(layer);
    // Other leaf layers, the embedding among them, are passed over; the formula below is checked
    // for linear layers alone.
    if (!linear) continue;
    ASSERT_EQ(linear->settings().groupSize, 32) << path;
    // An affine layer restores scale · q + bias, so the form d · (q − 8) corresponds to a scale of
    // d and a bias of −8d.
    const std::vector<float> restored =
        arrays::dequantize(linear->parameter("weight"), linear->parameter("scales"), linear->parameter("biases"), 32, 4,
                           QuantizationMode::affine, arrays::Dtype::Float32)
            .toVector<float>();
    // Q4_0 of the source weights, block by block.
    const std::vector<float> w = sourceWeights.at(path + ".weight").toVector<float>();
    ASSERT_EQ(restored.size(), w.size()) << path;
    // The values lie row after row in one flat list. Blocks of 32 stay within a row because a
    // quantised layer's width is a multiple of its group size.
    for (std::size_t block = 0; block < w.size() / 32; ++block) {
      // Keeps the value of largest magnitude with its sign, since the sign decides that of d. On a
      // tie the earlier value stays, because the comparison is strict.
      float m = 0;
      for (std::size_t j = 0; j < 32; ++j)
        if (std::abs(w[block * 32 + j]) > std::abs(m)) m = w[block * 32 + j];
      // For m = −4, d is 0.5 and the inverse 2, so m itself gets q = floor(−8 + 8.5) = 0 and comes
      // back as exactly −4. A block of zeros takes the inverse 0 instead of dividing by zero;
      // every q is then 8, which restores 0.
      const float d = m / -8.0f, inverse = d == 0 ? 0 : 1 / d;
      for (std::size_t j = 0; j < 32; ++j) {
        // The clamp matters at the end opposite to m: with d = 0.5, a value of +4 gives floor(8 +
        // 8.5) = 16, is held at 15 and comes back as 3.5.
        const float q = std::clamp(std::floor(w[block * 32 + j] * inverse + 8.5f), 0.0f, 15.0f);
        // The tolerance grows with the step d; the small fixed part keeps it above zero for a
        // block whose d is 0.
        ASSERT_NEAR(restored[block * 32 + j], d * (q - 8), 1e-6f * std::abs(d) + 1e-9f) << path << " " << block;
      }
    }
    ++checked;
  }
  // Seven quantised linear layers are expected per model layer. The count also keeps the test from
  // passing when the loop found nothing to check.
  EXPECT_EQ(checked, options.layers * 7);  // the tied head is the embedding
}

TEST(LLMModelConversion, AModelsOwnHeaderEntriesReachEveryWeightsFileAndItsLoadReadsThem) {
  // FalconH1 folds its multipliers into the weights when it loads a
  // published checkpoint; a converted one says so in its headers and loads
  // as it was saved.
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::falconH1;
  TinyModelFolder source(options);
  ScratchFolder work;
  std::ifstream in(source.path() / "config.json");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto model = run(LMText::LLMTypeRegistry::shared().createModel(bytes, "falcon_h1"));
  ModelConversionOptions conversion(8, 32, QuantizationMode::affine);
  // Small enough to force more than one file, because the header entry has to be in each of them
  // and not just in the first.
  conversion.maxShardSize = 40000;
  const auto result =
      LMCommon::convert(source.path(), std::nullopt, *model, work.path() / "out", conversion, nullptr, std::nullopt);
  ASSERT_GT(result.weightsURLs.size(), 1u);
  for (const auto& file : result.weightsURLs) {
    const auto metadata = arrays::loadSafetensors(file).metadata;
    EXPECT_EQ(metadata.at("format"), "mlx") << file;
    // Exactly two entries: the format and the model's own key, checked next.
    EXPECT_EQ(metadata.size(), 2u) << file;
    EXPECT_NE(metadata.find(LMText::falconH1ScalingMetadataKey), metadata.end()) << file;
  }
  TextModelFactory factory;
  auto loaded = factory.load(work.path() / "out");
  // The multipliers are already folded into the saved weights. Folding them in a second time on
  // loading would change the logits, so an exact match shows that the header entry was heeded.
  EXPECT_EQ(largestDifference(promptLogits(*loaded.model), promptLogits(*model)), 0.0f);
}
