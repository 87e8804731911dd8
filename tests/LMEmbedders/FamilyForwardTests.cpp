// Each family's embeddings from a tiny random-weight folder, loaded through
// the factory (checkpoint names as published, so the renaming takes part),
// against a plain-loop forward pass written from the architecture.
#include "BertReference.hpp"
#include "Qwen3Reference.hpp"
#include "EmbedderTestSupport.hpp"

#include <LMEmbedders/Pooling.hpp>

#include <gtest/gtest.h>

using namespace EmbedderTesting;
using LMEmbedders::EmbedderModelContext;
using LMEmbedders::EmbeddingModelOutput;
using LMEmbedders::PoolingStrategy;

namespace {

// One bound for every comparison in these tests: the model and the reference do the same
// arithmetic in a different order, so their results agree only up to rounding.
constexpr float tolerance = 2e-4f;

// One inner vector per sequence. Rows are padded to a common length so that each field can become
// a rectangular array, and ids and mask must have the same shape. An empty types field means the
// model is given no token types.
struct Batch {
  std::vector<std::vector<int>> ids;
  std::vector<std::vector<int>> mask;
  std::vector<std::vector<int>> types;
};

// The model's output and the context's pooling over a batch.
struct Result {
  // Hidden states are compared token by token, while pooled is what a caller of the embedder would
  // use. The strategy is copied out of the context so that tests can check which pooling the
  // folder selected.
  EmbeddingModelOutput output;
  arrays::Array pooled;
  PoolingStrategy strategy;
};

// The arrays are built and the model is called inside the container's callback, where the context
// is available. The same mask goes to the model and then to the pooling, so both agree on what is
// padding. The final false leaves the pooling's layer norm off.
Result embed(LMEmbedders::EmbedderModelContainer& container, const Batch& batch, bool normalize) {
  return run(container.perform([&](EmbedderModelContext& context) {
    const arrays::Array mask = intArray(batch.mask);
    std::optional<arrays::Array> types;
    // Without this check an empty types field would be turned into an array that does not match
    // the ids. The Qwen3, EmbeddingGemma and LFM2 batches rely on it.
    if (!batch.types.empty()) types = intArray(batch.types);
    EmbeddingModelOutput output = context.model->callAsFunction(intArray(batch.ids), std::nullopt, types, mask);
    arrays::Array pooled = (*context.pooling)(output, mask, normalize, false);
    return Result{output, pooled, context.pooling->strategy};
  }));
}

// Counts the ones, so {1, 1, 0, 0, 0} gives 2. The tests use the result as the length of a prefix,
// which holds only while padding stands at the end of a row.
std::size_t realLength(const std::vector<int>& mask) {
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

// Averages the first count rows and ignores the rest. It needs at least one row, because the width
// is read from rows[0], and count must not exceed the number of rows. A count of 0 returns zeros.
std::vector<float> meanOf(const Rows& rows, std::size_t count) {
  std::vector<float> mean(rows[0].size(), 0.0f);
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t d = 0; d < mean.size(); ++d) mean[d] += rows[l][d] / static_cast<float>(count);
  return mean;
}

// ---------------------------------------------------------------- BERT

TEST(BertFamily, EmbeddingsOfATinyFolderEqualAPlainForwardPass) {
  // The tests below share this pattern: write one set of weights to disk, load it through the
  // factory, then compute the expected values from the same in-memory checkpoint. A wrongly mapped
  // tensor name therefore shows up as a numeric difference.
  ScratchFolder folder;
  const Checkpoint checkpoint = bertCheckpoint();
  checkpoint.write(folder.path() / "model.safetensors");
  // These sizes have to agree with the shapes that bertCheckpoint creates. Two heads over 16
  // features leave 8 features per head.
  folder.write("config.json", R"({"model_type": "bert", "architectures": ["BertModel"], "hidden_size": 16,
    "num_attention_heads": 2, "intermediate_size": 32, "num_hidden_layers": 2, "vocab_size": 40,
    "max_position_embeddings": 16, "layer_norm_eps": 1e-12})");
  // Mean pooling cut to 12 features.
  folder.write("1_Pooling/config.json", R"({"word_embedding_dimension": 12, "pooling_mode_mean_tokens": true})");

