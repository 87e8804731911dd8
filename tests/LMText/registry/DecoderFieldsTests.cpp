// The one reader of the keys nearly every decoder family shares: what it
// defaults, what a family's rules make required, optional or unread, and the
// errors that name the key at fault.
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/DecodingError.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using LMCommon::DecodingError;
using LMCommon::PlainValue;
using LMText::DecoderFields;
using LMText::DecoderKeyRules;
namespace DecoderKey = LMText::DecoderKey;

namespace {

// The six sizes most families require, and whatever a case adds or replaces.
PlainValue sizesWith(const std::string& extra = "{}") {
  // With 64 hidden units and 4 attention heads, the derived head width is 64 / 4 = 16, the figure
  // several cases below rely on. Changing either number changes those expectations.
  PlainValue json = PlainValue::parse(R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
    "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 100})");
  const PlainValue additions = PlainValue::parse(extra);
  // The merge works on whole top-level keys, so a null in `extra` replaces the base value and the
  // key stays present. Leaving a key out altogether takes an erase, as the missing-key test does.
  for (const auto& [key, value] : additions.items()) json[key] = value;
  return json;
}

}  // namespace

TEST(DecoderFields, TheSixSizesAloneTakeTheCommonDefaults) {
  DecoderFields f;
  f.readDecoderFields(sizesWith());
  EXPECT_EQ(f.hiddenSize, 64);
  EXPECT_EQ(f.hiddenLayers, 2);
  EXPECT_EQ(f.intermediateSize, 96);
  EXPECT_FLOAT_EQ(f.rmsNormEps, 1e-5f);
  EXPECT_EQ(f.vocabularySize, 100);
  // No key gives this value: without num_key_value_heads the count falls back to the 4 attention
  // heads.
  EXPECT_EQ(f.kvHeads, 4);
  EXPECT_EQ(f.resolvedHeadDimensions(), 16);
  EXPECT_FLOAT_EQ(f.ropeTheta, 10000.0f);
  EXPECT_TRUE(f.tieWordEmbeddings);
  EXPECT_FALSE(f.ropeTraditional || f.attentionBias || f.mlpBias);
  EXPECT_FALSE(f.headDimensions || f.maxPositionEmbeddings || f.ropeScaling);

  DecoderFields given;
  given.readDecoderFields(sizesWith(R"({"num_key_value_heads": 2, "head_dim": 32, "rope_theta": 5e5,
    "rope_traditional": true, "rope_scaling": {"type": "linear", "factor": 2}, "tie_word_embeddings": false,
    "attention_bias": true, "mlp_bias": true, "max_position_embeddings": 128})"));
  EXPECT_EQ(given.kvHeads, 2);
  // A given head width stands even where it does not multiply back.
  EXPECT_EQ(given.resolvedHeadDimensions(), 32);
  // Each value given here differs from the default checked above, so a key that was silently
  // ignored would show.
  EXPECT_FLOAT_EQ(given.ropeTheta, 5e5f);
  EXPECT_TRUE(given.ropeTraditional && given.attentionBias && given.mlpBias);
  EXPECT_FALSE(given.tieWordEmbeddings);
  EXPECT_EQ(given.maxPositionEmbeddings, 128);
  ASSERT_TRUE(given.ropeScaling);
  EXPECT_EQ(given.ropeScaling->size(), 2u);
}

// The fields of the object before the read act as the defaults, so a family sets its own first and
// then decodes. Setting them after the read would overwrite what the file gave.
TEST(DecoderFields, AFamilysOwnDefaultsStandUntilTheKeyIsGiven) {
  DecoderFields preset;
  preset.ropeTheta = 1e6f;
  preset.tieWordEmbeddings = false;
  preset.kvHeads = 1;
  preset.maxPositionEmbeddings = 32768;
  // A null max_position_embeddings counts as absent, so the preset 32768 survives.
  preset.readDecoderFields(sizesWith(R"({"max_position_embeddings": null})"));
  EXPECT_FLOAT_EQ(preset.ropeTheta, 1e6f);
  EXPECT_FALSE(preset.tieWordEmbeddings);
  EXPECT_EQ(preset.kvHeads, 1);
  EXPECT_EQ(preset.maxPositionEmbeddings, 32768);

  // The same object is read a second time: a key that is now present replaces the preset, even one
  // that stood through the first read.
  preset.readDecoderFields(sizesWith(R"({"rope_theta": 100, "num_key_value_heads": 2})"));
  EXPECT_FLOAT_EQ(preset.ropeTheta, 100.0f);
  EXPECT_EQ(preset.kvHeads, 2);
}

