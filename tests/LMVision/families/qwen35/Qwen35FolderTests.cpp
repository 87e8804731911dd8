// Tiny Qwen3.5 vision-language folders laid out as published (text weights
// below "model.language_model.", unconverted norms and convolutions, the
// experts as fused gate-and-up tensors, a Qwen3-VL tower and "mtp." tensors)
// loaded by the vision factory without processor files: the processor
// configuration comes from config.json, and on text the vision model gives
// the logits the text model gives for the same folder; its weights saved as
// a converted checkpoint load again unchanged.
#include "Qwen35Fixtures.hpp"
#include "VisionTestSupport.hpp"

#include <LMVision/families/qwenvl/Qwen3VLProcessor.hpp>
#include <LMVision/registry/ProcessorConfigurationLoading.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <LMText/registry/LLMModelFactory.hpp>
#include <LMCommon/adapters/WholeFile.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using arrays::Array;

namespace {

void writeQwen35Folder(const std::filesystem::path& folder, tinymodel::Family family) {
  tinymodel::TinyModelOptions options;
  options.family = family;
  options.seed = 5;
  options.layers = 4;
  options.tieWordEmbeddings = false;
  options.qwen35VisionTower = true;
  tinymodel::writeFolder(folder, options);
}

Array lastLogits(LMCommon::LanguageModel& model, const std::vector<std::int32_t>& ids) {
  auto cache = model.newCache(nullptr);
  const Array logits = model.callAsFunction(Array(ids, {1, static_cast<std::int64_t>(ids.size())}), &cache);
  return arrays::sliceAxis(logits, 1, logits.dim(1) - 1, logits.dim(1));
}

}  // namespace

TEST(Qwen35Folders, TheVisionFactoryLoadsAFolderWithoutProcessorFilesAndAgreesWithTheTextModel) {
  for (const auto family : {tinymodel::Family::qwen35, tinymodel::Family::qwen35Moe}) {
    VisionTesting::ScratchFolder scratch;
    const std::filesystem::path folder = scratch.path() / "tiny";
    writeQwen35Folder(folder, family);
    const std::string modelType = family == tinymodel::Family::qwen35 ? "qwen3_5" : "qwen3_5_moe";
    ASSERT_FALSE(std::filesystem::exists(folder / "preprocessor_config.json"));

    const VLMProcessorLoadingContext context{folder.string(), modelType,
                                             LMCommon::readWholeFile(folder / "config.json")};
    const LoadedVLMProcessorConfiguration loaded =
        readProcessorConfigurationFiles(folder, context, VLMProcessorLoadingRegistry::shared());
    EXPECT_EQ(loaded.filename, "config.json");
    EXPECT_EQ(loaded.processorType, "Qwen3VLProcessor");

    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    LMCommon::ModelContext vision =
        VisionTesting::run(VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder), loader));
    auto* model = dynamic_cast<Qwen35*>(vision.model.get());
    ASSERT_NE(model, nullptr) << modelType;
    EXPECT_EQ(family == tinymodel::Family::qwen35Moe, dynamic_cast<Qwen35MoE*>(model) != nullptr);
    auto* processor = dynamic_cast<Qwen3VLProcessor*>(vision.processor.get());
    ASSERT_NE(processor, nullptr) << modelType;

    LMCommon::AbstractModelRegistry known;
    LMCommon::ChatConventionsRegistry conventions;
    LMText::LLMModelFactory textFactory{LMText::LLMTypeRegistry::shared(), known, conventions};
    LMCommon::ModelContext text = VisionTesting::run(textFactory.load(folder, loader));

    const std::vector<std::int32_t> ids{12, 40, 7, 99, 150, 3, 61, 18, 250, 9};
    const auto a = arrays::astype(lastLogits(*model, ids), arrays::Dtype::Float32).toVector<float>();
    const auto b = arrays::astype(lastLogits(*text.model, ids), arrays::Dtype::Float32).toVector<float>();
    float largest = 0;
    for (float v : b) largest = std::max(largest, std::abs(v));
    EXPECT_GT(largest, 0.1f);
    EXPECT_LT(VisionTesting::qwen35Worst(a, b), 1e-4f * std::max(1.0f, largest)) << modelType;

    // The loaded weights saved as a converted checkpoint ("format" "MLX"):
    // loaded under their own names, unchanged (no norm gains 1 again).
    const std::filesystem::path converted = scratch.path() / "converted";
    std::filesystem::create_directory(converted);
    for (const char* file : {"config.json", "tokenizer.json", "tokenizer_config.json"})
      std::filesystem::copy_file(folder / file, converted / file);
    std::map<std::string, Array> held;
    for (const auto& [key, value] : model->flattenedParameters()) held.emplace(key, value);
    arrays::saveSafetensors(converted / "model.safetensors", held, {{"format", "MLX"}});
    LMCommon::ModelContext again =
        VisionTesting::run(VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(converted), loader));
    const auto c = arrays::astype(lastLogits(*again.model, ids), arrays::Dtype::Float32).toVector<float>();
    EXPECT_EQ(c, a) << modelType;
  }
}
