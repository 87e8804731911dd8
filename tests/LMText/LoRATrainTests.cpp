/*
 * Checks batching, the masked loss, evaluation and the training loop on a model small enough to
 * verify by hand. ByteTokenizer turns text into ids 1 to 15 and TableModel turns each id into one
 * row of logits, so expected batches and losses can be worked out from the input strings. The loop
 * tests go through LoopFixture, which hands both to LoRATrain::train together with an SGD
 * optimizer and a Recorder, then compare the recorded events, the optimizer's step count and the
 * model's training flag. Random sources have fixed seeds, so a run can be repeated exactly.
 */
#include <LMText/LLMModel.hpp>
#include <LMText/training/LoRABatchIterator.hpp>
#include <LMText/training/LoRATrain.hpp>

#include "TextTestSupport.hpp"

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace LMText;
using LMText::LoRATrain::Parameters;
using LMText::LoRATrain::Progress;
using LMText::LoRATrain::ProgressDisposition;

namespace {

// One token per byte (its value + 1), no special tokens.
class ByteTokenizer : public LMCommon::Tokenizer {
 public:
  using LMCommon::Tokenizer::applyChatTemplate;
  using LMCommon::Tokenizer::decode;
  using LMCommon::Tokenizer::encode;
  std::vector<LMCommon::TokenID> encode(const std::string& text, bool) const override {
    std::vector<LMCommon::TokenID> ids;
    // The remainder keeps ids within 1 to 15: 'a' is 97, 97 % 15 is 7, so its id is 8. Id 0 is
    // never produced, which lets the tests tell padding from text, and every id is a valid row of
    // the 16-row table.
    for (unsigned char c : text) ids.push_back(c % 15 + 1);
    return ids;
  }
  std::string decode(const std::vector<LMCommon::TokenID>&, bool) const override { return {}; }
  std::optional<LMCommon::TokenID> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(LMCommon::TokenID) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<LMCommon::TokenID> applyChatTemplate(const LMCommon::PlainValue&,
                                                   const std::optional<LMCommon::PlainValue>&,
                                                   const std::optional<LMCommon::PlainValue>&) const override {
    return {};
  }
};

// Logits looked up per input token in a trainable [16, 16] table.
class TableModel : public LLMModel, public arrays::nn::Module {
 public:
  using LLMModel::callAsFunction;
  TableModel() {
    // The fixed seed gives every TableModel the same starting table, so fixtures start from equal
    // weights.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(16 * 16);
    for (float& x : v) x = normal(rng);
    setParameter("table", arrays::Array(v, {16, 16}));
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override {
    // Taking rows along axis 0 appends the 16 logits to the input's shape: inputs of [2, 4] give
    // [2, 4, 16]. The caches are ignored because a position's logits depend on its own token
    // alone.
    return arrays::take(parameter("table"), inputs, 0);
  }
};

// A deterministic random source for the shuffles.
LoRABatchIterator::RandomSource seeded(std::uint64_t seed) {
  // The generator sits behind a shared pointer because a non-mutable lambda could not advance a
  // captured copy. Copies of the returned function therefore draw from one common stream, while
  // each call to seeded starts a new one.
  return [rng = std::make_shared<std::mt19937_64>(seed)] { return (*rng)(); };
}

// Text i repeats one letter, with the length raised by one for odd i: texts(3) gives "aaa",
// "bbbb", "ccc". The distinct letters let a test recognise a text by its first token, and the
// uneven lengths bring padding into mixed batches.
std::vector<std::string> texts(int count, std::size_t length = 3) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(length + i % 2, static_cast<char>('a' + i)));
  return out;
}

