// The Jina listwise reranker: scores and logits of tiny folders (whatever
// place and key form their projector is stored under) against an
// independent double-precision computation, the refusals of the scoring
// operation in their order, and what the model class answers as a text
// model.
#include "DenseModelTestSupport.hpp"
#include "FamilyReference.hpp"
#include "FamilyTestSupport.hpp"

#include <LMText/families/reranking/JinaReranker.hpp>

#include <LMCommon/rerank/RerankerError.hpp>

#include <arrays/Safetensors.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace LMTextTesting;
using LMCommon::RerankerError;
using LMCommon::RerankerInput;
using LMText::JinaRerankerModel;
using tinymodel::Family;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

namespace {

// Each parameterised run writes a tiny folder, optionally rewrites where its projector weights
// live, loads it through the factory and compares scores and logits with references computed from
// that same folder. The remaining tests check refusals, the zero-projection case and the
// text-model answers, two of them on models created from a configuration alone. The two marker ids
// below tie everything together: they go into the token lists, into the input's marker fields and
// into the reference, so all three must agree on them.
const std::int32_t queryMarker = static_cast<std::int32_t>(tinymodel::rerankerQueryMarkerId());
const std::int32_t documentMarker = static_cast<std::int32_t>(tinymodel::rerankerDocumentMarkerId());

// A query and three documents, each closed by its marker.
std::vector<std::int32_t> markedSequence() {
  // The document markers sit at indices 4, 7 and 12 and the query marker at 16, the last of 17
  // tokens. The uneven spacing matters: a score taken at an evenly stepped or shifted position
  // lands on an ordinary token.
  return {1,  40, 41, 42,         documentMarker, 77, 78, documentMarker, 150, 151, 152, 153, documentMarker,
          12, 13, 14, queryMarker};
}

// Fills in both marker ids every time; the refusal test resets them afterwards for the cases that
// need an input without them.
RerankerInput inputOf(const std::vector<std::int32_t>& tokens) {
  RerankerInput input;
  input.tokenIds.assign(tokens.begin(), tokens.end());
  input.markerTokenIds = LMCommon::RerankerMarkerTokenIds{queryMarker, documentMarker};
  return input;
}

// `separateFile` is the layout the folder is written in; the other two are reached from it through
// `moveProjector`.
enum class ProjectorStorage { separateFile, numberedInModelFile, namedInModelFile };

// `name` ends up in the generated test name, so it must be unique within the suite and hold only
// letters, digits and underscores.
struct RerankerFolderCase {
  const char* name;
  WeightFormat format;
  ProjectorStorage storage;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RerankerFolderCase& c, std::ostream* os) { *os << c.name; }

// Moves the projector out of "projector.safetensors" into the model file
// under `prefix` + "<n>.weight".
void moveProjector(const std::filesystem::path& folder, const std::string& first, const std::string& second) {
  // `first` and `second` are complete keys, for `linear1` and `linear2` in that order. The lookups
  // use `at`, so a projector file lacking either weight throws here instead of storing an empty
  // array.
  auto model = arrays::loadSafetensors(folder / "model.safetensors");
  auto projector = arrays::loadSafetensors(folder / "projector.safetensors");
  model.arrays[first] = projector.arrays.at("linear1.weight");
  model.arrays[second] = projector.arrays.at("linear2.weight");
  // With the file gone, the weights can be found only under their new keys, so a passing test
  // shows that those keys are understood.
  std::filesystem::remove(folder / "projector.safetensors");
  arrays::saveSafetensors(folder / "model.safetensors", model.arrays, model.metadata);
}

// Holds no state; it only binds the parameter type to the suite name.
class JinaRerankerFolder : public testing::TestWithParam<RerankerFolderCase> {};

}  // namespace

