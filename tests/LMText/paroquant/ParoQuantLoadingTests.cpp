// Rotation-quantised Qwen3.5 folders (dense and with experts, AutoAWQ and
// mlx packing) loaded through the rotation-quantised loader: the phases of
// a first and a second load, the prepared checkpoint the first one leaves,
// logits and greedy generation against a plain-loop reference, the
// configuration the container carries, and the refusals of tensors that
// cannot be used.
#include "DenseModelTestSupport.hpp"
#include "ParoQuantReference.hpp"
#include "families/hybrid/Qwen35Reference.hpp"

#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/layers/RotatedQuantizedLayers.hpp>
#include <LMCommon/paroquant/ParoQuantError.hpp>
#include <LMCommon/paroquant/ParoQuantLoader.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

#include <arrays/Safetensors.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace LMTextTesting;
using LMCommon::ParoQuantError;
using LMCommon::ParoQuantPreparedCheckpoint;
using tinymodel::Family;
namespace fs = std::filesystem;

namespace {

// The "paroquant" log lines, with a wait for one to arrive.
class ParoQuantLogLines {
 public:
  // The sink stays installed for the object's lifetime and takes the place of the earlier one, so
  // lines of other categories are dropped rather than passed on. The lock is there because the
  // checkpoint's write logs in the background while the test reads the lines.
  ParoQuantLogLines() {
    previous_ = LMCommon::setRuntimeLogSink([this](const LMCommon::LogRecord& record) {
      if (record.category != "paroquant") return;
      std::lock_guard lock(mutex_);
      lines_.push_back(record.message);
      arrived_.notify_all();
    });
  }
  // The sink's lambda holds this object, so the previous sink goes back in the destructor's body,
  // which runs before the members are destroyed.
  ~ParoQuantLogLines() { LMCommon::setRuntimeLogSink(previous_); }
  // Gives copies of the matching lines in order of arrival. With a start position of 0, rfind can
  // match only at the beginning of the line, so this is a prefix test.
  std::vector<std::string> starting(const std::string& start) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
  }
  // The condition is tested once before any sleeping, so a line that arrived before the call
  // returns true at once. After five minutes without a match the result is false, which callers
  // assert on.
  bool waitFor(const std::string& start) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::minutes(5), [&] {
      for (const auto& line : lines_)
        if (line.rfind(start, 0) == 0) return true;
      return false;
    });
  }
  // Lets a test count the lines of a later load alone.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  LMCommon::LogSink previous_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// The phase names of the phase line.
std::vector<std::string> phaseNames(const std::string& line) {
  // Reads space-separated name=value entries after the fixed start and stops at the total: a line
  // ending in "createModel=1 rawLoad=2 total=3" gives createModel and rawLoad.
  std::vector<std::string> names;
  std::size_t at = std::string("ParoQuant load phases: ").size();
  while (at < line.size()) {
    // The last entry has no space behind it, so find gives npos, which min cuts to the line's
    // length. Then at becomes one past the length and the loop ends.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string entry = line.substr(at, end - at);
    if (entry.rfind("total=", 0) == 0) break;
    names.push_back(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  return names;
}

std::shared_ptr<LMCommon::ModelContainer> loadParoQuant(const fs::path& folder) {
  return run(LMCommon::loadParoQuantModel(folder, LMText::LLMTypeRegistry::shared(),
                                          std::make_shared<FolderTokenizerLoader>()));
}

// Runs the whole prompt in one call, as the reference does, so the logits of every position can be
// compared. The values are taken out inside perform, while the context is held.
std::vector<float> paroLogits(LMCommon::ModelContainer& container, const std::vector<std::int32_t>& prompt) {
  return run(container.perform([&](LMCommon::ModelContext& context) {
    return logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  }));
}

// One folder variant: the model family, which of the two packings its weights use, and whether the
// embedding is stored quantised or in float32.
struct ParoFolderCase {
  const char* name;
  Family family;
  bool autoAWQ;
  bool quantizedEmbedding;
};

// Four rows instead of all eight combinations, chosen so that every pairing of two settings occurs
// once: each family meets both packings and both kinds of embedding, and so does each packing. A
// changed row should keep that.
const ParoFolderCase paroFolderCases[] = {
    {"DenseAutoAWQ", Family::qwen35, true, true},
    {"DenseMLX", Family::qwen35, false, false},
    {"ExpertsAutoAWQ", Family::qwen35Moe, true, false},
    {"ExpertsMLX", Family::qwen35Moe, false, true},
};

class ParoQuantFolder : public ::testing::TestWithParam<ParoFolderCase> {};

const std::vector<std::int32_t> paroPrompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301};

}  // namespace

