// The file steps of a model conversion on small folders made here: which
// source folders and weights headers are refused, the output folder's checks
// (links included), the sidecar copy rules, the shard cut (on byte counts
// alone), the index and the rewritten config.json.
#include <LMCommon/conversion/ModelConversionFiles.hpp>

#include <arrays/Arrays.hpp>
#include <jsontext/Parse.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>

using namespace LMCommon;
namespace fs = std::filesystem;
using Kind = ModelConversionError::Kind;

namespace {

// Creates the missing parent folders first, because an output stream can't. Binary mode keeps
// newlines as given, and the temporary stream closes at the end of its statement, so the file is
// complete when the helper returns.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A header of the given JSON text after its 8-byte length (or a forged length).
void writeHeader(const fs::path& file, const std::string& json, std::optional<std::uint64_t> length = std::nullopt) {
  // A forged length lets the header claim more bytes than follow it, without writing a file of
  // that size.
  std::uint64_t n = length.value_or(json.size());
  std::string bytes;
  // Lowest byte first, as the safetensors format stores the length: 300 becomes 44, 1 and then six
  // zero bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  writeText(file, bytes + json);
}

// A file written by the library itself, in contrast to the handmade headers. Its one tensor name
// has no ".scales" ending, so it counts as unquantized weights.
void writePlainWeights(const fs::path& file) {
  arrays::saveSafetensors(file, {{"model.weight", arrays::ones({2, 2})}});
}

// Answers nullopt when the step was accepted. Only ModelConversionError is caught; an exception of
// another type leaves the helper and fails the test instead of passing for a refusal.
std::optional<Kind> failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const ModelConversionError& error) {
    return error.kind();
  }
  return std::nullopt;
}

}  // namespace

