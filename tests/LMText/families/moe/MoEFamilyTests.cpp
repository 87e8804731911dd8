// The Qwen3MoE, Mixtral, OlmoE and PhiMoE models: tiny random folders loaded
// through the text model factory against an independent double-precision
// forward pass (routing compared before logits), cached decoding against a
// full pass, per-expert against stacked checkpoints, the router paths, and
// the configurations each family refuses.
#include "DenseModelTestSupport.hpp"
#include "FamilyTestSupport.hpp"
#include "MoEReference.hpp"

#include <LMText/families/moe/Mixtral.hpp>
#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/families/moe/OlmoE.hpp>
#include <LMText/families/moe/PhiMoE.hpp>
#include <LMText/families/moe/Qwen3MoE.hpp>

#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

using namespace LMTextTesting;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// One row of the parameterised table: which family to build, how its weights are stored, whether
// the experts arrive stacked, and whether the head shares the embedding. The ad-hoc cases further
// down leave the name empty, because only the table's names reach the test list.
struct MoEFolderCase {
  const char* name;
  Family family;
  WeightFormat format;
  bool stacked;
  bool tied;
  // Chosen so that the k-th and (k+1)-th router logits of every token stay
  // further apart than the format's rounding moves them.
  std::uint64_t seed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MoEFolderCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const MoEFolderCase& c, std::ostream* os) { *os << c.name; }

// The seed is a separate argument and c.seed is not read here, so callers that build a case on the
// spot put 0 in the struct and pass the real seed beside it. The 8 experts and 2 experts per token
// are repeated as plain numbers in the tests below (the slices of two ids per token, the leading
// dimension of 8), so change them together.
TinyModelOptions moeOptions(const MoEFolderCase& c, std::uint64_t seed) {
  TinyModelOptions options;
  options.family = c.family;
  options.format = c.format;
  options.seed = seed;
  options.stackedExperts = c.stacked;
  options.tieWordEmbeddings = c.tied;
  options.experts = 8;
  options.expertsPerToken = 2;
  return options;
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores. The 4-bit rows use other seeds than the float32 and bfloat16 rows of their family
// because the routing test demands a wider router margin from them. A new row needs a seed that
// passes that margin check.
const MoEFolderCase moeCases[] = {
    {"qwen3_moe", Family::qwen3Moe, WeightFormat::float32, false, false, 13},
    {"qwen3_moe_bf16_tied", Family::qwen3Moe, WeightFormat::bfloat16, false, true, 13},
    {"qwen3_moe_q4_stacked", Family::qwen3Moe, WeightFormat::affine4, true, false, 39},
    {"mixtral", Family::mixtral, WeightFormat::float32, false, false, 12},
    {"mixtral_bf16_stacked", Family::mixtral, WeightFormat::bfloat16, true, false, 12},
    {"mixtral_q4", Family::mixtral, WeightFormat::affine4, false, true, 21},
    {"olmoe", Family::olmoe, WeightFormat::float32, false, true, 9},
    {"olmoe_bf16_untied", Family::olmoe, WeightFormat::bfloat16, false, false, 9},
    {"olmoe_q4", Family::olmoe, WeightFormat::affine4, false, true, 32},
    {"phimoe", Family::phimoe, WeightFormat::float32, false, false, 24},
    {"phimoe_bf16", Family::phimoe, WeightFormat::bfloat16, false, false, 24},
    {"phimoe_q4_stacked", Family::phimoe, WeightFormat::affine4, true, false, 37},
};

std::string moeCaseName(const testing::TestParamInfo<MoEFolderCase>& info) { return info.param.name; }

// The reference dynamic_cast throws std::bad_cast for a model that is not a MoEDecoderModel, and
// at() throws for a layer index past the end. The static_cast checks nothing: it relies on the
// children of "layers" being MoEDecoderLayer objects.
const LMText::MoEDecoderLayer& moeLayer(const LMCommon::LanguageModel& model, std::size_t i) {
  const auto& decoder = dynamic_cast<const LMText::MoEDecoderModel&>(model);
  return static_cast<const LMText::MoEDecoderLayer&>(*decoder.child("model")->children("layers").at(i));
}

// The tolerated logit difference: float32 differs from the reference by
// summation order; bfloat16 and 4-bit folders compute in bfloat16.
double moeAllowance(WeightFormat format, double largest) {
  // Only the float32 bound has a floor, 1e-4, for models whose largest logit is below 1. The other
  // two are purely relative: with a largest logit of 5 the bounds are 0.0005, 0.15 and 0.4.
  return format == WeightFormat::float32    ? 1e-4 * std::max(1.0, largest)
         : format == WeightFormat::bfloat16 ? 0.03 * largest
                                            : 0.08 * largest;
}

// Holds no state. It exists so that both TEST_P bodies run over the same table.
class MoEForwardPass : public testing::TestWithParam<MoEFolderCase> {};

}  // namespace