TEST_P(JinaRerankerFolder, ScoresAndLogitsEqualAnIndependentComputation) {
  const RerankerFolderCase& c = GetParam();
  TinyModelOptions options;
  options.family = Family::jinaReranker;
  options.format = c.format;
  options.seed = 5;
  options.headDimensions = 32;
  TinyModelFolder folder(options);
  // The move has to come before the load below, and the reference reads the folder after it too.
  // The separate-file cases skip both branches.
  if (c.storage == ProjectorStorage::numberedInModelFile)
    moveProjector(folder.path(), "projector.0.weight", "projector.2.weight");
  if (c.storage == ProjectorStorage::namedInModelFile)
    moveProjector(folder.path(), "projector.linear1.weight", "projector.linear2.weight");

  TextModelFactory f;
  auto context = f.load(folder.path());
  // The factory hands back a base-class pointer, so a null here means that another model class was
  // chosen. The assertion stops the test before the pointer is used.
  auto* ranker = dynamic_cast<JinaRerankerModel*>(context.model.get());
  ASSERT_NE(ranker, nullptr);
  // The folder's tokenizer knows both markers as single tokens.
  EXPECT_EQ(context.tokenizer->encode(tinymodel::rerankerQueryMarker, false),
            (std::vector<LMCommon::TokenID>{queryMarker}));
  EXPECT_EQ(context.tokenizer->encode(tinymodel::rerankerDocumentMarker, false),
            (std::vector<LMCommon::TokenID>{documentMarker}));

  const std::vector<std::int32_t> tokens = markedSequence();
  // The 3 is the number of documents and has to equal the number of document markers in the
  // sequence, or the call is refused.
  const std::vector<double> scores = ranker->listwiseScores(inputOf(tokens), 3);
  const std::vector<double> expected = referenceRerankerScores(folder.path(), tokens, queryMarker, documentMarker);
  ASSERT_EQ(scores.size(), 3u);
  ASSERT_EQ(expected.size(), 3u);
  // Four-bit weights get a far wider allowance than float32 ones.
  const double allowed = c.format == WeightFormat::float32 ? 1e-4 : 0.05;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    EXPECT_NEAR(scores[i], expected[i], allowed) << "document " << i;
    // The range is tested without any allowance, so a score pushed just past 1 by rounding fails
    // as well.
    EXPECT_GE(scores[i], -1.0);
    EXPECT_LE(scores[i], 1.0);
  }
  // The documents score apart by far more than the float32 allowance, so a
  // score read at the wrong marker, or returned in another order, shows.
  EXPECT_GT(*std::max_element(expected.begin(), expected.end()) - *std::min_element(expected.begin(), expected.end()),
            0.01)
      << expected[0] << " " << expected[1] << " " << expected[2];

  // Next-token logits come from the tied embedding.
  const std::vector<float> logits = logitValues(ranker->callAsFunction(tokenArray(tokens), nullptr));
  const auto reference = referenceLogits(folder.path(), tokens);
  const std::size_t vocabulary = reference[0].size();
  // The logits arrive flattened, one vocabulary row per token, hence 17 times the vocabulary size.
  ASSERT_EQ(logits.size(), tokens.size() * vocabulary);
  const auto [worst, largest] = logitGap(logits, reference);
  // The float32 bound grows with the largest logit but never drops below 1e-4: a largest value of
  // 0.5 allows 1e-4, one of 20 allows 2e-3. The quantised bound is purely relative, so 20 allows
  // 1.6.
  EXPECT_LE(worst, c.format == WeightFormat::float32 ? 1e-4 * std::max(1.0, largest) : 0.08 * largest);
}

// The storage forms are varied with float32 weights, where the tight allowance applies; the
// quantised case keeps the separate file.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JinaRerankerFolder,
    testing::Values(
        RerankerFolderCase{"separate_projector_file", WeightFormat::float32, ProjectorStorage::separateFile},
        RerankerFolderCase{"numbered_projector_keys", WeightFormat::float32, ProjectorStorage::numberedInModelFile},
        RerankerFolderCase{"named_projector_keys", WeightFormat::float32, ProjectorStorage::namedInModelFile},
        RerankerFolderCase{"q4_backbone", WeightFormat::affine4, ProjectorStorage::separateFile}),
    [](const testing::TestParamInfo<RerankerFolderCase>& info) { return std::string(info.param.name); });

namespace {

// Merging the empty object changes no member; it serves to turn the configuration text into a
// `PlainValue`. Everything but the family stays at the option defaults.
LMCommon::PlainValue rankerConfig() {
  return withMembers(tinymodel::configJSON([] {
                       TinyModelOptions o;
                       o.family = Family::jinaReranker;
                       return o;
                     }()),
                     "{}");
}

}  // namespace