  auto container = loadFolder(folder.path());
  // The second row has two real tokens and three of padding. Token types vary within both rows, so
  // an implementation that ignored them would not match the reference.
  const Batch batch{
      {{5, 9, 3, 7, 2}, {11, 4, 0, 0, 0}}, {{1, 1, 1, 1, 1}, {1, 1, 0, 0, 0}}, {{0, 0, 1, 1, 1}, {0, 1, 0, 0, 0}}};
  const Result result = embed(*container, batch, /*normalize=*/true);
  ASSERT_EQ(result.strategy, PoolingStrategy::mean);
  // The hidden width is 16, so 12 columns show that word_embedding_dimension was applied.
  ASSERT_EQ(result.pooled.shape(), (arrays::Shape{2, 12}));

  for (std::int64_t row = 0; row < 2; ++row) {
    const std::size_t n = realLength(batch.mask[row]);
    // The reference sees only the n real tokens, while the model receives the padded row. For row
    // 1 that is 2 tokens against 5, so a match also shows that padding did not influence the real
    // positions.
    const Rows expected = bertReference(checkpoint, batch.ids[row], batch.types[row], n);
    const Rows actual = sequenceOf(*result.output.hiddenStates, row);
    // Padded positions are not compared, since the reference has no rows for them.
    for (std::size_t l = 0; l < n; ++l)
      expectNear(actual[l], expected[l], tolerance, "hidden state " + std::to_string(l));

    auto mean = meanOf(expected, n);
    // The cut has to come before the normalisation. Unit length is taken over the 12 kept
    // features; normalising all 16 first would leave a shorter vector.
    mean.resize(12);
    expectNear(vectorOf(result.pooled, row), l2normalize(mean, 1e-12), tolerance, "pooled row");

    // The pooler output is the first token's final state put through a dense layer and tanh. It
    // keeps the full 16 features, because the cut to 12 belongs to the mean pooling only.
    auto pooler = linear(expected[0], checkpoint["bert.pooler.dense.weight"], &checkpoint["bert.pooler.dense.bias"]);
    for (auto& v : pooler) v = std::tanh(v);
    expectNear(vectorOf(*result.output.pooledOutput, row), pooler, tolerance, "pooler output");
  }
}

// ---------------------------------------------------------------- Qwen3

TEST(Qwen3Embedding, EmbeddingsOfATinyFolderEqualAPlainForwardPass) {
  ScratchFolder folder;
  const Checkpoint checkpoint = qwen3Checkpoint();
  checkpoint.write(folder.path() / "model.safetensors");
  // Four heads of 8 give 32 features, twice the hidden size, so head_dim has to be read and not
  // derived as 16 / 4. Two key-value heads serve four query heads. No pooling file is written, so
  // the strategy asserted below is the model's own default.
  folder.write("config.json", R"({"model_type": "qwen3", "hidden_size": 16, "num_hidden_layers": 2,
    "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
    "rms_norm_eps": 1e-6, "vocab_size": 40, "rope_theta": 10000})");

  auto container = loadFolder(folder.path());
  // Lengths 2 and 4, padded at the end: the short row must not see its padding.
  const Batch batch{{{7, 3, 0, 0}, {7, 3, 12, 30}}, {{1, 1, 0, 0}, {1, 1, 1, 1}}, {}};
  // Normalisation is off so that the pooled row can be compared directly with a raw hidden state.
  const Result result = embed(*container, batch, /*normalize=*/false);
  ASSERT_EQ(result.strategy, PoolingStrategy::last);
  ASSERT_FALSE(result.output.pooledOutput);

  for (std::int64_t row = 0; row < 2; ++row) {
    const std::size_t n = realLength(batch.mask[row]);
    // Row 0 is computed from {7, 3} alone. Row 1 starts with the same two tokens but continues
    // with real ones, so the two rows exercise different lengths in one batch.
    const Rows expected = qwen3Reference(checkpoint, batch.ids[row], n);
    const Rows actual = sequenceOf(*result.output.hiddenStates, row);
    for (std::size_t l = 0; l < n; ++l)
      expectNear(actual[l], expected[l], tolerance, "hidden state " + std::to_string(l));
    // The last real token is at index n - 1: position 1 for row 0 and position 3 for row 1. Taking
    // the final column for both would pick padding in row 0.
    expectNear(vectorOf(result.pooled, row), expected[n - 1], tolerance, "last real token");
  }
}

