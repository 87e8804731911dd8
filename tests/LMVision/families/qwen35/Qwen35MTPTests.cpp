// The Qwen3.5 vision-language drafter: over a tiny Qwen35 target with a
// picture in the prompt, greedy speculation through the drafter's random
// "mtp." head gives exactly plain greedy output and counts its proposals;
// the head's positions follow the target's rope deltas; a target of another
// kind falls back to plain decoding; the registry rows build the drafter,
// "qwen3_5_mtp" with preconverted norms.
#include "Qwen35Fixtures.hpp"

#include <LMVision/families/qwen35/Qwen35MTP.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/speculative/MTPSpeculativeTokenIterator.hpp>

#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <gtest/gtest.h>

using namespace VisionTesting;
using arrays::Array;

namespace {

// Finds the creator by type name in the registration rows and builds the drafter from the dense
// config, even for "qwen3_5_moe". Its weights are random from the seed, so its proposals owe
// nothing to the target. A name that is in no row gives null rather than an exception.
std::shared_ptr<LMVision::Qwen35VLMNextNDraftModel> tinyDrafter(const std::string& type, std::uint32_t seed) {
  for (auto& [name, creator] : LMVision::Qwen35VLMMTPRegistration::rows())
    if (name == type) {
      auto drafter =
          std::dynamic_pointer_cast<LMVision::Qwen35VLMNextNDraftModel>(creator(tinyQwen35Config(false).dump()));
      drafter->update(randomQwen3Weights(*drafter, seed));
      return drafter;
    }
  return nullptr;
}

// Taking the protocol type lets the plain and the speculative iterator run through the same loop,
// so their outputs can be compared element by element. The loop has no bound of its own and ends
// when the iterator does.
std::vector<std::int64_t> drain(LMCommon::TokenIteratorProtocol& iterator) {
  std::vector<std::int64_t> out;
  for (auto token : iterator) out.push_back(token);
  return out;
}

// Temperature 0 picks the likeliest token instead of sampling, which makes two separate runs
// comparable token by token.
LMCommon::GenerateParameters greedy(int maxTokens) {
  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  return parameters;
}

}  // namespace

// Speculation may change how tokens are found but not which tokens come out, so the plain run of
// the same target is the expected value. The picture matters because its placeholders make
// positions differ from token counts, and the drafter has to follow that.
TEST(Qwen35VLMNextNDrafter, GreedySpeculationWithAPictureEqualsPlainGreedy) {
  auto target = tinyQwen35(false, 21);
  auto drafter = tinyDrafter("qwen3_5", 22);
  ASSERT_TRUE(drafter);
  const Qwen35Picture picture = qwen35Picture(4, 4, 23);
  const auto prompt = qwen35Prompt(12, {{3, picture}});

  LMCommon::TokenIterator plain(qwen35Input(prompt, {picture}), target, std::nullopt, std::nullopt, greedy(16));
  const auto expected = drain(plain);
  ASSERT_EQ(expected.size(), 16u);
  LMCommon::MTPSpeculativeTokenIterator speculative(qwen35Input(prompt, {picture}), target, drafter, std::nullopt,
                                                    greedy(16), 2);
  EXPECT_EQ(drain(speculative), expected);
  // Without this check the equality above would also hold for a run that had fallen back to plain
  // decoding.
  EXPECT_FALSE(speculative.passthroughReason());
  ASSERT_TRUE(speculative.proposedDraftTokens() && speculative.acceptedDraftTokens());
  // A random head may have each proposal refused, so the accepted count is bounded from above but
  // not required to be positive.
  EXPECT_GT(*speculative.proposedDraftTokens(), 0);
  EXPECT_LE(*speculative.acceptedDraftTokens(), *speculative.proposedDraftTokens());
}