// Each block is given the reference's own feed-forward inputs instead of the activations the model
// computed, so a routing mismatch points at the router of that layer and not at an error carried
// in from an earlier one. The logits of the whole model are compared only afterwards.
TEST_P(MoEForwardPass, RoutingThenLogitsEqualAnIndependentForwardPass) {
  const MoEFolderCase& c = GetParam();
  TinyModelFolder folder(moeOptions(c, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> prompt = {1, 17, 42, 100, 150, 200, 250, 33, 7, 301, 64, 12};
  const MoEReferencePass expected = moeReferencePass(folder.path(), prompt);

  // The seed keeps every token's k-th and (k+1)-th router logits apart by
  // more than the formats' rounding, so the routing must agree exactly.
  EXPECT_GT(expected.smallestRouterMargin, c.format == WeightFormat::float32    ? 1e-3
                                           : c.format == WeightFormat::bfloat16 ? 0.15
                                                                                : 0.25);
  // Counts the layers that were really compared. The check after the loop keeps the test from
  // passing when every layer turned out dense and was skipped.
  std::size_t sparseLayers = 0;
  for (std::size_t layer = 0; layer < expected.chosenExperts.size(); ++layer) {
    const LMText::SparseMoEBlock* block = moeLayer(*context.model, layer).sparseBlock();
    // An empty list of chosen experts marks a dense layer in the reference. The model must have a
    // sparse block in exactly the other layers, and this has to hold before the pointer is used.
    ASSERT_EQ(block != nullptr, !expected.chosenExperts[layer].empty()) << "layer " << layer;
    if (!block) continue;
    ++sparseLayers;
    std::vector<float> inputs;
    // Joins the rows token by token into one flat buffer. The width is then recovered by division:
    // 12 tokens with 768 values in all would give the shape {1, 12, 64}.
    for (const auto& row : expected.feedForwardInputs[layer]) inputs.insert(inputs.end(), row.begin(), row.end());
    const auto T = static_cast<std::int64_t>(prompt.size());
    const arrays::Array x(inputs, {1, T, static_cast<std::int64_t>(inputs.size()) / T});
    // Only the indices are compared here. Wrong weights would show up in the logits instead.
    const auto [indices, weights] = block->route(x);
    const std::vector<std::int32_t> ids = arrays::astype(indices, arrays::Dtype::Int32).toVector<std::int32_t>();
    for (std::size_t t = 0; t < prompt.size(); ++t) {
      // With two experts per token, the ids of token t sit at 2t and 2t + 1, so token 3 owns
      // entries 6 and 7. They are sorted before the comparison because the order in which the
      // router lists its choices carries no meaning; the reference list has to be in ascending
      // order too.
      std::vector<int> chosen(ids.begin() + static_cast<std::ptrdiff_t>(2 * t),
                              ids.begin() + static_cast<std::ptrdiff_t>(2 * t + 2));
      std::sort(chosen.begin(), chosen.end());
      EXPECT_EQ(chosen, expected.chosenExperts[layer][t]) << "layer " << layer << " token " << t;
    }
  }
  EXPECT_GT(sparseLayers, 0u);

  const std::vector<float> logits = logitValues(context.model->callAsFunction(tokenArray(prompt), nullptr));
  const std::size_t vocabulary = expected.logits[0].size();
  // Stops the test on a wrong shape, since the gap below is only meaningful when both sides hold
  // the same tokens and vocabulary.
  ASSERT_EQ(logits.size(), prompt.size() * vocabulary);
  const auto [worst, largest] = logitGap(logits, expected.logits);
  EXPECT_LE(worst, moeAllowance(c.format, largest)) << "largest logit " << largest;
  // The bfloat16 and 4-bit bounds scale with the largest logit, so a model whose output is all but
  // zero would prove little. This rejects such a folder.
  EXPECT_GT(largest, 0.1);
}

// Compares the model with itself, so no reference pass is involved. It covers what the full pass
// cannot: positions, masks and cached keys and values when the same ten tokens arrive in eight
// calls.
TEST_P(MoEForwardPass, CachedDecodingEqualsOneFullPass) {
  const MoEFolderCase& c = GetParam();
  TinyModelFolder folder(moeOptions(c, c.seed));
  TextModelFactory f;
  auto context = f.load(folder.path());
  const std::vector<std::int32_t> tokens = {5, 77, 130, 9, 250, 31, 64, 200, 18, 3};

  const std::vector<float> full = logitValues(context.model->callAsFunction(tokenArray(tokens), nullptr));
  auto caches = context.model->newCache(nullptr);
  // One cache for each of the two layers. It must hold before caches[0] is read below.
  ASSERT_EQ(caches.size(), 2u);
  // A prefill of three tokens (the partition router), then one token at a
  // time (the fused one-row router).
  std::vector<arrays::Array> steps;
  // The calls must run in token order, because each one appends to the same caches and takes its
  // position from what they already hold.
  steps.push_back(context.model->callAsFunction(tokenArray({tokens[0], tokens[1], tokens[2]}), &caches));
  for (std::size_t i = 3; i < tokens.size(); ++i)
    steps.push_back(context.model->callAsFunction(tokenArray({tokens[i]}), &caches));
  // The offset counts tokens and not calls: 3 from the prefill and 7 single steps make 10.
  EXPECT_EQ(caches[0]->offset(), static_cast<std::int64_t>(tokens.size()));
  // Axis 1 is the token axis, so one piece of three tokens and seven pieces of one line up with
  // the ten rows of the full pass.
  const std::vector<float> stepped = logitValues(arrays::concatenate(steps, 1));
  ASSERT_EQ(stepped.size(), full.size());
  const auto [worst, largest] = logitGap(stepped, full);
  // Both sides run in the same number format here, so the 4-bit folders get the same 3% as
  // bfloat16 instead of the 8% allowed against the double-precision reference.
  EXPECT_LE(worst, c.format == WeightFormat::float32 ? 1e-3f : 0.03f * largest);
}

// Runs both tests for each row of the table, under names such as
// Families/MoEForwardPass.CachedDecodingEqualsOneFullPass/mixtral_q4.
INSTANTIATE_TEST_SUITE_P(Families, MoEForwardPass, testing::ValuesIn(moeCases), moeCaseName);

TEST(MoECheckpoints, PerExpertAndStackedCheckpointsGiveTheSameLogits) {
  for (Family family : {Family::qwen3Moe, Family::mixtral, Family::olmoe, Family::phimoe})
    for (WeightFormat format : {WeightFormat::float32, WeightFormat::affine4}) {
      SCOPED_TRACE(tinymodel::familyName(family) + " " + tinymodel::formatName(format));
      std::vector<std::vector<float>> results;
      for (bool stacked : {false, true}) {
        // Both layouts are written from the same seed, 9, so the two folders differ only in how
        // the expert weights are arranged.
        TinyModelFolder folder(moeOptions({"", family, format, stacked, false, 0}, 9));
        TextModelFactory f;
        auto context = f.load(folder.path());
        results.push_back(logitValues(context.model->callAsFunction(tokenArray({3, 80, 160, 240}), nullptr)));
      }
      // Index 0 is the per-expert folder and index 1 the stacked one, following the loop order.
      // The comparison is exact, with no tolerance: stacking only rearranges the weights, so the
      // arithmetic after loading must be identical.
      EXPECT_EQ(results[0], results[1]);
    }
}

// Works on weight maps alone: the model is created but never loaded, since sanitize needs only the
// configuration and the keys.
TEST(MoECheckpoints, StackingTakesEveryKindAndRefusesAnIncompleteExpertSet) {
  struct Case {
    Family family;
    const char* block;
    // The name a projection has in a per-expert checkpoint, against its name in the stacked bank
    // on the next line. They differ for Mixtral and PhiMoE, where w1 becomes gate_proj, so a
    // renaming mistake shows up here.
    const char* firstSource;
    const char* firstTarget;
  };
  for (const Case& c :
       {Case{Family::qwen3Moe, "mlp", "up_proj", "up_proj"},
        Case{Family::mixtral, "block_sparse_moe", "w1", "gate_proj"}, Case{Family::olmoe, "mlp", "up_proj", "up_proj"},
        Case{Family::phimoe, "block_sparse_moe", "w1", "gate_proj"}}) {
    SCOPED_TRACE(tinymodel::familyName(c.family));
    const TinyModelOptions options = moeOptions({"", c.family, WeightFormat::affine4, false, false, 0}, 3);
    const auto model =
        createModel(tinymodel::familyName(c.family), LMCommon::PlainValue::parse(tinymodel::configJSON(options)));
    const auto& decoder = dynamic_cast<const LMText::MoEDecoderModel&>(*model);
    LMCommon::WeightMap weights = tinymodel::makeWeights(options);

    const LMCommon::WeightMap sanitized = decoder.sanitize(weights);
    // For Mixtral this gives "model.layers.0.block_sparse_moe.switch_mlp.gate_proj".
    const std::string switchPrefix = std::string("model.layers.0.") + c.block + ".switch_mlp." + c.firstTarget;
    // A 4-bit projection consists of three arrays, and each must be stacked along a new leading
    // axis of 8 experts. Stacking the weights alone would leave scales and biases that fit no
    // parameter.
    for (const char* kind : {".weight", ".scales", ".biases"}) {
      ASSERT_TRUE(sanitized.count(switchPrefix + kind)) << switchPrefix << kind;
      EXPECT_EQ(sanitized.at(switchPrefix + kind).dim(0), 8);
    }
    // No per-expert key may survive in any layer, as the model has no parameter of that name to
    // receive it.
    for (const auto& [key, value] : sanitized) EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
    // A stacked checkpoint passes unchanged.
    EXPECT_EQ(weightKeys(decoder.sanitize(sanitized)), weightKeys(sanitized));

    // Takes away a single array of a single expert, the scales of number 5, while its weight and
    // biases stay. The error must quote this full checkpoint key, so a check that looked only at
    // the weights or only at expert 0 would not be enough.
    const std::string missing = std::string("model.layers.0.") + c.block + ".experts.5." + c.firstSource + ".scales";
    weights.erase(missing);
    EXPECT_NE(errorText<LMCommon::ModelFactoryError>([&] { decoder.sanitize(weights); }).find(missing),
              std::string::npos);
  }
}

// A model built to load a checkpoint holds no start values: creating and
// loading a folder whose experts dominate takes no more array memory than
// the checkpoint, where the same model built with its random start takes
// several times that. A weight the checkpoint lacks still fails the load by
// name instead of staying a placeholder.
TEST(MoECheckpoints, LoadingHoldsNoStartValuesAndNamesWhatTheCheckpointLacks) {
  // With 64 experts of width 256 the expert banks outweigh the rest of the model, so the two
  // memory figures below reflect how those banks are created.
  TinyModelOptions options = moeOptions({"", Family::mixtral, WeightFormat::affine4, true, false, 0}, 5);
  options.experts = 64;
  options.intermediateSize = 256;
  TinyModelFolder folder(options);
  const std::size_t checkpointBytes =
      static_cast<std::size_t>(std::filesystem::file_size(folder.path() / "model.safetensors"));

  // Arrays that are already alive count towards the peak, so this baseline is subtracted from both
  // figures. The peak is reset before each measurement, or the larger eager figure would hide the
  // load's own.
  const std::size_t before = arrays::getActiveMemory();
  arrays::resetPeakMemory();
  {
    // The inner scope destroys this model before the load is measured. The peak is a high-water
    // mark, so it can still be read after the scope ends.
    const auto eager = createModel("mixtral", LMCommon::PlainValue::parse(tinymodel::configJSON(options)));
    const auto& decoder = dynamic_cast<const LMText::MoEDecoderModel&>(*eager);
    EXPECT_FALSE(decoder.flattenedParameters().empty());
  }
  const std::size_t eagerPeak = arrays::getPeakMemory() - before;
  arrays::resetPeakMemory();
  {
    TextModelFactory f;
    auto context = f.load(folder.path());
    const std::size_t loadPeak = arrays::getPeakMemory() - before;
    // For a checkpoint of 10 MB the eager model has to peak above 40 MB and the load below 15 MB.
    // The first bound shows that the measurement can tell the two apart; the second is the actual
    // promise.
    EXPECT_GT(eagerPeak, 4 * checkpointBytes);
    EXPECT_LT(loadPeak, checkpointBytes + checkpointBytes / 2) << "eager " << eagerPeak;
    for (const auto& [key, value] : dynamic_cast<const arrays::nn::Module&>(*context.model).flattenedParameters())
      EXPECT_FALSE(value.isPlaceholder()) << key;
  }

  // Part of a quantised expert bank and a norm scale: both layers build
  // placeholders for them.
  std::map<std::string, arrays::Array> weights = arrays::loadSafetensors(folder.path() / "model.safetensors").arrays;
  const std::vector<std::string> dropped = {"model.layers.1.block_sparse_moe.switch_mlp.down_proj.biases",
                                            "model.layers.0.input_layernorm.weight"};
  // A misspelt key would erase nothing and leave the checkpoint complete, so each erase has to
  // remove exactly one entry.
  for (const std::string& key : dropped) ASSERT_EQ(weights.erase(key), 1u) << key;
  arrays::saveSafetensors(folder.path() / "model.safetensors", weights, {{"format", "mlx"}});
  TextModelFactory f;
  // The load must report both absent keys in one message and not stop at the first. The error type
  // is the module update's own, not ModelFactoryError.
  const std::string error = errorText<arrays::nn::UpdateError>([&] { f.load(folder.path()); });
  for (const std::string& key : dropped) EXPECT_NE(error.find(key), std::string::npos) << error;
}

TEST(MoERouter, SixtyThreeAndSixtyFourAssignmentsGiveTheSameOutput) {
  // From 64 token-expert assignments up the switch layers sort by expert.
  LMText::SparseMoELayout layout;
  // With topK at 1 the number of assignments equals the number of tokens, so 64 tokens land
  // exactly on the threshold and 63 fall just below it.
  layout.hiddenSize = 64;
  layout.expertSize = 64;
  layout.experts = 8;
  layout.topK = 1;
  LMText::SparseMoEBlock block(layout);
  // One row per expert over the hidden width. The expert banks below have the shape {experts,
  // output, input}, and both widths are 64, so one shape serves all three projections.
  block.child("gate")->setParameter("weight", arrays::random::uniform(-0.3f, 0.3f, {8, 64}));
  for (const char* key : {"gate_proj", "up_proj", "down_proj"})
    block.child("switch_mlp")->child(key)->setParameter("weight", arrays::random::uniform(-0.1f, 0.1f, {8, 64, 64}));
  const arrays::Array x = arrays::random::uniform(-1.0f, 1.0f, {1, 64, 64});
  const std::vector<float> all = arrays::astype(block(x), arrays::Dtype::Float32).toVector<float>();
  // Drops the last token only. The block treats each token on its own, so the first 63 output rows
  // must not depend on whether the 64th was there; the longer run merely reaches them through
  // sorting and restoring the order.
  const std::vector<float> fewer =
      arrays::astype(block(arrays::sliceAxis(x, 1, 0, 63)), arrays::Dtype::Float32).toVector<float>();
  ASSERT_EQ(fewer.size(), 63u * 64u);
  // The assertion ends the test at the first difference, which avoids up to 4032 failure lines.
  for (std::size_t i = 0; i < fewer.size(); ++i) ASSERT_NEAR(fewer[i], all[i], 1e-5f) << i;
}

TEST(MoERouter, TheOneTokenFusedPathEqualsThePartitionPath) {
  using LMText::RouterForm;
  // The three largest values are 2.5, 2.2 and 1.7, at positions 2, 7 and 4. No two values are
  // equal, so both paths have only one correct choice.
  const arrays::Array row(std::vector<float>{0.3f, -1.2f, 2.5f, 0.9f, 1.7f, -0.4f, 0.1f, 2.2f}, {1, 1, 8});
  const arrays::Array twoRows = arrays::concatenate({row, row}, 1);
  // Confirms that the two inputs really take different paths. If both went the same way, the
  // comparison below would test nothing.
  ASSERT_TRUE(LMCommon::supportsFusedRouterTopK(row, 3));
  ASSERT_FALSE(LMCommon::supportsFusedRouterTopK(twoRows, 3));
  for (RouterForm form : {RouterForm::logitsRankedProbabilities, RouterForm::probabilityRanked,
                          RouterForm::selectedSoftmax, RouterForm::selectedSoftmaxPartitionOnly})
    for (bool normalize : {false, true}) {
      // The trace number encodes both loop variables: divided by two it gives the form, and the
      // remainder gives the normalize flag.
      SCOPED_TRACE(static_cast<int>(form) * 2 + normalize);
      // Keys the weights by expert id, since the two paths may list the same three experts in
      // different orders. A repeated id would collapse into one entry, which the size check below
      // catches.
      auto byExpert = [](const std::pair<arrays::Array, arrays::Array>& routed, std::int64_t row) {
        const auto ids = arrays::astype(routed.first, arrays::Dtype::Int32).toVector<std::int32_t>();
        const auto weights = arrays::astype(routed.second, arrays::Dtype::Float32).toVector<float>();
        std::map<int, float> out;
        for (std::size_t j = 0; j < 3; ++j) out[ids[row * 3 + j]] = weights[row * 3 + j];
        return out;
      };
      const auto fused = byExpert(LMText::routeExperts(row, 3, form, normalize), 0);
      // Reads the second row, entries 3 to 5, so the partition path is also shown to handle a row
      // other than the first.
      const auto partitioned = byExpert(LMText::routeExperts(twoRows, 3, form, normalize), 1);
      ASSERT_EQ(fused.size(), 3u);
      for (const auto& [expert, weight] : fused) {
        ASSERT_TRUE(partitioned.count(expert)) << expert;
        EXPECT_NEAR(weight, partitioned.at(expert), 1e-6f);
      }
      // A std::map iterates in ascending key order, so its first, second and last entries are the
      // three chosen experts.
      EXPECT_EQ(std::set<int>({2, 4, 7}),
                (std::set<int>{fused.begin()->first, std::next(fused.begin())->first, std::prev(fused.end())->first}));
      float total = 0;
      for (const auto& entry : fused) total += entry.second;
      // The two selected-softmax forms sum to one by construction, with or without normalize. The
      // other two keep probabilities taken over all eight logits: here the chosen three hold about
      // 26.7 of 32.6 in exponentials, roughly 0.82, unless normalize rescales them.
      const bool sumsToOne =
          normalize || form == RouterForm::selectedSoftmax || form == RouterForm::selectedSoftmaxPartitionOnly;
      if (sumsToOne)
        EXPECT_NEAR(total, 1.0f, 1e-5f);
      else
        EXPECT_LT(total, 0.999f);
    }
}

TEST(MoERouter, MixtralExampleAndPhiMoEWeights) {
  // Gates [0.1, 2.0, 2.0, -1.0] with k = 2: experts 1 and 2, half each, on
  // the fused one-row path and on the partition path.
  const arrays::Array gates(std::vector<float>{0.1f, 2.0f, 2.0f, -1.0f}, {1, 1, 4});
  for (const arrays::Array& logits : {gates, arrays::concatenate({gates, gates}, 1)}) {
    const auto [indices, weights] = LMText::routeExperts(logits, 2, LMText::RouterForm::selectedSoftmax, false);
    const auto ids = arrays::astype(indices, arrays::Dtype::Int32).toVector<std::int32_t>();
    // The two-row input repeats the same gates, so the first two ids are enough. The weights are
    // checked for every row.
    EXPECT_EQ(std::set<int>(ids.begin(), ids.begin() + 2), (std::set<int>{1, 2}));
    // Equal logits share equally: e^2 / (e^2 + e^2) = 0.5. A softmax over all four gates would
    // give less.
    for (float w : arrays::astype(weights, arrays::Dtype::Float32).toVector<float>()) EXPECT_FLOAT_EQ(w, 0.5f);
  }
  // PhiMoE: the softmax of the two largest logits, whatever the others are.
  const std::vector<float> values = {0.5f, -3.0f, 1.25f, 4.0f, 0.75f, -0.5f};
  const auto [indices, weights] = LMText::routeExperts(arrays::Array(values, {1, 1, 6}), 2,
                                                       LMText::RouterForm::selectedSoftmaxPartitionOnly, false);
  const auto ids = arrays::astype(indices, arrays::Dtype::Int32).toVector<std::int32_t>();
  const auto w = arrays::astype(weights, arrays::Dtype::Float32).toVector<float>();
  // The weight of expert 3 between logits 4.0 and 1.25: 1 / (1 + e^-2.75), about 0.94, which
  // leaves about 0.06 for expert 2. The id decides which value is expected, because the order of
  // the pair is not fixed.
  const double high = 1.0 / (1.0 + std::exp(1.25 - 4.0));
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(w[j], ids[j] == 3 ? high : 1.0 - high, 1e-6);
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), (std::set<int>{2, 3}));
}

namespace {

// A small valid configuration for each family, which the tests below patch through withMembers.
// This one has six layers, so that a sparse step of 2 gives a visible pattern, and no rope_theta,
// so that the default base is what gets tested.
const char* const qwen3MoEBase = R"({"model_type": "qwen3_moe", "hidden_size": 64, "num_hidden_layers": 6,
  "intermediate_size": 128, "num_attention_heads": 4, "num_experts": 8, "num_experts_per_tok": 2,
  "decoder_sparse_step": 1, "mlp_only_layers": [], "moe_intermediate_size": 64, "rms_norm_eps": 1e-6,
  "vocab_size": 320, "num_key_value_heads": 2, "head_dim": 16})";
// Leaves out the key-value heads, the expert counts, the norm epsilon and the rope base on
// purpose: the defaults test reads what decoding fills in. Adding one of them here would make that
// test check the given value instead.
const char* const mixtralBase = R"({"hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
  "num_attention_heads": 4, "vocab_size": 320})";
const char* const olmoeBase = R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 64,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 320, "num_experts": 8, "num_experts_per_tok": 2})";
// Spells out each key that PhiMoE requires, so setting one of them to null is enough to provoke a
// decoding error.
const char* const phimoeBase = R"({"model_type": "phimoe", "vocab_size": 320, "hidden_size": 64,
  "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
  "max_position_embeddings": 2048, "original_max_position_embeddings": 512, "rms_norm_eps": 1e-5,
  "num_local_experts": 8, "num_experts_per_tok": 2, "rope_theta": 10000})";

// The layer count comes from the caller and may not exceed the model's, as moeLayer throws past
// the end.
std::vector<bool> sparsePattern(const LMCommon::LanguageModel& model, std::size_t layers) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < layers; ++i) out.push_back(moeLayer(model, i).sparse());
  return out;
}

}  // namespace

TEST(Qwen3MoEConfiguration, SparseStepAndDenseOnlyLayersChooseEachLayersFeedForward) {
  struct Case {
    const char* patch;
    std::vector<bool> sparse;
  };
  // Layer i is expected to be sparse when i + 1 is a multiple of decoder_sparse_step, unless
  // mlp_only_layers lists it or there are no experts. With step 2, layers 1, 3 and 5 qualify (2, 4
  // and 6 divide evenly), and listing layer 3 leaves 1 and 5. Without experts, num_experts_per_tok
  // may be 0 as well.
  const Case cases[] = {
      {"{}", {true, true, true, true, true, true}},
      {R"({"decoder_sparse_step": 2})", {false, true, false, true, false, true}},
      {R"({"decoder_sparse_step": 2, "mlp_only_layers": [3]})", {false, true, false, false, false, true}},
      {R"({"mlp_only_layers": [0, 4]})", {false, true, true, true, false, true}},
      {R"({"num_experts": 0, "num_experts_per_tok": 0})", {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const auto model = createModel("qwen3_moe", withMembers(qwen3MoEBase, c.patch));
    EXPECT_EQ(sparsePattern(*model, 6), c.sparse);
  }
  // A dense layer has the gated MLP of intermediate_size; a sparse one the
  // router and the stacked experts of moe_intermediate_size.
  const auto model = createModel("qwen3_moe", withMembers(qwen3MoEBase, R"({"mlp_only_layers": [0]})"));
  const auto shapes = parameterShapes(dynamic_cast<const LMText::MoEDecoderModel&>(*model));
  // Weight shapes are {output, input}, with a leading expert axis in the stacked banks. The 128 is
  // intermediate_size, while the sparse layer's bank uses the moe_intermediate_size of 64.
  EXPECT_EQ(shapes.at("model.layers.0.mlp.gate_proj.weight"), (arrays::Shape{128, 64}));
  EXPECT_EQ(shapes.at("model.layers.1.mlp.gate.weight"), (arrays::Shape{8, 64}));
  EXPECT_EQ(shapes.at("model.layers.1.mlp.switch_mlp.down_proj.weight"), (arrays::Shape{8, 64, 64}));
  // The query norm covers one head, head_dim = 16, unlike OlmoE's, which spans the full width of
  // 64.
  EXPECT_EQ(shapes.at("model.layers.1.self_attn.q_norm.weight"), (arrays::Shape{16}));
  EXPECT_TRUE(shapes.count("lm_head.weight"));
}

TEST(Qwen3MoEConfiguration, RopeScalingExamples) {
  struct Case {
    const char* scaling;
    float scale;
  };
  // Only a linear scaling given under "type" changes the scale, to 1 / 4 = 0.25. Under "rope_type"
  // the same request has no effect, and neither do yarn and null.
  for (const Case& c : {Case{R"({"type": "linear", "factor": 4})", 0.25f},
                        Case{R"({"type": "yarn", "factor": 4, "original_max_position_embeddings": 32768})", 1.0f},
                        Case{R"({"rope_type": "linear", "factor": 4})", 1.0f}, Case{"null", 1.0f}}) {
    SCOPED_TRACE(c.scaling);
    const auto config = withMembers(qwen3MoEBase, std::string(R"({"rope_scaling": )") + c.scaling + "}");
    const auto model = createModel("qwen3_moe", config);
    const auto& attention = static_cast<const LMText::MoEAttention&>(*moeLayer(*model, 0).child("self_attn"));
    const auto& rope = dynamic_cast<const LMCommon::RoPE&>(attention.rope());
    EXPECT_FLOAT_EQ(rope.scale(), c.scale);
    EXPECT_FLOAT_EQ(rope.base(), 1000000.0f);
    // This is the attention score factor, 1 / sqrt(16) for a head of 16. It matches the linear
    // rope scale only by coincidence and stays the same in all four cases.
    EXPECT_FLOAT_EQ(attention.scale(), 0.25f);
  }
  const std::string refused = errorText<LMCommon::ModelFactoryError>([] {
    createModel("qwen3_moe", withMembers(qwen3MoEBase, R"({"rope_scaling": {"type": "linear", "factor": "x"}})"));
  });
  EXPECT_NE(refused.find("Qwen3MoEConfiguration.rope_scaling: "), std::string::npos) << refused;
}

TEST(MoEConfiguration, DefaultsAndEncodedKeys) {
  const auto mixtral = LMText::MixtralConfiguration::decode(LMCommon::PlainValue::parse(mixtralBase));
  EXPECT_EQ(mixtral.modelType, "mixtral");
  EXPECT_EQ(mixtral.vocabularySize, 320);
  // No key-value head count is given, so it follows num_attention_heads, which is 4.
  EXPECT_EQ(mixtral.kvHeads, 4);
  EXPECT_EQ(mixtral.numLocalExperts, 8);
  EXPECT_EQ(mixtral.numExpertsPerToken, 2);
  EXPECT_FLOAT_EQ(mixtral.rmsNormEps, 1e-5f);
  EXPECT_FLOAT_EQ(mixtral.ropeTheta, 1000000.0f);
  EXPECT_FALSE(mixtral.ropeTraditional);
  EXPECT_FALSE(mixtral.tieWordEmbeddings);
  EXPECT_FALSE(mixtral.headDimensions || mixtral.maxPositionEmbeddings || mixtral.ropeScaling);
  // An explicit null counts as an absent key and gives the default instead of an error.
  EXPECT_EQ(LMText::MixtralConfiguration::decode(withMembers(mixtralBase, R"({"vocab_size": null})")).vocabularySize,
            32000);

  // OlmoE: a tied head, kv heads = heads, base 10000, full-width norms.
  const auto olmoe = createModel("olmoe", withMembers(olmoeBase, "{}"));
  const auto shapes = parameterShapes(dynamic_cast<const LMText::MoEDecoderModel&>(*olmoe));
  // A tied head reuses the embedding matrix, so the model must not own a parameter that such a
  // checkpoint does not contain.
  EXPECT_FALSE(shapes.count("lm_head.weight"));
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.q_norm.weight"), (arrays::Shape{64}));
  EXPECT_EQ(shapes.at("model.layers.0.self_attn.k_norm.weight"), (arrays::Shape{64}));
  EXPECT_FALSE(shapes.count("model.layers.0.self_attn.q_proj.bias"));
  const auto biased = createModel("olmoe", withMembers(olmoeBase, R"({"attention_bias": true, "mlp_bias": true})"));
  const auto biasedShapes = parameterShapes(dynamic_cast<const LMText::MoEDecoderModel&>(*biased));
  EXPECT_TRUE(biasedShapes.count("model.layers.0.self_attn.o_proj.bias"));
  // Each of the 8 experts has its own bias vector over the expert width of 64.
  EXPECT_EQ(biasedShapes.at("model.layers.0.mlp.switch_mlp.up_proj.bias"), (arrays::Shape{8, 64}));

  // PhiMoE: every key but "rope_scaling" is required; the head and every
  // norm carry biases.
  EXPECT_NE(
      errorText<LMCommon::DecodingError>([] {
        // "no error" is what errorText returns when nothing was thrown, so differing from it means
        // that decoding was refused. For these keys null is not replaced by a default.
        LMText::PhiMoEConfiguration::decode(withMembers(phimoeBase, R"({"original_max_position_embeddings": null})"));
      }),
      "no error");
  EXPECT_NE(errorText<LMCommon::DecodingError>(
                [] { LMText::PhiMoEConfiguration::decode(withMembers(phimoeBase, R"({"model_type": null})")); }),
            "no error");
  const auto phimoe = createModel("phimoe", withMembers(phimoeBase, "{}"));
  const auto phiShapes = parameterShapes(dynamic_cast<const LMText::MoEDecoderModel&>(*phimoe));
  for (const char* key : {"lm_head.bias", "model.norm.bias", "model.layers.1.input_layernorm.bias",
                          "model.layers.1.self_attn.o_proj.bias", "model.layers.1.block_sparse_moe.gate.weight"})
    EXPECT_TRUE(phiShapes.count(key)) << key;
}

TEST(MoEConfiguration, SizesNoModelCanBeBuiltFromAreRefusedNamingTheKey) {
  struct Case {
    const char* type;
    const char* base;
    const char* patch;
    // Text that the error message must contain. Mostly the configuration key at fault, but for the
    // unsupported rope type it is the value "dynamic", and for the odd head size the word "even".
    const char* key;
  };
  // The limits are tested from both sides: 0 experts per token is too few, and 9 of 8 or 3 of 2
  // too many. A hidden size of 60 over 4 heads gives heads of 15, which rotary embeddings cannot
  // split into pairs.
  const Case cases[] = {
      {"qwen3_moe", qwen3MoEBase, R"({"num_experts_per_tok": 0})", "num_experts_per_tok"},
      {"qwen3_moe", qwen3MoEBase, R"({"num_experts_per_tok": 9})", "num_experts_per_tok"},
      {"qwen3_moe", qwen3MoEBase, R"({"decoder_sparse_step": 0})", "decoder_sparse_step"},
      {"qwen3_moe", qwen3MoEBase, R"({"vocab_size": 0})", "vocab_size"},
      {"qwen3_moe", qwen3MoEBase, R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"mixtral", mixtralBase, R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"mixtral", mixtralBase, R"({"num_experts_per_tok": 3, "num_local_experts": 2})", "num_experts_per_tok"},
      {"mixtral", mixtralBase, R"({"vocab_size": 0})", "vocab_size"},
      {"mixtral", mixtralBase, R"({"num_hidden_layers": -1})", "num_hidden_layers"},
      {"olmoe", olmoeBase, R"({"num_experts_per_tok": 0})", "num_experts_per_tok"},
      {"olmoe", olmoeBase, R"({"rope_scaling": {"type": "dynamic", "factor": 2}})", "dynamic"},
      {"phimoe", phimoeBase, R"({"num_attention_heads": 0})", "num_attention_heads"},
      {"phimoe", phimoeBase, R"({"hidden_size": 60, "num_attention_heads": 4, "num_key_value_heads": 1})", "even"},
      {"phimoe", phimoeBase, R"({"num_experts_per_tok": 9})", "num_experts_per_tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.patch);
    // The refusal has to come as a ModelFactoryError while the model is created, before a bad size
    // can reach a division or an allocation.
    const std::string text =
        errorText<LMCommon::ModelFactoryError>([&] { createModel(c.type, withMembers(c.base, c.patch)); });
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
  }
}

// The model has two layers and needs a cache for each. With one removed, the call must throw
// std::invalid_argument instead of reading past the end of the list.
TEST(MoEModel, AShortCacheListIsRefused) {
  const auto model = createModel("mixtral", withMembers(mixtralBase, "{}"));
  auto caches = model->newCache(nullptr);
  ASSERT_EQ(caches.size(), 2u);
  caches.pop_back();
  EXPECT_THROW(model->callAsFunction(tokenArray({1, 2, 3}), &caches), std::invalid_argument);
}