// ---------------------------------------------------------------- Nomic BERT

constexpr std::int64_t nWidth = 16, nHeads = 2, nHead = 8, nRotary = 4, nLayers = 2, nVocab = 40, nFF = 256;

// The shapes must match both the nomic_bert config written by the test and the indexing in
// nomicReference. Only the layer names carry the "bert." prefix; the embedding names do not.
Checkpoint nomicCheckpoint() {
  Checkpoint c(37);
  c.add("embeddings.word_embeddings.weight", {nVocab, nWidth});
  c.add("embeddings.token_type_embeddings.weight", {2, nWidth});
  c.add("embeddings.position_embeddings.weight", {16, nWidth});
  c.add("emb_ln.weight", {nWidth}, 0.2f, 1.0f);
  c.add("emb_ln.bias", {nWidth}, 0.1f);
  for (int i = 0; i < nLayers; ++i) {
    const std::string p = "bert.encoder.layers." + std::to_string(i) + ".";
    // Query, key and value share one matrix of 48 rows. The reference cuts its output into three
    // slices of 16 features in that order.
    c.add(p + "attn.Wqkv.weight", {3 * nWidth, nWidth});
    c.add(p + "attn.Wqkv.bias", {3 * nWidth}, 0.1f);
    c.add(p + "attn.out_proj.weight", {nWidth, nWidth});
    c.add(p + "attn.out_proj.bias", {nWidth}, 0.1f);
    for (const char* norm : {"norm1.", "norm2."}) {
      c.add(p + norm + "weight", {nWidth}, 0.2f, 1.0f);
      c.add(p + norm + "bias", {nWidth}, 0.1f);
    }
    // The feed-forward matrices use the rounded width of 256, not the 20 given as n_inner, and
    // have no biases.
    c.add(p + "mlp.fc11.weight", {nFF, nWidth}, 0.2f);
    c.add(p + "mlp.fc12.weight", {nFF, nWidth}, 0.2f);
    c.add(p + "mlp.fc2.weight", {nWidth, nFF}, 0.1f);
  }
  return c;
}

