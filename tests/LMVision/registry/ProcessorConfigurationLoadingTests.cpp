// Finding a vision folder's processor configuration and processor type: the
// file precedence, the resolvers (newest first, their errors unwrapped) and the
// missing processor class.
#include <LMVision/registry/ProcessorConfigurationLoading.hpp>

#include "VisionTestSupport.hpp"

#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using namespace VisionTesting;

namespace {

// The model id is fixed, so a test varies only the model type and the config.json text. The
// default "{}" serves the cases whose outcome does not hang on what config.json holds.
VLMProcessorLoadingContext contextFor(std::string modelType, std::string configuration = "{}") {
  return {"org/model", std::move(modelType), std::move(configuration)};
}

// What loading gives: "<type> from <file>: <data>", or the error.
std::string loadOutcome(const ScratchFolder& folder, const VLMProcessorLoadingContext& context,
                        const VLMProcessorLoadingRegistry& registry = VLMProcessorLoadingRegistry::shared()) {
  try {
    // The files are read once on their own because the filename shown in the outcome comes from
    // that result. The second call then runs the whole load, and its processor type may differ
    // from the declared one when a resolver steps in.
    const auto loaded = readProcessorConfigurationFiles(folder.path(), context, registry);
    const auto configuration = loadProcessorConfiguration(folder.path(), context, registry);
    return configuration.processorType + " from " + loaded.filename + ": " + configuration.data;
  } catch (const ProcessorConfigError& e) {
    // A file that was read but did not decode carries a decoding error, and both texts are shown.
    // A file that could not be read has none, so only the description follows the filename.
    if (e.decodingError())
      return "ProcessorConfigError(" + e.filename() + ", decoding: " + LMCommon::decodingErrorText(*e.decodingError()) +
             " / " + e.underlyingDescription() + ")";
    return "ProcessorConfigError(" + e.filename() + ", " + e.underlyingDescription() + ")";
  } catch (const std::exception& e) {
    // The prefix marks an error that was not turned into a ProcessorConfigError, which is how the
    // tests see that a resolver's own exception came through unwrapped.
    return std::string("other: ") + e.what();
  }
}

// Answers for one exact model type and ignores its second argument. For other types it returns
// nullopt, which declines and lets the next resolver or the declared class decide.
class FixedType : public VLMProcessorLoadingResolver {
 public:
  FixedType(std::string modelType, std::string answer) : modelType_(std::move(modelType)), answer_(std::move(answer)) {}
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>&) const override {
    if (context.modelType == modelType_) return answer_;
    return std::nullopt;
  }

 private:
  std::string modelType_, answer_;
};

// Throws whatever it is asked, so a load that reaches it cannot succeed.
class ThrowingType : public VLMProcessorLoadingResolver {
 public:
  std::optional<std::string> processorType(const VLMProcessorLoadingContext&,
                                           const std::optional<std::string>&) const override {
    throw std::runtime_error("resolver refused");
  }
};

}  // namespace

TEST(ProcessorConfigurationLoading, FilesArePreferredInOrderAndDeclareTheType) {
  ScratchFolder folder;
  // Only processor_config.json: it is used.
  folder.write("processor_config.json", R"({"processor_class": "B", /* JSON5 */})");
  // Model type "x" is claimed by no resolver, so the declared class stands. The data comes back as
  // written, with its comment and trailing comma, not as re-serialised JSON.
  EXPECT_EQ(loadOutcome(folder, contextFor("x")),
            R"(B from processor_config.json: {"processor_class": "B", /* JSON5 */})");
  // preprocessor_config.json wins, even when the other file is broken.
  folder.write("preprocessor_config.json", R"({"processor_class": "A", "size": 4})");
  // Had this file been parsed as well, the load would end in a decoding error. Getting "A" shows
  // that the second file has no say once the first exists.
  folder.write("processor_config.json", "{ broken");
  EXPECT_EQ(loadOutcome(folder, contextFor("x")),
            R"(A from preprocessor_config.json: {"processor_class": "A", "size": 4})");
}

