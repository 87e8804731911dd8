/*
 * Tests the splitting of a layer stack into decode segments, the traces that compile functions on
 * first use, and the model that combines the two. The early tests check schedules, offsets, reuse,
 * invalidation and misuse on small owners whose results can be worked out by hand. The later ones
 * generate tokens with HybridTestModel twice, once through compiled segments and once layer by
 * layer, and require equal tokens. The model's counters then show which path really ran, since
 * equal tokens alone would not prove that the segments were used.
 */
#include "HybridTestModel.hpp"

#include <LMCommon/models/CompiledDecodeSegment.hpp>
#include <LMCommon/models/CompiledTrace.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/generation/TokenIterator.hpp>

#include <arrays/Arrays.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using LMCommonTesting::HybridTestModel;

namespace {

using Segment = CompiledDecodeSegment;
constexpr std::nullopt_t none = std::nullopt;

// A module that owns one trace and counts how often its state is gathered
// (once per compilation).
class TraceOwner : public arrays::nn::Module, public CompiledTraceHolding {
 public:
  TraceOwner() { setParameter("scale", Array(std::vector<float>{2.0f}, {1})); }
  std::atomic<int> compilations{0};
  // The first function lists the modules whose parameters the compiled function depends on, the
  // second is the computation itself. Counting in the first one works because state is gathered
  // per compilation, not per call.
  CompiledTrace<TraceOwner> trace{[](TraceOwner& owner) {
                                    ++owner.compilations;
                                    return std::vector<const arrays::nn::Module*>{&owner};
                                  },
                                  [](TraceOwner& owner, const std::vector<Array>& inputs) {
                                    std::vector<Array> out;
                                    for (const auto& x : inputs)
                                      out.push_back(arrays::multiply(x, owner.parameter("scale")));
                                    return out;
                                  }};
  // Hands the trace to invalidateCompiledTraces when that walks the module tree.
  std::vector<CompiledTraceInvalidating*> compiledTraceItems() override { return {&trace}; }
};

std::vector<float> values(const Array& a) { return a.astype(arrays::Dtype::Float32).toVector<float>(); }

}  // namespace

