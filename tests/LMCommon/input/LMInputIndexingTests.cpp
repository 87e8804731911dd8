/*
 * Checks array indexing with Python-like rules, the cutting of token input and its mask, and two
 * small pieces of the model interface. The indexing tests work on one 2 x 3 x 4 array of running
 * numbers, so a picked value tells its own position. The same index type is then used to cut text
 * input, with and without its mask. The remaining tests look at what a windowed prepare call
 * passes on and at the order in which parameter validators run.
 */
#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/generation/GenerationComponents.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace lminputindexingtest {

using namespace LMCommon;
using arrays::Array;
using arrays::Shape;

namespace {

// a[i, j, k] = 12 i + 4 j + k
Array cube() { return arrays::reshape(arrays::arange(24), {2, 3, 4}); }

// Makes a one-dimensional index array. Its length becomes the length of the picked axis.
Array positions(std::vector<std::int32_t> values) {
  auto n = static_cast<std::int64_t>(values.size());
  return Array(values, {n});
}

// The end is left out, so indexRange(12, 24) is the second block of the cube.
std::vector<std::int64_t> indexRange(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto v = from; v < to; ++v) out.push_back(v);
  return out;
}

}  // namespace

// Slices leave out their end in both directions and negative positions count from the back. In [:,
// 2:0:-1] rows 2 and 1 are taken, so the first block gives 8 to 11 and then 4 to 7. In [:, :,
// -3::2] the start is 4 - 3 = 1, which picks columns 1 and 3.
TEST(ArrayIndex, PicksLikePythonIndexing) {
  using I = ArrayIndex;
  struct Case {
    std::string name;
    std::vector<ArrayIndex> indices;
    Shape shape;
    std::vector<std::int64_t> values;
  } cases[] = {
      {"[:, 1]", {I::all(), 1}, {2, 4}, {4, 5, 6, 7, 16, 17, 18, 19}},
      {"[..., :2]", {I::ellipsis(), I::slice(std::nullopt, 2)}, {2, 3, 2}, {0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21}},
      {"[..., -1]", {I::ellipsis(), -1}, {2, 3}, {3, 7, 11, 15, 19, 23}},
      {"[::-1]",
       {I::slice(std::nullopt, std::nullopt, -1)},
       {2, 3, 4},
       [] {
         // Reversing the first axis swaps the two blocks but keeps the order inside each, so 12 to
         // 23 come before 0 to 11.
         auto v = indexRange(12, 24);
         auto w = indexRange(0, 12);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }()},
      {"[0, None]", {0, I::newAxis()}, {1, 3, 4}, indexRange(0, 12)},
      {"[1:]", {I::slice(1, std::nullopt)}, {1, 3, 4}, indexRange(12, 24)},
      {"[None, ..., 0]", {I::newAxis(), I::ellipsis(), 0}, {1, 2, 3}, {0, 4, 8, 12, 16, 20}},
      {"[:, :, -3::2]",
       {I::all(), I::all(), I::slice(-3, std::nullopt, 2)},
       {2, 3, 2},
       {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}},
      {"[:, 2:0:-1]",
       {I::all(), I::slice(2, 0, -1)},
       {2, 2, 4},
       {8, 9, 10, 11, 4, 5, 6, 7, 20, 21, 22, 23, 16, 17, 18, 19}},
      {"[:, ::-2]",
       {I::all(), I::slice(std::nullopt, std::nullopt, -2)},
       {2, 2, 4},
       {8, 9, 10, 11, 0, 1, 2, 3, 20, 21, 22, 23, 12, 13, 14, 15}},
      {"[..., [2, 0]]", {I::ellipsis(), positions({2, 0})}, {2, 3, 2}, {2, 0, 6, 4, 10, 8, 14, 12, 18, 16, 22, 20}},
      // Integer and index array next to each other: the picked axes stay in place.
      {"[[1, 0], 1]", {positions({1, 0}), 1}, {2, 4}, {16, 17, 18, 19, 4, 5, 6, 7}},
      // Split by a slice: the index array's axes come first, as numpy does.
      {"[0, :, [3, 1]]", {0, I::all(), positions({3, 1})}, {2, 3}, {3, 7, 11, 1, 5, 9}},
      {"[]", {}, {2, 3, 4}, indexRange(0, 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shape is checked along with the values, because a dropped or added axis of length 1
    // would leave the values the same.
    Array out = index(cube(), c.indices);
    EXPECT_EQ(out.shape(), c.shape);
    EXPECT_EQ(out.toVector<std::int64_t>(), c.values);
  }
}

// An axis of length n takes positions from -n to n - 1, so -4 is already outside an axis of 3.
// Such indices throw instead of being clamped or wrapped.
TEST(ArrayIndex, RefusesIndicesThatDoNotFit) {
  using I = ArrayIndex;
  const std::vector<std::vector<ArrayIndex>> bad = {
      {3},                                // outside an axis of 2
      {0, -4},                            // outside an axis of 3
      {I::ellipsis(), 0, I::ellipsis()},  // two ellipses
      {0, 0, 0, 0},                       // more indices than axes
      {I::slice(0, 2, 0)},                // step 0
      {positions({0}), positions({0})},   // two index arrays
  };
  for (const auto& indices : bad) EXPECT_THROW(index(cube(), indices), arrays::ArrayError);
}

TEST(LMInputText, SubscriptsCutTokensAndMaskOrTokensOnly) {
  Array tokens = arrays::reshape(arrays::arange(10), {2, 5});
  // The first row has three real tokens and two of padding, the second has five real ones.
  Array mask(std::vector<std::int32_t>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}, {2, 5});
  LMInput::Text text(tokens, mask);

  // The subscript cuts the mask along with the tokens. The first three columns hold only ones, so
  // both rows now have length 3.
  auto both = text[{ArrayIndex::all(), ArrayIndex::slice(std::nullopt, 3)}];
  EXPECT_EQ(both.tokens.shape(), (Shape{2, 3}));
  EXPECT_EQ(both.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{0, 1, 2, 5, 6, 7}));
  ASSERT_TRUE(both.mask);
  EXPECT_EQ(both.mask->shape(), (Shape{2, 3}));
  EXPECT_EQ(both.sequenceLengths(), (std::vector<std::int64_t>{3, 3}));

  // Here the mask keeps its full width of 5 although three token columns remain, so the lengths
  // still read 3 and 5. Callers that need the two to match must use the subscript.
  auto tokensOnly = text.text({ArrayIndex::all(), ArrayIndex::slice(std::nullopt, 3)});
  EXPECT_EQ(tokensOnly.tokens.shape(), (Shape{2, 3}));
  ASSERT_TRUE(tokensOnly.mask);
  EXPECT_EQ(tokensOnly.mask->shape(), (Shape{2, 5}));
  EXPECT_EQ(tokensOnly.sequenceLengths(), (std::vector<std::int64_t>{3, 5}));

  LMInput::Text unmasked(tokens);
  // Without a mask a cut makes none up. The single index 1 picks the second row, 5 to 9.
  EXPECT_FALSE(unmasked[{1}].mask);
  EXPECT_EQ(unmasked[{1}].tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
}

namespace {
class RecordingModel : public LanguageModel {
 public:
  // Empty until the full prepare is reached, which tells a call that did not arrive from one with
  // default parameters.
  std::optional<PrefillParameters> received;
  using LanguageModel::prepare;
  // Overriding one overload hides the others of the same name, so the using declaration above is
  // needed for the windowed call to compile on this type.
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters& prefill) override {
    received = prefill;
    return PrepareResult::tokens(input.text);
  }
};
}  // namespace

