// The MiMo, MiniCPM, Mistral3, Nanbeige, NanoChat, OLMo 2, OLMo 3, OpenELM and Nemotron diffusion models, loaded from tiny
// folders through the text model factory, against the independent forward
// pass (plain loops in double precision): logits and greedy tokens in
// float32, bfloat16 and 4-bit; and their cached and windowed runs against
// one full pass.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Both suites below run over the same table of these rows. `name` becomes the suffix of the gtest
// name, so it has to be unique in the table and hold just letters, digits and underscores.
struct MToZCase {
  const char* name;
  Family family;
  WeightFormat format;
  bool tied;
  // Merged over the maker's config.json before loading.
  const char* configPatch;
  // Sits last with a default so that most rows can leave it out; a row that turns biases off ends
  // with an extra `false`.
  bool biases = true;
};

// gtest finds this by argument-dependent lookup and prints the case name on failure instead of the
// struct's raw bytes.
void PrintTo(const MToZCase& c, std::ostream* os) { *os << c.name; }

// `configPatch` is not carried over here: it edits the config.json that the folder maker writes,
// so each test merges it once the folder exists.
TinyModelOptions mtozOptions(const MToZCase& c, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = c.family;
  options.format = c.format;
  options.seed = seed;
  options.tieWordEmbeddings = c.tied;
  options.biases = c.biases;
  return options;
}

// Mistral3 and OLMo 3 folders alternate a sliding layer (window 4) with a
// full one (Mistral3 also scales queries past 4 positions); Nanbeige folders run two passes with the
// final norm after each, with and without biases.
const MToZCase mtozCases[] = {
    {"mimo", Family::mimo, WeightFormat::float32, false, ""},
    {"mimo_tied_bf16", Family::mimo, WeightFormat::bfloat16, true, ""},
    {"mimo_q4", Family::mimo, WeightFormat::affine4, false, ""},
    {"minicpm", Family::minicpm, WeightFormat::float32, false, ""},
    {"minicpm_tied", Family::minicpm, WeightFormat::float32, true, ""},
    {"minicpm_bf16", Family::minicpm, WeightFormat::bfloat16, false, ""},
    {"minicpm_tied_q4", Family::minicpm, WeightFormat::affine4, true, ""},
    {"mistral3", Family::mistral3, WeightFormat::float32, false, ""},
    {"mistral3_tied", Family::mistral3, WeightFormat::float32, true, ""},
    {"mistral3_full_only_unscaled", Family::mistral3, WeightFormat::float32, false,
     R"({"layer_types": null, "sliding_window": null, "rope_parameters": null})"},
    {"mistral3_bf16", Family::mistral3, WeightFormat::bfloat16, false, ""},
    {"mistral3_q4", Family::mistral3, WeightFormat::affine4, true, ""},
    {"nanbeige", Family::nanbeige, WeightFormat::float32, false, ""},
    {"nanbeige_one_pass_no_biases", Family::nanbeige, WeightFormat::float32, true, R"({"num_loops": 1})", false},
    {"nanbeige_skip_final_norm", Family::nanbeige, WeightFormat::float32, false, R"({"skip_loop_final_norm": true})"},
    {"nanbeige_three_passes_by_weights", Family::nanbeige, WeightFormat::float32, true,
     R"({"loop_loss_weights": [0.5, 1.0]})", false},
    {"nanbeige_bf16", Family::nanbeige, WeightFormat::bfloat16, false, ""},
    {"nanbeige_q4", Family::nanbeige, WeightFormat::affine4, false, ""},
    {"nanochat", Family::nanochat, WeightFormat::float32, false, ""},
    {"nanochat_bf16", Family::nanochat, WeightFormat::bfloat16, false, ""},
    {"nanochat_q4", Family::nanochat, WeightFormat::affine4, false, ""},
    {"olmo2", Family::olmo2, WeightFormat::float32, true, ""},
    {"olmo2_untied", Family::olmo2, WeightFormat::float32, false, ""},
    {"olmo2_bf16", Family::olmo2, WeightFormat::bfloat16, false, ""},
    {"olmo2_q4", Family::olmo2, WeightFormat::affine4, true, ""},
    {"olmo2_q8", Family::olmo2, WeightFormat::affine8, false, ""},
    {"olmo3", Family::olmo3, WeightFormat::float32, false, ""},
    {"olmo3_tied", Family::olmo3, WeightFormat::float32, true, ""},
    {"olmo3_full_first_other_spelling", Family::olmo3, WeightFormat::float32, false,
     R"({"layer_types": ["full_attention", "sliding_window"]})"},
    {"olmo3_bf16", Family::olmo3, WeightFormat::bfloat16, false, ""},
    {"olmo3_q4", Family::olmo3, WeightFormat::affine4, true, ""},
    {"openelm", Family::openelm, WeightFormat::float32, true, ""},
    {"openelm_untied", Family::openelm, WeightFormat::float32, false, ""},
    {"openelm_bf16", Family::openelm, WeightFormat::bfloat16, false, ""},
    {"openelm_q4", Family::openelm, WeightFormat::affine4, true, ""},
    {"nemotron_diffusion", Family::nemotronDiffusion, WeightFormat::float32, false, ""},
    {"nemotron_diffusion_no_biases_no_temperature", Family::nemotronDiffusion, WeightFormat::float32, false,
     R"({"rope_parameters": null})", false},
    {"nemotron_diffusion_bf16", Family::nemotronDiffusion, WeightFormat::bfloat16, false, ""},
    {"nemotron_diffusion_q4", Family::nemotronDiffusion, WeightFormat::affine4, false, ""},
    {"nemotron_diffusion_q8", Family::nemotronDiffusion, WeightFormat::affine8, false, ""},
};