// An expected segment reads as the attention layer it finishes, the linear layers it runs, and the
// attention layer it prepares. In the first row attention sits at 2 and 4, which gives three
// segments: layers 0 and 1 leading up to 2, layer 3 between 2 and 4, and a last one that only
// finishes 4. A stack with n attention layers yields n + 1 segments, so even an empty stack has
// one.
TEST(CompiledDecodeSegment, ScheduleSplitsTheLayersAtEveryAttentionLayer) {
  struct Case {
    const char* name;
    std::vector<bool> linear;
    std::vector<Segment> expected;
  };
  const bool L = true, A = false;
  const Case cases[] = {
      {"linear, linear, attention, linear, attention",
       {L, L, A, L, A},
       {Segment(none, {0, 1}, 2), Segment(2, {3}, 4), Segment(4, {}, none)}},
      {"no attention layer", {L, L, L, L}, {Segment(none, {0, 1, 2, 3}, none)}},
      {"no layer at all", {}, {Segment(none, {}, none)}},
      {"one attention layer", {A}, {Segment(none, {}, 0), Segment(0, {}, none)}},
      {"attention layers only",
       {A, A, A},
       {Segment(none, {}, 0), Segment(0, {}, 1), Segment(1, {}, 2), Segment(2, {}, none)}},
      {"attention at 3 and 7",
       {L, L, L, A, L, L, L, A},
       {Segment(none, {0, 1, 2}, 3), Segment(3, {4, 5, 6}, 7), Segment(7, {}, none)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Segment::schedule(c.linear), c.expected);
  }
}

TEST(CompiledDecodeSegment, DerivedIndicesAndOffsets) {
  const Segment middle(3, {4, 5, 6}, 7);
  EXPECT_EQ(middle.layerIndices(), (std::vector<std::int64_t>{3, 4, 5, 6, 7}));
  // A segment that finishes an attention layer takes hidden, attention output and gate first, so
  // its states start at input 3. Outputs start with hidden and two states per linear layer, which
  // puts the attention parts at 1 + 2 * 3 = 7.
  EXPECT_EQ(middle.stateInputOffset(), 3);
  EXPECT_EQ(middle.attentionOutputOffset(), 7);

  // Without a following attention layer the output offset is still defined, as the end of the
  // states: 1 + 2 * 2 = 5.
  const Segment opening(5, {6, 7});
  EXPECT_EQ(opening.stateInputOffset(), 3);
  EXPECT_EQ(opening.attentionOutputOffset(), 5);

  // With no attention layer to finish and no linear layers, only the hidden entry comes first, so
  // both offsets are 1.
  const Segment empty;
  EXPECT_TRUE(empty.layerIndices().empty());
  EXPECT_EQ(empty.stateInputOffset(), 1);
  EXPECT_EQ(empty.attentionOutputOffset(), 1);

  // An absent index equals only an absent index.
  EXPECT_NE(Segment(none, {1}, 2), Segment(0, {1}, 2));
  EXPECT_NE(Segment(0, {1}, 2), Segment(0, {1}, 3));
  EXPECT_NE(Segment(0, {1}, none), Segment(0, {1}, 2));
  EXPECT_NE(Segment(0, {1, 2}, 3), Segment(0, {1}, 3));
}

TEST(CompiledTrace, CompilesOnFirstCallAndReusesUntilInvalidated) {
  TraceOwner owner;
  EXPECT_FALSE(owner.trace.isCompiled());
  const Array x(std::vector<float>{1.0f, 3.0f}, {2});
  EXPECT_EQ(values(owner.trace(owner, x)), (std::vector<float>{2.0f, 6.0f}));
  // The list form goes through the same trace, and a different number of inputs does not gather
  // the state again, so the counter stays at 1.
  EXPECT_EQ(values(owner.trace(owner, std::vector<Array>{x, x})[1]), (std::vector<float>{2.0f, 6.0f}));
  EXPECT_TRUE(owner.trace.isCompiled());
  EXPECT_EQ(owner.compilations, 1);

  // Replacing a weight and walking the tree drops the function; the next
  // call compiles again and reads the new weight.
  owner.setParameter("scale", Array(std::vector<float>{-1.0f}, {1}));
  invalidateCompiledTraces(owner);
  EXPECT_FALSE(owner.trace.isCompiled());
  EXPECT_EQ(values(owner.trace(owner, x)), (std::vector<float>{-1.0f, -3.0f}));
  EXPECT_EQ(owner.compilations, 2);
}

TEST(CompiledTrace, ConcurrentFirstCallsCompileOnce) {
  TraceOwner owner;
  const Array x(std::vector<float>{1.0f}, {1});
  std::vector<std::thread> threads;
  // The threads share one owner and one trace; joining them before the check makes the counter
  // final.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { owner.trace(owner, x); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(owner.compilations, 1);
}

TEST(CompiledTrace, AStateThatCannotBeEvaluatedFailsAndLeavesTheTraceUncompiled) {
  TraceOwner owner;
  // A placeholder has a shape and a type but no data, so evaluating the state for compilation must
  // throw.
  owner.setParameter("scale", Array::placeholder({1}, arrays::Dtype::Float32));
  const Array x(std::vector<float>{1.0f}, {1});
  EXPECT_THROW(owner.trace(owner, x), arrays::ArrayError);
  EXPECT_FALSE(owner.trace.isCompiled());
  // No invalidation is needed here: the failed attempt kept nothing, so the next call gathers the
  // state afresh and sees the new weight.
  owner.setParameter("scale", Array(std::vector<float>{4.0f}, {1}));
  EXPECT_EQ(values(owner.trace(owner, x)), (std::vector<float>{4.0f}));
}

TEST(CompiledDecodeSegmentCache, OneTracePerSegmentCompiledAsUsed) {
  struct Owner {
    // Records which segments gathered their state and in what order.
    std::vector<std::int64_t> stateCalls;
  } owner;
  CompiledDecodeSegmentCache<Owner> cache(
      3,
      [](Owner& o, std::int64_t k) {
        o.stateCalls.push_back(k);
        return std::vector<const arrays::nn::Module*>{};
      },
      [](Owner&, std::int64_t k, const std::vector<Array>& inputs) {
        // Adding 10 * k makes the result show which segment ran: with an input of 1, segment 2
        // gives 21 and segment 0 gives 1.
        return std::vector<Array>{arrays::add(inputs[0], Array(static_cast<float>(10 * k)))};
      });
  const Array x(std::vector<float>{1.0f}, {1});
  EXPECT_EQ(cache.compiledCount(), 0);
  EXPECT_EQ(values(cache(owner, 2, {x})[0]), (std::vector<float>{21.0f}));
  EXPECT_EQ(values(cache(owner, 0, {x})[0]), (std::vector<float>{1.0f}));
  // A repeated call must reuse the trace, so the recorded state calls stay at 2 and 0.
  cache(owner, 2, {x});
  EXPECT_EQ(cache.compiledCount(), 2);
  EXPECT_EQ(owner.stateCalls, (std::vector<std::int64_t>{2, 0}));
  cache.invalidate();
  EXPECT_EQ(cache.compiledCount(), 0);
  // After invalidation the count starts over and covers just the segment called since.
  cache(owner, 1, {x});
  EXPECT_EQ(cache.compiledCount(), 1);
}

TEST(CompiledTrace, InvalidationWalksTheWholeModuleTree) {
  auto root = std::make_shared<TraceOwner>();
  // A plain module without traces between the two owners: the walk has to pass through it, and to
  // follow both a single child and a child list.
  auto inner = std::make_shared<arrays::nn::Module>();
  auto leaf = std::make_shared<TraceOwner>();
  inner->setChildren("layers", {leaf});
  root->setChild("inner", inner);
  const Array x(std::vector<float>{1.0f}, {1});
  // Both traces are compiled first; otherwise the checks after the walk would hold without it
  // doing anything.
  root->trace(*root, x);
  leaf->trace(*leaf, x);
  invalidateCompiledTraces(*root);
  EXPECT_FALSE(root->trace.isCompiled());
  EXPECT_FALSE(leaf->trace.isCompiled());
}

TEST(CompiledTrace, CompiledFunctionFormsComputeTheirFunction) {
  const Array a(std::vector<float>{1.0f, 2.0f}, {2}), b(std::vector<float>{3.0f, 4.0f}, {2});
  auto unary = compile(false, UnaryArrayFunction([](const Array& x) { return arrays::negative(x); }));
  auto binary = compile(true, BinaryArrayFunction([](const Array& x, const Array& y) { return arrays::add(x, y); }));
  auto ternary = compile(false, TernaryArrayFunction([](const Array& x, const Array& y, const Array& z) {
                           return arrays::multiply(arrays::add(x, y), z);
                         }));
  // Swapping the inputs makes the order visible: the first output must equal b.
  auto list = compile(false, ArraysFunction([](const std::vector<Array>& xs) {
                        return std::vector<Array>{xs[1], xs[0]};
                      }));
  EXPECT_EQ(values(unary(a)), (std::vector<float>{-1.0f, -2.0f}));
  EXPECT_EQ(values(binary(a, b)), (std::vector<float>{4.0f, 6.0f}));
  // (1 + 3) * 3 = 12 and (2 + 4) * 4 = 24.
  EXPECT_EQ(values(ternary(a, b, b)), (std::vector<float>{12.0f, 24.0f}));
  EXPECT_EQ(values(list({a, b})[0]), values(b));
}

namespace {

// An owner need not be a module; one without weights simply lists no state.
struct EmptyOwner {};

// Construction alone has to stop the process, so no segment is called.
void makeCacheWithoutSegments() {
  CompiledDecodeSegmentCache<EmptyOwner> cache(
      0, [](EmptyOwner&, std::int64_t) { return std::vector<const arrays::nn::Module*>{}; },
      [](EmptyOwner&, std::int64_t, const std::vector<Array>& x) { return x; });
}

void callWithASecondOwner() {
  TraceOwner first, second;
  const Array x(std::vector<float>{1.0f}, {1});
  first.trace(first, x);
  // The first call compiled the trace against the weights of first, so its result would not
  // reflect those of second.
  first.trace(second, x);
}

void callOneArrayFormReturningNothing() {
  EmptyOwner owner;
  CompiledTrace<EmptyOwner> trace([](EmptyOwner&) { return std::vector<const arrays::nn::Module*>{}; },
                                  [](EmptyOwner&, const std::vector<Array>&) { return std::vector<Array>{}; });
  // The one-array form hands back a single output, which an empty result list cannot supply.
  trace(owner, Array(1.0f));
}

}  // namespace

// These misuses end the process instead of throwing. EXPECT_DEATH runs each statement in a child
// process and matches its error output, so the test program itself goes on.
TEST(CompiledTraceDeathTest, MisuseStops) {
  EXPECT_DEATH(makeCacheWithoutSegments(), testing::HasSubstr("at least 1"));
  EXPECT_DEATH(callWithASecondOwner(), testing::HasSubstr("owner it was not compiled for"));
  EXPECT_DEATH(callOneArrayFormReturningNothing(), testing::HasSubstr("returned no array"));
}

namespace {

// Covers the awkward arrangements: attention at the very start and two attention layers side by
// side. The schedule is four segments: one that prepares 0, one that finishes 0, runs 1 and 2 and
// prepares 3, one between 3 and 4 with no linear layer, and one that finishes 4 and runs 5.
const std::vector<bool> hybridLayers{false, true, true, false, false, true};  // A L L A A L
const std::vector<std::int64_t> hybridPrompt{5, 17, 3, 40, 22, 9, 31, 12};

GenerateParameters greedyParameters(std::int64_t maxTokens) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  return parameters;
}

std::vector<std::int64_t> generate(const std::shared_ptr<HybridTestModel>& model, const GenerateParameters& parameters,
                                   const std::vector<std::int64_t>& prompt = hybridPrompt) {
  TokenIterator iterator(Array(prompt), model, std::nullopt, parameters);
  std::vector<std::int64_t> tokens;
  for (auto token : iterator) tokens.push_back(token);
  return tokens;
}

// Built with the default seed, so its weights equal those of any other default HybridTestModel; it
// differs in the path taken and serves as the reference.
std::shared_ptr<HybridTestModel> plainModel() {
  auto model = std::make_shared<HybridTestModel>(hybridLayers);
  model->useSegments = false;
  return model;
}

}  // namespace