// Computes the final states of the first n tokens. Blocks normalise after each residual addition,
// not before the attention or feed-forward step. Token type 0 is assumed throughout, so the batch
// must use only zeros as types.
Rows nomicReference(const Checkpoint& c, const std::vector<int>& ids, std::size_t n) {
  const float eps = 1e-12f;
  Rows h;
  for (std::size_t l = 0; l < n; ++l) {
    std::vector<float> x(nWidth);
    // Three embedding rows are summed before the first layer norm: the token's, that of type 0 and
    // the position's. Positions are thus encoded here in addition to the rotary step inside the
    // attention.
    for (std::int64_t d = 0; d < nWidth; ++d)
      x[d] = c["embeddings.word_embeddings.weight"].at(ids[l], d) +
             c["embeddings.token_type_embeddings.weight"].at(0, d) +
             c["embeddings.position_embeddings.weight"].at(static_cast<std::int64_t>(l), d);
    h.push_back(layerNorm(x, c["emb_ln.weight"], c["emb_ln.bias"], eps));
  }
  for (int i = 0; i < nLayers; ++i) {
    const std::string p = "bert.encoder.layers." + std::to_string(i) + ".";
    const Rows qkv = linear(h, c[p + "attn.Wqkv.weight"], &c[p + "attn.Wqkv.bias"]);
    // Selects query (0), key (1) or value (2). For which = 1 it takes features 16 to 31 of each
    // row and then splits them into two heads of 8. Only queries and keys are rotated, since
    // positions affect the attention scores and not the values.
    auto part = [&](std::size_t which, bool rotate) {
      Rows slice;
      for (const auto& row : qkv) slice.emplace_back(row.begin() + which * nWidth, row.begin() + (which + 1) * nWidth);
      auto heads = splitHeads(slice, nHeads);
      // Rotary over 4 of 8 features, positions scaled by the factor 2.
      if (rotate)
        for (auto& head : heads)
          for (std::size_t l = 0; l < head.size(); ++l) head[l] = rope(head[l], nRotary, false, 1000.0f, 2.0f * l);
      return heads;
    };
    // The predicate admits every pair because the reference holds no padding and the encoder is
    // not causal. Scores are scaled by 1 / √8, from the width of one head.
    const Rows a = linear(attend(part(0, true), part(1, true), part(2, false), 1.0f / std::sqrt(float(nHead)),
                                 [](auto, auto) { return true; }),
                          c[p + "attn.out_proj.weight"], &c[p + "attn.out_proj.bias"]);
    for (std::size_t l = 0; l < n; ++l) {
      // mid feeds the feed-forward step and is also the residual added after it, so it must stay
      // unchanged until norm2 has been applied.
      const auto mid = layerNorm(add(a[l], h[l]), c[p + "norm1.weight"], c[p + "norm1.bias"], eps);
      auto up = linear(mid, c[p + "mlp.fc11.weight"]);
      const auto gate = linear(mid, c[p + "mlp.fc12.weight"]);
      // Only the fc12 branch goes through SiLU and it gates the fc11 branch. Exchanging the two
      // matrices would give different numbers even though their shapes are equal.
      for (std::size_t j = 0; j < up.size(); ++j) up[j] *= silu(gate[j]);
      h[l] = layerNorm(add(mid, linear(up, c[p + "mlp.fc2.weight"])), c[p + "norm2.weight"], c[p + "norm2.bias"], eps);
    }
  }
  return h;
}

TEST(NomicBert, EmbeddingsOfATinyFolderEqualAPlainForwardPass) {
  ScratchFolder folder;
  const Checkpoint checkpoint = nomicCheckpoint();
  checkpoint.write(folder.path() / "model.safetensors");
  // Half of each head rotated (so a position table exists), dynamic NTK
  // scaling with factor 2, biased query-key-value projections, and a
  // feed-forward width of 20 rounded up to 256.
  folder.write("config.json", R"({"model_type": "nomic_bert", "n_embd": 16, "n_head": 2, "n_inner": 20,
    "n_layer": 2, "vocab_size": 40, "max_position_embeddings": 16, "rotary_emb_fraction": 0.5,
    "rotary_scaling_factor": 2, "qkv_proj_bias": true})");
  // The comment and the trailing comma are not strict JSON, so this file also exercises lenient
  // reading of the pooling configuration.
  folder.write("1_Pooling/config.json", R"({
    // written by a tool that allows comments
    "word_embedding_dimension": 16,
    "pooling_mode_mean_tokens": true,
  })");

  auto container = loadFolder(folder.path());
  // All token types are 0, as nomicReference assumes. The second row ends in one padded position.
  const Batch batch{{{5, 9, 3, 7}, {11, 4, 6, 0}}, {{1, 1, 1, 1}, {1, 1, 1, 0}}, {{0, 0, 0, 0}, {0, 0, 0, 0}}};
  const Result result = embed(*container, batch, /*normalize=*/false);
  ASSERT_EQ(result.strategy, PoolingStrategy::mean);
  ASSERT_FALSE(result.output.pooledOutput);
  for (std::int64_t row = 0; row < 2; ++row) {
    const std::size_t n = realLength(batch.mask[row]);
    const Rows expected = nomicReference(checkpoint, batch.ids[row], n);
    // Only the mean is compared here. It depends on each real token's state, and for row 1 it
    // divides by 3, not by the padded length of 4.
    expectNear(vectorOf(result.pooled, row), meanOf(expected, n), tolerance, "pooled row");
  }
}

// ---------------------------------------------------------------- EmbeddingGemma