TEST(DecoderFields, RulesMakeKeysRequiredOptionalOrUnread) {
  struct Case {
    const char* name;
    DecoderKeyRules rules;
    const char* extra;
    // The key a keyNotFound error names; empty when decoding succeeds.
    const char* missing;
  };
  const std::vector<Case> cases = {
      {"required kv heads", {.required = DecoderKey::kvHeads}, "{}", "num_key_value_heads"},
      {"required head width", {.required = DecoderKey::headDimensions}, "{}", "head_dim"},
      {"required positions", {.required = DecoderKey::maxPositionEmbeddings}, "{}", "max_position_embeddings"},
      {"required and given", {.required = DecoderKey::kvHeads}, R"({"num_key_value_heads": 2})", ""},
      {"an optional size", {.optional = DecoderKey::rmsNormEps}, R"({"rms_norm_eps": null})", ""},
      {"unread keys of any type",
       {.unread = DecoderKey::biases | DecoderKey::headDimensions},
       R"({"attention_bias": "yes", "mlp_bias": 3, "head_dim": "wide"})",
       ""},
      {"an unread required size", {.unread = DecoderKey::vocabularySize}, R"({"vocab_size": null})", ""},
  };
  // Each case starts from a fresh DecoderFields, so nothing decoded by one case can serve as a
  // default for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderFields f;
    f.rmsNormEps = 1e-6f;
    try {
      f.readDecoderFields(sizesWith(c.extra), c.rules);
      // Reached when nothing was thrown. A case that names a missing key then fails here, because
      // its name is not the empty string.
      EXPECT_STREQ(c.missing, "");
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
      EXPECT_EQ(e.missingKey(), c.missing);
    }
  }

  DecoderFields unread;
  // Both keys are well formed here, so the point is that their values are dropped: the width stays
  // 64 / 4 = 16 instead of 8, and attentionBias keeps its false.
  unread.readDecoderFields(sizesWith(R"({"head_dim": 8, "attention_bias": true})"),
                           {.unread = DecoderKey::headDimensions | DecoderKey::biases});
  EXPECT_EQ(unread.resolvedHeadDimensions(), 16);
  EXPECT_FALSE(unread.attentionBias);
}

TEST(DecoderFields, MissingAndMistypedKeysAreNamedAtTheirPath) {
  for (const char* key :
       {"hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads", "rms_norm_eps", "vocab_size"}) {
    SCOPED_TRACE(key);
    // A new object for each key means exactly one size is absent at a time, and the error has to
    // name that one.
    PlainValue json = sizesWith();
    json.erase(key);
    DecoderFields f;
    try {
      f.readDecoderFields(json);
      // FAIL returns from the whole test body, so the first key that decodes wrongly also ends the
      // checks after it.
      FAIL() << "decoded without " << key;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
      EXPECT_EQ(e.missingKey(), key);
    }
  }

  struct Mistyped {
    const char* member;
    const char* key;
  };
  for (const Mistyped& m : std::vector<Mistyped>{{R"({"hidden_size": "64"})", "hidden_size"},
                                                 {R"({"num_key_value_heads": 2.5})", "num_key_value_heads"},
                                                 {R"({"rope_theta": true})", "rope_theta"},
                                                 {R"({"tie_word_embeddings": "yes"})", "tie_word_embeddings"},
                                                 {R"({"rope_scaling": 3})", "rope_scaling"}}) {
    SCOPED_TRACE(m.member);
    DecoderFields f;
    try {
      // The third argument is the path at which this object sits in the outer file. Errors must
      // put it before the key, as in text_config, then hidden_size.
      f.readDecoderFields(sizesWith(m.member), {}, {"text_config"});
      FAIL() << "decoded " << m.member;
    } catch (const DecodingError& e) {
      // The assertion stops the test before the two indexed reads below could run past a shorter
      // path.
      ASSERT_GE(e.codingPath().size(), 2u);
      EXPECT_EQ(e.codingPath()[0], "text_config");
      EXPECT_EQ(e.codingPath()[1], m.key);
    }
  }

  DecoderFields f;
  // Valid JSON that is not an object must also end in a DecodingError, since there are no keys to
  // look up in an array.
  EXPECT_THROW(f.readDecoderFields(PlainValue::parse("[1, 2]")), DecodingError);
}