TEST(HybridDecodeSegments, GreedyTokensEqualThePlainLayerByLayerPath) {
  // Greedy decoding, and seeded sampling, which visits more of the
  // vocabulary than the tiny model's greedy cycle does.
  auto sampled = greedyParameters(16);
  sampled.temperature = 1.0f;
  // A fixed seed makes both models draw the same tokens as long as their logits agree.
  sampled.seed = 42;
  std::shared_ptr<HybridTestModel> compiled;
  for (const auto& parameters : {greedyParameters(16), sampled}) {
    SCOPED_TRACE(parameters.temperature);
    compiled = std::make_shared<HybridTestModel>(hybridLayers);
    ASSERT_EQ(compiled->decodeSegments.size(), 4u);
    const auto expected = generate(plainModel(), parameters);
    ASSERT_EQ(expected.size(), 16u);
    EXPECT_EQ(generate(compiled, parameters), expected);
    // The prompt ran layer by layer once; every single-token step (the last
    // prompt token and each drawn token fed back) ran through the segments.
    EXPECT_EQ(compiled->plainPasses, 1);
    // A lower bound, so the check does not depend on whether the iterator computes a step beyond
    // the last token it hands out.
    EXPECT_GE(compiled->segmentSteps, 15);
    EXPECT_EQ(compiled->compiledSegments.compiledCount(), 4);
  }

  // Logits of one step agree closely, not only their maxima.
  auto plain = plainModel();
  // The compiled model is the one left from the last round, so its four segments are already
  // compiled; the caches of both models start empty.
  auto plainCaches = plain->newCache(nullptr);
  auto segmentCaches = compiled->newCache(nullptr);
  const Array prompt = arrays::expandDims(Array(hybridPrompt), 0);
  plain->callAsFunction(prompt, &plainCaches);
  // Eight tokens at once go layer by layer in both models, so the caches match and the single
  // token that follows compares the two paths.
  compiled->callAsFunction(prompt, &segmentCaches);
  const Array next = Array(std::vector<std::int64_t>{7}, {1, 1});
  const auto a = values(plain->callAsFunction(next, &plainCaches));
  const auto b = values(compiled->callAsFunction(next, &segmentCaches));
  ASSERT_EQ(a.size(), b.size());
  // A tolerance rather than equality, because compiled evaluation may round differently.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << i;
}