TEST(LanguageModel, WindowedPrepareUsesTheWindowAsBalancedStepWithoutProgress) {
  LMInput input(arrays::zeros({1, 4}, arrays::Dtype::Int32));
  LanguageModel::Caches caches;
  // Runs once with a window of 64 and once with none. The missing window has to stay missing and
  // not turn into a default step size, and a new model each time keeps an old record from passing
  // the check.
  for (std::optional<std::int64_t> window : {std::optional<std::int64_t>(64), std::optional<std::int64_t>()}) {
    RecordingModel model;
    model.prepare(input, caches, std::nullopt, window);
    ASSERT_TRUE(model.received);
    EXPECT_EQ(model.received->stepSize, window);
    EXPECT_EQ(model.received->chunking, PrefillParameters::Chunking::balanced);
    EXPECT_FALSE(model.received->progress);
  }
}

TEST(GenerationComponents, ValidateRunsTheValidatorAndPassesItsError) {
  GenerateParameters parameters;
  // With no validator added, any parameters are accepted.
  EXPECT_NO_THROW(GenerationComponents{}.validate(parameters));

  // Declared before the components because the validators write to it by reference.
  std::vector<std::string> calls;
  // Validators run in the order they were added. The second throws while maxTokens is unset, after
  // the first has already run, and its exception type reaches the caller unchanged.
  auto components = GenerationComponents{}
                        .appendingParameterValidator([&](const GenerateParameters&) { calls.push_back("first"); })
                        .appendingParameterValidator([&](const GenerateParameters& p) {
                          calls.push_back("second");
                          if (!p.maxTokens) throw std::invalid_argument("maxTokens is required");
                        });
  EXPECT_THROW(components.validate(parameters), std::invalid_argument);
  parameters.maxTokens = 8;
  components.validate(parameters);
  // Two entries come from the failed run and two from the one that passed, so validating leaves
  // the components usable.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
}

}  // namespace lminputindexingtest