constexpr std::int64_t gWidth = 12, gHeads = 2, gHead = 8, gInner = 24, gLayers = 3, gVocab = 40, gDense = 32;

// Each block has four norms plus separate ones for queries and keys. Two query heads share a
// single key-value head, so q_proj has 16 rows while k_proj and v_proj have 8.
Checkpoint gemmaCheckpoint() {
  Checkpoint c(41);
  // Four rows beyond the vocabulary, cut off while loading.
  c.add("model.embed_tokens.weight", {gVocab + 4, gWidth});
  // Gemma stores norm weights as offsets from one. The reference accordingly passes 1.0f as the
  // last argument of each rmsNorm call.
  c.add("model.norm.weight", {gWidth}, 0.2f);
  // gemmaReference never reads this tensor, so the folder must load and embed correctly with it
  // present.
  c.add("lm_head.weight", {gVocab, gWidth});
  // Two projections without bias, 12 to 32 and back to 12, applied after the mean and not per
  // token.
  c.add("dense.0.weight", {gDense, gWidth}, 0.3f);
  c.add("dense.1.weight", {gWidth, gDense}, 0.3f);
  for (int i = 0; i < gLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    c.add(p + "self_attn.q_proj.weight", {gHeads * gHead, gWidth}, 0.3f);
    c.add(p + "self_attn.k_proj.weight", {gHead, gWidth}, 0.3f);
    c.add(p + "self_attn.v_proj.weight", {gHead, gWidth}, 0.3f);
    c.add(p + "self_attn.o_proj.weight", {gWidth, gHeads * gHead}, 0.3f);
    c.add(p + "self_attn.q_norm.weight", {gHead}, 0.2f);
    c.add(p + "self_attn.k_norm.weight", {gHead}, 0.2f);
    c.add(p + "mlp.gate_proj.weight", {gInner, gWidth}, 0.3f);
    c.add(p + "mlp.up_proj.weight", {gInner, gWidth}, 0.3f);
    c.add(p + "mlp.down_proj.weight", {gWidth, gInner}, 0.3f);
    for (const char* norm :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
      c.add(p + norm + ".weight", {gWidth}, 0.2f);
  }
  return c;
}

// Every token of the row (the attention is causal only), blocks 0 and 1
// local with a window of 2, block 2 global.
Rows gemmaReference(const Checkpoint& c, const std::vector<int>& ids) {
  const float eps = 1e-6f;
  const std::size_t L = ids.size();
  Rows h;
  for (std::size_t l = 0; l < L; ++l) {
    std::vector<float> x(gWidth);
    // Embeddings are multiplied by the square root of the width, rounded to bfloat16. Between 2
    // and 4 that format moves in steps of 1/64, so 3.4641 becomes 222/64 = 3.46875. The unrounded
    // root would differ by about 0.13 percent.
    for (std::int64_t d = 0; d < gWidth; ++d)
      x[d] = c["model.embed_tokens.weight"].at(ids[l], d) * 3.46875f;  // √12 as bfloat16
    h.push_back(x);
  }
  for (int i = 0; i < gLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // With a sliding_window_pattern of 3, every third block is global, which among three blocks is
    // index 2. Local blocks also use the separate rotary base, rope_local_base_freq.
    const bool local = i != 2;
    const float base = local ? 100.0f : 10000.0f;
    auto norm = [&](const std::vector<float>& x, const std::string& name) {
      return rmsNorm(x, c[p + name + ".weight"], eps, 1.0f);
    };
    Rows x;
    for (const auto& row : h) x.push_back(norm(row, "input_layernorm"));
    // Splitting comes first because the query and key norms have 8 weights, the width of one head.
    // Normalisation then precedes rotation. A null normName, used for values, skips both steps.
    auto heads = [&](const char* proj, std::int64_t count, const char* normName) {
      auto split = splitHeads(linear(x, c[p + "self_attn." + proj + ".weight"]), count);
      if (normName)
        for (auto& head : split)
          for (std::size_t l = 0; l < head.size(); ++l)
            head[l] = rope(norm(head[l], std::string("self_attn.") + normName), gHead, false, base, float(l));
      return split;
    };
    // Attention is causal, and local blocks also limit the distance. Position 3 sees positions 2
    // and 3 in a local block and 0 to 3 in the global one. The scale 8^-0.5 comes from
    // query_pre_attn_scalar.
    const Rows a = linear(attend(heads("q_proj", gHeads, "q_norm"), heads("k_proj", 1, "k_norm"),
                                 heads("v_proj", 1, nullptr), std::pow(8.0f, -0.5f),
                                 [local](std::size_t q, std::size_t k) { return k <= q && (!local || q - k < 2); }),
                          c[p + "self_attn.o_proj.weight"]);
    for (std::size_t l = 0; l < L; ++l) {
      // The post norms act on a branch before it is added, so the residual itself is never
      // normalised inside a block. The feed-forward step then reads the h[l] that already includes
      // the attention.
      h[l] = add(h[l], norm(a[l], "post_attention_layernorm"));
      const auto y = norm(h[l], "pre_feedforward_layernorm");
      auto gate = linear(y, c[p + "mlp.gate_proj.weight"]);
      const auto up = linear(y, c[p + "mlp.up_proj.weight"]);
      for (std::size_t j = 0; j < gate.size(); ++j) gate[j] = geluTanh(gate[j]) * up[j];
      h[l] = add(h[l], norm(linear(gate, c[p + "mlp.down_proj.weight"]), "post_feedforward_layernorm"));
    }
  }
  for (auto& row : h) row = rmsNorm(row, c["model.norm.weight"], eps, 1.0f);
  return h;
}

// No pooling folder is written, and the strategy is none. The pooled result is still one vector
// per row, because the model supplies its own pooled output: mean, two dense layers, then unit
// length.
TEST(EmbeddingGemma, EmbeddingsOfATinyFolderEqualAPlainForwardPass) {
  ScratchFolder folder;
  const Checkpoint checkpoint = gemmaCheckpoint();
  checkpoint.write(folder.path() / "model.safetensors");
  folder.write("config.json", R"({"model_type": "gemma3_text", "hidden_size": 12, "num_hidden_layers": 3,
    "intermediate_size": 24, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 8,
    "vocab_size": 40, "query_pre_attn_scalar": 8, "sliding_window": 2, "sliding_window_pattern": 3,
    "rope_theta": 10000, "rope_local_base_freq": 100})");

  auto container = loadFolder(folder.path());
  // The second row's last token is padding: it is left out of the mean only.
  const Batch batch{{{5, 9, 3, 7}, {11, 4, 6, 1}}, {{1, 1, 1, 1}, {1, 1, 1, 0}}, {}};
  const Result result = embed(*container, batch, /*normalize=*/false);
  ASSERT_EQ(result.strategy, PoolingStrategy::none);
  ASSERT_EQ(result.pooled.dtype(), arrays::Dtype::Float32);
  for (std::int64_t row = 0; row < 2; ++row) {
    // All four ids are passed, including the masked one, because the attention does not hide it.
    // Causality keeps that last token from changing earlier positions.
    const Rows hidden = gemmaReference(checkpoint, batch.ids[row]);
    const Rows actual = sequenceOf(*result.output.hiddenStates, row);
    for (std::size_t l = 0; l < hidden.size(); ++l)
      expectNear(actual[l], hidden[l], tolerance, "hidden state " + std::to_string(l));
    // The mask takes effect here: row 1 averages three of its four states. The result has unit
    // length although normalize is false, since the model does that step itself.
    const auto projected = linear(linear(meanOf(hidden, realLength(batch.mask[row])), checkpoint["dense.0.weight"]),
                                  checkpoint["dense.1.weight"]);
    expectNear(vectorOf(result.pooled, row), l2normalize(projected, 1e-6), tolerance, "pooled row");
  }
}