TEST(ProcessorConfigurationLoading, FileFailuresNameTheFile) {
  const struct {
    const char* file;
    const char* text;
    // Only the beginning of the expected outcome, so a row can stop where the remaining wording
    // does not matter.
    std::string outcome;
  } cases[] = {
      {"preprocessor_config.json", "{ broken", "ProcessorConfigError(preprocessor_config.json, decoding: Invalid JSON"},
      {"processor_config.json", R"({"processor_class": 5})",
       "ProcessorConfigError(processor_config.json, decoding: Type mismatch at 'processor_class'"},
      {"processor_config.json", R"({"image_size": 5})",
       "ProcessorConfigError(processor_config.json, decoding: Missing field 'processor_class' / No processor_class "
       "was declared and no processor loading resolver supplied one.)"},
      {"processor_config.json", R"({"processor_class": null})",
       "ProcessorConfigError(processor_config.json, decoding: Missing field 'processor_class'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchFolder folder;
    folder.write(c.file, c.text);
    // Cutting the outcome to the expected length makes this a prefix comparison. An outcome
    // shorter than expected stays whole and still fails.
    EXPECT_EQ(loadOutcome(folder, contextFor("x")).substr(0, c.outcome.size()), c.outcome);
  }
  // No file and no resolver: the read error of processor_config.json.
  ScratchFolder empty;
  // The capital Q matters: the built-in resolver answers for "qwen3_5", and keys are compared
  // exactly, so nothing is synthesised here. The error names processor_config.json, the last file
  // tried.
  EXPECT_EQ(loadOutcome(empty, contextFor("Qwen3_5")),
            "ProcessorConfigError(processor_config.json, The file 'processor_config.json' couldn't be read: No such "
            "file or directory.)");
  // A folder in place of the file cannot be read.
  ScratchFolder withFolder;
  // The entry exists but is no regular file. The error must name it, which shows that a failed
  // read of the preferred file is reported as such.
  std::filesystem::create_directory(withFolder.path() / "preprocessor_config.json");
  // The 50 characters end right after "The", which leaves the wording of the read error open.
  EXPECT_EQ(loadOutcome(withFolder, contextFor("x")).substr(0, 50),
            "ProcessorConfigError(preprocessor_config.json, The");
}

TEST(ProcessorConfigurationLoading, TheBuiltInResolversMapTypesAndSynthesiseQwen35) {
  ScratchFolder declared;
  declared.write("processor_config.json", R"({"processor_class": "PixtralProcessor"})");
  // The resolver overrides a declared class: the file says PixtralProcessor, yet the model type
  // mistral3 decides. The lengths 17, 22 and 16 are those of the expected names, so only the type
  // is compared.
  EXPECT_EQ(loadOutcome(declared, contextFor("mistral3")).substr(0, 17), "Mistral3Processor");
  EXPECT_EQ(loadOutcome(declared, contextFor("gemma4_unified")).substr(0, 22), "Gemma4UnifiedProcessor");
  // A Qwen3.5 folder with its own file keeps the declared type.
  EXPECT_EQ(loadOutcome(declared, contextFor("qwen3_5")).substr(0, 16), "PixtralProcessor");

  // Written with bare keys and trailing commas, so the resolver has to read config.json as JSON5.
  // The patch size 16, merge size 2 and temporal patch size 2 reappear in the synthesised
  // configuration below.
  const std::string qwen35 = R"({model_type: "qwen3_5_moe", text_config: {},
    vision_config: {model_type: "qwen3_vl", depth: 1, hidden_size: 8, intermediate_size: 16, out_hidden_size: 8,
                    num_heads: 1, patch_size: 16, spatial_merge_size: 2, temporal_patch_size: 2,
                    num_position_embeddings: 16},})";
  ScratchFolder bare;
  EXPECT_EQ(loadOutcome(bare, contextFor("qwen3_5_moe", qwen35)),
            R"(Qwen3VLProcessor from config.json: {"image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5],)"
            R"("min_pixels":65536,"max_pixels":16777216,"merge_size":2,"patch_size":16,"temporal_patch_size":2,)"
            R"("image_processor_type":"Qwen2VLImageProcessorFast"})");
  // A config.json the resolver cannot decode: its decoding error, unwrapped.
  try {
    // Called directly and not through loadOutcome, which would flatten the exception to text.
    // Catching DecodingError by type proves that it was not wrapped.
    loadProcessorConfiguration(bare.path(), contextFor("qwen3_5", R"({"model_type": "qwen3_5", "text_config": {}})"),
                               VLMProcessorLoadingRegistry::shared());
    FAIL() << "loaded";
  } catch (const LMCommon::DecodingError& e) {
    EXPECT_EQ(LMCommon::decodingErrorText(e), "Missing field 'vision_config'");
  }
}

TEST(ProcessorConfigurationLoading, RegisteredResolversAreAskedFirstAndTheirErrorsPassUnwrapped) {
  // A registry of its own keeps the resolvers added below out of the shared one that the other
  // tests use.
  VLMProcessorLoadingRegistry registry(
      {std::make_shared<ModelTypeProcessorResolver>(std::map<std::string, std::string>{{"mistral3", "Built-in"}})});
  ScratchFolder folder;
  folder.write("processor_config.json", R"({"processor_class": "Declared"})");
  EXPECT_EQ(loadOutcome(folder, contextFor("mistral3"), registry).substr(0, 8), "Built-in");
  registry.registerResolver(std::make_shared<FixedType>("mistral3", "Mine"));
  // Both resolvers know mistral3, and the one registered last wins. For "other" both decline, so
  // the class declared in the file remains.
  EXPECT_EQ(loadOutcome(folder, contextFor("mistral3"), registry).substr(0, 4), "Mine");
  EXPECT_EQ(loadOutcome(folder, contextFor("other"), registry).substr(0, 8), "Declared");
  // A resolver that throws fails the load though a type was declared.
  registry.registerResolver(std::make_shared<ThrowingType>());
  EXPECT_EQ(loadOutcome(folder, contextFor("other"), registry), "other: resolver refused");
}
