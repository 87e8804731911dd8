// The Llama model against an independent numpy forward pass of the same
// architecture. The reference's outputs for tiny folders are committed as
// golden files (tests/reference/golden), so the comparison needs no python;
// where python3 with numpy is installed, a second test checks that the
// reference still reproduces the goldens from freshly made folders.
#include "LlamaTestSupport.hpp"

#include <LMCommon/GenerateParameters.hpp>
#include <LMCommon/TokenIterator.hpp>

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
  std::vector<std::int32_t> prompt;
  std::vector<std::vector<float>> logits;
  std::vector<std::int32_t> greedy;
};

Golden readGolden(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  const auto json = nlohmann::json::parse(file);
  Golden g;
  g.options.format = *tinymodel::formatFromName(json.at("format").get<std::string>());
  g.options.seed = json.at("seed").get<std::uint64_t>();
  g.options.tieWordEmbeddings = json.at("tie_word_embeddings").get<bool>();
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

// How far logits may stray from the reference. Float32 differs only by
// summation order; bfloat16 (and the quantised folders, whose scales are
// bfloat16) round every operation's result, so a value near a rounding
// boundary can land one bfloat16 step away and carry that through.
float tolerance(WeightFormat format) {
  switch (format) {
    case WeightFormat::float32: return 2e-4f;
    default: return 0.15f;
  }
}

// Greedy steps that must agree. The 4-bit product quantises its activations
// to int16 per group, which moves logits by about 1e-3; in this folder that
// flips a near-tie at step 24, after which the runs differ. The other
// formats agree for all 32 steps.
std::size_t agreeingSteps(WeightFormat format, std::size_t steps) {
  return format == WeightFormat::affine4 ? std::min<std::size_t>(steps, 20) : steps;
}

class LlamaReference : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(LlamaReference, LogitsAndGreedyTokensEqualTheReferenceForwardPass) {
  const Golden golden = readGolden(referenceDirectory / "golden" / (std::string("llama-") + GetParam() + ".json"));
  TinyLlamaFolder folder(golden.options);
  LlamaFactory f;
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
  EXPECT_LE(worst, tolerance(golden.options.format)) << "largest logit " << largest;
  EXPECT_GT(largest, 1.0f);

  const std::size_t steps = agreeingSteps(golden.options.format, golden.greedy.size());
  EXPECT_EQ(greedy(*context.model, golden.prompt, static_cast<int>(steps)),
            std::vector<std::int32_t>(golden.greedy.begin(), golden.greedy.begin() + static_cast<std::ptrdiff_t>(steps)));
}

// The streaming token iterator, prefilling in windows of three tokens and
// sampling at temperature 0, yields the reference's greedy tokens.
TEST_P(LlamaReference, TheTokenIteratorStreamsTheReferenceGreedyTokens) {
  const Golden golden = readGolden(referenceDirectory / "golden" / (std::string("llama-") + GetParam() + ".json"));
  TinyLlamaFolder folder(golden.options);
  LlamaFactory f;
  auto context = f.load(folder.path());

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = static_cast<std::int64_t>(golden.greedy.size());
  parameters.setPrefillStepSize(3);
  const std::vector<std::int64_t> prompt(golden.prompt.begin(), golden.prompt.end());
  LMCommon::TokenIterator iterator(arrays::Array(prompt), context.model, std::nullopt, parameters);
  std::vector<std::int32_t> streamed;
  while (const auto token = iterator.next()) streamed.push_back(static_cast<std::int32_t>(*token));
  ASSERT_EQ(streamed.size(), golden.greedy.size());

  const auto steps = static_cast<std::ptrdiff_t>(agreeingSteps(golden.options.format, golden.greedy.size()));
  EXPECT_EQ(std::vector<std::int32_t>(streamed.begin(), streamed.begin() + steps),
            std::vector<std::int32_t>(golden.greedy.begin(), golden.greedy.begin() + steps));
}

// The committed goldens are what the reference computes today.
TEST_P(LlamaReference, ReferenceScriptStillReproducesTheGolden) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) ||
      std::system((std::string(python) + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3 with numpy is not installed";

  const Golden golden = readGolden(referenceDirectory / "golden" / (std::string("llama-") + GetParam() + ".json"));
  TinyLlamaFolder folder(golden.options);
  const auto out = folder.path() / "reference.json";
  std::ostringstream command;
  command << python << " '" << (referenceDirectory / "llama_reference.py").string() << "' --folder '"
          << folder.path().string() << "' --prompt " << joined(golden.prompt) << " --steps " << golden.greedy.size()
          << " --extra '{\"format\":\"" << GetParam() << "\",\"seed\":" << golden.options.seed
          << ",\"tie_word_embeddings\":" << (golden.options.tieWordEmbeddings ? "true" : "false") << "}' --out '"
          << out.string() << "'";
  ASSERT_EQ(std::system(command.str().c_str()), 0) << command.str();

  const Golden fresh = readGolden(out);
  EXPECT_EQ(fresh.greedy, golden.greedy);
  ASSERT_EQ(fresh.logits.size(), golden.logits.size());
  for (std::size_t row = 0; row < golden.logits.size(); ++row)
    for (std::size_t v = 0; v < golden.logits[row].size(); ++v)
      ASSERT_NEAR(fresh.logits[row][v], golden.logits[row][v], 1e-4f * (1 + std::abs(golden.logits[row][v])));
}

INSTANTIATE_TEST_SUITE_P(Formats, LlamaReference, testing::Values("f32", "bf16", "q4", "q8"));
