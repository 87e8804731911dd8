// The configuration records' keys, defaults and fallbacks, the checkpoint
// renamings, and the forward-pass rules a folder test does not reach.
#include "EmbedderTestSupport.hpp"

#include <LMEmbedders/Bert.hpp>
#include <LMEmbedders/BertRerankers.hpp>
#include <LMEmbedders/EmbeddingGemma.hpp>
#include <LMEmbedders/LFM2Bidirectional.hpp>
#include <LMEmbedders/NomicBert.hpp>
#include <LMEmbedders/Qwen3Embedding.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace EmbedderTesting;
using namespace LMEmbedders;
using arrays::Array;
using testing::HasSubstr;

namespace {

// The forward pass through the interface, as the embedding backend calls it.
EmbeddingModelOutput forward(EmbeddingModel& model, const Array& ids, const std::optional<Array>& mask = std::nullopt,
                             const std::optional<Array>& types = std::nullopt) {
  // The interface takes the mask last, after the token types, while this helper takes it before
  // them; the second argument is left empty.
  return model.callAsFunction(ids, std::nullopt, types, mask);
}

LMCommon::PlainValue json(const std::string& text) { return LMCommon::JSON5Reader::parse(text); }

std::set<std::string> parameterKeys(const arrays::nn::Module& model) {
  std::set<std::string> keys;
  for (const auto& [name, value] : model.flattenedParameters()) keys.insert(name);
  return keys;
}

// The weights are one-element dummies, since just the names matter. The result follows the map's
// iteration order, not the order of the input, so expected lists are written sorted.
std::vector<std::string> sanitizedKeys(const LMCommon::BaseLanguageModel& model, const std::vector<std::string>& keys) {
  LMCommon::WeightMap weights;
  for (const auto& key : keys) weights.emplace(key, arrays::zeros({1}, arrays::Dtype::Float32));
  std::vector<std::string> result;
  for (const auto& [key, value] : model.sanitize(std::move(weights))) result.push_back(key);
  return result;
}

// ---------------------------------------------------------------- BERT

TEST(BertConfiguration, DefaultsFamilyKeysAndLabels) {
  const auto plain = BertConfiguration::decode(json(R"({"model_type": "bert"})"));
  EXPECT_EQ(std::make_tuple(plain.embedDim, plain.numHeads, plain.interDim, plain.numLayers, plain.typeVocabularySize,
                            plain.vocabularySize, plain.maxPositionEmbeddings, plain.padTokenID, plain.numLabels),
            std::make_tuple(768, 12, 3072, 12, 2, 30528, 0, 0, 1));
  EXPECT_FLOAT_EQ(plain.layerNormEps, 1e-12f);
  EXPECT_TRUE(plain.idToLabel.empty());

  // DistilBERT has its own key names: dim gives the width 32 and hidden_dim the feed-forward width
  // 64. The hidden_size of 999 is ignored, and type_vocab_size 5 becomes 0 because this family has
  // no token types.
  const auto distil = BertConfiguration::decode(json(R"({"model_type": "distilbert", "dim": 32, "n_heads": 4,
    "hidden_dim": 64, "n_layers": 3, "hidden_size": 999, "type_vocab_size": 5})"));
  EXPECT_EQ(
      std::make_tuple(distil.embedDim, distil.numHeads, distil.interDim, distil.numLayers, distil.typeVocabularySize),
      std::make_tuple(32, 4, 64, 3, 0));
  EXPECT_FALSE(parameterKeys(DistilBertModel(distil)).count("embeddings.token_type_embeddings.weight"));

  // A key that is not an integer, "x", is skipped. label2id just fills gaps: id 0 keeps LABEL_0
  // rather than OTHER, while EXTRA adds id 5.
  const auto labelled = BertConfiguration::decode(json(R"({"model_type": "bert",
    "id2label": {"0": "LABEL_0", "x": "JUNK", "2": "LABEL_2"}, "label2id": {"OTHER": 0, "EXTRA": 5}})"));
  EXPECT_EQ(labelled.idToLabel, (std::map<std::int64_t, std::string>{{0, "LABEL_0"}, {2, "LABEL_2"}, {5, "EXTRA"}}));
  // The count is the highest id plus one, 5 + 1 = 6, not the three labels present, so that an id
  // can serve as an index into the scores.
  EXPECT_EQ(labelled.numLabels, 6);
  // "+2" is read as the integer 2, which gives 2 + 1 = 3 labels.
  EXPECT_EQ(BertConfiguration::decode(json(R"({"model_type": "bert", "id2label": {"0": "a", "+2": "b"}})")).numLabels,
            3);
  // An explicit num_labels wins over the 4 + 1 = 5 that the labels would give.
  EXPECT_EQ(
      BertConfiguration::decode(json(R"({"model_type": "bert", "num_labels": 1, "id2label": {"4": "a"}})")).numLabels,
      1);

  // The model type has no default, unlike the sizes; and a value of the wrong type is an error
  // instead of falling back to the default.
  EXPECT_THROW(BertConfiguration::decode(json(R"({"hidden_size": 8})")), LMCommon::DecodingError);
  EXPECT_THROW(BertConfiguration::decode(json(R"({"model_type": "bert", "layer_norm_eps": "small"})")),
               LMCommon::DecodingError);
}

// Order matters because the names overlap: a plain ".output.dense" match applied first would also
// catch "attention.output.dense", which has to become attention.out_proj and not linear2. Eight
// keys go in and seven come out, as position_ids is dropped.
TEST(BertModel, RenamesCheckpointKeysInRuleOrder) {
  // One layer is configured, yet the keys below for layer 3 are renamed all the same: renaming
  // goes by the text of the key and does not look at the layer count.
  const auto c = BertConfiguration::decode(json(R"({"model_type": "bert", "hidden_size": 8, "num_attention_heads": 2,
    "intermediate_size": 8, "num_hidden_layers": 1, "vocab_size": 12})"));
  EXPECT_EQ(sanitizedKeys(BertModel(c), {"bert.encoder.layer.3.attention.output.LayerNorm.weight",
                                         "bert.encoder.layer.3.attention.output.dense.bias",
                                         "bert.encoder.layer.3.output.dense.weight", "bert.embeddings.LayerNorm.bias",
                                         "bert.pooler.dense.weight", "roberta.embeddings.position_ids",
                                         "cls.predictions.transform.LayerNorm.weight", "cls.predictions.bias"}),
            (std::vector<std::string>{"embeddings.norm.bias", "encoder.layers.3.attention.out_proj.bias",
                                      "encoder.layers.3.linear2.weight", "encoder.layers.3.ln1.weight",
                                      "lm_head.decoder.bias", "lm_head.ln.weight", "pooler.weight"}));
  // The same configuration is used here, so it is the model class and not model_type that brings
  // in the DistilBERT names such as transformer.layer and ffn.lin2.
  EXPECT_EQ(sanitizedKeys(DistilBertModel(c),
                          {"distilbert.transformer.layer.0.ffn.lin2.bias", "distilbert.embeddings.LayerNorm.weight"}),
            (std::vector<std::string>{"embeddings.norm.weight", "encoder.layers.0.linear2.bias"}));
}

TEST(BertModel, PositionsTypesTruncationAndLimits) {
  auto configuration = [](const std::string& type, int maxPositions, int typeVocab) {
    return BertConfiguration::decode(json(R"({"model_type": ")" + type + R"(", "hidden_size": 8,
      "num_attention_heads": 2, "intermediate_size": 8, "num_hidden_layers": 1, "vocab_size": 12, "pad_token_id": 1,
      "max_position_embeddings": )" + std::to_string(maxPositions) +
                                          R"(, "type_vocab_size": )" + std::to_string(typeVocab) + "}"));
  };
  // The last id, 1, is the padding token of the configuration above.
  const Array row = intArray({{5, 7, 1}});
  // RoBERTa numbers real tokens from the padding id plus one and gives padding the padding id
  // itself: 5 gets 2, 7 gets 3 and the padding gets 1.
  EXPECT_EQ(BertEmbedding(configuration("roberta", 8, 1)).positionIds(row).toVector<int>(),
            (std::vector<int>{2, 3, 1}));
  // BERT counts from 0 and takes no notice of padding.
  EXPECT_EQ(BertEmbedding(configuration("bert", 8, 1)).positionIds(row).toVector<int>(), (std::vector<int>{0, 1, 2}));
  // A table size of zero or below means that no limit is known, so the model reports none.
  EXPECT_EQ(BertModel(configuration("bert", 0, 2)).maxPositionEmbeddings(), std::nullopt);
  EXPECT_EQ(BertModel(configuration("bert", -3, 2)).maxPositionEmbeddings(), std::nullopt);