// ---------------------------------------------------------------- LFM2

constexpr std::int64_t lWidth = 16, lHeads = 2, lHead = 8, lFF = 16, lVocab = 40, lKernel = 3;

Checkpoint lfm2Checkpoint() {
  Checkpoint c(53);
  c.add("model.embed_tokens.weight", {lVocab, lWidth});
  c.add("model.embedding_norm.weight", {lWidth}, 0.2f, 1.0f);
  for (int i = 0; i < 3; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Block 1 is the attention block and blocks 0 and 2 are convolutions. This choice must agree
    // with layer_types in the config and with the same test in lfm2Reference.
    if (i == 1) {
      c.add(p + "self_attn.q_proj.weight", {lHeads * lHead, lWidth});
      c.add(p + "self_attn.k_proj.weight", {lHead, lWidth});
      c.add(p + "self_attn.v_proj.weight", {lHead, lWidth});
      c.add(p + "self_attn.out_proj.weight", {lWidth, lHeads * lHead});
      c.add(p + "self_attn.q_layernorm.weight", {lHead}, 0.2f, 1.0f);
      c.add(p + "self_attn.k_layernorm.weight", {lHead}, 0.2f, 1.0f);
    } else {
      // Channels first, as published checkpoints store it.
      c.add(p + "conv.conv.weight", {lWidth, 1, lKernel});
      c.add(p + "conv.conv.bias", {lWidth}, 0.1f);
      // The 48 outputs form three slices of 16 features: two are multiplied before the convolution
      // and the middle one gates its result.
      c.add(p + "conv.in_proj.weight", {3 * lWidth, lWidth});
      c.add(p + "conv.in_proj.bias", {3 * lWidth}, 0.1f);
      c.add(p + "conv.out_proj.weight", {lWidth, lWidth});
      c.add(p + "conv.out_proj.bias", {lWidth}, 0.1f);
    }
    // The width here is the adjusted 16 and not the configured block_ff_dim of 24.
    c.add(p + "feed_forward.w1.weight", {lFF, lWidth});
    c.add(p + "feed_forward.w3.weight", {lFF, lWidth});
    c.add(p + "feed_forward.w2.weight", {lWidth, lFF});
    c.add(p + "operator_norm.weight", {lWidth}, 0.2f, 1.0f);
    c.add(p + "ffn_norm.weight", {lWidth}, 0.2f, 1.0f);
  }
  return c;
}

