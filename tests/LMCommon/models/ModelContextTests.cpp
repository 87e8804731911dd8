/*
 * Checks how a model is wrapped for inference, how preparation failures are reported, and how the
 * input and output value types behave. Two small fake models drive the tests: one echoes its input
 * and can be told to fail, the other leaves the optional methods to the base class so that the
 * inherited behaviour shows. The log tests swap the runtime log sink for the life of a local
 * object and read back the records it gathered.
 */
#include <LMCommon/models/InferenceStatePreparation.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <arrays/Creation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace modelcontexttest {

using namespace LMCommon;
using arrays::Array;

namespace {

// Returns its input tokens as the output, so a test can recognise its own numbers in the logits.
class TinyModel : public LanguageModel {
 public:
  // Set this before preparation runs; it turns the no-argument `prepare` into a throwing one.
  bool failPreparation = false;
  int preparations = 0;
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::prepare;
  // The counter goes up before the throw, so a failed attempt is counted too.
  void prepare() override {
    ++preparations;
    if (failPreparation) throw std::runtime_error("fused projection has the wrong shape");
  }
  using LanguageModel::callAsFunction;
  // Overriding this overload is enough for the text overload as well, because the inherited one
  // ends up here and puts the result into `logits`.
  Array callAsFunction(const Array& inputs, Caches*) override { return inputs; }
};

// Overrides neither the no-argument `prepare` nor the forward pass, so both come from the base
// class.
class PlainModel : public LanguageModel {
 public:
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::prepare;
};

// The sink captures `this`, so an instance must stay where it was built and must not be copied or
// moved.
struct LogCapture {
  std::vector<LogRecord> records;
  LogSink previous;
  LogCapture() {
    previous = setRuntimeLogSink([this](const LogRecord& r) { records.push_back(r); });
  }
  // Without this the sink would go on writing into a destroyed vector after the test ends.
  ~LogCapture() { setRuntimeLogSink(previous); }
};

}  // namespace

TEST(ModelContext, SwitchesToEvaluationAndCopiesShareTheModel) {
  auto model = std::make_shared<TinyModel>();
  // A new model starts in training mode; checking that first proves that the context made the
  // switch.
  ASSERT_TRUE(model->training());
  ModelContext context(ModelConfiguration("org/model"), model, nullptr, nullptr);
  EXPECT_FALSE(model->training());

  // Copying a context copies the configuration by value but shares the model pointer, so renaming
  // the copy leaves the original's name alone.
  ModelContext copy = context;
  copy.configuration = ModelConfiguration("org/other");
  EXPECT_EQ(context.configuration.name(), "org/model");
  EXPECT_EQ(copy.model.get(), context.model.get());
}

TEST(InferenceStatePreparation, ReportsAndLogsFailuresWithoutThrowing) {
  LogCapture log;
  PlainModel plain;
  EXPECT_TRUE(prepareInferenceState(plain).succeeded());
  EXPECT_TRUE(log.records.empty());

  TinyModel failing;
  failing.failPreparation = true;
  auto report = materializeModelForInference(failing);
  ASSERT_EQ(report.failures.size(), 1u);
  // The name is the full C++ type name with its namespaces, so renaming the class or a namespace
  // here changes the expected text.
  EXPECT_EQ(report.failures[0].modelType, "modelcontexttest::(anonymous namespace)::TinyModel");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, LogLevel::error);
  EXPECT_EQ(log.records[0].category, "inference-state");
  EXPECT_EQ(
      log.records[0].message,
      "Failed to prepare inference state for modelcontexttest::(anonymous namespace)::TinyModel: fused projection "
      "has the wrong shape");
}