// Follows one folder through two loads. The first reads the raw tensors and leaves a prepared
// checkpoint, the second must read that file instead, and the logits of both are tied to a
// reference run over an unquantised equivalent of the same folder.
TEST_P(ParoQuantFolder, FirstLoadConvertsAndPreparesSecondLoadReadsThePreparedCheckpointBothMatchTheReference) {
  const ParoFolderCase& c = GetParam();
  ScratchFolder folder, plain, unrotated;
  tinymodel::ParoQuantFolderOptions paro;
  paro.autoAWQ = c.autoAWQ;
  paro.quantizedEmbedding = c.quantizedEmbedding;
  tinymodel::writeParoQuantFolder(folder.path(), tinymodel::paroQuantModelOptions(c.family), paro);
  writeParoQuantEquivalentFolder(folder.path(), plain.path());
  // The same weights with the rotations left out, used below to show that the comparison would
  // notice their absence.
  writeParoQuantEquivalentFolder(folder.path(), unrotated.path(), /*rotate=*/false);
  const Qwen35ReferencePass expected = qwen35ReferencePass(plain.path(), paroPrompt);
  // If two experts were nearly tied in the router, small rounding could pick another one and shift
  // the logits by far more than the tolerance. The margin rules that out for this prompt.
  if (c.family == Family::qwen35Moe) EXPECT_GT(expected.smallestRouterMargin, 1e-3);

  ParoQuantLogLines log;
  auto first = loadParoQuant(folder.path());
  EXPECT_EQ(log.starting("ParoQuant config: bits=4, groupSize=32, krot=8").size(), 1u);
  EXPECT_EQ(log.starting("Loaded ").size(), 1u);
  EXPECT_EQ(log.starting("Loaded ").front().ends_with(" weight keys from safetensors"), true);
  // Only the AutoAWQ packing needs converting, so the line must be missing for the mlx one.
  EXPECT_EQ(log.starting("Converted AutoAWQ weights to MLX format").size(), c.autoAWQ ? 1u : 0u);
  // An assertion rather than an expectation, since front() on an empty vector is undefined.
  ASSERT_EQ(log.starting("ParoQuant load phases: ").size(), 1u);
  EXPECT_EQ(phaseNames(log.starting("ParoQuant load phases: ").front()),
            (std::vector<std::string>{"createModel", "rawLoad", "convertGraph", "moePasses", "sanitize", "patch",
                                      "quantize", "update", "rotState", "quantizeIO", "eval"}));

  // 4-bit products carry the quantised kernels' rounding (the allowance of
  // the plain 4-bit Qwen3.5 folders); a load that left the rotations out
  // lies far outside it.
  const std::vector<float> logits = paroLogits(*first, paroPrompt);
  const auto [worst, largest] = logitGap(logits, expected.logits);
  // Both bounds scale with the largest logit: were it 2.0, the load might be off by 0.3 at most,
  // while the unrotated reference must differ by more than 1.0.
  EXPECT_LE(worst, 0.15 * largest) << "largest logit " << largest;
  // Guards the relative bounds, which would say little if all logits were close to zero.
  EXPECT_GT(largest, 0.1);
  EXPECT_GT(logitGap(logits, qwen35ReferencePass(unrotated.path(), paroPrompt).logits).worst, 0.5 * largest);
  // The embedding ends quantised either way: stored so (loaded quantised) or
  // in float32 (quantised after the load).
  run(first->perform([&](LMCommon::ModelContext& context) {
    // The cast to a reference throws if the model is not a module tree, so the test fails here
    // instead of walking a null pointer.
    auto& tree = dynamic_cast<arrays::nn::Module&>(*context.model);
    int rotated = 0, embeddings = 0;
    for (const auto& [path, module] : tree.namedModules()) {
      if (dynamic_cast<LMCommon::RotateQuantizedLinear*>(module)) ++rotated;
      if (path.ends_with("embed_tokens")) {
        ++embeddings;
        EXPECT_EQ(module->typeName(), "QuantizedEmbedding");
      }
    }
    EXPECT_EQ(embeddings, 1);
    // Shows that the patch put rotating layers into the tree; a load that kept plain quantised
    // layers would count none.
    EXPECT_GT(rotated, 8);
    return 0;
  }));

  // The checkpoint is written in the background after the load has returned, so the file may be
  // looked at only once this line has arrived.
  ASSERT_TRUE(log.waitFor("Prepared Checkpoint written: "));
  ASSERT_TRUE(fs::exists(folder.path() / ParoQuantPreparedCheckpoint::fileName));
  // Kept to show at the end that the second load did not write the file again.
  const auto writtenAt = fs::last_write_time(folder.path() / ParoQuantPreparedCheckpoint::fileName);
  // It holds the converted table as it stood before the model sanitised it:
  // the checkpoint's own names and convolution layout, the fused projection
  // split, no AutoAWQ tensors left.
  {
    const auto stored = arrays::loadSafetensors(folder.path() / ParoQuantPreparedCheckpoint::fileName).arrays;
    const std::string layer = "model.language_model.layers.0.";
    ASSERT_TRUE(stored.count(layer + "linear_attn.conv1d.weight"));
    EXPECT_EQ(stored.at(layer + "linear_attn.conv1d.weight").dim(1), 1);
    EXPECT_TRUE(stored.count(layer + "linear_attn.in_proj_b.weight"));
    EXPECT_FALSE(stored.count(layer + "linear_attn.in_proj_ba.weight"));
    for (const auto& [key, value] : stored) EXPECT_FALSE(key.ends_with(".qweight") || key.ends_with(".qzeros")) << key;
    if (c.family == Family::qwen35Moe) {
      // The experts' separate matrices are already gathered under switch_mlp in the stored table,
      // with one rotation for the block, so the second load can skip the expert passes.
      EXPECT_TRUE(stored.count(layer + "mlp.switch_mlp.gate_proj.weight"));
      EXPECT_TRUE(stored.count(layer + "mlp.switch_mlp.down_rot.theta"));
    }
  }

  // From here on every collected line belongs to the second load.
  log.clear();
  auto second = loadParoQuant(folder.path());
  EXPECT_EQ(log.starting("Loaded ").size(), 1u);
  EXPECT_TRUE(log.starting("Loaded ").front().ends_with(" weight keys from the Prepared Checkpoint"));
  EXPECT_TRUE(log.starting("Converted AutoAWQ").empty());
  // A single preparedLoad stands where rawLoad, convertGraph and moePasses were; the phases from
  // sanitize onwards are the same, because the file holds the table from before that step.
  EXPECT_EQ(phaseNames(log.starting("ParoQuant load phases: ").front()),
            (std::vector<std::string>{"createModel", "preparedLoad", "sanitize", "patch", "quantize", "update",
                                      "rotState", "quantizeIO", "eval"}));
  const std::vector<float> again = paroLogits(*second, paroPrompt);
  // Both loads should end with the same quantised weights, so this bound is absolute and far
  // tighter than the one against the reference.
  EXPECT_LE(largestDifference(again, logits), 1e-5f);
  // No background write was started: nothing more is written.
  second.reset();
  first.reset();
  EXPECT_TRUE(log.starting("Prepared Checkpoint").empty());
  EXPECT_EQ(fs::last_write_time(folder.path() / ParoQuantPreparedCheckpoint::fileName), writtenAt);
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Folders, ParoQuantFolder, ::testing::ValuesIn(paroFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Four tokens are generated through the container, then checked one at a time: the reference runs
// over all tokens so far, its best last-position token must be the generated one, and that token
// is appended for the next pass.
TEST(ParoQuantLoading, GreedyGenerationThroughTheContainerFollowsTheReference) {
  ScratchFolder folder, plain;
  tinymodel::writeParoQuantFolder(folder.path(), tinymodel::paroQuantModelOptions(Family::qwen35Moe, 3));
  writeParoQuantEquivalentFolder(folder.path(), plain.path());
  ParoQuantLogLines log;
  auto container = loadParoQuant(folder.path());
  std::vector<std::int32_t> tokens = {5, 80, 160, 240};
  const std::vector<std::int32_t> generated =
      run(container->perform([&](LMCommon::ModelContext& context) { return greedy(*context.model, tokens, 4); }));
  for (std::int32_t token : generated) {
    const auto pass = qwen35ReferencePass(plain.path(), tokens);
    const std::vector<double>& last = pass.logits.back();
    std::vector<double> sorted = last;
    // Sorting through reverse iterators gives descending order, so the first two entries are the
    // best logit and its runner-up.
    std::sort(sorted.rbegin(), sorted.rend());
    ASSERT_GT(sorted[0] - sorted[1], 1e-2) << "a near tie makes the comparison meaningless";
    EXPECT_EQ(token, std::max_element(last.begin(), last.end()) - last.begin());
    tokens.push_back(token);
  }
  container.reset();
  // Waiting here also keeps the scratch folder in place until the background write has been
  // logged.
  ASSERT_TRUE(log.waitFor("Prepared Checkpoint written: "));
}

TEST(ParoQuantLoading, TheContainerCarriesTheFolderNameEndIdsAndATemplateFreeFallback) {
  ScratchFolder parent;
  // The folder gets a fixed name inside the scratch folder because the configuration's name is
  // expected to be the last two path components, parent first.
  const fs::path folder = parent.path() / "Tiny-PARO";
  tinymodel::ParoQuantFolderOptions paro;
  paro.autoAWQ = false;
  tinymodel::writeParoQuantFolder(folder, tinymodel::paroQuantModelOptions(Family::qwen35), paro);
  // The quantisation settings of the nested text configuration win over the
  // top level's; the top-level model type stays.
  mergeIntoConfig(folder, R"({"eos_token_id": [5, 6],
    "quantization_config": {"quant_method": "paroquant", "group_size": 64},
    "text_config": {"quantization_config": {"quant_method": "paroquant", "bits": 4, "group_size": 32}}})");
  // Its id 7 must replace the 5 and 6 of config.json, not join them; the expectation below is a
  // set of exactly one id.
  std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": 7, "stop_strings": ["<end>"]})";
  // No chat template: the messages' contents joined by a blank line.
  nlohmann::ordered_json tokenizerConfig;
  std::ifstream(folder / "tokenizer_config.json") >> tokenizerConfig;
  tokenizerConfig.erase("chat_template");
  // The reading stream was a temporary that closed at the end of its own statement, so the file
  // can be truncated and rewritten here.
  std::ofstream(folder / "tokenizer_config.json", std::ios::trunc) << tokenizerConfig.dump();

  ParoQuantLogLines log;
  auto container = loadParoQuant(folder);
  run(container->perform([&](LMCommon::ModelContext& context) {
    EXPECT_NE(dynamic_cast<LMText::Qwen35Model*>(context.model.get()), nullptr);
    EXPECT_EQ(context.configuration.name(), parent.path().filename().string() + "/Tiny-PARO");
    EXPECT_EQ(context.configuration.eosTokenIds, (std::set<LMCommon::TokenID>{7}));
    EXPECT_EQ(context.configuration.stopStrings, (std::set<std::string>{"<end>"}));
    // The roles must leave no trace in the prompt: the two messages have to encode exactly like
    // "hello", a blank line and "world".
    const auto input = LMCommon::UserInput::fromMessages(
        {{{"role", "user"}, {"content", "hello"}}, {{"role", "assistant"}, {"content", "world"}}});
    EXPECT_EQ(ids(context.processor->prepare(input).text.tokens), ids(arrays::Array(std::vector<std::int32_t>([&] {
                auto e = context.tokenizer->encode("hello\n\nworld");
                return std::vector<std::int32_t>(e.begin(), e.end());
              }()))));
    return 0;
  }));
  // A group size of 32 rather than 64 shows that the nested settings were used.
  EXPECT_EQ(log.starting("ParoQuant config: bits=4, groupSize=32, krot=8").size(), 1u);
  container.reset();
  // The next load starts only after the write has been logged, so it does not meet a half-written
  // checkpoint.
  ASSERT_TRUE(log.waitFor("Prepared Checkpoint written: "));

  // Without generation_config.json the ids of config.json stay.
  fs::remove(folder / "generation_config.json");
  auto plainIds = loadParoQuant(folder);
  run(plainIds->perform([&](LMCommon::ModelContext& context) {
    EXPECT_EQ(context.configuration.eosTokenIds, (std::set<LMCommon::TokenID>{5, 6}));
    // No stop strings means an unset optional here, not an empty set.
    EXPECT_EQ(context.configuration.stopStrings, std::nullopt);
    return 0;
  }));
}

// Each block damages one thing in a fresh folder and checks the error's kind, and where it matters
// its subject. ADD_FAILURE does not throw, so a load that wrongly succeeds is reported there; an
// exception of another type leaves the block and fails the test.
TEST(ParoQuantLoading, UnusableTensorsFailTheLoadWithTheirCase) {
  // An AutoAWQ weight whose 252 rows cannot be repacked.
  {
    ScratchFolder folder;
    const auto options = tinymodel::paroQuantModelOptions(Family::qwen35);
    tinymodel::writeParoQuantFolder(folder.path(), options);
    auto weights = arrays::loadSafetensors(folder.path() / "model.safetensors").arrays;
    const std::string key = "model.language_model.layers.1.self_attn.k_proj.qweight";
    ASSERT_TRUE(weights.count(key));
    // The rows are the input channels, and the mlx layout packs eight of them to a word. 252 / 8 =
    // 31.5, so the last word could not be filled.
    weights[key] = arrays::slice(weights.at(key), {0, 0}, {252, weights.at(key).dim(1)});
    arrays::saveSafetensors(folder.path() / "model.safetensors", weights);
    try {
      loadParoQuant(folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const ParoQuantError& error) {
      EXPECT_EQ(error.kind(), ParoQuantError::Kind::invalidTensorShape);
      EXPECT_EQ(error.subject(), key);
    }
  }
  // Quantisation settings no layer can be built with, from config.json.
  for (const char* settings : {R"({"bits": 4611686018427387904})", R"({"bits": 7})"}) {
    // The first value is 2^62, which fits a signed 64-bit integer but not a 32-bit one, and its
    // low 32 bits are zero; it must be refused with the same message as the small but unsupported
    // 7.
    SCOPED_TRACE(settings);
    ScratchFolder folder;
    tinymodel::writeParoQuantFolder(folder.path(), tinymodel::paroQuantModelOptions(Family::qwen35));
    mergeIntoConfig(folder.path(), std::string(R"({"quantization_config": )") + settings + "}");
    try {
      loadParoQuant(folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const ParoQuantError& error) {
      EXPECT_EQ(error.kind(), ParoQuantError::Kind::unsupportedRotationGeometry) << error.what();
      EXPECT_NE(std::string(error.what()).find("bits must be 2, 3, 4, 5, 6 or 8"), std::string::npos) << error.what();
    }
  }
  // A pair index outside its group in the source files.
  {
    ScratchFolder folder;
    tinymodel::writeParoQuantFolder(folder.path(), tinymodel::paroQuantModelOptions(Family::qwen35));
    auto weights = arrays::loadSafetensors(folder.path() / "model.safetensors").arrays;
    const std::string key = "model.language_model.layers.0.mlp.up_proj.pairs";
    ASSERT_TRUE(weights.count(key));
    // Indices count within a group of 32, so 40 is out of range although it fits the Int16 type
    // without trouble.
    weights[key] = arrays::full(weights.at(key).shape(), arrays::Array(std::int64_t{40}), arrays::Dtype::Int16);
    arrays::saveSafetensors(folder.path() / "model.safetensors", weights);
    try {
      loadParoQuant(folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const ParoQuantError& error) {
      EXPECT_EQ(error.kind(), ParoQuantError::Kind::unsupportedRotationGeometry) << error.what();
      // The subject is the layer's path in the model, which begins differently from the tensor's
      // key in the file.
      EXPECT_EQ(error.subject(), "language_model.model.layers.0.mlp.up_proj");
    }
  }
  // Overlapping pairs in a prepared checkpoint that is otherwise current.
  {
    ScratchFolder folder;
    ParoQuantLogLines log;
    tinymodel::writeParoQuantFolder(folder.path(), tinymodel::paroQuantModelOptions(Family::qwen35Moe));
    // This load serves only to produce the prepared checkpoint that is damaged next.
    loadParoQuant(folder.path());
    ASSERT_TRUE(log.waitFor("Prepared Checkpoint written: "));
    const fs::path prepared = folder.path() / ParoQuantPreparedCheckpoint::fileName;
    auto contents = arrays::loadSafetensors(prepared);
    for (const std::string key : {"language_model.model.layers.0.mlp.switch_mlp.down_rot.pairs",
                                  "model.language_model.layers.0.mlp.switch_mlp.down_rot.pairs"}) {
      // Either spelling of the key is accepted. If neither were present nothing would be damaged,
      // and the load below would succeed and be reported.
      if (!contents.arrays.count(key)) continue;
      // With all indices zero each pair names channel 0 twice: every index is in range, yet the
      // pairs overlap.
      contents.arrays[key] = arrays::zeros(contents.arrays.at(key).shape(), arrays::Dtype::Int16);
    }
    // The metadata goes back as it was read, so the pairs are the only change to what the first
    // load left.
    arrays::saveSafetensors(prepared, contents.arrays, contents.metadata);
    try {
      loadParoQuant(folder.path());
      ADD_FAILURE() << "loaded";
    } catch (const ParoQuantError& error) {
      EXPECT_EQ(error.kind(), ParoQuantError::Kind::unsupportedRotationGeometry) << error.what();
      EXPECT_TRUE(error.subject().ends_with("layers.0.mlp.switch_mlp.down_rot")) << error.subject();
    }
  }
}