// Every position of the row: attention hides padded keys, convolutions
// still mix padding into its neighbours.
Rows lfm2Reference(const Checkpoint& c, const std::vector<int>& ids, const std::vector<int>& mask) {
  const float eps = 1e-5f;
  const std::size_t L = ids.size();
  Rows h;
  for (std::size_t l = 0; l < L; ++l) {
    std::vector<float> x(lWidth);
    for (std::int64_t d = 0; d < lWidth; ++d) x[d] = c["model.embed_tokens.weight"].at(ids[l], d);
    h.push_back(x);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Both kinds of block read the same normalised input x and leave their result in r, so the
    // residual and feed-forward code below is shared.
    Rows x;
    for (const auto& row : h) x.push_back(rmsNorm(row, c[p + "operator_norm.weight"], eps));
    Rows r;
    if (i == 1) {
      auto heads = [&](const char* proj, std::int64_t count, const char* norm) {
        auto split = splitHeads(linear(x, c[p + "self_attn." + proj + ".weight"]), count);
        if (norm)
          for (auto& head : split)
            for (std::size_t l = 0; l < head.size(); ++l)
              head[l] =
                  rope(rmsNorm(head[l], c[p + "self_attn." + norm + ".weight"], eps), lHead, false, 10000.0f, float(l));
        return split;
      };
      // Only the key position is tested, so attention runs in both directions. In row 1 no query
      // sees key 3, yet position 0 does see positions 1 and 2.
      r = linear(
          attend(heads("q_proj", lHeads, "q_layernorm"), heads("k_proj", 1, "k_layernorm"), heads("v_proj", 1, nullptr),
                 1.0f / std::sqrt(float(lHead)), [&](std::size_t, std::size_t k) { return mask[k] == 1; }),
          c[p + "self_attn.out_proj.weight"]);
    } else {
      const Rows y = linear(x, c[p + "conv.in_proj.weight"], &c[p + "conv.in_proj.bias"]);
      Rows u(L, std::vector<float>(lWidth));
      // Multiplies the first slice, features 0 to 15, by the third, features 32 to 47. The middle
      // slice is held back until after the convolution.
      for (std::size_t l = 0; l < L; ++l)
        for (std::int64_t d = 0; d < lWidth; ++d) u[l][d] = y[l][d] * y[l][2 * lWidth + d];
      const Tensor& w = c[p + "conv.conv.weight"];
      Rows gated(L, std::vector<float>(lWidth));
      for (std::size_t l = 0; l < L; ++l)
        for (std::int64_t d = 0; d < lWidth; ++d) {
          float z = c[p + "conv.conv.bias"].at(d);
          // The kernel is centred: for l = 0 the sources are -1, 0 and 1, and the missing one
          // counts as zero. Each feature has its own three weights, at d * 3 + t in the flat
          // tensor. In row 1, position 2 reads the padded position 3.
          for (std::int64_t t = 0; t < lKernel; ++t) {
            const std::int64_t source = static_cast<std::int64_t>(l) + t - lKernel / 2;
            if (source >= 0 && source < static_cast<std::int64_t>(L)) z += u[source][d] * w.at(d * lKernel + t);
          }
          gated[l][d] = y[l][lWidth + d] * z;
        }
      r = linear(gated, c[p + "conv.out_proj.weight"], &c[p + "conv.out_proj.bias"]);
    }
    for (std::size_t l = 0; l < L; ++l) {
      // The feed-forward step normalises the state after the first residual has been added. Its
      // result is a second residual, with SiLU applied to the w1 branch only.
      h[l] = add(h[l], r[l]);
      const auto y = rmsNorm(h[l], c[p + "ffn_norm.weight"], eps);
      auto a = linear(y, c[p + "feed_forward.w1.weight"]);
      const auto b = linear(y, c[p + "feed_forward.w3.weight"]);
      for (std::size_t j = 0; j < a.size(); ++j) a[j] = silu(a[j]) * b[j];
      h[l] = add(h[l], linear(a, c[p + "feed_forward.w2.weight"]));
    }
  }
  for (auto& row : h) row = rmsNorm(row, c["model.embedding_norm.weight"], eps);
  return h;
}

