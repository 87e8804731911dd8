// The Qwen3-VL config.json record: defaults of absent keys, the index and id
// fallbacks, the refusals, and an encoding that writes back only what was read.
#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Key order aside.
nlohmann::json unordered(const PlainValue& v) { return nlohmann::json::parse(v.dump()); }

// Leaves out the keys whose defaults the first test reads, such as num_key_value_heads and the
// token ids. Each call parses a new value, so a test can edit its own without affecting another.
PlainValue minimalQwen3VL() {
  return PlainValue::parse(R"({
    "model_type": "qwen3_vl",
    "text_config": {"model_type": "qwen3_vl_text", "hidden_size": 64, "intermediate_size": 128,
                    "num_hidden_layers": 2, "num_attention_heads": 4, "head_dim": 16,
                    "max_position_embeddings": 4096, "vocab_size": 2000},
    "vision_config": {"model_type": "qwen3_vl", "depth": 2, "hidden_size": 32, "intermediate_size": 64,
                      "out_hidden_size": 64, "num_heads": 2, "patch_size": 16, "spatial_merge_size": 2,
                      "temporal_patch_size": 2, "num_position_embeddings": 2304}
  })");
}

}  // namespace

TEST(Qwen3VLConfiguration, AbsentKeysReadAsTheirDefaults) {
  const auto c = Qwen3VLConfiguration::decode(minimalQwen3VL());
  const auto& t = c.textConfiguration;
  // Follows num_attention_heads, which is 4 here.
  EXPECT_EQ(t.numKeyValueHeads(), 4);
  EXPECT_EQ(t.ropeTheta(), 1000000.0);
  EXPECT_EQ(t.rmsNormEps(), 1e-6);
  EXPECT_TRUE(t.normTopKProb());
  EXPECT_TRUE(t.tieWordEmbeddings());
  EXPECT_FALSE(t.attentionBias());
  EXPECT_EQ(t.hiddenAct(), "silu");
  EXPECT_FALSE(t.ropeScaling().has_value());
  // This default is not scaled to head_dim: the sections add up to 64, half of a 128-wide head,
  // while this config has heads of 16. A config with small heads has to bring its own sections, as
  // the tiny fixture does.
  EXPECT_EQ(t.mropeSection(), (std::vector<std::int64_t>{24, 20, 20}));
  const auto& v = c.visionConfiguration;
  EXPECT_EQ(v.inChannels(), 3);
  EXPECT_EQ(v.hiddenAct(), "gelu_pytorch_tanh");
  EXPECT_TRUE(v.deepstackVisualIndexes().empty());
  EXPECT_EQ(c.ignoreIndex(), -100);
  EXPECT_EQ(c.imageTokenId(), 151655);
  // With no index key the index takes the value of the id, which is itself a default here. The
  // next test tells the two apart.
  EXPECT_EQ(c.imageTokenIndex(), 151655);
  EXPECT_EQ(c.videoTokenId(), 151656);
  EXPECT_EQ(c.videoTokenIndex(), 151656);
  EXPECT_EQ(c.visionStartTokenId(), 151652);
  EXPECT_EQ(c.visionEndTokenId(), 151653);
  EXPECT_EQ(c.visionTokenId(), 151654);
  // The top level has no vocab_size, so the 2000 of text_config stands in.
  EXPECT_EQ(c.vocabSize(), 2000);
  // The end-of-sequence ids have no default, so callers must handle an empty optional.
  EXPECT_FALSE(c.eosTokenId().has_value());
}