TEST(JinaRerankerModel, RefusesInputsInTheOrderOfItsChecks) {
  auto model = createModel("qwen3", rankerConfig());
  auto* ranker = dynamic_cast<JinaRerankerModel*>(model.get());
  ASSERT_NE(ranker, nullptr);
  const std::int32_t q = queryMarker, d = documentMarker;
  // `markers` false makes the loop drop the marker ids, and `documents` is the count passed to
  // `listwiseScores`.
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    bool markers;
    std::int64_t documents;
    RerankerError::Kind kind;
    const char* text;
  };
  // Inputs with two faults pin the order of the checks. The empty prompt also lacks marker ids,
  // yet is reported as empty; the fourth case has one document marker where 3 are asked for, yet
  // the doubled query marker is reported. The last case shows that too many document markers are
  // refused with the missing-token text.
  const Case cases[] = {
      {"empty, also without markers", {}, false, 0, RerankerError::Kind::emptyPrompt, "Reranker prompt is empty."},
      {"no marker ids",
       {5, d, q},
       false,
       1,
       RerankerError::Kind::unsupportedModel,
       "Jina reranker input is missing marker token IDs."},
      {"no query marker",
       {5, d, 6, d},
       true,
       2,
       RerankerError::Kind::missingSpecialToken,
       "Unable to resolve required special token '<|rerank_token|>'."},
      {"two query markers, wrong document count too",
       {5, d, q, 6, q},
       true,
       3,
       RerankerError::Kind::unsupportedModel,
       "Expected exactly one <|rerank_token|>, found 2."},
      {"three document markers for two documents",
       {5, d, 6, d, 7, d, q},
       true,
       2,
       RerankerError::Kind::missingSpecialToken,
       "Unable to resolve required special token '<|embed_token|>'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RerankerInput input = inputOf(c.tokens);
    if (!c.markers) input.markerTokenIds.reset();
    // A plain try block is used because kind and text are both compared. An exception of another
    // type is not caught here and fails the test by itself.
    try {
      ranker->listwiseScores(input, c.documents);
      ADD_FAILURE() << "no error";
    } catch (const RerankerError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(JinaRerankerModel, AllZeroProjectionsScoreZero) {
  TinyModelOptions options;
  options.family = Family::jinaReranker;
  TinyModelFolder folder(options);
  TextModelFactory f;
  auto context = f.load(folder.path());
  auto& ranker = dynamic_cast<JinaRerankerModel&>(*context.model);
  // Replaces this one weight and leaves the loaded rest alone, so every token projects to a vector
  // of length zero.
  ranker.update({{"projector.linear1.weight", arrays::zeros({512, 64})}}, false);
  const std::vector<double> scores =
      ranker.listwiseScores(inputOf({5, documentMarker, 9, documentMarker, queryMarker}), 2);
  // The comparison is exact. Dividing by a zero length would give NaN, which equals nothing and
  // would fail here.
  EXPECT_EQ(scores, (std::vector<double>{0.0, 0.0}));
}

TEST(JinaRerankerModel, TextModelInterfaces) {
  // Three layers are asked for so that the per-layer answers below, the key-value heads and the
  // caches, must follow the configuration with three entries.
  auto model = createModel("qwen3", withMembers(rankerConfig().dump(), R"({"num_hidden_layers": 3})"));
  auto& ranker = dynamic_cast<JinaRerankerModel&>(*model);
  EXPECT_EQ(ranker.kvHeads(), (std::vector<std::int64_t>{2, 2, 2}));
  EXPECT_EQ(ranker.vocabularySize(), 320);
  EXPECT_EQ(ranker.additionalWeightFiles(), (std::vector<std::string>{"projector.safetensors"}));
  EXPECT_FALSE(ranker.toolCallFormat());
  EXPECT_FALSE(ranker.reasoningConfig());
  EXPECT_EQ(dynamic_cast<LMText::LLMModel*>(model.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LMCommon::LoRAModel*>(model.get()), nullptr);
  // Weight shapes are output by input: the first projection goes from 64 to 512, the second from
  // 512 to 512.
  EXPECT_EQ(parameterShapes(ranker).at("projector.linear1.weight"), (arrays::Shape{512, 64}));
  EXPECT_EQ(parameterShapes(ranker).at("projector.linear2.weight"), (arrays::Shape{512, 512}));
  EXPECT_EQ(parameterShapes(ranker).count("lm_head.weight"), 0u);
  EXPECT_EQ(ranker.newCache(nullptr).size(), 3u);

  // The prompt is handed back whole, nothing runs and no cache moves.
  auto caches = ranker.newCache(nullptr);
  const LMCommon::LMInput input(arrays::Array(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4}));
  // The last argument, 2, is smaller than the four-token prompt, so a model that processed its
  // prompt in steps would keep only a remainder here.
  const LMCommon::PrepareResult prepared = ranker.prepare(input, caches, std::nullopt, std::optional<std::int64_t>(2));
  ASSERT_TRUE(std::holds_alternative<LMCommon::LMInput::Text>(prepared.value));
  EXPECT_EQ(std::get<LMCommon::LMInput::Text>(prepared.value).tokens.toVector<std::int32_t>(),
            (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(caches[0]->offset(), 0);

  // Both published projector key forms are renamed; everything else passes.
  const arrays::Array x = arrays::zeros({1});
  // Six keys go in and five come out, because `projector.0.weight` and `linear1.weight` both
  // become `projector.linear1.weight`. `projector.1.weight` looks like the numbered form but must
  // keep its name, and the head weight is not dropped.
  const LMCommon::WeightMap weights = {{"projector.0.weight", x}, {"projector.2.weight", x}, {"linear1.weight", x},
                                       {"model.norm.weight", x},  {"lm_head.weight", x},     {"projector.1.weight", x}};
  EXPECT_EQ(weightKeys(ranker.sanitize(weights)),
            (std::vector<std::string>{"lm_head.weight", "model.norm.weight", "projector.1.weight",
                                      "projector.linear1.weight", "projector.linear2.weight"}));
  // The overload that also takes file metadata must rename in the same way.
  EXPECT_EQ(weightKeys(ranker.sanitize(LMCommon::WeightMap{{"linear2.weight", x}}, {{"format", "mlx"}})),
            (std::vector<std::string>{"projector.linear2.weight"}));
}