TEST(LoRABatches, TrainingPassesReshuffleAndEvaluationEndsInOrder) {
  ByteTokenizer tokenizer;
  const std::vector<std::string> five = texts(5);
  LoRABatchIterator training(five, tokenizer, 2, true, seeded(1));
  std::vector<std::size_t> firstPass = training.indices();
  std::vector<std::size_t> sorted = firstPass;
  // Sorting removes the shuffle, so the comparison proves that each of the five texts occurs
  // exactly once in a pass.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  std::vector<std::int64_t> sizes;
  // Five texts in batches of two give 2, 2 and a short batch of 1. The fourth call starts the
  // second pass, so a training iterator does not end and its result can be dereferenced without a
  // check.
  for (int i = 0; i < 4; ++i) sizes.push_back(training.next()->lengths.dim(0));
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{2, 2, 1, 2}));
  EXPECT_NE(training.indices(), firstPass);  // a fresh order for the second pass
  // One batch of two has been taken from the second pass, so the position stands at 2.
  EXPECT_EQ(training.index(), 2u);

  LoRABatchIterator evaluation(five, tokenizer, 2, false);
  // The first token of each row identifies its text, so the ids 8 to 12 in rising order show that
  // evaluation keeps the list order and includes the final short batch.
  std::vector<std::int32_t> firstTokens;
  while (auto batch = evaluation.next())
    for (std::int64_t b = 0; b < batch->inputs.dim(0); ++b)
      firstTokens.push_back(arrays::sliceAxis(batch->inputs, 0, b, b + 1).toVector<std::int32_t>()[0]);
  EXPECT_EQ(firstTokens,
            (std::vector<std::int32_t>{'a' % 15 + 1, 'b' % 15 + 1, 'c' % 15 + 1, 'd' % 15 + 1, 'e' % 15 + 1}));
  // An exhausted evaluation iterator stays exhausted instead of starting another pass.
  EXPECT_FALSE(evaluation.next());
  EXPECT_THROW(LoRABatchIterator(five, tokenizer, 0, false), std::invalid_argument);
}

TEST(LoRABatches, ShortTextsArePaddedAndLongOnesWarnedAboutButKeptWhole) {
  ByteTokenizer tokenizer;
  LoRABatchIterator pair({"abc", "abcde"}, tokenizer, 2, false);
  const LoRABatch batch = *pair.next();
  const std::int32_t a = 'a' % 15 + 1, b = 'b' % 15 + 1, c = 'c' % 15 + 1, d = 'd' % 15 + 1, e = 'e' % 15 + 1;
  // The longest text has 5 tokens, and shifting inputs against targets by one leaves 4 columns.
  // "abc" is padded to a b c 0 0, so its inputs are a b c 0 and its targets b c 0 0. The lengths
  // keep the full token counts, 3 and 5, not the shifted ones.
  EXPECT_EQ(batch.inputs.shape(), (arrays::Shape{2, 4}));
  EXPECT_EQ(batch.inputs.toVector<std::int32_t>(), (std::vector<std::int32_t>{a, b, c, 0, a, b, c, d}));
  EXPECT_EQ(batch.targets.toVector<std::int32_t>(), (std::vector<std::int32_t>{b, c, 0, 0, b, c, d, e}));
  EXPECT_EQ(batch.lengths.toVector<std::int32_t>(), (std::vector<std::int32_t>{3, 5}));

  // The two lengths straddle the limit: 2048 tokens print nothing and 2049 print the warning.
  // Neither text is cut, so the inputs are 2047 and 2048 columns wide.
  for (std::size_t length : {2048u, 2049u}) {
    SCOPED_TRACE(length);
    LoRABatchIterator longOne({std::string(length, 'x'), "y"}, tokenizer, 2, false);
    // Capturing begins after construction, so the warning must come from next() to be seen.
    testing::internal::CaptureStdout();
    const LoRABatch whole = *longOne.next();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, length > 2048 ? "[WARNING] Some sequences are longer than 2048 tokens.\n"
                                       "Consider pre-splitting your data to save memory.\n"
                                     : "");
    EXPECT_EQ(whole.inputs.shape(), (arrays::Shape{2, static_cast<std::int64_t>(length) - 1}));
  }
}