TEST(Qwen3VLConfiguration, FallbacksFollowTheKeysThatArePresent) {
  PlainValue json = minimalQwen3VL();
  json["vocab_size"] = 1000;
  json["video_token_id"] = 7;
  json["image_token_index"] = 9;
  json["eos_token_id"] = PlainValue::array({151645});
  json["text_config"]["eos_token_id"] = 5;  // not a text key: ignored
  json["text_config"]["rope_scaling"] = PlainValue::parse(R"({"mrope_section": [8, 4, 4]})");
  const auto c = Qwen3VLConfiguration::decode(json);
  // The top-level value wins for the whole model but leaves the text section's own 2000 unchanged.
  EXPECT_EQ(c.vocabSize(), 1000);
  EXPECT_EQ(c.textConfiguration.vocabSize, 2000);
  EXPECT_EQ(c.videoTokenIndex(), 7);
  // The fallback runs one way only: the video index follows the id 7, but an image index of 9 does
  // not change the image id, which keeps its default.
  EXPECT_EQ(c.imageTokenId(), 151655);
  EXPECT_EQ(c.imageTokenIndex(), 9);
  EXPECT_EQ(c.eosTokenId(), (std::vector<std::int64_t>{151645}));
  const auto& scaling = *c.textConfiguration.ropeScaling();
  // A rope_scaling object may be partial. The keys it lacks stay empty, while the sections it does
  // give replace 24, 20, 20.
  EXPECT_FALSE(scaling.type.has_value());
  EXPECT_FALSE(scaling.mropeInterleaved.has_value());
  EXPECT_EQ(c.textConfiguration.mropeSection(), (std::vector<std::int64_t>{8, 4, 4}));
}

TEST(Qwen3VLConfiguration, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    void (*edit)(PlainValue&);
  };
  // Each edit spoils one thing in a fresh minimal config, so the cases cannot influence each
  // other. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"eos as an integer", [](PlainValue& j) { j["eos_token_id"] = 151645; }},
      {"no text_config though its keys stand at the top",
       [](PlainValue& j) {
         // Copied first, because the loop adds keys to the very object that holds text_config.
         const PlainValue text = j["text_config"];
         for (auto& [key, value] : text.items()) j[key] = value;
         j.erase("text_config");
       }},
      {"no vision_config", [](PlainValue& j) { j.erase("vision_config"); }},
      {"mistyped head_dim", [](PlainValue& j) { j["text_config"]["head_dim"] = "16"; }},
      {"a missing text key", [](PlainValue& j) { j["text_config"].erase("vocab_size"); }},
      {"mistyped deepstack list", [](PlainValue& j) { j["vision_config"]["deepstack_visual_indexes"] = 5; }},
  };
  for (const Case& c : cases) {
    PlainValue json = minimalQwen3VL();
    c.edit(json);
    // The case name is printed on failure, since the loop would otherwise hide which edit was
    // accepted.
    EXPECT_THROW((void)Qwen3VLConfiguration::decode(json), LMCommon::DecodingError) << c.name;
  }
  // An explicit null reads like an absent key and gives the default, unlike a value of the wrong
  // type, which is refused above.
  PlainValue nulls = minimalQwen3VL();
  nulls["rope_theta"] = nullptr;
  nulls["text_config"]["rope_theta"] = nullptr;
  EXPECT_EQ(Qwen3VLConfiguration::decode(nulls).textConfiguration.ropeTheta(), 1000000.0);
}

TEST(Qwen3VLConfiguration, EncodingWritesBackOnlyThePresentKeys) {
  const PlainValue bare = minimalQwen3VL();
  // Equality with the input shows that defaults supplied on reading do not leak into the encoding.
  // A config that is read and saved keeps its original set of keys.
  EXPECT_EQ(unordered(Qwen3VLConfiguration::decode(bare).encode()), unordered(bare));

  PlainValue full = minimalQwen3VL();
  // Where a key has a default, the value here differs from it: 10 against 151655, 2 key/value
  // heads against 4, false against true. A setting lost on the way through would therefore show
  // up.
  full["image_token_id"] = 10;
  full["eos_token_id"] = PlainValue::array({1, 2});
  full["text_config"]["num_key_value_heads"] = 2;
  full["text_config"]["tie_word_embeddings"] = false;
  full["text_config"]["rope_scaling"] = PlainValue::parse(R"({"type": "default", "mrope_interleaved": true,
                                                              "mrope_section": [8, 4, 4]})");
  full["vision_config"]["deepstack_visual_indexes"] = PlainValue::array({0, 1});
  full["unknown_key"] = "ignored";
  const PlainValue encoded = Qwen3VLConfiguration::decode(full).encode();
  // Encoding is already done, so removing the key now turns full into the expected result: an
  // unknown key is accepted on reading but not carried over.
  full.erase("unknown_key");
  EXPECT_EQ(unordered(encoded), unordered(full));
  // Both would read as defaults, -100 and 1000000, yet neither was in the input.
  EXPECT_FALSE(encoded.contains("ignore_index"));
  EXPECT_FALSE(encoded["text_config"].contains("rope_theta"));
}