std::string mtozCaseName(const testing::TestParamInfo<MToZCase>& info) { return info.param.name; }

// Float32 differs from the reference by summation order only; bfloat16 and
// 4-bit folders compute in bfloat16 (the reference does not round), so they
// get a share of the largest logit.
double mtozAllowedError(WeightFormat format, double largest) {
  // With a largest logit of 10 the bounds are 0.001 for float32, 0.8 for 4-bit, and 0.3 for
  // bfloat16 and 8-bit, which share the default branch. The float32 bound stops shrinking once the
  // largest logit falls below 1.
  switch (format) {
    case WeightFormat::float32: return 1e-4 * std::max(1.0, largest);
    case WeightFormat::affine4: return 0.08 * largest;
    default: return 0.03 * largest;
  }
}

// On equal maxima `max_element` returns the first, so a tie resolves to the lowest token id.
std::size_t mtozArgmax(const std::vector<double>& row) {
  return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// The gap between the two largest values of a row.
double mtozTopTwoGap(std::vector<double> row) {
  // Sorts just the two front places in descending order, on a copy of the row, and needs at least
  // two values. A row {1, 5, 3} becomes {5, 3, ...} and gives 2.
  std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<>());
  return row[0] - row[1];
}

class MToZForwardPass : public testing::TestWithParam<MToZCase> {};
class MToZInvariants : public testing::TestWithParam<MToZCase> {};

float mtozMaxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  // The size check above does not stop the function, so the loop runs to the shorter length: a
  // mismatch is reported without reading past either vector.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

}  // namespace

TEST_P(MToZForwardPass, LogitsAndGreedyTokensEqualTheIndependentForwardPass) {
  const MToZCase& c = GetParam();
  TinyModelFolder folder(mtozOptions(c, 7));
  // Has to come before the load and before `referenceLogits`: both are handed this folder, so the
  // patch reaches the model and the reference alike.
  mergeIntoConfig(folder.path(), c.configPatch);
  TextModelFactory f;
  auto context = f.load(folder.path());

  // Twelve tokens, three times the sliding window of 4, so later positions have tokens outside the
  // window and a mask that ignored it would change their logits.
  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  const auto expected = referenceLogits(folder.path(), prompt);
  ASSERT_EQ(expected.size(), prompt.size());
  const std::size_t vocabulary = expected[0].size();
  // The model's logits come back flat, one vocabulary-sized row per prompt position, while the
  // reference returns nested rows; the total must match before `logitGap` pairs them.
  ASSERT_EQ(logits.size(), prompt.size() * vocabulary);
  const auto [worst, largest] = logitGap(logits, expected);
  const double allowed = mtozAllowedError(c.format, largest);
  EXPECT_LE(worst, allowed) << "largest logit " << largest;
  // The bounds scale with the largest logit, so a model whose logits were all close to zero could
  // agree without showing anything; this rules that out.
  EXPECT_GT(largest, 0.1);

  // Greedy tokens: the reference's choice at every step, as long as its top
  // two logits stand further apart than the format's allowance (after a
  // near-tie either choice is correct and the runs part).
  const int steps = 8;
  const std::vector<std::int32_t> produced = greedy(*context.model, prompt, steps);
  std::vector<std::int32_t> sequence = prompt;
  for (int step = 0; step < steps; ++step) {
    // The reference runs the whole sequence again at each step, 12 tokens at step 0 and 19 at step
    // 7, so no cache state of its own can hide a caching error in the model.
    const std::vector<double> last = referenceLogits(folder.path(), sequence).back();
    // Each of the two top logits may be off by `allowed` in opposite directions, hence twice the
    // allowance. With a largest logit of 10 in bfloat16 that is 0.6: a smaller gap ends the
    // comparison. Float32 runs check all eight steps.
    if (c.format != WeightFormat::float32 && mtozTopTwoGap(last) <= 2 * allowed) break;
    ASSERT_EQ(produced[static_cast<std::size_t>(step)], static_cast<std::int32_t>(mtozArgmax(last))) << "step " << step;
    // The assertion above has just shown this token to be the reference's choice as well, so both
    // sides continue from the same sequence.
    sequence.push_back(produced[static_cast<std::size_t>(step)]);
  }
}