TEST(LoRALoss, TheMaskedCrossEntropyEqualsAHandComputation) {
  ByteTokenizer tokenizer;
  TableModel model;
  LoRABatchIterator pair({"abc", "abcde"}, tokenizer, 2, false);
  const LoRABatch batch = *pair.next();
  auto [loss, tokens] = LoRATrain::loss(model, batch.inputs, batch.targets, batch.lengths);
  // Positions t < length count: 3 in the first row (its last targets the
  // padding 0) and all 4 in the second.
  EXPECT_EQ(tokens.item<int>(), 7);
  const std::vector<float> table = model.parameter("table").toVector<float>();
  const std::vector<std::int32_t> in = batch.inputs.toVector<std::int32_t>(),
                                  out = batch.targets.toVector<std::int32_t>();
  const std::vector<int> counted{3, 4};
  double total = 0;
  for (int r = 0; r < 2; ++r)
    for (int t = 0; t < counted[r]; ++t) {
      // The flattened batch is 4 columns wide and the flattened table 16. At r = 0, t = 0 the
      // input is 'a' with id 8, so its logits start at offset 128, and the target is 'b' with id
      // 9.
      const float* row = table.data() + 16 * in[r * 4 + t];
      double norm = 0;
      for (int v = 0; v < 16; ++v) norm += std::exp(static_cast<double>(row[v]));
      // Cross entropy is the log of the summed exponentials minus the target's logit. Summing in
      // double keeps the reference more precise than the float result it checks.
      total += std::log(norm) - row[out[r * 4 + t]];
    }
  EXPECT_NEAR(loss.item<double>(), total / 7.0, 1e-5);
}

TEST(LoRALoss, EvaluateUsesTheBatchesAskedInEvaluationModeAndRestoresTheFlag) {
  ByteTokenizer tokenizer;
  TableModel model;
  // The flag starts as true so that both the switch to evaluation mode and the return to the
  // earlier value can be observed.
  model.setTraining(true);
  int calls = 0;
  bool sawTraining = false;
  const LoRATrain::LossFunction counting = [&](LLMModel& m, const arrays::Array& i, const arrays::Array& t,
                                               const arrays::Array& l) {
    ++calls;
    // The flag is accumulated with an or, so a single call in training mode is enough to fail the
    // test.
    sawTraining = sawTraining || model.isTraining();
    return LoRATrain::loss(m, i, t, l);
  };
  const std::vector<std::string> ten = texts(10);
  const float two = LoRATrain::evaluate(model, ten, counting, tokenizer, 1, 2);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(sawTraining);
  EXPECT_TRUE(model.isTraining());
  // The token-weighted mean of the first two batches.
  LoRABatchIterator first(ten, tokenizer, 1, false);
  double weighted = 0, count = 0;
  for (int i = 0; i < 2; ++i) {
    LoRABatch b = *first.next();
    auto [l, n] = LoRATrain::loss(model, b.inputs, b.targets, b.lengths);
    // With a batch size of 1 the first texts, "aaa" and "bbbb", count 2 and 3 positions, so the
    // mean is (2 * l0 + 3 * l1) / 5. A plain average of the two batch losses would weigh them
    // equally.
    weighted += l.item<double>() * n.item<double>();
    count += n.item<double>();
  }
  EXPECT_NEAR(two, weighted / count, 1e-5);
  calls = 0;
  // A batch count of 0 means the whole list: ten texts at batch size 1 make ten calls.
  LoRATrain::evaluate(model, ten, counting, tokenizer, 1, 0);
  EXPECT_EQ(calls, 10);
}

// What the callback receives, as (kind, iteration).
struct Recorder {
  std::vector<std::pair<std::string, int>> events;
  std::function<ProgressDisposition(const Progress&, const std::string&)> answer;
  std::function<ProgressDisposition(const Progress&)> callback() {
    // The lambda holds a pointer to this Recorder, which must outlive the callback and stay in
    // place. An event is stored before the answer is asked for, so the one that stops training is
    // listed too. With no answer set, training continues.
    return [this](const Progress& p) {
      std::string kind = std::holds_alternative<LoRATrain::TrainProgress>(p)        ? "train"
                         : std::holds_alternative<LoRATrain::ValidationProgress>(p) ? "validation"
                                                                                    : "save";
      const int iteration = std::visit([](const auto& v) { return v.iteration; }, p);
      events.emplace_back(kind, iteration);
      return answer ? answer(p, kind) : ProgressDisposition::more;
    };
  }
};
using Events = std::vector<std::pair<std::string, int>>;

