// The dense text models (Llama, Qwen2, Qwen3, Phi, Phi3, SmolLM3,
// Starcoder2, MiMo, MiniCPM, NanoChat, Mistral3, Nanbeige, OLMo 2, OLMo 3,
// OpenELM, the Nemotron diffusion model's causal pass) against
// independent numpy forward passes of the same architectures. The
// reference's outputs for tiny folders are committed as golden files
// (tests/reference/golden), so the comparison needs no python; where python3
// with numpy is installed, a second test checks that the reference still
// reproduces the goldens from freshly made folders.
#include "DenseModelTestSupport.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace LMTextTesting;
using tinymodel::WeightFormat;

namespace {

const std::filesystem::path referenceDirectory = ORVANE_REFERENCE_DIR;

struct Golden {
  tinymodel::TinyModelOptions options;
  // The script of tests/reference that computed it.
  std::string reference;
  std::vector<std::int32_t> prompt;
  std::vector<std::vector<float>> logits;
  std::vector<std::int32_t> greedy;
};

Golden readGolden(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  const auto json = nlohmann::json::parse(file);
  Golden g;
  g.options.family = *tinymodel::familyFromName(json.at("family").get<std::string>());
  g.options.format = *tinymodel::formatFromName(json.at("format").get<std::string>());
  g.options.seed = json.at("seed").get<std::uint64_t>();
  g.options.tieWordEmbeddings = json.at("tie_word_embeddings").get<bool>();
  g.options.headDimensions = json.at("head_dim").get<std::int64_t>();
  g.options.successorHead = json.at("successor_head").get<float>();
  g.options.biases = json.value("biases", true);
  g.reference = json.value("reference", "llama_reference.py");
  g.prompt = json.at("prompt").get<std::vector<std::int32_t>>();
  g.logits = json.at("logits").get<std::vector<std::vector<float>>>();
  g.greedy = json.at("greedy").get<std::vector<std::int32_t>>();
  return g;
}

std::string joined(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// How far logits may stray from the reference, given the largest logit of
// the golden. Float32 differs only by summation order. Bfloat16 (and 8-bit
// folders, whose scales are bfloat16) round every operation's result, so a
// value near a rounding boundary can land one bfloat16 step away and carry
// that through: up to 1% of the largest logit (a bfloat16 step there is
// 0.4-0.8%). The 4-bit folders stray further, already at the first
// position (measured at most 3.6% of the largest logit for Llama, 2.2% for
// Qwen2, 2.7% for Qwen3), so they get 4%. Faults of the architecture
// itself show in the float32 comparison; the wider bounds check how each
// format is loaded and multiplied.
//
// Soft-capped logits (NanoChat, c * tanh(z / c)) squeeze the largest values
// while the smaller ones, where the differences show, pass almost
// unchanged; their share is taken of the largest logit before the cap
// (4-bit NanoChat folders stray 4.1-5.0% of the capped largest logit, about
// 3% of the uncapped one).
float tolerance(WeightFormat format, float largest, float softcap) {
  if (softcap > 0) largest = softcap * std::atanh(std::min(largest / softcap, 0.999f));
  switch (format) {
    case WeightFormat::float32: return 2e-4f;
    case WeightFormat::affine4: return 0.04f * largest;
    default: return 0.01f * largest;
  }
}

// The folder's logit soft cap, 0 when it has none.
float logitSoftcap(const std::filesystem::path& folder) {
  std::ifstream file(folder / "config.json");
  return nlohmann::json::parse(file).value("logits_softcap", 0.0f);
}

// Parameters are golden names: "<family>-<format>[_<variant>]".
class ReferenceForwardPass : public testing::TestWithParam<const char*> {
 protected:
  Golden readParamGolden() const {
    return readGolden(referenceDirectory / "golden" / (std::string(GetParam()) + ".json"));
  }
};

std::string formatPart(const testing::TestParamInfo<const char*>& info) {
  const std::string name = info.param;
  return name.substr(name.find('-') + 1);
}

}  // namespace

TEST_P(ReferenceForwardPass, LogitsAndGreedyTokensEqualTheReferenceForwardPass) {
  const Golden golden = readParamGolden();
  TinyModelFolder folder(golden.options);
  TextModelFactory f;
  auto context = f.load(folder.path());

  const arrays::Array logits = context.model->callAsFunction(tokenArray(golden.prompt), nullptr);
  const std::vector<float> values = logitValues(logits);
  const std::size_t vocabulary = static_cast<std::size_t>(logits.dim(2));
  ASSERT_EQ(golden.logits.size(), golden.prompt.size());
  float worst = 0, largest = 0;
  for (std::size_t row = 0; row < golden.logits.size(); ++row) {
    ASSERT_EQ(golden.logits[row].size(), vocabulary);
    for (std::size_t v = 0; v < vocabulary; ++v) {
      worst = std::max(worst, std::abs(values[row * vocabulary + v] - golden.logits[row][v]));
      largest = std::max(largest, std::abs(golden.logits[row][v]));
    }
  }
  EXPECT_LE(worst, tolerance(golden.options.format, largest, logitSoftcap(folder.path())))
      << "largest logit " << largest;
  EXPECT_GT(largest, 1.0f);

  EXPECT_EQ(golden.greedy.size(), 32u);
  EXPECT_EQ(greedy(*context.model, golden.prompt, static_cast<int>(golden.greedy.size())), golden.greedy);
}

// The streaming token iterator, prefilling in windows of three tokens and
// sampling at temperature 0, yields the reference's greedy tokens.
TEST_P(ReferenceForwardPass, TheTokenIteratorStreamsTheReferenceGreedyTokens) {
  const Golden golden = readParamGolden();
  TinyModelFolder folder(golden.options);
  TextModelFactory f;
  auto context = f.load(folder.path());

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = static_cast<std::int64_t>(golden.greedy.size());
  parameters.setPrefillStepSize(3);
  const std::vector<std::int64_t> prompt(golden.prompt.begin(), golden.prompt.end());
  LMCommon::TokenIterator iterator(arrays::Array(prompt), context.model, std::nullopt, parameters);
  std::vector<std::int32_t> streamed;
  while (const auto token = iterator.next()) streamed.push_back(static_cast<std::int32_t>(*token));
  EXPECT_EQ(streamed, golden.greedy);
}

// The committed goldens are what the reference computes today.
TEST_P(ReferenceForwardPass, ReferenceScriptStillReproducesTheGolden) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) ||
      std::system((std::string(python) + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 with numpy is not installed";

  const Golden golden = readParamGolden();
  TinyModelFolder folder(golden.options);
  const auto out = folder.path() / "reference.json";
  std::ostringstream command;
  command << python << " '" << (referenceDirectory / golden.reference).string() << "' --folder '"
          << folder.path().string() << "' --prompt " << joined(golden.prompt) << " --steps " << golden.greedy.size()
          << " --extra '{\"family\":\"" << tinymodel::familyName(golden.options.family) << "\",\"format\":\""
          << tinymodel::formatName(golden.options.format) << "\",\"seed\":" << golden.options.seed
          << ",\"tie_word_embeddings\":" << (golden.options.tieWordEmbeddings ? "true" : "false")
          << ",\"head_dim\":" << golden.options.headDimensions << ",\"successor_head\":" << golden.options.successorHead
          << ",\"biases\":" << (golden.options.biases ? "true" : "false") << ",\"reference\":\"" << golden.reference
          << "\"}' --out '" << out.string() << "'";
  ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();

  const Golden fresh = readGolden(out);
  EXPECT_EQ(fresh.greedy, golden.greedy);
  ASSERT_EQ(fresh.logits.size(), golden.logits.size());
  for (std::size_t row = 0; row < golden.logits.size(); ++row)
    for (std::size_t v = 0; v < golden.logits[row].size(); ++v)
      ASSERT_NEAR(fresh.logits[row][v], golden.logits[row][v], 1e-4f * (1 + std::abs(golden.logits[row][v])));
}

INSTANTIATE_TEST_SUITE_P(Llama, ReferenceForwardPass,
                         testing::Values("llama-f32", "llama-bf16", "llama-q4", "llama-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(Qwen2, ReferenceForwardPass,
                         testing::Values("qwen2-f32", "qwen2-bf16", "qwen2-q4", "qwen2-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(Qwen3, ReferenceForwardPass,
                         testing::Values("qwen3-f32", "qwen3-bf16", "qwen3-q4", "qwen3-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(Phi, ReferenceForwardPass, testing::Values("phi-f32", "phi-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(Phi3, ReferenceForwardPass, testing::Values("phi3-f32", "phi3-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(SmolLM3, ReferenceForwardPass, testing::Values("smollm3-f32", "smollm3-q8"), formatPart);
INSTANTIATE_TEST_SUITE_P(Starcoder2, ReferenceForwardPass, testing::Values("starcoder2-f32", "starcoder2-q8"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(MiMo, ReferenceForwardPass, testing::Values("mimo-f32", "mimo-bf16", "mimo-q4"), formatPart);
INSTANTIATE_TEST_SUITE_P(MiniCPM, ReferenceForwardPass, testing::Values("minicpm-f32", "minicpm-bf16", "minicpm-q4"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(NanoChat, ReferenceForwardPass,
                         testing::Values("nanochat-f32", "nanochat-bf16", "nanochat-q4"), formatPart);
INSTANTIATE_TEST_SUITE_P(Mistral3, ReferenceForwardPass,
                         testing::Values("mistral3-f32", "mistral3-bf16", "mistral3-q4"), formatPart);
INSTANTIATE_TEST_SUITE_P(Olmo2, ReferenceForwardPass, testing::Values("olmo2-f32", "olmo2-bf16", "olmo2-q4"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(Olmo3, ReferenceForwardPass, testing::Values("olmo3-f32", "olmo3-bf16", "olmo3-q4"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(OpenELM, ReferenceForwardPass, testing::Values("openelm-f32", "openelm-bf16", "openelm-q4"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(NemotronDiffusion, ReferenceForwardPass,
                         testing::Values("nemotron_labs_diffusion-f32", "nemotron_labs_diffusion-bf16",
                                         "nemotron_labs_diffusion-q4"),
                         formatPart);
INSTANTIATE_TEST_SUITE_P(Nanbeige, ReferenceForwardPass,
                         testing::Values("nanbeige-f32", "nanbeige-f32_no_biases", "nanbeige-bf16", "nanbeige-q4"),
                         formatPart);