// With no pooling file, the cls strategy comes from the model's default, and the pooled row is the
// first token's final state.
TEST(LFM2Bidirectional, EmbeddingsOfATinyFolderEqualAPlainForwardPass) {
  ScratchFolder folder;
  const Checkpoint checkpoint = lfm2Checkpoint();
  checkpoint.write(folder.path() / "model.safetensors");
  // 2 × 24 / 3 = 16, already a multiple of 8.
  folder.write("config.json", R"({"model_type": "lfm2", "vocab_size": 40, "hidden_size": 16,
    "num_hidden_layers": 3, "num_attention_heads": 2, "num_key_value_heads": 1, "conv_bias": true,
    "conv_L_cache": 3, "block_ff_dim": 24, "block_multiple_of": 8, "rope_theta": 10000,
    "layer_types": ["conv", "full_attention", "conv"], "mlx": {"head": "embedding"}})");

  auto container = loadFolder(folder.path());
  const Batch batch{{{5, 9, 3, 7}, {11, 4, 6, 0}}, {{1, 1, 1, 1}, {1, 1, 1, 0}}, {}};
  const Result result = embed(*container, batch, /*normalize=*/false);
  ASSERT_EQ(result.strategy, PoolingStrategy::cls);
  for (std::int64_t row = 0; row < 2; ++row) {
    const Rows expected = lfm2Reference(checkpoint, batch.ids[row], batch.mask[row]);
    const Rows actual = sequenceOf(*result.output.hiddenStates, row);
    // Only real positions are compared, although the reference computes the padded ones too,
    // because their values reach real neighbours through the convolutions.
    for (std::size_t l = 0; l < realLength(batch.mask[row]); ++l)
      expectNear(actual[l], expected[l], tolerance, "hidden state " + std::to_string(l));
    expectNear(vectorOf(result.pooled, row), expected[0], tolerance, "first token");
  }
}

}  // namespace
