// A prompt's logits, and the greedy reply that follows them, must not depend
// on how the prompt reached the model: computed at once on fresh caches,
// partly taken from a saved prompt cache, or pre-filled in chunks of any
// size. Each way multiplies different numbers of rows together, so this
// holds only when a row's products do not depend on the rows beside it.
// Tiny Llama folders in 4-bit, 8-bit, microscaled, bfloat16 and float32
// weights (float32 activations and caches meet the attention kernel); the
// last-position output head of other families.
#include "DenseModelTestSupport.hpp"

#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/models/LastPositionLogits.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>

using namespace LMTextTesting;

namespace {

struct RowCountFolderCase {
  const char* name;
  tinymodel::WeightFormat format;
  // Microscaled folders: float32 weights rewritten in this mode.
  std::optional<arrays::QuantizationMode> mode;
  int groupSize = 0, bits = 0;
};

// Rewrites every matrix of a float32 folder in a microscaled mode.
void microscaleRowCountFolder(const std::filesystem::path& folder, const RowCountFolderCase& c) {
  auto contents = arrays::loadSafetensors(folder / "model.safetensors");
  std::map<std::string, arrays::Array> quantized;
  const std::string suffix = ".weight";
  for (const auto& [key, w] : contents.arrays) {
    if (w.ndim() != 2 || key.size() < suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      quantized[key] = w;
      continue;
    }
    const std::string prefix = key.substr(0, key.size() - suffix.size());
    auto [wq, scales, biases] = arrays::quantize(w, c.groupSize, c.bits, *c.mode, arrays::Array());
    quantized[key] = wq;
    quantized[prefix + ".scales"] = scales;
  }
  arrays::saveSafetensors(folder / "model.safetensors", quantized);
  nlohmann::json config;
  std::ifstream(folder / "config.json") >> config;
  config["quantization"] = {
      {"group_size", c.groupSize}, {"bits", c.bits}, {"mode", std::string(arrays::quantizationModeName(*c.mode))}};
  std::ofstream(folder / "config.json", std::ios::trunc) << config.dump(1);
}

struct RowCountRun {
  std::vector<float> lastLogits;
  std::vector<std::int32_t> reply;
};

// The prompt's last logits (from `logits` [1, L, vocab]) and the greedy
// reply decoded from there on `caches`.
RowCountRun rowCountReplyAfter(LMCommon::LanguageModel& model, arrays::Array logits, LMCommon::KVCacheList& caches,
                               int steps) {
  RowCountRun run;
  const std::int64_t L = logits.dim(1);
  run.lastLogits = logitValues(arrays::sliceAxis(logits, 1, L - 1, L));
  for (int i = 0; i < steps; ++i) {
    run.reply.push_back(lastArgmax(logits));
    logits = model.callAsFunction(tokenArray({run.reply.back()}), &caches);
  }
  return run;
}

std::vector<std::int32_t> promptSlice(const std::vector<std::int32_t>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

class PromptRowCount : public testing::TestWithParam<RowCountFolderCase> {};

}  // namespace

TEST_P(PromptRowCount, ColdCachedAndChunkedPromptsGiveTheSameLogitsAndReply) {
  const RowCountFolderCase c = GetParam();
  tinymodel::TinyModelOptions options;
  options.seed = 21;
  options.format = c.format;
  options.tieWordEmbeddings = false;
  TinyModelFolder folder(options);
  if (c.mode) microscaleRowCountFolder(folder.path(), c);
  TextModelFactory factory;
  auto model = factory.load(folder.path()).model;
  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 40; ++i) prompt.push_back((i * 53 + 17) % 300);
  constexpr int kSteps = 8;

  auto coldCaches = model->newCache(nullptr);
  const RowCountRun cold =
      rowCountReplyAfter(*model, model->callAsFunction(tokenArray(prompt), &coldCaches), coldCaches, kSteps);