// An expected nullopt means the folder is accepted. That includes the damaged or oversized
// headers: this check refuses only what it can read as quantized, even though some of those
// headers contain the text "x.scales".
TEST(ModelConversionFiles, SourceFoldersAreRefusedByWhatTheirWeightsAre) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<Kind> expected;
  } cases[] = {
      {"only pytorch_model.bin", [](const fs::path& f) { writeText(f / "pytorch_model.bin", "x"); },
       Kind::unsupportedPyTorchWeights},
      {"safetensors beside bin",
       [](const fs::path& f) {
         // The .bin file alone is refused in the case above; a safetensors file beside it is
         // enough to make the folder convertible.
         writeText(f / "pytorch_model.bin", "x");
         writePlainWeights(f / "model.safetensors");
       },
       std::nullopt},
      {"empty folder", [](const fs::path&) {}, Kind::noSafetensorsFiles},
      {"upper-case extension", [](const fs::path& f) { writePlainWeights(f / "model.SAFETENSORS"); },
       Kind::noSafetensorsFiles},
      {"a .scales tensor",
       [](const fs::path& f) {
         // Only one of the two files has the .scales name, so the check can't settle for reading a
         // single file.
         writePlainWeights(f / "a.safetensors");
         writeHeader(f / "b.safetensors", R"({"layer.scales":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})");
       },
       Kind::sourceAlreadyQuantized},
      {"a header over 100 MiB",
       [](const fs::path& f) { writeHeader(f / "model.safetensors", R"({"x.scales":{}})", 104857601); }, std::nullopt},
      {"a header cut short", [](const fs::path& f) { writeHeader(f / "model.safetensors", R"({"x.scales")", 400); },
       std::nullopt},
      {"a header of three bytes", [](const fs::path& f) { writeText(f / "model.safetensors", "abc"); }, std::nullopt},
      {"a header that is not an object",
       [](const fs::path& f) { writeHeader(f / "model.safetensors", R"(["x.scales"])"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDirectory folder;
    // Each case gets a new temporary folder, so files of an earlier case can't decide a later one.
    c.make(folder.path());
    EXPECT_EQ(failureOf([&] { validateConvertibleWeights(folder.path()); }), c.expected);
  }
}

// Only the presence of a top-level key counts, not its value: an empty object and null both answer
// true. The same key nested in "text_config" answers false.
TEST(ModelConversionFiles, AConfigurationIsQuantisedByItsKeysAlone) {
  EXPECT_TRUE(sourceConfigurationIsQuantized(R"({"model_type":"llama","quantization_config":{}})"));
  // Unquoted keys, single quotes, a comment and a trailing comma: strict JSON would reject this
  // text, so it also shows that the lenient parser is used.
  EXPECT_TRUE(sourceConfigurationIsQuantized("{model_type: 'llama', // JSON5\n quantization: null,}"));
  EXPECT_FALSE(sourceConfigurationIsQuantized(R"({"model_type":"llama","text_config":{"quantization":{}}})"));
  // Text that can't be parsed, like a top level that is not an object, answers false and doesn't
  // throw.
  EXPECT_FALSE(sourceConfigurationIsQuantized(R"({"quantization": )"));
  EXPECT_FALSE(sourceConfigurationIsQuantized("[]"));

  TestSupport::TempDirectory folder;
  EXPECT_NO_THROW(validateSourceConfigurationForModelConversion(folder.path()));  // no config.json
  writeText(folder.path() / "config.json", R"({"quantization":{"bits":4}})");
  try {
    validateSourceConfigurationForModelConversion(folder.path());
    FAIL() << "accepted";
  } catch (const ModelConversionError& error) {
    // Compares the whole error, so the folder it carries has to match as well as the kind.
    EXPECT_EQ(error, ModelConversionError::sourceAlreadyQuantized(folder.path()));
    EXPECT_EQ(std::string(error.what()), "The source model in " + folder.path().string() +
                                             " is already quantized. Re-quantizing is not supported by this "
                                             "conversion helper.");
  }
}

// Overlap counts in both directions: the output may not be a source, lie inside one or contain
// one. "model-q4" starts with the same characters as "model" but is a sibling folder, so paths
// have to be compared by whole components and not as strings.
TEST(ModelConversionFiles, TheOutputMayNeitherOverlapTheSourcesNorReachThemThroughALink) {
  TestSupport::TempDirectory root;
  const fs::path model = root.path() / "models" / "model", tokenizer = root.path() / "tokenizer";
  fs::create_directories(model);
  fs::create_directories(tokenizer);
  // Outputs below these links have parts that don't exist yet, such as "link-to-model/new/deeper".
  // The link in the existing part must still be followed to find that the path ends up in the
  // source.
  fs::create_directory_symlink(model, root.path() / "link-to-model");
  fs::create_directory_symlink(tokenizer, root.path() / "link-to-tokenizer");
  struct Case {
    fs::path output;
    bool refused;
  } cases[] = {
      {model, true},
      {model / "converted", true},
      {root.path() / "models", true},
      {root.path() / "link-to-model", true},
      {root.path() / "link-to-model" / "new" / "deeper", true},
      {tokenizer, true},
      {root.path() / "link-to-tokenizer" / "out", true},
      {root.path() / "models" / "model-q4", false},
      {root.path() / "out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.string());
    const auto failure = failureOf([&] { validateModelConversionOutputDirectory(c.output, model, tokenizer); });
    EXPECT_EQ(failure, c.refused ? std::optional(Kind::outputDirectoryMatchesSource) : std::nullopt);
  }
  // The tokenizer folder was refused above as an output; with no tokenizer folder given it is an
  // ordinary path and is accepted.
  EXPECT_EQ(failureOf([&] { validateModelConversionOutputDirectory(tokenizer, model, std::nullopt); }), std::nullopt);
}

TEST(ModelConversionFiles, AnExistingOutputIsReplacedOnlyWhenOverwritingIsOn) {
  TestSupport::TempDirectory root;
  const fs::path output = root.path() / "out";
  // Also creates the output folder, which makes it an existing one for the first call.
  writeText(output / "old.safetensors", "old");
  try {
    prepareOutputDirectoryForModelConversion(output, false);
    FAIL() << "accepted";
  } catch (const ModelConversionError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot save to " + output.string() +
                                             " because it already exists. Delete it, choose a new path, or set "
                                             "overwriteExistingOutput.");
  }
  // The refusal comes before anything is deleted.
  EXPECT_TRUE(fs::exists(output / "old.safetensors"));
  // Overwriting empties the folder and doesn't merge into it, so no old shard can be left beside
  // the new ones.
  prepareOutputDirectoryForModelConversion(output, true);
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_TRUE(fs::is_empty(output));
  // A new output may be several levels deep; the missing parents are created too.
  prepareOutputDirectoryForModelConversion(root.path() / "a" / "b", false);
  EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b"));
}

TEST(ModelConversionFiles, SidecarFilesAreCopiedByTheirKindAndTheTokenizerFolderWins) {
  TestSupport::TempDirectory model, tokenizer, output;
  for (const char* name : {"config.json", "tokenizer.json", "tokenizer.model", "vocab.txt", "chat_template.jinja",
                           "modeling.py", "README.md", ".hidden.json", "model.safetensors",
                           "model.safetensors.index.json", "pytorch_model.bin", "CONFIG.JSONL"})
    writeText(model.path() / name, std::string("model ") + name);
  // A .json file that would qualify by its extension but sits in a subfolder; it must not appear
  // in the output, as only the top level is copied.
  writeText(model.path() / "sub" / "inner.json", "inner");
  writeText(tokenizer.path() / "config.json", "tokenizer config");
  writeText(tokenizer.path() / "tokenizer.json", "tokenizer tokenizer.json");

  copyModelConversionFiles(model.path(), tokenizer.path(), output.path());
  std::set<std::string> copied;
  for (const auto& entry : fs::directory_iterator(output.path())) copied.insert(entry.path().filename().string());
  // CONFIG.JSONL shows that the extension's case doesn't matter here. The weights index is left
  // out although it ends in .json, as are the hidden file, the README and both weights files.
  EXPECT_EQ(copied, (std::set<std::string>{"config.json", "tokenizer.json", "tokenizer.model", "vocab.txt",
                                           "chat_template.jinja", "modeling.py", "CONFIG.JSONL"}));
  // The tokenizer folder wins only for tokenizer files. Its config.json must not replace the
  // model's, which describes the weights.
  EXPECT_EQ(readText(output.path() / "config.json"), "model config.json");
  EXPECT_EQ(readText(output.path() / "tokenizer.json"), "tokenizer tokenizer.json");

  // The tokenizer folder being the model folder copies once (nothing fails
  // on the files already there).
  TestSupport::TempDirectory again;
  // The added "." makes the path differ as text while naming the same folder.
  copyModelConversionFiles(model.path(), model.path() / ".", again.path());
  EXPECT_EQ(readText(again.path() / "tokenizer.json"), "model tokenizer.json");
}

TEST(ModelConversionFiles, ShardsAreCutOnByteCountsAlone) {
  // 64 bits wide, because 2 * GiB already overflows a 32-bit int.
  const std::int64_t GiB = std::int64_t{1} << 30;
  // The first two arrays make 4 GiB; the third would bring the shard to 6 GiB, over the limit of
  // 5, so it starts the next one. Ranges are half-open: {0, 2} holds arrays 0 and 1.
  const auto plan = planModelConversionShards({2 * GiB, 2 * GiB, 2 * GiB}, 5 * GiB);
  EXPECT_EQ(plan.ranges, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}}));
  EXPECT_EQ(plan.fileNames,
            (std::vector<std::string>{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
  EXPECT_EQ(plan.totalSize, 6442450944);

  // Larger than the limit: a shard of its own; reaching it exactly: still one.
  EXPECT_EQ(planModelConversionShards({10, 100, 10}, 50).ranges,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(planModelConversionShards({25, 25, 1}, 50).ranges,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}}));
  EXPECT_TRUE(planModelConversionShards({}, 50).ranges.empty());
  // The shard number counts from one, and both numbers are padded to five digits.
  EXPECT_EQ(modelConversionShardFileName(2, 3), "model-00002-of-00003.safetensors");
  try {
    planModelConversionShards({1}, 0);
    FAIL() << "accepted";
  } catch (const ModelConversionError& error) {
    EXPECT_STREQ(error.what(), "Shard size must be greater than zero, got 0.");
  }
}