TEST(HybridDecodeSegments, StepsTheSegmentsCannotServeRunLayerByLayer) {
  // Quantised attention caches: the caches convert after the prompt, so only
  // the step of the last prompt token uses the segments; every step after
  // it runs layer by layer, and the tokens are those of the plain model
  // under the same caches.
  auto quantizedParameters = greedyParameters(8);
  quantizedParameters.kvBits = 8;
  quantizedParameters.kvGroupSize = 32;
  auto compiled = std::make_shared<HybridTestModel>(hybridLayers);
  // The iterator is kept here instead of calling generate, because its caches are inspected
  // afterwards.
  TokenIterator iterator(Array(hybridPrompt), compiled, std::nullopt, quantizedParameters);
  std::vector<std::int64_t> tokens;
  for (auto token : iterator) tokens.push_back(token);
  // Layer 0 is an attention layer, so the front cache shows whether the conversion took place;
  // without it the counts below would test nothing.
  ASSERT_NE(dynamic_cast<QuantizedKVCache*>(iterator.cache().front().get()), nullptr);
  EXPECT_EQ(tokens, generate(plainModel(), quantizedParameters));
  EXPECT_EQ(compiled->segmentSteps, 1);
  // One pass for the prompt and one for each of the seven tokens fed back to produce eight.
  EXPECT_GE(compiled->plainPasses, 1 + 7);

  // A one-token prompt: the first step finds no linear-layer state yet and
  // runs layer by layer; the steps after it use the segments.
  auto fresh = std::make_shared<HybridTestModel>(hybridLayers);
  const auto parameters = greedyParameters(6);
  EXPECT_EQ(generate(fresh, parameters, {11}), generate(plainModel(), parameters, {11}));
  // prepare runs nothing for a single token, so the one plain pass is the first decode step, which
  // also fills the states the segments need.
  EXPECT_EQ(fresh->plainPasses, 1);
  EXPECT_GE(fresh->segmentSteps, 5);
}

TEST(HybridDecodeSegments, ReplacedWeightsAreUsedAfterInvalidation) {
  auto compiled = std::make_shared<HybridTestModel>(hybridLayers);
  auto plain = plainModel();
  const auto parameters = greedyParameters(10);
  // Compiles all segments with the old weights, so that there is something stale to drop.
  generate(compiled, parameters);
  ASSERT_EQ(compiled->compiledSegments.compiledCount(), 4);

  // The same new output projection in layer 1 of both models, as adapter
  // handling would swap it.
  for (auto* model : {compiled.get(), plain.get()})
    model->replaceModule("layers.1.out_proj", LMCommonTesting::hybrid::linear(32, 32, 999));
  // Layer 1 belongs to the second segment, whose compiled function read the old projection. All
  // four traces are dropped, not just that one. The plain model needs no such call, since it reads
  // its modules at every pass.
  invalidateCompiledTraces(*compiled);
  EXPECT_EQ(compiled->compiledSegments.compiledCount(), 0);
  EXPECT_EQ(generate(compiled, parameters), generate(plain, parameters));
  EXPECT_EQ(compiled->compiledSegments.compiledCount(), 4);
}