TEST(LanguageModel, DefaultForwardPassAndMissingForwardPass) {
  TinyModel model;
  LMInput::Text text(Array(std::vector<std::int32_t>{1, 2, 3}, {1, 3}));
  auto output = model.callAsFunction(text, nullptr, std::nullopt);
  EXPECT_EQ(output.logits.toVector<std::int64_t>(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(output.state);
  PlainModel plain;
  // A missing forward pass ends the process instead of throwing, so the call runs as a death test
  // in a child process and its error output is matched.
  EXPECT_DEATH(plain.callAsFunction(text.tokens, nullptr),
               testing::HasSubstr("callAsFunction(inputs:cache:) not implemented for PlainModel"));
}

TEST(LanguageModel, FilterLMHeadWeights) {
  WeightMap weights;
  // A key is dropped when `lm_head` is a whole part between dots, even beside empty parts as in
  // `..lm_head..bias`; `lm_head_norm` merely starts with it and stays.
  for (const char* key :
       {"lm_head.weight", "model.lm_head.scales", "model.lm_head_norm.weight", "model.embed.weight", "..lm_head..bias"})
    weights.emplace(key, Array(std::vector<float>{0.0f}, {1}));
  auto kept = filterLMHeadWeights(weights, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept) keys.push_back(k);
  // The names are compared in the map's iteration order, which is alphabetical here and not the
  // order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"model.embed.weight", "model.lm_head_norm.weight"}));
  EXPECT_EQ(filterLMHeadWeights(weights, false).size(), weights.size());
}

TEST(LMInput, SequenceLengthsTable) {
  EXPECT_FALSE(LMInput(Array(std::vector<std::int32_t>{1, 2}, {2})).image);
  // Without a mask each row of a {2, 7} batch has length 7. The mask rows 1 1 0 and 1 1 1 give
  // lengths 2 and 3, while the cache length stays at the padded 3. A flat array has no per-row
  // lengths, and a scalar has no axis to measure, so its cache length is 0.
  struct Case {
    LMInput::Text text;
    std::optional<std::vector<std::int64_t>> lengths;
    std::int64_t cacheLength;
  } cases[] = {
      {LMInput::Text(arrays::zeros({2, 7}, arrays::Dtype::Int32)), std::vector<std::int64_t>{7, 7}, 7},
      {LMInput::Text(arrays::zeros({5}, arrays::Dtype::Int32)), std::nullopt, 5},
      {LMInput::Text(arrays::zeros({2, 3}, arrays::Dtype::Int32),
                     Array(std::vector<std::int32_t>{1, 1, 0, 1, 1, 1}, {2, 3})),
       std::vector<std::int64_t>{2, 3}, 3},
      {LMInput::Text(Array::scalar(4, arrays::Dtype::Int32)), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.sequenceLengths(), c.lengths);
    EXPECT_EQ(c.text.cacheSequenceLength(), c.cacheLength);
  }
  EXPECT_EQ(THW(2, 3, 4).product(), 24);
}

TEST(LMOutputState, TypedKeysAndSerialisation) {
  LMOutput::State state;
  LMOutput::Key<Array> deltas("qwen2vl.ropeDeltas");
  LMOutput::Key<std::int64_t> count("family.count");
  LMOutput::Key<std::int64_t> deltasAsInt("qwen2vl.ropeDeltas");
  EXPECT_TRUE(state.serializedArrays().empty());

  state.set(count, std::optional<std::int64_t>{});  // absent stays absent
  EXPECT_TRUE(state.contents.empty());

  state.set(deltas, std::optional<Array>(Array(std::vector<float>{1.5f}, {1})));
  EXPECT_TRUE(state.get(deltas));
  EXPECT_FALSE(state.get(deltasAsInt));  // an entry of another type reads as none
  auto arraysOnly = state.serializedArrays();
  // Rebuilding a state from the serialised arrays must give the same value back under the typed
  // key.
  EXPECT_EQ(LMOutput::State(arraysOnly).get(deltas)->toVector<float>(), std::vector<float>{1.5f});

  state.set(count, std::optional<std::int64_t>(3));
  // One entry that is not an array makes the whole serialisation throw, although the array entry
  // beside it is fine. The type name in the message follows the platform: `std::int64_t` is `long`
  // on 64-bit Linux but `long long` on some others.
  try {
    state.serializedArrays();
    FAIL();
  } catch (const LMOutput::State::SerializationError& e) {
    EXPECT_STREQ(e.what(), "LMOutput.State key 'family.count' contains unsupported value type 'long'");
  }
  // Setting an absent value over a stored one removes the entry, which leaves just the array.
  state.set(count, std::optional<std::int64_t>{});
  EXPECT_EQ(state.contents.size(), 1u);
}

}  // namespace modelcontexttest