TEST(ModelConversionFiles, OneShardIsModelSafetensorsWithAnIndexAndTheHeaderSaysMlx) {
  TestSupport::TempDirectory output;
  // 16 and 2 float32 elements of 4 bytes each: 64 + 8 = 72, the total_size expected in the index.
  // That is far below the limit of 1 << 20 bytes, so one shard is enough.
  const NamedArrays arrays{{"b.weight", arrays::ones({4, 4})}, {"a.weight", arrays::zeros({2})}};
  const auto files = saveModelConversionWeights(arrays, output.path(), 1 << 20, {{"format", "pt"}, {"scheme", "v1"}});
  ASSERT_EQ(files, (std::vector<fs::path>{output.path() / "model.safetensors"}));
  const auto contents = arrays::loadSafetensors(files[0]);
  // The caller's "format" is overwritten, while its other metadata passes through unchanged.
  EXPECT_EQ(contents.metadata, (std::map<std::string, std::string>{{"format", "mlx"}, {"scheme", "v1"}}));
  EXPECT_EQ(contents.arrays.size(), 2u);
  const nlohmann::json index = jsontext::parse(readText(output.path() / "model.safetensors.index.json"));
  EXPECT_EQ(index, nlohmann::json::parse(R"({"metadata":{"total_size":72},
      "weight_map":{"a.weight":"model.safetensors","b.weight":"model.safetensors"}})"));
}