struct LoopFixture {
  ByteTokenizer tokenizer;
  TableModel model;
  arrays::optim::SGD optimizer{0.1f};
  std::vector<std::string> trainSet = texts(5), validSet = texts(2);
  Recorder recorder;
  // Each run builds a new shuffle source from the same seed, while model, optimizer and recorded
  // events carry over within one fixture.
  void run(const Parameters& p) {
    LoRATrain::train(model, trainSet, validSet, optimizer, LoRATrain::loss, tokenizer, p, recorder.callback(),
                     seeded(2));
  }
};

Parameters parameters(int completed, int iterations, int report, int eval) {
  Parameters p;
  p.completedIterations = completed;
  p.iterations = iterations;
  p.stepsPerReport = report;
  p.stepsPerEval = eval;
  // One validation batch of two texts covers the whole of LoopFixture's validSet.
  p.validationBatches = 1;
  p.batchSize = 2;
  return p;
}

TEST(LoRATrainLoop, RunsReportsValidatesAndStopsAsAsked) {
  {
    SCOPED_TRACE("already complete");
    LoopFixture f;
    f.model.setTraining(false);
    const arrays::Array before = f.model.parameter("table");
    f.run(parameters(100, 100, 1, 1));
    EXPECT_TRUE(f.recorder.events.empty());
    EXPECT_FALSE(f.model.isTraining());
    // Comparing buffers rather than values shows that the table was not even replaced by an equal
    // copy.
    EXPECT_EQ(f.model.parameter("table").buffer(), before.buffer());
  }
  {
    SCOPED_TRACE("one step");
    LoopFixture f;
    f.model.setTraining(false);
    f.run(parameters(0, 1, 1, 5));
    // Validation takes place at iteration 0 although stepsPerEval is 5, and it follows the
    // training report of the same iteration.
    EXPECT_EQ(f.recorder.events, (Events{{"train", 0}, {"validation", 0}}));
    EXPECT_EQ(f.optimizer.step(), 1);
    EXPECT_FALSE(f.model.isTraining());
  }
  {
    SCOPED_TRACE("resumed");
    LoopFixture f;
    f.run(parameters(10, 20, 100, 5));
    // Iterations 10 to 19 run. Validation is due when iteration + 1 is a multiple of 5, hence 14
    // and 19; the first iteration of a resumed run gets none, since only iteration 0 is special.
    EXPECT_EQ(f.recorder.events, (Events{{"validation", 14}, {"validation", 19}}));
    EXPECT_EQ(f.optimizer.step(), 10);
  }
  {
    SCOPED_TRACE("stop on a report");
    LoopFixture f;
    TestSupport::TempDirectory dir;
    Parameters p = parameters(0, 10, 2, 2);
    p.saveEvery = 2;
    p.adapterURL = dir.path() / "adapters.safetensors";
    f.recorder.answer = [](const Progress&, const std::string& kind) {
      return kind == "train" ? ProgressDisposition::stop : ProgressDisposition::more;
    };
    f.model.setTraining(false);
    f.run(p);
    // At iteration 1 a report, a validation and a save all fall due. The report comes first and
    // its stop answer skips the other two, so no file appears.
    EXPECT_EQ(f.recorder.events, (Events{{"validation", 0}, {"train", 1}}));
    EXPECT_FALSE(std::filesystem::exists(*p.adapterURL));
    EXPECT_FALSE(f.model.isTraining());
  }
  {
    SCOPED_TRACE("saving");
    LoopFixture f;
    TestSupport::TempDirectory dir;
    Parameters p = parameters(0, 4, 10, 10);
    p.saveEvery = 2;
    p.adapterURL = dir.path() / "adapters.safetensors";
    f.run(p);
    // With saveEvery 2 the saves follow the second and fourth steps, iterations 1 and 3 counted
    // from zero.
    EXPECT_EQ(f.recorder.events, (Events{{"validation", 0}, {"save", 1}, {"save", 3}}));
    EXPECT_EQ(arrays::loadSafetensors(*p.adapterURL).arrays.count("table"), 1u);
  }
  {
    SCOPED_TRACE("an adapter path that is not safetensors");
    LoopFixture f;
    TestSupport::TempDirectory dir;
    Parameters p = parameters(0, 4, 10, 10);
    p.saveEvery = 1;
    p.adapterURL = dir.path() / "adapters.bin";
    f.model.setTraining(false);
    EXPECT_THROW(f.run(p), arrays::SafetensorsError);
    // The save fails after the validation of iteration 0, so no save event is sent. The training
    // flag must be restored on this exceptional exit as well.
    EXPECT_EQ(f.recorder.events, (Events{{"validation", 0}}));
    EXPECT_FALSE(f.model.isTraining());
  }
}