  // Four positions and no token type table, so the call below has to cut its six ids to four and
  // disregard the types it is given.
  BertModel limited(configuration("bert", 4, 0));
  fillRandom(limited);
  // Each capture has to be ended by GetCapturedStdout before the next one starts; googletest
  // allows one at a time.
  testing::internal::CaptureStdout();
  const auto cut = forward(limited, intArray({{1, 2, 3, 4, 5, 6}}), std::nullopt, intArray({{1, 1, 1, 1, 1, 1}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Input length 6 exceeds maxPositionEmbeddings (4), truncating.\n");
  EXPECT_EQ(cut.hiddenStates->shape(), (arrays::Shape{1, 4, 8}));
  // Token types are ignored without a type table; a single row is a batch.
  testing::internal::CaptureStdout();
  const auto plain = forward(limited, Array(std::vector<std::int32_t>{1, 2, 3, 4}));
  // BERT attends in both directions, so the last kept token would differ if the ids 5 and 6 still
  // had an influence. An input of exactly four tokens is within the limit and prints no warning.
  expectNear(sequenceOf(*cut.hiddenStates, 0)[3], sequenceOf(*plain.hiddenStates, 0)[3], 1e-6f, "exact length");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BertRerankers, ClassificationHeadsScoreTheFirstToken) {
  const auto c = BertConfiguration::decode(json(R"({"model_type": "xlm-roberta", "hidden_size": 8,
    "num_attention_heads": 2, "intermediate_size": 8, "num_hidden_layers": 1, "vocab_size": 12, "num_labels": 3,
    "max_position_embeddings": 10, "pad_token_id": 1})"));
  // Id 1 is the padding token, so the second row has three real tokens and its mask ends in 0.
  const Array ids = intArray({{0, 5, 6, 2}, {0, 7, 2, 1}});
  const Array mask = intArray({{1, 1, 1, 1}, {1, 1, 1, 0}});

  BertRerankerModel roberta(c);
  // The parameters are kept in a variable because the expected scores are worked out from them
  // below.
  const auto parameters = randomParameters(roberta);
  roberta.update(parameters);
  // This head consists of two layers of its own, dense and out_proj, and has no pooler; hence
  // there is no pooled output either.
  EXPECT_TRUE(parameters.count("classifier.out_proj.bias") && !parameters.count("pooler.weight"));
  const auto output = forward(roberta, ids, mask);
  EXPECT_FALSE(output.pooledOutput);
  const Array logits = roberta.rerankerLogits(ids, std::nullopt, std::nullopt, mask);
  ASSERT_EQ(logits.shape(), (arrays::Shape{2, 3}));
  // Copies a parameter into the plain tensor type that the reference arithmetic of the tests works
  // on.
  auto host = [&](const std::string& name) {
    const Array& a = parameters.at(name);
    return Tensor{a.shape(), a.toVector<float>()};
  };
  const Tensor dw = host("classifier.dense.weight"), db = host("classifier.dense.bias");
  const Tensor ow = host("classifier.out_proj.weight"), ob = host("classifier.out_proj.bias");
  // Recomputes the head by hand: the first token's hidden state goes through dense, tanh and
  // out_proj. Three labels give three scores a row, and both rows are checked so that a mixed-up
  // batch index would show.
  for (std::int64_t row = 0; row < 2; ++row) {
    auto dense = linear(sequenceOf(*output.hiddenStates, row)[0], dw, &db);
    for (auto& v : dense) v = std::tanh(v);
    expectNear(vectorOf(logits, row), linear(dense, ow, &ob), 1e-5f, "logits");
  }

  auto bert = c;
  bert.modelType = "bert";
  // The BERT variant puts a pooler and a single classifier layer in place of the two-layer head.
  BertSequenceClassificationRerankerModel classifier(bert);
  const auto keys = randomParameters(classifier);
  classifier.update(keys);
  EXPECT_TRUE(keys.count("pooler.weight") && keys.count("classifier.weight"));
  const auto pooled = forward(classifier, ids, mask);
  // Exact equality is fine here, as both sides run the same computation on the same hidden states.
  EXPECT_EQ(pooled.pooledOutput->toVector<float>(),
            classifier.pooledFirstToken(*pooled.hiddenStates).toVector<float>());
  EXPECT_EQ(classifier.rerankerLogits(ids, std::nullopt, std::nullopt, mask).shape(), (arrays::Shape{2, 3}));
  EXPECT_EQ(classifier.maxPositionEmbeddings(), std::optional<std::int64_t>(10));
}

// ---------------------------------------------------------------- Qwen3

const char* qwenConfig = R"({"hidden_size": 8, "num_hidden_layers": 1, "intermediate_size": 8,
  "num_attention_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 8, "num_key_value_heads": 1, "head_dim": 4})";

TEST(Qwen3Embedding, DefaultsRenamingAndASinglePaddedToken) {
  // The configuration text carries no model_type; this record, unlike the BERT one, does not ask
  // for it.
  const auto c = Qwen3Configuration::decode(json(qwenConfig));
  EXPECT_EQ(std::make_tuple(c.ropeTheta, c.ropeScaling.has_value(), c.tieWordEmbeddings, c.maxPositionEmbeddings),
            std::make_tuple(1000000.0f, false, false, std::int64_t{32768}));

  Qwen3Model model(c);
  // The model reports no limit, although the configuration's default is 32768.
  EXPECT_EQ(model.maxPositionEmbeddings(), std::nullopt);
  // A key without the "model." prefix gains it and one that has it stays as it is. The lm_head
  // weights, with or without the prefix, and the rotary inv_freq buffer are dropped, so two of
  // five keys remain.
  EXPECT_EQ(sanitizedKeys(model, {"layers.0.mlp.up_proj.weight", "model.norm.weight", "lm_head.weight",
                                  "model.layers.0.self_attn.rotary_emb.inv_freq", "model.lm_head.bias"}),
            (std::vector<std::string>{"model.layers.0.mlp.up_proj.weight", "model.norm.weight"}));

  fillRandom(model);
  const Array token = intArray({{3}});
  const auto unmasked = forward(model, token);
  // The mask hides the sole token. Attention with nothing left to attend to would turn into NaN,
  // and since NaN is unequal to itself, the comparison below would catch that as well.
  const auto masked = forward(model, token, intArray({{0}}));
  EXPECT_EQ(masked.hiddenStates->toVector<float>(), unmasked.hiddenStates->toVector<float>());
}

// ---------------------------------------------------------------- Nomic BERT

TEST(NomicBertConfiguration, DefaultsWidthsAndPositionTable) {
  // Everything has a default here, even the model type. The derived widths follow from the others:
  // the feed-forward width is 4 × 768 = 3072, and the rotary part covers a whole head, 768 / 12 =
  // 64.
  const auto empty = NomicBertConfiguration::decode(json("{}"));
  EXPECT_EQ(std::make_tuple(empty.embedDim, empty.numHeads, empty.feedForwardWidth(), empty.numLayers,
                            empty.rotaryEmbDim(), empty.typeVocabularySize, empty.rotaryEmbInterleaved),
            std::make_tuple(768, 12, 3072, 12, 64, 2, false));
  NomicBertModel plain(empty);
  EXPECT_EQ(plain.maxPositionEmbeddings(), std::nullopt);
  const auto keys = parameterKeys(plain);
  EXPECT_FALSE(keys.count("embeddings.position_embeddings.weight"));
  EXPECT_FALSE(keys.count("encoder.layers.0.attn.Wqkv.bias"));
  EXPECT_FALSE(keys.count("encoder.layers.0.mlp.fc11.bias"));
  EXPECT_FALSE(keys.count("pooler.weight"));

  // The requested 3000 is not used as it stands; the width comes out as 3072.
  EXPECT_EQ(NomicBertConfiguration::decode(json(R"({"n_inner": 3000})")).feedForwardWidth(), 3072);
  const auto half =
      NomicBertConfiguration::decode(json(R"({"rotary_emb_fraction": 0.5, "max_position_embeddings": 2048})"));
  // Half of the head width of 64 is rotated.
  EXPECT_EQ(half.rotaryEmbDim(), 32);
  // The position table needs two things: a rotary fraction below one and a position count. The
  // next check gives the count alone, with the full default fraction, and no table is built.
  EXPECT_TRUE(parameterKeys(NomicBertModel(half)).count("embeddings.position_embeddings.weight"));
  EXPECT_FALSE(
      parameterKeys(NomicBertModel(NomicBertConfiguration::decode(json(R"({"max_position_embeddings": 2048})"))))
          .count("embeddings.position_embeddings.weight"));
  // The integer 0 is accepted for the fraction, whereas the next line shows that an integer 1 is
  // refused for a boolean.
  EXPECT_EQ(NomicBertConfiguration::decode(json(R"({"rotary_emb_fraction": 0})")).rotaryEmbDim(), 0);
  EXPECT_THROW(NomicBertConfiguration::decode(json(R"({"qkv_proj_bias": 1})")), LMCommon::DecodingError);

  // The "bert." prefix goes and emb_ln becomes embeddings.norm, but position_ids is kept here,
  // whereas the BERT model drops it.
  EXPECT_EQ(
      sanitizedKeys(plain, {"emb_ln.weight", "bert.encoder.layers.0.attn.Wqkv.weight", "embeddings.position_ids"}),
      (std::vector<std::string>{"embeddings.norm.weight", "embeddings.position_ids",
                                "encoder.layers.0.attn.Wqkv.weight"}));
}

TEST(DynamicNTKScalingRoPE, ScalesPositionsWithinTheLimitAndStaysFiniteWithoutOne) {
  // [1, 1, 3, 4]: three positions of one head.
  std::vector<float> values(12);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.1f * float(i + 1);
  const Array x(values, {1, 1, 3, 4});
  // Three positions stay within the limit of 16, so the base remains 1000 and just the positions
  // are scaled: 0, 1 and 2 are rotated as 0, 2 and 4.
  const auto rotated = DynamicNTKScalingRoPE(4, 16, false, 1000.0f, 2.0f)(x, 0).toVector<float>();
  for (int p = 0; p < 3; ++p) {
    const auto expected = rope({values.begin() + 4 * p, values.begin() + 4 * p + 4}, 4, false, 1000.0f, 2.0f * p);
    expectNear({rotated.begin() + 4 * p, rotated.begin() + 4 * p + 4}, expected, 1e-5f,
               "position " + std::to_string(p));
  }
  // Dynamic NTK scaling divides the sequence length by the limit, which for a limit of 0 would
  // give infinity.
  for (float v : DynamicNTKScalingRoPE(4, 0, false, 1000.0f, 2.0f)(x, 0).toVector<float>())
    EXPECT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------- EmbeddingGemma

TEST(Gemma3Configuration, NestedTextConfigurationAndFlatEncoding) {
  const auto flat = Gemma3Configuration::decode(json(R"({"model_type": "gemma3_text"})"));
  EXPECT_EQ(
      std::make_tuple(flat.hiddenSize, flat.hiddenLayers, flat.intermediateSize, flat.attentionHeads, flat.headDim,
                      flat.vocabularySize, flat.kvHeads, flat.slidingWindow, flat.slidingWindowPattern),
      std::make_tuple(1152, 26, 6912, 4, 256, 262144, 1, 512, 6));
  // The scalar is therefore 256, as 1 / √256 = 1 / 16 = 0.0625.
  EXPECT_FLOAT_EQ(std::pow(flat.queryPreAttnScalar, -0.5f), 0.0625f);

  // When text_config is present its values count: the outer hidden_size of 1 and the outer model
  // type are both passed over.
  const auto nested = Gemma3Configuration::decode(json(
      R"({"model_type": "gemma3", "hidden_size": 1, "text_config": {"model_type": "gemma3_text", "hidden_size": 768}})"));
  EXPECT_EQ(nested.hiddenSize, 768);
  EXPECT_EQ(nested.modelType, "gemma3_text");
  // Encoding writes the flat form even for a record read from a nested one, and leaves out the
  // unset rope_scaling. The exact key count means that a newly encoded field has to be reflected
  // here.
  const auto encoded = nested.encode();
  EXPECT_FALSE(encoded.contains("text_config"));
  EXPECT_FALSE(encoded.contains("rope_scaling"));
  EXPECT_EQ(encoded["hidden_size"], 768);
  EXPECT_EQ(encoded.size(), 16u);

  // The nested object needs a model_type of its own; the outer one does not stand in for it.
  EXPECT_THROW(Gemma3Configuration::decode(json(R"({"model_type": "gemma3", "text_config": {"hidden_size": 8}})")),
               LMCommon::DecodingError);
  EXPECT_THROW(Gemma3Configuration::decode(json(R"({"model_type": "gemma3", "sliding_window": "wide"})")),
               LMCommon::DecodingError);

  // With a pattern of 6, five sliding layers are followed by a global one, so the global layers
  // are those where i + 1 is a multiple of 6. The next would be 29, beyond the 26 layers.
  std::vector<std::int64_t> global;
  for (std::int64_t i = 0; i < 26; ++i)
    if (!flat.isSliding(i)) global.push_back(i);
  EXPECT_EQ(global, (std::vector<std::int64_t>{5, 11, 17, 23}));
}

TEST(EmbeddingGemma, SanitizingKeepsTheLanguageModelBuildsProjectionsAndTrimsTheTable) {
  const auto c = Gemma3Configuration::decode(json(R"({"model_type": "gemma3", "hidden_size": 8, "num_hidden_layers": 1,
    "intermediate_size": 8, "num_attention_heads": 2, "head_dim": 4, "vocab_size": 10})"));
  EmbeddingGemma model(c);
  LMCommon::WeightMap weights;
  weights.emplace("language_model.model.layers.0.mlp.up_proj.weight", arrays::zeros({8, 8}, arrays::Dtype::Float32));
  // Two rows more than the vocabulary of 10; sanitizing cuts them off.
  weights.emplace("language_model.model.embed_tokens.weight", arrays::zeros({12, 8}, arrays::Dtype::Float32));
  weights.emplace("language_model.lm_head.weight", arrays::zeros({10, 8}, arrays::Dtype::Float32));
  weights.emplace("vision_tower.encoder.weight", arrays::zeros({2}, arrays::Dtype::Float32));
  weights.emplace("dense.0.weight", arrays::zeros({24, 8}, arrays::Dtype::Float32));
  // Once keys with the "language_model." prefix exist, just those are kept, without the prefix.
  // The vision weights and the top-level dense weight fall away, and so does lm_head.
  const auto kept = model.sanitize(weights);
  std::vector<std::string> names;
  for (const auto& [name, value] : kept) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"model.embed_tokens.weight", "model.layers.0.mlp.up_proj.weight"}));
  EXPECT_EQ(kept.at("model.embed_tokens.weight").dim(0), 10);
  // The top-level projection lay outside the language model: none is built.
  EXPECT_TRUE(model.children("dense").empty());

  LMCommon::WeightMap projected;
  // No key has the "language_model." prefix this time, so the dense weight counts and makes
  // sanitize add projection layers to the model itself. It must therefore run before the
  // parameters are listed or loaded.
  projected.emplace("dense.0.weight", arrays::zeros({24, 8}, arrays::Dtype::Float32));
  projected.emplace("model.embed_tokens.weight", arrays::zeros({9, 8}, arrays::Dtype::Float32));
  // A table shorter than the vocabulary is left alone: 9 rows stay 9 and are not padded to 10.
  EXPECT_EQ(model.sanitize(projected).at("model.embed_tokens.weight").dim(0), 9);
  const auto keys = parameterKeys(model);
  // Both projections are built although the weights name just the first.
  EXPECT_TRUE(keys.count("dense.0.weight") && keys.count("dense.1.weight"));
  std::map<std::string, arrays::Shape> shapes;
  for (const auto& [name, value] : model.flattenedParameters()) shapes[name] = value.shape();
  // Weights are laid out as output by input, so the pair widens 8 to 3 × 8 = 24 and then narrows
  // it back to 8.
  EXPECT_EQ(shapes["dense.0.weight"], (arrays::Shape{24, 8}));
  EXPECT_EQ(shapes["dense.1.weight"], (arrays::Shape{8, 24}));
}

TEST(EmbeddingGemma, WithoutAMaskTokenZeroIsLeftOutOfTheMean) {
  EmbeddingGemma model(Gemma3Configuration::decode(json(R"({"model_type": "gemma3", "hidden_size": 8,
    "num_hidden_layers": 1, "intermediate_size": 8, "num_attention_heads": 2, "head_dim": 4, "vocab_size": 10})")));
  fillRandom(model);
  // Token 0 stands at positions 0 and 2, so the implied mask is 0, 1, 0, 1, the same as the
  // explicit one below.
  const Array ids = intArray({{0, 4, 0, 6}});
  const auto implicit = forward(model, ids);
  const auto explicitMask = forward(model, ids, intArray({{0, 1, 0, 1}}));
  const auto everything = forward(model, ids, intArray({{1, 1, 1, 1}}));
  EXPECT_EQ(implicit.pooledOutput->toVector<float>(), explicitMask.pooledOutput->toVector<float>());
  // Guards against a mask that has no effect, in which case the equality above would hold
  // trivially.
  EXPECT_NE(implicit.pooledOutput->toVector<float>(), everything.pooledOutput->toVector<float>());
  // This sums the squares; a sum of 1 means the pooled vector has unit length.
  double norm = 0;
  for (float v : everything.pooledOutput->toVector<float>()) norm += double(v) * v;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

// ---------------------------------------------------------------- LFM2

std::string lfm2Config(const std::string& extra) {
  // The extra text is placed after the mlx object, so it has to be empty or start with a comma.
  // Tests also pass a second "mlx" key, relying on the later one to replace the first.
  return R"({"vocab_size": 8, "hidden_size": 8, "num_hidden_layers": 2, "num_attention_heads": 2,
    "layer_types": ["conv", "full_attention"], "mlx": {"head": "embedding"})" +
         extra + "}";
}

TEST(LFM2BidirectionalConfiguration, RequiredKeysFallbacksAndDerivedWidths) {
  EXPECT_THROW(LFM2BidirectionalConfiguration::decode(json(R"({"vocab_size": 8, "hidden_size": 8,
    "num_hidden_layers": 1, "num_attention_heads": 2, "layer_types": []})")),
               LMCommon::DecodingError);
  // A head name that is not known is refused when the configuration is decoded, not later when the
  // model is built.
  EXPECT_THROW(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "mlx": {"head": "pooled"})"))),
               LMCommon::DecodingError);

  const auto plain = LFM2BidirectionalConfiguration::decode(json(lfm2Config("")));
  // The missing key-value head count equals the 2 attention heads, and the missing feed-forward
  // width equals the hidden size of 8.
  EXPECT_EQ(std::make_tuple(plain.numKeyValueHeads, plain.normEps, plain.ropeTheta, plain.blockFFDim, plain.convLCache),
            std::make_tuple(std::int64_t{2}, 1e-5f, 1.0e6f, std::int64_t{8}, std::int64_t{3}));
  EXPECT_EQ(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "block_norm_eps": 0.5)"))).normEps, 0.5f);
  // norm_eps comes first, and once it is found block_norm_eps is not even read: its wrong type
  // goes unnoticed.
  EXPECT_EQ(
      LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "norm_eps": 0.25, "block_norm_eps": "x")"))).normEps,
      0.25f);
  EXPECT_EQ(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "rope_parameters": {"rope_theta": 5000})")))
                .ropeTheta,
            5000.0f);
  // The rope keys are stricter: a malformed rope_parameters is an error even though rope_theta is
  // given.
  EXPECT_THROW(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "rope_theta": 10, "rope_parameters": 3)"))),
               LMCommon::DecodingError);
  EXPECT_EQ(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "intermediate_size": 40)"))).blockFFDim, 40);

  const auto wide = LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "block_ff_dim": 6656)")));
  // The configured width is adjusted unless that is switched off: two thirds of 6656 is about
  // 4437, and 4608 is the next multiple of 256.
  EXPECT_EQ(wide.feedForwardWidth(), 4608);
  EXPECT_EQ(LFM2BidirectionalConfiguration::decode(
                json(lfm2Config(R"(, "block_ff_dim": 6656, "block_auto_adjust_ff_dim": false)")))
                .feedForwardWidth(),
            6656);

  // The layers are set on the decoded record directly, with nine types for ten layers, to reach
  // the case of a layer without a type.
  auto layers = LFM2BidirectionalConfiguration::decode(json(lfm2Config("")));
  layers.numHiddenLayers = 10;
  layers.layerTypes = {"conv",           "conv", "full_attention", "conv",          "sliding_attention",
                       "full_attention", "conv", "conv",           "full_attention"};
  EXPECT_EQ(layers.fullAttentionIndices(), (std::vector<std::int64_t>{2, 5, 8}));
  const auto keys = parameterKeys(LFM2BidirectionalModel(layers));
  // Layers 2, 5 and 8 get attention. Layer 9 has no type and becomes a convolution, and
  // "sliding_attention" at index 4 does not count as full attention.
  EXPECT_TRUE(keys.count("model.layers.8.self_attn.q_proj.weight"));
  EXPECT_TRUE(keys.count("model.layers.9.conv.conv.weight"));
  EXPECT_FALSE(keys.count("model.layers.4.self_attn.q_proj.weight"));
}