TEST_P(MToZInvariants, TokenByTokenDecodingAndWindowedPrefillEqualOneFullPass) {
  const MToZCase& c = GetParam();
  TinyModelFolder folder(mtozOptions(c, 11));
  mergeIntoConfig(folder.path(), c.configPatch);
  TextModelFactory f;
  auto context = f.load(folder.path());
  // Longer than Mistral3's window (4) and its original length (4).
  std::vector<std::int32_t> tokens;
  // Gives 11, 48, 85 and so on, wrapping at 300 (i = 8 gives 307 % 300 = 7). Since 37 and 300
  // share no factor, the 23 ids are all different, and a swapped or repeated position shows in the
  // logits.
  for (int i = 0; i < 23; ++i) tokens.push_back((i * 37 + 11) % 300);
  const std::int64_t L = static_cast<std::int64_t>(tokens.size());
  const arrays::Array full = context.model->callAsFunction(tokenArray(tokens), nullptr);
  const float allowed = c.format == WeightFormat::float32 ? 1e-3f : 0.03f;
  // The allowance is relative to the largest logit of the full pass but does not drop below the
  // absolute value for 1. A largest logit of 20 allows 0.02 in float32 and 0.6 in the other
  // formats.
  const float scale = std::max(1.0f, [&] {
    float m = 0;
    for (float v : logitValues(full)) m = std::max(m, std::abs(v));
    return m;
  }());

  {
    auto caches = context.model->newCache(nullptr);
    std::vector<arrays::Array> steps;
    // Each call sees one token, so its position and its view of earlier tokens can come only from
    // the caches, which the calls advance in order.
    for (auto token : tokens) steps.push_back(context.model->callAsFunction(tokenArray({token}), &caches));
    EXPECT_EQ(caches[0]->offset(), L);
    // Joining along axis 1 lines the 23 single-position results up as one sequence, in the same
    // layout as the full pass.
    EXPECT_LE(mtozMaxDifference(logitValues(arrays::concatenate(steps, 1)), logitValues(full)), allowed * scale);
  }

  // Windowed prefill returns no logits for the tokens it has consumed, so the last position is the
  // one that can be compared for every window size.
  const arrays::Array lastFull = arrays::sliceAxis(full, 1, L - 1, L);
  // 3 is below the sliding window of 4 and 7 is above it, and neither divides 23; 512 is longer
  // than the whole prompt.
  for (std::int64_t window : {3, 7, 512}) {
    SCOPED_TRACE(window);
    auto caches = context.model->newCache(nullptr);
    LMCommon::LMInput input(arrays::Array(tokens, {L}));
    // Runs the leading part of the prompt into `caches` and hands back the tokens still to be
    // evaluated. The caches must be new for each window, or positions from the previous round
    // would be counted in.
    auto prepared = context.model->prepare(input, caches, std::nullopt, std::optional<std::int64_t>(window));
    auto* rest = std::get_if<LMCommon::LMInput::Text>(&prepared.value);
    ASSERT_NE(rest, nullptr);
    const std::int64_t left = rest->tokens.dim(0);
    // The remaining tokens have no batch axis, so one is added for the call. The offset of 23
    // checked next shows that prefix and remainder together cover the prompt exactly once.
    const arrays::Array logits = context.model->callAsFunction(arrays::expandDims(rest->tokens, 0), &caches);
    EXPECT_EQ(caches.back()->offset(), L);
    // Index `left - 1` is the final prompt token however many tokens `prepare` left over.
    EXPECT_LE(mtozMaxDifference(logitValues(arrays::sliceAxis(logits, 1, left - 1, left)), logitValues(lastFull)),
              allowed * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MToZForwardPass, testing::ValuesIn(mtozCases), mtozCaseName);
INSTANTIATE_TEST_SUITE_P(Families, MToZInvariants, testing::ValuesIn(mtozCases), mtozCaseName);