TEST(LoRATrainLoop, RefusesParametersAndListsThatCannotRunBeforeAnyStep) {
  struct Refused {
    std::string name;
    Parameters p;
    bool emptyTrain = false, emptyValid = false;
  };
  // Every case starts from parameters that can run and changes one thing, so the refusal can be
  // traced to that change.
  auto with = [](auto change) {
    Parameters p = parameters(0, 10, 1, 5);
    change(p);
    return p;
  };
  const std::vector<Refused> cases{
      {"stepsPerReport 0", with([](Parameters& p) { p.stepsPerReport = 0; })},
      {"stepsPerEval 0", with([](Parameters& p) { p.stepsPerEval = 0; })},
      {"saveEvery -1", with([](Parameters& p) { p.saveEvery = -1; })},
      {"negative completed", with([](Parameters& p) { p.completedIterations = -1; })},
      {"empty training list", with([](Parameters&) {}), true, false},
      {"empty validation list", with([](Parameters&) {}), false, true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    if (c.emptyTrain) f.trainSet.clear();
    if (c.emptyValid) f.validSet.clear();
    EXPECT_THROW(f.run(c.p), std::invalid_argument);
    EXPECT_TRUE(f.recorder.events.empty());
    EXPECT_EQ(f.optimizer.step(), 0);
  }
  // No validation due in a resumed run: an empty validation list is fine.
  LoopFixture f;
  f.validSet.clear();
  // Only iterations 11 and 12 run, and neither 12 nor 13 is a multiple of 5.
  f.run(parameters(11, 13, 100, 5));
  EXPECT_EQ(f.optimizer.step(), 2);
}

// Iterations are stored from zero and printed from one, so 1999 appears as 2,000 with the locale's
// grouping. The space in the path is percent-encoded, and the German locale swaps the roles of
// point and comma.
TEST(LoRATrainLoop, ProgressDescriptionsUseTheLocaleNumberFormat) {
  EXPECT_EQ(LoRATrain::description(LoRATrain::TrainProgress{9, 1.5f, 2, 300}, "en_US"),
            "Iteration 10: training loss 1.5, iterations/sec 2, Tokens/sec 300");
  EXPECT_EQ(LoRATrain::description(LoRATrain::ValidationProgress{0, 2.25f, 0.5}, "en_US"),
            "Iteration 1: validation loss 2.25, validation time 0.5s");
  EXPECT_EQ(LoRATrain::description(LoRATrain::SaveProgress{1999, "/tmp/my adapters.safetensors"}, "en_US"),
            "Iteration 2,000: saved weights to /tmp/my%20adapters.safetensors");
  EXPECT_EQ(LoRATrain::description(LoRATrain::TrainProgress{0, 1.5f, 1234.5, 2}, "de_DE"),
            "Iteration 1: training loss 1,5, iterations/sec 1.234,5, Tokens/sec 2");
}

}  // namespace