TEST(LFM2Bidirectional, HeadsPoolingKernelWidthsAndConvolutionLayout) {
  LFM2BidirectionalModel embedding(LFM2BidirectionalConfiguration::decode(json(lfm2Config(""))));
  EXPECT_EQ(embedding.poolingStrategy(), PoolingStrategy::cls);
  EXPECT_EQ(embedding.maxPositionEmbeddings(), std::nullopt);
  EXPECT_FALSE(parameterKeys(embedding).count("dense.weight"));

  for (auto [extra, width] : {std::pair<std::string, std::int64_t>{"", 128}, {R"(, "proj_dim": 96)", 96}}) {
    // Here the extra text goes inside the mlx object, where proj_dim belongs; without it the
    // projection is 128 wide.
    LFM2BidirectionalModel colbert(
        LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "mlx": {"head": "colbert")" + extra + "}"))));
    EXPECT_EQ(colbert.poolingStrategy(), PoolingStrategy::none);
    fillRandom(colbert);
    // This head returns one projected vector per token, so the last dimension is the projection
    // width and not the hidden size of 8.
    EXPECT_EQ(forward(colbert, Array(std::vector<std::int32_t>{1, 2, 3})).hiddenStates->shape(),
              (arrays::Shape{1, 3, width}));
  }

  // An even kernel yields one extra position, which is cut off.
  LFM2BidirectionalModel even(LFM2BidirectionalConfiguration::decode(json(lfm2Config(R"(, "conv_L_cache": 4)"))));
  fillRandom(even);
  // Five tokens would come out as six positions; the cut restores the input length, which the
  // following layers depend on.
  EXPECT_EQ(forward(even, intArray({{1, 2, 3, 4, 5}})).hiddenStates->shape(), (arrays::Shape{1, 5, 8}));

  LMCommon::WeightMap weights;
  // The kernel length 3 is in the last place here and has to move to the middle, before the
  // channel dimension; the next weight already has that layout and must not be turned again.
  weights.emplace("model.layers.0.conv.conv.weight", arrays::zeros({1024, 1, 3}, arrays::Dtype::Float32));
  weights.emplace("model.layers.1.conv.conv.weight", arrays::zeros({1024, 3, 1}, arrays::Dtype::Float32));
  // It has the same kind of shape as the first weight but is not a convolution kernel, so it must
  // stay as it is: the name decides, not just the shape.
  weights.emplace("model.layers.0.conv.in_proj.weight", arrays::zeros({6, 1, 3}, arrays::Dtype::Float32));
  const auto sanitized = embedding.sanitize(weights);
  EXPECT_EQ(sanitized.at("model.layers.0.conv.conv.weight").shape(), (arrays::Shape{1024, 3, 1}));
  EXPECT_EQ(sanitized.at("model.layers.1.conv.conv.weight").shape(), (arrays::Shape{1024, 3, 1}));
  EXPECT_EQ(sanitized.at("model.layers.0.conv.in_proj.weight").shape(), (arrays::Shape{6, 1, 3}));
}

}  // namespace