  ScratchFolder files;
  // A cache hit: an earlier request's prefix saved and loaded, then the rest
  // of the prompt (16 rows, 3, or just the last token).
  for (std::size_t prefix : {24, 37, 39}) {
    SCOPED_TRACE("prompt cache holding " + std::to_string(prefix) + " tokens");
    auto caches = model->newCache(nullptr);
    model->callAsFunction(tokenArray(promptSlice(prompt, 0, prefix)), &caches);
    const auto file = files.path() / ("prefix" + std::to_string(prefix) + ".safetensors");
    LMCommon::savePromptCache(file, caches, {});
    auto loaded = LMCommon::loadPromptCache(file).first;
    const auto logits = model->callAsFunction(tokenArray(promptSlice(prompt, prefix, prompt.size())), &loaded);
    const RowCountRun run = rowCountReplyAfter(*model, logits, loaded, kSteps);
    EXPECT_EQ(run.lastLogits, cold.lastLogits);
    EXPECT_EQ(run.reply, cold.reply);
  }
  // Chunked prefill as generation does it: windows of the prompt through the
  // caches, then the rest with the first token drawn from it.
  for (std::int64_t window : {1, 3, 8, 16, 512}) {
    SCOPED_TRACE("prefill in windows of " + std::to_string(window));
    auto caches = model->newCache(nullptr);
    const auto L = static_cast<std::int64_t>(prompt.size());
    LMCommon::LMInput input(arrays::Array(prompt, {L}));
    auto prepared = model->prepare(input, caches, std::nullopt, std::optional<std::int64_t>(window));
    auto* rest = std::get_if<LMCommon::LMInput::Text>(&prepared.value);
    ASSERT_NE(rest, nullptr);
    const auto logits = model->callAsFunction(arrays::expandDims(rest->tokens, 0), &caches);
    const RowCountRun run = rowCountReplyAfter(*model, logits, caches, kSteps);
    EXPECT_EQ(run.lastLogits, cold.lastLogits);
    EXPECT_EQ(run.reply, cold.reply);
  }
  // The generation road: the token iterator runs the output head over the
  // last position of the prompt and of each prefill window only.
  {
    ASSERT_NE(dynamic_cast<LMCommon::LastPositionLogitsProviding*>(model.get()), nullptr);
    auto caches = model->newCache(nullptr);
    const auto last =
        LMCommon::callForLastPosition(*model, LMCommon::LMInput::Text(tokenArray(prompt)), &caches, std::nullopt);
    ASSERT_EQ(last.logits.dim(1), 1);
    EXPECT_EQ(logitValues(last.logits), cold.lastLogits);
  }
  for (std::int64_t window : {1, 5, 16, 512}) {
    SCOPED_TRACE("token iterator, prefill windows of " + std::to_string(window));
    LMCommon::GenerateParameters greedy;
    greedy.temperature = 0.0f;
    greedy.maxTokens = kSteps;
    greedy.prefill.stepSize = window;
    LMCommon::TokenIterator iterator(arrays::Array(prompt, {static_cast<std::int64_t>(prompt.size())}), model,
                                     std::nullopt, greedy);
    std::vector<std::int32_t> reply;
    for (std::int64_t token : iterator) reply.push_back(static_cast<std::int32_t>(token));
    EXPECT_EQ(reply, cold.reply);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PromptRowCount,
    testing::Values(
        RowCountFolderCase{"q4", tinymodel::WeightFormat::affine4, std::nullopt},
        RowCountFolderCase{"q8", tinymodel::WeightFormat::affine8, std::nullopt},
        RowCountFolderCase{"bf16", tinymodel::WeightFormat::bfloat16, std::nullopt},
        RowCountFolderCase{"f32", tinymodel::WeightFormat::float32, std::nullopt},
        RowCountFolderCase{"mxfp4", tinymodel::WeightFormat::float32, arrays::QuantizationMode::mxfp4, 32, 4},
        RowCountFolderCase{"nvfp4", tinymodel::WeightFormat::float32, arrays::QuantizationMode::nvfp4, 16, 4},
        RowCountFolderCase{"mxfp8", tinymodel::WeightFormat::float32, arrays::QuantizationMode::mxfp8, 32, 8}),
    [](const testing::TestParamInfo<RowCountFolderCase>& info) { return std::string(info.param.name); });

namespace {

class LastPositionHead : public testing::TestWithParam<tinymodel::Family> {};

}  // namespace

// Families whose output head runs over the last position only when the
// token iterator or a prefill window asks for it: the logits are those of
// the last position of a whole pass, bit for bit (4-bit weights, so the head
// meets the quantised product on one row and on the whole prompt).
TEST_P(LastPositionHead, GivesTheLastLogitsOfAWholePass) {
  tinymodel::TinyModelOptions options;
  options.seed = 23;
  options.family = GetParam();
  options.format = tinymodel::WeightFormat::affine4;
  options.tieWordEmbeddings = false;
  TinyModelFolder folder(options);
  TextModelFactory factory;
  auto model = factory.load(folder.path()).model;
  ASSERT_NE(dynamic_cast<LMCommon::LastPositionLogitsProviding*>(model.get()), nullptr);
  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 37; ++i) prompt.push_back((i * 41 + 5) % 300);
  auto wholeCaches = model->newCache(nullptr);
  const arrays::Array whole = model->callAsFunction(tokenArray(prompt), &wholeCaches);
  const std::int64_t L = whole.dim(1);
  auto caches = model->newCache(nullptr);
  const auto last =
      LMCommon::callForLastPosition(*model, LMCommon::LMInput::Text(tokenArray(prompt)), &caches, std::nullopt);
  ASSERT_EQ(last.logits.dim(1), 1);
  EXPECT_EQ(logitValues(last.logits), logitValues(arrays::sliceAxis(whole, 1, L - 1, L)));
  // The caches took every token: the next step agrees too.
  const auto next = tokenArray({lastArgmax(whole)});
  EXPECT_EQ(logitValues(model->callAsFunction(next, &caches)), logitValues(model->callAsFunction(next, &wholeCaches)));
}

INSTANTIATE_TEST_SUITE_P(Families, LastPositionHead,
                         testing::Values(tinymodel::Family::cohere, tinymodel::Family::granite,
                                         tinymodel::Family::qwen3Moe, tinymodel::Family::gptOss),
                         [](const testing::TestParamInfo<tinymodel::Family>& info) {
                           std::string name = tinymodel::familyName(info.param);
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });
