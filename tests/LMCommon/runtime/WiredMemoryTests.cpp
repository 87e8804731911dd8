/*
 * Checks the arithmetic of wired-memory policies, then the measurement that runs a prefill and
 * splits its memory into weights, cache and workspace. The policy tables pass in the baseline, the
 * active ticket sizes and the device maximum, and compare the resulting limit or admission. The
 * measurement tests build a context from a small model, an optional processor and a byte-folding
 * tokenizer, hand it to tune() and compare the report with sizes worked out from array shapes. The
 * same tokenizer drives the synthetic prompts, where its end and unknown tokens decide what an
 * empty seed yields.
 */
#include "models/HybridTestModel.hpp"
#include "shared/PieceTokenizer.hpp"

#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/input/StandInUserInputProcessor.hpp>
#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/runtime/WiredMemoryPolicies.hpp>
#include <LMCommon/runtime/WiredMemoryUtils.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

using namespace LMCommon;
using arrays::Array;

namespace {

// Held in 64 bits because multiples such as 2 * GiB already overflow a 32-bit int.
constexpr std::int64_t GiB = std::int64_t{1} << 30;

struct LimitCase {
  const char* name;
  std::shared_ptr<WiredMemoryPolicy> policy;
  std::int64_t baseline;
  std::vector<std::int64_t> active;
  // 0 means no device maximum is known, so it cuts nothing: 2 + 8 + 8 GiB under an uncapped sum
  // stays 18 GiB.
  std::int64_t deviceMaximum;
  std::int64_t expected;
};

struct AdmissionCase {
  const char* name;
  std::shared_ptr<WiredMemoryPolicy> policy;
  std::int64_t baseline;
  std::vector<std::int64_t> active;
  std::int64_t newSize;
  std::int64_t deviceMaximum;
  bool expected;
};

// Leaving out the cap differs from a cap of 0: without one, the device maximum is the bound if
// there is one, while a cap below 0 acts as 0.
std::shared_ptr<WiredMemoryPolicy> sum(std::optional<std::int64_t> cap = std::nullopt) {
  return std::make_shared<WiredSumPolicy>(cap);
}
// The base is added to the baseline and the tickets: 4 + 1 + 2 GiB gives 7 GiB, which a cap of 6
// GiB cuts to 6.
std::shared_ptr<WiredMemoryPolicy> budget(std::int64_t base, std::optional<std::int64_t> cap = std::nullopt) {
  return std::make_shared<WiredBudgetPolicy>(base, cap);
}

}  // namespace

// Sum and budget limits are totals cut by a bound. The max and fixed policies ignore the device
// maximum: a baseline of 8 GiB stays the limit beside a maximum of 4 GiB.
TEST(WiredMemoryPolicies, LimitsFollowEachPolicysRule) {
  const LimitCase cases[] = {
      {"sum: total under the cap", sum(10 * GiB), 2 * GiB, {1 * GiB, 3 * GiB}, 0, 6 * GiB},
      {"sum: the cap cuts the total", sum(5 * GiB), 2 * GiB, {1 * GiB, 3 * GiB}, 64 * GiB, 5 * GiB},
      {"sum: a negative cap gives 0", sum(-1), 2 * GiB, {1 * GiB}, 0, 0},
      {"sum without cap: the device maximum cuts", sum(), 2 * GiB, {8 * GiB}, 6 * GiB, 6 * GiB},
      {"sum without cap: under the device maximum", sum(), 2 * GiB, {1 * GiB}, 6 * GiB, 3 * GiB},
      {"sum without cap: no device maximum", sum(), 2 * GiB, {8 * GiB, 8 * GiB}, 0, 18 * GiB},
      {"budget: the base counts", budget(4 * GiB), 1 * GiB, {2 * GiB}, 0, 7 * GiB},
      {"budget: the cap cuts base and tickets", budget(4 * GiB, 6 * GiB), 1 * GiB, {2 * GiB}, 0, 6 * GiB},
      {"budget: the device maximum cuts", budget(4 * GiB), 1 * GiB, {2 * GiB}, 5 * GiB, 5 * GiB},
      {"budget: a negative base counts as 0", budget(-3 * GiB), 1 * GiB, {2 * GiB}, 0, 3 * GiB},
      {"max: the largest ticket", std::make_shared<WiredMaxPolicy>(), 8 * GiB, {2 * GiB, 10 * GiB}, 0, 10 * GiB},
      {"max: the baseline", std::make_shared<WiredMaxPolicy>(), 8 * GiB, {2 * GiB}, 4 * GiB, 8 * GiB},
      {"max: no tickets and no baseline", std::make_shared<WiredMaxPolicy>(), 0, {}, 0, 0},
      {"fixed: whatever is active", std::make_shared<WiredFixedPolicy>(4 * GiB), 9 * GiB, {7 * GiB}, 2 * GiB, 4 * GiB},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, as the compared byte counts alone would not
    // identify it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy->limit(c.baseline, c.active, c.deviceMaximum), c.expected);
  }
  // The CPU reports no recommended working set: the plain total.
  EXPECT_EQ(WiredSumPolicy().limit(3 * GiB, {5 * GiB}), 8 * GiB);
}

// A ticket is admitted when the total including it does not exceed the bound, and the bound itself
// still fits: 2 + 1 + 3 GiB passes a cap of 6 GiB, one byte more does not. The max and fixed
// policies admit even 100 GiB beside a device maximum of one byte.
TEST(WiredMemoryPolicies, AdmissionFollowsEachPolicysRule) {
  const AdmissionCase cases[] = {
      {"sum: exactly at the cap", sum(6 * GiB), 2 * GiB, {1 * GiB}, 3 * GiB, 0, true},
      {"sum: one byte over the cap", sum(6 * GiB), 2 * GiB, {1 * GiB}, 3 * GiB + 1, 0, false},
      {"sum: a negative cap admits only a total of 0", sum(-5), 0, {}, 0, 0, true},
      {"sum: a negative cap refuses anything more", sum(-5), 0, {}, 1, 0, false},
      {"sum: a negative new size counts as 0", sum(3 * GiB), 2 * GiB, {1 * GiB}, -4 * GiB, 0, true},
      {"sum without cap: within the device maximum", sum(), 2 * GiB, {1 * GiB}, 3 * GiB, 6 * GiB, true},
      {"sum without cap: over the device maximum", sum(), 2 * GiB, {1 * GiB}, 4 * GiB, 6 * GiB, false},
      {"sum without cap: no device maximum", sum(), 200 * GiB, {100 * GiB}, 100 * GiB, 0, true},
      {"budget: the base counts", budget(4 * GiB, 6 * GiB), 1 * GiB, {}, 1 * GiB + 1, 0, false},
      {"budget: fits beside the base", budget(4 * GiB, 6 * GiB), 1 * GiB, {}, 1 * GiB, 0, true},
      {"budget without cap: over the device maximum", budget(4 * GiB), 1 * GiB, {}, 2 * GiB, 6 * GiB, false},
      {"max: admits all", std::make_shared<WiredMaxPolicy>(), 100 * GiB, {100 * GiB}, 100 * GiB, 1, true},
      {"fixed: admits all", std::make_shared<WiredFixedPolicy>(1), 100 * GiB, {}, 100 * GiB, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy->canAdmit(c.baseline, c.active, c.newSize, c.deviceMaximum), c.expected);
  }
}

TEST(WiredMemoryPolicies, IdentityFollowsEquality) {
  const auto id = WiredBudgetPolicy::randomIdentifier();
  // a and b share an identifier but differ in base and cap, while other has the base of a and gets
  // no identifier. Budget equality must follow the identifier and not the numbers.
  const WiredBudgetPolicy a(1 * GiB, std::nullopt, id), b(8 * GiB, 2 * GiB, id), other(1 * GiB);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_NE(a, other);
  EXPECT_NE(a.identity(), other.identity());
  // A negative base is already raised to 0 in the stored field, not just when a limit is computed.
  EXPECT_EQ(WiredBudgetPolicy(-7).baseBytes, 0);

  EXPECT_EQ(WiredSumPolicy(), WiredSumPolicy());
  // An absent cap and a cap of 0 are different policies, so they must not be merged into one
  // group.
  EXPECT_NE(WiredSumPolicy(), WiredSumPolicy(0));
  EXPECT_EQ(WiredSumPolicy(5).identity(), WiredSumPolicy(5).identity());
  EXPECT_NE(WiredSumPolicy().identity(), WiredSumPolicy(0).identity());
  EXPECT_EQ(WiredMaxPolicy().identity(), WiredMaxPolicy().identity());
  EXPECT_EQ(WiredFixedPolicy(3), WiredFixedPolicy(3));
  EXPECT_NE(WiredFixedPolicy(3).identity(), WiredFixedPolicy(4).identity());

  // Kinds never share an identity, so a manager keeps them apart.
  const std::unordered_set<WiredMemoryPolicyIdentity> identities{
      WiredSumPolicy(4).identity(), WiredFixedPolicy(4).identity(), WiredMaxPolicy().identity(), a.identity(),
      b.identity()};
  // Five identities go in and four remain, because a and b share one. The sum and fixed policies
  // stay apart although both were built with 4.
  EXPECT_EQ(identities.size(), 4u);
}

namespace {

// Byte tokens folded into the hybrid model's vocabulary, with chosen end
// and unknown tokens.
class FoldingTokenizer : public LMCommonTesting::PieceTokenizer {
 public:
  // The 256 single bytes come first, so the two added pieces get the ids 256 and 257 that the
  // synthetic prompt cases expect.
  FoldingTokenizer(std::optional<std::string> eos = std::nullopt, std::optional<std::string> unknown = std::nullopt)
      : PieceTokenizer(bytesThen({"<eos>", "<unk>"})), eos_(std::move(eos)), unknown_(std::move(unknown)) {}
  std::vector<TokenID> encode(const std::string& text, bool) const override {
    std::vector<TokenID> ids;
    // One token per byte, in the range 0 to 39: 'a' is 97 and becomes 17. The unsigned type
    // matters, since a negative char would give a negative id.
    for (unsigned char c : text) ids.push_back(c % 40);
    return ids;
  }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return unknown_; }

 private:
  std::optional<std::string> eos_, unknown_;
};

// True marks a linear layer, so there are three of each kind, the two factors of 3 in the expected
// cache size.
const std::vector<bool> layers{false, true, true, false, false, true};  // A L L A A L

// The processor may stay null as long as the input is seed text or already prepared; only a user
// input needs one.
ModelContext hybridContext(std::shared_ptr<UserInputProcessor> processor = nullptr) {
  return ModelContext(ModelConfiguration("test/hybrid"), std::make_shared<LMCommonTesting::HybridTestModel>(layers),
                      std::move(processor), std::make_shared<FoldingTokenizer>());
}

// A model whose one weight is a broadcast view: its byte size is large, but
// it holds almost no memory.
class ViewWeightModel : public LanguageModel, public arrays::nn::Module {
 public:
  // 2^28 floats of 4 bytes make a nominal 2^30 bytes, though all elements share a single stored
  // value.
  ViewWeightModel() { setParameter("weight", arrays::broadcastTo(Array(1.0f), {std::int64_t{1} << 28})); }
  Caches newCache(const GenerateParameters*) override { return {std::make_shared<KVCacheSimple>()}; }
  using LanguageModel::prepare;
  // Leaves the caches untouched, so the measured cache size is 0 and the total equals the weights
  // alone.
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::logits(LMOutput(arrays::zeros({1, input.text.tokens.dim(-1), 4}, arrays::Dtype::Float32)));
  }
};

class FixedProcessor : public UserInputProcessor {
 public:
  // Gives five tokens whatever the input, so a count of 5 for the two-letter text "hi" shows that
  // the processor was used.
  LMInput prepare(const UserInput&) override { return LMInput(Array(std::vector<std::int64_t>{1, 2, 3, 4, 5})); }
};

}  // namespace

// The expected cache size works out as 15360 bytes for the attention layers plus 13440 for the
// linear ones, 28800 in all.
TEST(WiredMemoryMeasurement, MeasuresWeightsCacheAndWorkspaceOfOnePrefill) {
  const ModelContext context = hybridContext();
  // A cast to a reference throws std::bad_cast if the model is not a module, so no null check is
  // needed.
  const auto& module = dynamic_cast<const arrays::nn::Module&>(*context.model);
  std::int64_t weights = 0;
  for (const auto& [name, array] : module.flattenedParameters()) weights += static_cast<std::int64_t>(array.nbytes());

  // The seed text has 19 bytes and so 19 tokens; reaching 20 means it has to be repeated and cut.
  const auto m = WiredMemoryUtils::tune(context, 20, GenerateParameters(), "Hello, wired world.");
  EXPECT_EQ(m.weightBytes, weights);
  // Three attention layers hold keys and values of 20 positions, one head of
  // 32 floats; three linear layers hold a convolution row of 96 floats and a
  // 2 × 16 × 32 recurrent state.
  EXPECT_EQ(m.kvBytes, 3 * 2 * 20 * 32 * 4 + 3 * (96 * 4 + 2 * 16 * 32 * 4));
  EXPECT_EQ(m.tokenCount, 20);
  // The configured default step is reported, even though the prompt has only 20 tokens.
  EXPECT_EQ(m.prefillStepSize, 512);
  // The workspace is what remains of the peak after weights and cache, never below 0. The template
  // argument is spelled out because a plain 0 is an int and would not match the 64-bit difference.
  EXPECT_EQ(m.workspaceBytes, std::max<std::int64_t>(0, m.peakActiveBytes - m.weightBytes - m.kvBytes));
  EXPECT_GT(m.workspaceBytes, 0);
  EXPECT_EQ(m.totalBytes(), m.weightBytes + m.kvBytes + m.workspaceBytes);

  // A prepared input counts its token elements; a user input goes through
  // the context's processor first.
  const Array tokens(std::vector<std::int64_t>{3, 1, 4, 1, 5, 9, 2});
  EXPECT_EQ(WiredMemoryUtils::tune(LMInput(tokens), context, GenerateParameters()).tokenCount, 7);
  EXPECT_EQ(
      WiredMemoryUtils::tune(UserInput("hi"), hybridContext(std::make_shared<FixedProcessor>()), GenerateParameters())
          .tokenCount,
      5);
}

TEST(WiredMemoryMeasurement, ReportsThePrefillStepInForceAndNoNegativeWorkspace) {
  const ModelContext context(ModelConfiguration("test/view"), std::make_shared<ViewWeightModel>(), nullptr,
                             std::make_shared<FoldingTokenizer>());
  const struct {
    std::optional<std::int64_t> step;
    // An unset step reports the default of 512, 0 and -3 are raised to 1, and 7 is kept.
    std::int64_t expected;
  } cases[] = {{std::nullopt, 512}, {0, 1}, {-3, 1}, {7, 7}};
  for (const auto& c : cases) {
    GenerateParameters parameters;
    parameters.setPrefillStepSize(c.step);
    const auto m = WiredMemoryUtils::tune(context, 4, parameters, "x");
    EXPECT_EQ(m.prefillStepSize, c.expected);
    // The peak stays far below the weights' nominal gigabyte.
    EXPECT_EQ(m.weightBytes, std::int64_t{1} << 30);
    // Subtracting the nominal weight size from the small real peak goes below 0, and the report
    // must give 0 instead.
    EXPECT_EQ(m.workspaceBytes, 0);
    EXPECT_EQ(m.totalBytes(), m.weightBytes);
  }
}

TEST(WiredMemoryMeasurement, SyntheticPromptRepeatsTheSeedTextToTheExactCount) {
  // The first tokenizer has both special tokens, which shows that the end token wins over the
  // unknown one. The last has neither, so an empty seed falls back to id 0.
  const FoldingTokenizer withEnd("<eos>", "<unk>"), withUnknown(std::nullopt, "<unk>"), bare;
  const struct {
    const char* name;
    // A reference, so the tokenizers declared above must outlive the table.
    const Tokenizer& tokenizer;
    std::int64_t count;
    std::string seed;
    std::vector<TokenID> expected;
  } cases[] = {
      {"no tokens asked", bare, 0, "ab", {}},
      {"a negative count", bare, -2, "ab", {}},
      // "ab" then "abab", cut at five.
      {"growing repeats", bare, 5, "ab", {97 % 40, 98 % 40, 97 % 40, 98 % 40, 97 % 40}},
      {"an empty seed gives the end token", withEnd, 3, "", {256, 256, 256}},
      {"else the unknown token", withUnknown, 2, "", {257, 257}},
      {"else 0", bare, 2, "", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WiredMemoryUtils::syntheticTokens(c.tokenizer, c.count, c.seed), c.expected);
  }
}

// Errors raised while the cache is planned or the input is prepared must leave tune() with their
// own types, so that callers can tell them apart.
TEST(WiredMemoryMeasurement, FailuresOfPlanAndPreparationArePassedOn) {
  GenerateParameters badCapacity;
  // A capacity of 0 is an invalid cache setting, unlike a prefill step of 0, which is raised to 1.
  badCapacity.maxKVSize = 0;
  EXPECT_THROW(WiredMemoryUtils::tune(hybridContext(), 8, badCapacity, "abc"), KVCacheConfigurationError);
  EXPECT_THROW(WiredMemoryUtils::tune(UserInput("hi"), hybridContext(std::make_shared<StandInUserInputProcessor>()),
                                      GenerateParameters()),
               UserInputError);
}