TEST(ModelConversionFiles, TheConfigurationDescribesTheDefaultAndEveryEntryUnderBothKeys) {
  TestSupport::TempDirectory folder;
  writeText(folder.path() / "config.json", "{model_type: 'llama', // kept\n rope_theta: 10000.0, vocab_size: 32,}");
  // The default leaves bits and group size open, and they are filled in as 4 and 64. The entry for
  // down_proj sets 8 bits only and gets its group size and mode filled in the same way; a skipped
  // layer is written as false.
  updateModelConfigWithQuantization(
      folder.path(), ModelConversionQuantization{std::nullopt, std::nullopt, arrays::QuantizationMode::affine},
      {{"lm_head", ModelConversionQuantizationDecision::skip()},
       {"model.layers.0.mlp.down_proj",
        ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{8, std::nullopt})}});
  const std::string text = readText(folder.path() / "config.json");
  const nlohmann::json written = jsontext::parse(text);
  const nlohmann::json expected = nlohmann::json::parse(R"({"bits":4,"group_size":64,"mode":"affine","lm_head":false,
      "model.layers.0.mlp.down_proj":{"bits":8,"group_size":64,"mode":"affine"}})");
  EXPECT_EQ(written["quantization"], expected);
  EXPECT_EQ(written["quantization_config"], expected);
  EXPECT_EQ(written["model_type"], "llama");
  EXPECT_EQ(written["rope_theta"], 10000.0);
  // Sorted keys, pretty printed.
  EXPECT_LT(text.find("\"model_type\""), text.find("\"quantization\""));
  // The closing quote in the search text keeps "quantization_config" from matching.
  EXPECT_LT(text.find("\"quantization\""), text.find("\"rope_theta\""));
  EXPECT_NE(text.find("\n  \"model_type\""), std::string::npos);

  TestSupport::TempDirectory empty;
  // Without a config.json the update does nothing: it neither fails nor creates the file.
  EXPECT_NO_THROW(updateModelConfigWithQuantization(empty.path(), 4, 64, arrays::QuantizationMode::affine));
  EXPECT_FALSE(fs::exists(empty.path() / "config.json"));
}

TEST(ModelConversionFiles, RemovingOldWeightsLeavesEverythingElse) {
  TestSupport::TempDirectory folder;
  for (const char* name : {"model.safetensors", "model-00001-of-00002.safetensors", "MODEL.SAFETENSORS.INDEX.JSON",
                           "config.json", "model.SAFETENSORS", ".hidden.safetensors"})
    writeText(folder.path() / name, "x");
  // A folder whose name ends like a weights file; only regular files are removed.
  fs::create_directories(folder.path() / "kept.safetensors");
  removeExistingModelWeights(folder.path());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.insert(entry.path().filename().string());
  // The index name is matched in any case, but the weights extension only in lower case, which
  // agrees with the source check that finds no weights in "model.SAFETENSORS".
  EXPECT_EQ(left,
            (std::set<std::string>{"config.json", "model.SAFETENSORS", ".hidden.safetensors", "kept.safetensors"}));
  // A folder that doesn't exist counts as having nothing to remove.
  EXPECT_NO_THROW(removeExistingModelWeights(folder.path() / "missing"));
}