// With 3 rows of 3 tokens from offset 5, a row without a delta is 5, 6, 7 and a delta shifts its
// whole row. Deltas 1 and 10 over three rows are used as 1, 10, 1, so the middle row becomes 15,
// 16, 17. The last case also passes floats and still expects Int32 positions.
TEST(Qwen35VLMNextNDrafter, PositionIdsAddEachRowsDelta) {
  struct Case {
    const char* name;
    std::optional<Array> deltas;
    std::vector<std::int32_t> rows;  // [B, L] as one list, the same in all three streams
  } cases[] = {
      {"none", std::nullopt, {5, 6, 7, 5, 6, 7, 5, 6, 7}},
      {"one value for all rows", Array(std::vector<std::int32_t>{-2}, {}), {3, 4, 5, 3, 4, 5, 3, 4, 5}},
      {"fewer values repeat", Array(std::vector<std::int32_t>{1, 10}), {6, 7, 8, 15, 16, 17, 6, 7, 8}},
      {"more values are cut", Array(std::vector<float>{1, 2, 3, 4}), {6, 7, 8, 7, 8, 9, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Array ids = LMVision::nextNPositionIds(3, 3, 5, c.deltas);
    ASSERT_EQ(ids.shape(), (arrays::Shape{3, 3, 3}));
    EXPECT_EQ(ids.dtype(), arrays::Dtype::Int32);
    std::vector<std::int32_t> all;
    // The result is [3, B, L] and the three streams are equal here, so the expected rows are laid
    // down three times.
    for (int s = 0; s < 3; ++s) all.insert(all.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(ids.toVector<std::int32_t>(), all);
  }
}

TEST(Qwen35VLMNextNDrafter, ATargetOfAnotherKindFallsBackToPlainDecodingWithTheNotice) {
  // The Qwen3.5 text model runs the same decoder but is not a vision target.
  auto vision = tinyQwen35(false, 31);
  // The aliasing constructor points at the text model inside the vision model but shares ownership
  // of the whole, so the inner pointer stays valid as long as this handle lives.
  auto text = std::shared_ptr<LMCommon::LanguageModel>(vision, &vision->textModel());
  auto drafter = tinyDrafter("qwen3_5", 32);
  const std::vector<std::int64_t> prompt{4, 8, 15, 16, 23};
  LMCommon::TokenIterator plain(LMCommon::LMInput(Array(prompt)), text, std::nullopt, std::nullopt, greedy(6));
  const auto expected = drain(plain);
  LMCommon::MTPSpeculativeTokenIterator speculative(LMCommon::LMInput(Array(prompt)), text, drafter, std::nullopt,
                                                    greedy(6), 2);
  EXPECT_EQ(drain(speculative), expected);
  ASSERT_TRUE(speculative.passthroughReason());
  // Matches the message up to "got ", leaving the name of the refused type open.
  EXPECT_NE(speculative.passthroughReason()->find("Qwen35VLMNextNDraftModel requires a Qwen35 VLM target, got "),
            std::string::npos)
      << *speculative.passthroughReason();
}

TEST(Qwen35VLMNextNDrafter, RowsBuildTheDrafterWithPreconvertedNormsOnlyForTheMTPType) {
  // Two head norms that should survive and one backbone norm that sanitizing must drop. With 0.5
  // stored, a converted norm reads 0.5 + 1 = 1.5 and a preconverted one stays 0.5, so one value
  // tells the two paths apart.
  const LMCommon::WeightMap stored{{"mtp.norm.weight", arrays::full({32}, 0.5f)},
                                   {"mtp.layers.0.self_attn.q_norm.weight", arrays::full({16}, 0.5f)},
                                   {"model.language_model.norm.weight", arrays::full({32}, 0.5f)}};
  for (const auto& [type, preconverted] :
       {std::pair{"qwen3_5", false}, {"qwen3_5_mtp", true}, {"qwen3_5_moe", false}}) {
    SCOPED_TRACE(type);
    auto drafter = tinyDrafter(type, 1);
    ASSERT_TRUE(drafter);
    EXPECT_EQ(drafter->preconvertedNorms(), preconverted);
    EXPECT_EQ(drafter->predictor().typeName(), "Qwen35VLMNextNPredictor");
    EXPECT_EQ(drafter->predictor().layerCount(), 1u);  // "mtp_num_hidden_layers" 0 still builds one
    const auto sanitized = drafter->sanitize(stored);
    EXPECT_FALSE(sanitized.count("model.language_model.norm.weight"));
    for (const char* key : {"mtp.norm.weight", "mtp.layers.0.self_attn.q_norm.weight"})
      EXPECT_FLOAT_EQ(sanitized.at(key).toVector<float>()[0], preconverted ? 0.5f : 1.5f) << key;
  }
}

TEST(Qwen35VLMNextNDrafter, OneRegistryServesTextAndVisionFoldersUnderTheSameKeys) {
  LMCommon::MTPDrafterModelTypeRegistry registry;
  // Both families register under shared keys, text first. Each get() blocks until its registration
  // has finished, so the rows are in place before a model is created.
  conc::spawn(conc::globalExecutor(), LMText::Qwen35TextMTPRegistration::registerDrafters(registry)).get();
  conc::spawn(conc::globalExecutor(), LMVision::Qwen35VLMMTPRegistration::registerDrafters(
                                          registry, LMVision::Qwen35VLMMTPRegistration::rows()))
      .get();
  const std::string withVision = tinyQwen35Config(false).dump();
  auto withoutVision = tinyQwen35Config(false);
  // An empty object, not a missing key, stands for a folder without vision. The type strings are
  // the same in both calls below, so the config's content has to decide which drafter is built.
  withoutVision["vision_config"] = LMCommon::PlainValue::parse("{}");
  for (const char* type : {"qwen3_5", "qwen3_5_mtp", "qwen3_5_moe"}) {
    SCOPED_TRACE(type);
    auto vision = conc::spawn(conc::globalExecutor(), registry.createModel(withVision, type)).get();
    auto text = conc::spawn(conc::globalExecutor(), registry.createModel(withoutVision.dump(), type)).get();
    EXPECT_TRUE(std::dynamic_pointer_cast<LMVision::Qwen35VLMNextNDraftModel>(vision));
    EXPECT_TRUE(std::dynamic_pointer_cast<LMText::Qwen35MTPDraftModel>(text));
    EXPECT_FALSE(std::dynamic_pointer_cast<LMVision::Qwen35VLMNextNDraftModel>(text));
  }
}
