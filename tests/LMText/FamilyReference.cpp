/*
 * Computes logits, final hidden states and reranker scores straight from a model folder, in plain
 * double-precision loops over the whole token sequence with no key/value cache. The public
 * functions at the end mostly go through forward, which reads config.json and picks a pass by
 * "model_type": a dedicated function for the unusual layouts, or the general pass driven by the
 * settings that describe collects. A pass embeds the tokens into one row per position, adds
 * attention and feed-forward results layer by layer, normalises, and multiplies by an output head.
 * Nothing is kept between calls: weights and settings are read anew each time.
 */
#include "FamilyReference.hpp"
#include "ReferenceMath.hpp"
#include "ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace LMTextTesting {

namespace {

using namespace reference;

// Gives a positive factor for a learned parameter of either sign: 0 maps to ln 2, about 0.693, and
// large negative values approach 0.
double softplus(double v) { return std::log1p(std::exp(v)); }

// Rotates the first `rotated` features of one head vector at `position`:
// pair i turns by position * scale * base^(-2i / rotated); traditional pairs
// are adjacent features, otherwise feature i pairs with i + rotated / 2.
void rotate(Vector& v, std::size_t begin, int rotated, bool traditional, double base, double scale, double position) {
  // Features past `rotated` stay as they are. With rotated = 4, base 10000 and position 3, pair 0
  // turns by 3 radians and pair 1 by 3 * 10000^(-0.5) = 0.03; the pairs are (0,1) and (2,3) when
  // traditional, otherwise (0,2) and (1,3).
  const int half = rotated / 2;
  for (int i = 0; i < half; ++i) {
    const double angle = position * scale * std::pow(base, -2.0 * i / rotated);
    const std::size_t a = begin + (traditional ? 2 * i : i), b = begin + (traditional ? 2 * i + 1 : i + half);
    // Both features are read before either is written, because the second result still needs the
    // old first value.
    const double x1 = v[a], x2 = v[b];
    v[a] = x1 * std::cos(angle) - x2 * std::sin(angle);
    v[b] = x1 * std::sin(angle) + x2 * std::cos(angle);
  }
}

// Settings of the general pass in forward. The multipliers default to 1, so a family's branch in
// describe sets just what differs from a plain pre-normalised decoder.
struct Architecture {
  std::string family;
  // `head` is the feature count of one attention head. `kvHeads` has to divide `heads`, since the
  // attention loops hand out key/value heads by integer division.
  std::int64_t hidden = 0, heads = 0, kvHeads = 0, head = 0, layers = 0;
  double eps = 0;
  // Rotation.
  int rotated = 0;
  bool traditional = false;
  // positionScale multiplies the position before the angle is taken, so 0.25 makes position 8 turn
  // like position 2.
  double base = 10000, positionScale = 1;
  // Factor on each query-key dot product before the softmax; describe replaces the 0 once the head
  // width is settled.
  double attentionScale = 0;
  // These scale the embedded tokens, the branch outputs in the default layer layout, and the
  // logits. The other layer layouts pass a fixed factor of 1 to addInto.
  double embeddingMultiplier = 1, residualMultiplier = 1, logitsFactor = 1;
  // Asks for a separate output matrix. forward still falls back to the embedding when the
  // checkpoint stores neither "lm_head.weight" nor "output.weight".
  bool ownHead = false;
};

// Keys read with at() are required and throw when absent, while value() supplies the family's
// default. The order matters: the head width must be final before the rotated count and the
// attention scale are derived from it.
Architecture describe(const nlohmann::json& c) {
  Architecture a;
  a.family = c.at("model_type").get<std::string>();
  const bool lille = a.family == "lille-130m";
  a.hidden = c.at(lille ? "n_embd" : "hidden_size");
  a.heads = c.at(lille ? "n_head" : "num_attention_heads");
  // Without a key/value head count, each query head gets its own key/value head.
  a.kvHeads = c.value(lille ? "n_kv_heads" : "num_key_value_heads", a.heads);
  a.layers = c.at(lille ? "n_layer" : "num_hidden_layers");
  a.head = a.hidden / a.heads;
  const std::string& f = a.family;
  // Just these families may override the quotient hidden / heads. A null or zero "head_dim" fails
  // the comparison and keeps the quotient.
  if ((f == "ernie4_5" || f == "glm4" || f == "hunyuan_v1_dense" || f == "exaone4" || f == "qwen3" || f == "mistral3" ||
       f == "nanbeige") &&
      c.contains("head_dim") && c["head_dim"] > 0)
    a.head = c["head_dim"];
  a.eps = c.value(f == "cohere" || lille ? "layer_norm_eps" : "rms_norm_eps", 1e-5);
  a.rotated = static_cast<int>(a.head);
  a.attentionScale = 1.0 / std::sqrt(static_cast<double>(a.head));
  // An explicit setting wins; when it is absent, apertus and bitnet count as tied and the other
  // families as untied.
  const bool tied = c.value("tie_word_embeddings", f == "apertus" || f == "bitnet");
  // glm4 asks for its own head whatever the tie setting says, and cohere and lille reuse the
  // embedding whatever it says.
  a.ownHead = f == "glm4" || (f != "cohere" && !lille && !tied);
  if (f == "helium") {
    a.traditional = true;
    a.base = c.value("rope_theta", 100000.0);
  } else if (f == "granite") {
    a.base = c.value("rope_theta", 1e7);
    a.attentionScale = c.at("attention_multiplier");
    a.embeddingMultiplier = c.at("embedding_multiplier");
    a.residualMultiplier = c.at("residual_multiplier");
    // The setting is a divisor, so it is inverted once here: 8 becomes a factor of 0.125. Cohere's
    // "logit_scale" below is already a factor and is taken as it is.
    a.logitsFactor = 1.0 / c.at("logits_scaling").get<double>();
  } else if (f == "internlm2") {
    a.base = c.value("rope_theta", 10000.0);
    a.traditional = c.value("rope_traditional", false);
    // A linear factor of 2 halves each position. The general pass also uses this scale when it
    // grows the base for long sequences.
    if (c.contains("rope_scaling") && c["rope_scaling"]["type"] == "linear")
      a.positionScale = 1.0 / c["rope_scaling"]["factor"].get<double>();
  } else if (f == "cohere") {
    a.traditional = true;
    a.base = c.value("rope_theta", 8e6);
    a.logitsFactor = c.at("logit_scale");
  } else if (f == "ernie4_5") {
    a.traditional = true;
    a.base = c.at("rope_theta");
  } else if (f == "glm4") {
    a.traditional = c.value("rope_traditional", true);
    a.base = c.value("rope_theta", 10000.0);
    // Rotates a leading part of each head: a width of 128 with a factor of 0.5 turns 64 features
    // and leaves the other 64 without position information. The cast drops any fraction.
    a.rotated = static_cast<int>(c.at("partial_rotary_factor").get<double>() * static_cast<double>(a.head));
  } else if (f == "hunyuan_v1_dense") {
    // An alpha of 1 leaves the base unchanged, which is the result when the scaling entry or a
    // numeric alpha is absent.
    double alpha = 1;
    if (c.contains("rope_scaling") && c["rope_scaling"].contains("alpha") && c["rope_scaling"]["alpha"].is_number())
      alpha = c["rope_scaling"]["alpha"];
    const double d = static_cast<double>(a.head);
    // Stretches the rotation wavelengths by raising the base. With d = 64 and alpha = 1000 the
    // factor is 1000^(64/62), about 1250, so a base of 10000 becomes about 1.25e7. The head width
    // must not be 2.
    a.base = c.value("rope_theta", 10000.0) * std::pow(alpha, d / (d - 2));
  } else if (lille) {
    a.traditional = true;
    a.base = c.at("rope_theta");
  } else if (f == "bitnet") {
    a.base = c.value("rope_theta", 10000.0);
    a.traditional = c.value("rope_traditional", false);
  } else if (f == "exaone4") {
    a.base = c.at("rope_theta");
  } else if (f == "apertus") {
    a.base = c.value("rope_theta", 1e6);
    a.traditional = c.value("rope_traditional", false);
  } else if (f == "qwen3") {
    a.base = c.value("rope_theta", 1e6);
  } else if (f == "baichuan_m1") {
    a.base = c.at("rope_theta");
  } else if (f == "mimo" || f == "nanbeige") {
    a.base = c.value("rope_theta", 10000.0);
    a.traditional = c.value("rope_traditional", false);
  } else if (f == "minicpm") {
    a.base = c.value("rope_theta", 10000.0);
    a.embeddingMultiplier = c.value("scale_emb", 1.0);
    // The branch factor shrinks with depth: a "scale_depth" of 1.4 over 40 layers gives 1.4 /
    // 6.325, about 0.221.
    a.residualMultiplier = c.value("scale_depth", 1.0) / std::sqrt(static_cast<double>(a.layers));
    // A base width of 256 with a hidden size of 2304 scales the logits by 1/9; without the setting
    // the factor is 1. The cast to double keeps the integer widths from dividing to 0.
    a.logitsFactor = c.value("dim_model_base", a.hidden) / static_cast<double>(a.hidden);
  } else if (f == "mistral3") {
    a.base = c.value("rope_theta", 10000.0);
    // The nested value takes precedence over a top-level "rope_theta".
    if (c.contains("rope_parameters") && c["rope_parameters"].contains("rope_theta"))
      a.base = c["rope_parameters"]["rope_theta"];
  } else {
    // An unknown family stops here, because running it with the defaults would yield plausible but
    // wrong numbers.
    throw std::runtime_error("no reference for " + f);
  }
  return a;
}

// Rounds to the nearest bfloat16 value (ties to even).
double bfloat16Rounded(double value) {
  // The value passes through float first, since bfloat16 is the upper 16 bits of a float and the
  // rounding below works on those bits.
  const float narrow = static_cast<float>(value);
  std::uint32_t bits;
  std::memcpy(&bits, &narrow, 4);
  // Adds just under half a step, plus one when the last kept bit is odd, and lets the carry do the
  // rounding. A tie (low bits 0x8000) becomes 0xFFFF after an even value and is cut off, but
  // 0x10000 after an odd value and carries up to the even neighbour.
  bits += 0x7FFF + ((bits >> 16) & 1);
  bits &= 0xFFFF0000u;
  float rounded;
  std::memcpy(&rounded, &bits, 4);
  return rounded;
}

// The input times the normal distribution's cumulative probability, so 1 gives about 0.8413.
double exactGelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }
// The tanh approximation differs slightly from the exact form (1 gives about 0.8412), so the two
// cannot be swapped when results are compared closely.
double tanhGelu(double v) { return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); }

// The inverse of erf by Newton steps.
double inverseErf(double y) {
  // `y` must lie strictly between -1 and 1, because erf does not reach either end for a finite x.
  double x = 0;
  // Each step divides the error by the slope 2/sqrt(pi) * e^(-x*x). From 0 the steps approach the
  // root from one side: for y = 0.9 the first lands at about 0.798 and the sequence settles at
  // about 1.163.
  for (int i = 0; i < 60; ++i) x -= (std::erf(x) - y) / (2.0 / std::sqrt(M_PI) * std::exp(-x * x));
  return x;
}

// Gemma 3n as a cached run sees it: every KV-shared layer attends over the
// keys and values of the last earlier layer of its kind. Streams, AltUp
// prediction and correction, Laurel, per-layer inputs (ids past the
// per-layer vocabulary read row 0), activation sparsity and the soft cap.
Matrix gemma3nForward(const std::filesystem::path& folder, const nlohmann::json& document,
                      const std::vector<std::int32_t>& tokens) {
  // The text settings may be nested beside those of other modalities; the weights are still opened
  // with the whole document.
  const nlohmann::json& c = document.contains("text_config") ? document["text_config"] : document;
  const ReferenceWeights w(folder, document);
  // Two key layouts are accepted, told apart by where the final norm is stored. Every later weight
  // name is built on this prefix.
  const std::string m = w.has("language_model.norm.weight") ? "language_model." : "model.language_model.";
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("hidden_size"), D = c.at("head_dim");
  const std::size_t heads = c.at("num_attention_heads"), kvHeads = c.at("num_key_value_heads");
  // The last `shared` layers compute no keys or values of their own, so layers 0 to N - shared - 1
  // are the ones that fill the stores below.
  const std::size_t N = c.at("num_hidden_layers"), shared = c.at("num_kv_shared_layers");
  const std::size_t perLayer = c.at("hidden_size_per_layer_input"),
                    perLayerVocabulary = c.at("vocab_size_per_layer_input");
  const std::size_t n = c.at("altup_num_inputs"), active = c.at("altup_active_idx");
  const std::size_t window = c.at("sliding_window");
  const double eps = c.at("rms_norm_eps");
  const std::vector<std::string> types = c.at("layer_types");
  // 0 stands for no clipping, which the coefficients lambda tests for.
  const double clip = c.contains("altup_coef_clip") ? c["altup_coef_clip"].get<double>() : 0.0;

  // Has no epsilon, so callers that divide by its result guard against 0 themselves.
  auto rms = [](const Vector& x) {
    double squares = 0;
    for (double v : x) squares += v * v;
    return std::sqrt(squares / static_cast<double>(x.size()));
  };
  // flat is called with the complete key, including ".weight", while matrix is called with the
  // name before it.
  auto norm = [&](const Vector& x, const std::string& name) { return rmsNorm(x, w.flat(name + ".weight"), eps); };
  auto apply = [&](const std::string& name, const Vector& x) { return linear(x, w.matrix(name)); };
  // Takes the vector by value, so the caller's copy stays untouched; add below works the same way.
  auto scaled = [](Vector x, double factor) {
    for (double& v : x) v *= factor;
    return x;
  };
  auto add = [](Vector a, const Vector& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
  };

  const Matrix embedding = w.matrix(m + "embed_tokens");
  const Matrix perLayerEmbedding = w.matrix(m + "embed_tokens_per_layer");
  // streams[t][k] and the per-layer inputs inputs[t][layer].
  std::vector<std::vector<Vector>> streams(T);
  std::vector<std::vector<Vector>> inputs(T);
  for (std::size_t t = 0; t < T; ++t) {
    const Vector h0 = scaled(embedding[static_cast<std::size_t>(tokens[t])], std::sqrt(static_cast<double>(H)));
    const auto id = static_cast<std::size_t>(tokens[t]) < perLayerVocabulary ? static_cast<std::size_t>(tokens[t]) : 0;
    // One projection yields the per-layer inputs of all layers side by side, N * perLayer
    // features, which the loop below cuts into slices.
    const Vector projected =
        scaled(apply(m + "per_layer_model_projection", h0), 1.0 / std::sqrt(static_cast<double>(H)));
    for (std::size_t l = 0; l < N; ++l) {
      // Layer l owns features l * perLayer up to (l + 1) * perLayer: with 256 features a layer,
      // layer 2 reads 512 to 767. The per-layer embedding row is cut the same way.
      Vector part(projected.begin() + l * perLayer, projected.begin() + (l + 1) * perLayer);
      Vector own(perLayerEmbedding[id].begin() + l * perLayer, perLayerEmbedding[id].begin() + (l + 1) * perLayer);
      // The normalised projection and the token's own embedding, scaled by sqrt(perLayer), are
      // summed and multiplied by sqrt(0.5).
      inputs[t].push_back(scaled(
          add(norm(part, m + "per_layer_projection_norm"), scaled(own, std::sqrt(static_cast<double>(perLayer)))),
          std::sqrt(0.5)));
    }
    // Stream 0 is the plain embedding and must be pushed first, since streams are addressed by
    // index from here on.
    streams[t].push_back(h0);
    for (std::size_t k = 1; k < n; ++k) {
      const Vector s = apply(m + "altup_projections." + std::to_string(k - 1), h0);
      // Rescales each projected stream to the root mean square of the embedding. The tiny lower
      // bound keeps an all-zero projection from dividing by 0.
      streams[t].push_back(scaled(s, rms(h0) / std::max(rms(s), 1e-38)));
    }
  }

  // The keys and values each layer stored (rotated), for the shared layers.
  std::vector<Matrix> storedKeys(N), storedValues(N);
  // Later layers overwrite earlier ones, so each variable ends at the last layer of its kind that
  // stores keys and values. With 30 layers and 10 shared, layers 0 to 19 are scanned.
  std::int64_t lastFull = 0, lastSliding = 0;
  for (std::size_t i = 0; i < N - shared; ++i)
    (types[i] == "full_attention" ? lastFull : lastSliding) = static_cast<std::int64_t>(i);

  for (std::size_t layer = 0; layer < N; ++layer) {
    const std::string p = m + "layers." + std::to_string(layer) + ".";
    const bool sliding = types[layer] == "sliding_attention";
    // Sliding layers rotate with their own base. A sharing layer takes its keys from a layer of
    // the same kind, so its queries and those keys were turned with the same base.
    const double base = sliding ? c.at("rope_local_base_freq").get<double>() : c.at("rope_theta").get<double>();
    // Turns one stream into mixing modes between -1 and 1. It runs twice per layer: on the active
    // stream before the prediction, and on the layer's result before the correction.
    auto router = [&](const Vector& x) {
      const Vector r = scaled(norm(x, p + "altup.router_norm"), 1.0 / static_cast<double>(H));
      Vector out = apply(p + "altup.modality_router", r);
      for (double& v : out) v = std::tanh(v);
      return out;
    };
    // Works on a copy of the weights and limits each coefficient to the range from -clip to clip.
    auto coefficients = [&](const std::string& name) {
      Matrix weights = w.matrix(name);
      if (clip > 0)
        for (Vector& row : weights)
          for (double& v : row) v = std::clamp(v, -clip, clip);
      return weights;
    };
    const Matrix prediction = coefficients(p + "altup.prediction_coefs");
    const Matrix correction = coefficients(p + "altup.correction_coefs");

    std::vector<std::vector<Vector>> predicted(T);
    Matrix normed(T), laurel(T);
    // First half of the layer: predict every stream, then prepare the attention input and the
    // Laurel branch from the active stream.
    for (std::size_t t = 0; t < T; ++t) {
      const Vector modes = router(streams[t][active]);
      for (std::size_t i = 0; i < n; ++i) {
        Vector out = streams[t][i];
        for (std::size_t j = 0; j < n; ++j) {
          double factor = 0;
          // Row i * n + j holds the weights from stream j to stream i, so with four streams row 6
          // feeds stream 2 into stream 1. The modes blend that row into one factor.
          for (std::size_t e = 0; e < n; ++e) factor += prediction[i * n + j][e] * modes[e];
          // Reads the old streams, not the predicted ones, so the result does not depend on the
          // order in which streams are handled.
          out = add(out, scaled(streams[t][j], factor));
        }
        predicted[t].push_back(out);
      }
      normed[t] = norm(predicted[t][active], p + "input_layernorm");
      // Laurel is two chained projections and a norm, with its own residual around the normalised
      // input. It is added to the attention result further down.
      laurel[t] = add(normed[t], norm(apply(p + "laurel.linear_right", apply(p + "laurel.linear_left", normed[t])),
                                      p + "laurel.post_laurel_norm"));
    }

    // Attention, scale 1.
    Matrix q = linear(normed, w.matrix(p + "self_attn.q_proj"));
    // Queries are normalised head by head, on slices of D features, and rotated afterwards. The
    // norm weights differ per feature, so exchanging the two steps would change the result.
    for (Vector& row : q)
      for (std::size_t k = 0; k < heads; ++k) {
        const Vector part = norm(Vector(row.begin() + k * D, row.begin() + (k + 1) * D), p + "self_attn.q_norm");
        std::copy(part.begin(), part.end(), row.begin() + k * D);
      }
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t k = 0; k < heads; ++k)
        rotate(q[t], k * D, static_cast<int>(D), false, base, 1, static_cast<double>(t));
    Matrix keys, values;
    if (layer >= N - shared) {
      // Queries still come from the current layer; keys and values are taken over already
      // normalised and rotated, so they must not be turned a second time.
      const auto source = static_cast<std::size_t>(sliding ? lastSliding : lastFull);
      keys = storedKeys[source];
      values = storedValues[source];
    } else {
      keys = linear(normed, w.matrix(p + "self_attn.k_proj"));
      values = linear(normed, w.matrix(p + "self_attn.v_proj"));
      // Values get a norm without learned weights, expressed as weights of one, and are not
      // rotated.
      const Vector ones(D, 1.0);
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < kvHeads; ++k) {
          const Vector key =
              norm(Vector(keys[t].begin() + k * D, keys[t].begin() + (k + 1) * D), p + "self_attn.k_norm");
          std::copy(key.begin(), key.end(), keys[t].begin() + k * D);
          rotate(keys[t], k * D, static_cast<int>(D), false, base, 1, static_cast<double>(t));
          const Vector value = rmsNorm(Vector(values[t].begin() + k * D, values[t].begin() + (k + 1) * D), ones, eps);
          std::copy(value.begin(), value.end(), values[t].begin() + k * D);
        }
      // Saved for every layer that computes its own, although just the last one of each kind is
      // read again.
      storedKeys[layer] = keys;
      storedValues[layer] = values;
    }
    Matrix attended(T, Vector(heads * D, 0.0));
    for (std::size_t k = 0; k < heads; ++k) {
      // Consecutive query heads share one key/value head: with 8 heads and 2 key/value heads,
      // heads 0 to 3 read 0 and heads 4 to 7 read 1.
      const std::size_t kvHead = k / (heads / kvHeads);
      for (std::size_t i = 0; i < T; ++i) {
        // The window counts the position itself: a window of 4 at position 5 starts at 2 and
        // covers 2 to 5.
        const std::size_t first = sliding && i >= window ? i + 1 - window : 0;
        // Entries before `first` stay 0 and are left out of the loops below, so they take no share
        // of the softmax.
        Vector scores(i + 1);
        double top = -std::numeric_limits<double>::infinity(), total = 0;
        for (std::size_t j = first; j <= i; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < D; ++d) dot += q[i][k * D + d] * keys[j][kvHead * D + d];
          top = std::max(top, scores[j] = dot);
        }
        // Subtracting the largest score makes the biggest exponent 0. The quotients are unchanged,
        // but large scores can no longer overflow exp.
        for (std::size_t j = first; j <= i; ++j) total += (scores[j] = std::exp(scores[j] - top));
        for (std::size_t j = first; j <= i; ++j)
          for (std::size_t d = 0; d < D; ++d) attended[i][k * D + d] += scores[j] / total * values[j][kvHead * D + d];
      }
    }
    const Matrix output = linear(attended, w.matrix(p + "self_attn.o_proj"));

    const double sparsity =
        c.contains("activation_sparsity_pattern") ? c["activation_sparsity_pattern"][layer].get<double>() : 0.0;
    for (std::size_t t = 0; t < T; ++t) {
      // The attention output is normalised before it joins the residual; then Laurel is added and
      // the sum is multiplied by sqrt(0.5).
      Vector h = scaled(add(add(predicted[t][active], norm(output[t], p + "post_attention_layernorm")), laurel[t]),
                        std::sqrt(0.5));
      const Vector input = norm(h, p + "pre_feedforward_layernorm");
      Vector gate = apply(p + "mlp.gate_proj", input);
      const Vector up = apply(p + "mlp.up_proj", input);
      if (sparsity > 0) {
        double mean = 0, variance = 0;
        for (double g : gate) mean += g;
        mean /= static_cast<double>(gate.size());
        for (double g : gate) variance += (g - mean) * (g - mean);
        variance /= static_cast<double>(gate.size());
        // sqrt(2) * inverseErf(2s - 1) is the normal quantile of s: a sparsity of 0.95 gives about
        // 1.645 deviations. With mean 0.5 and deviation 2 the cutoff is about 3.79, and roughly
        // 95% of normally distributed gates fall below it.
        const double cutoff = mean + std::sqrt(variance) * std::sqrt(2.0) * inverseErf(2 * sparsity - 1);
        // Surviving gates also lose the cutoff, so 5 becomes about 1.21 in that example. This has
        // to happen before the GELU.
        for (double& g : gate) g = std::max(g - cutoff, 0.0);
      }
      for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = tanhGelu(gate[i]) * up[i];
      h = add(h, norm(apply(p + "mlp.down_proj", gate), p + "post_feedforward_layernorm"));

      const Vector modes = router(h);
      // The innovation is what this layer changed in the active stream, measured against its
      // prediction rather than its value before the layer.
      Vector innovation = h;
      for (std::size_t i = 0; i < H; ++i) innovation[i] -= predicted[t][active][i];
      std::vector<Vector> corrected;
      for (std::size_t i = 0; i < n; ++i) {
        // Starting from 1 means that zero coefficients pass the whole innovation on to a stream.
        double factor = 1;
        for (std::size_t e = 0; e < n; ++e) factor += correction[i][e] * modes[e];
        corrected.push_back(add(predicted[t][i], scaled(innovation, factor)));
      }
      // A copy, because the output scale below applies to the per-layer input branch alone.
      // corrected[active] keeps its unscaled value for the next layer.
      Vector first = corrected[active];
      if (c.at("altup_correct_scale").get<bool>()) {
        const Vector& scale = w.flat(p + "altup.correct_output_scale");
        for (std::size_t i = 0; i < H; ++i) first[i] *= scale[i];
      }
      Vector gated = apply(p + "per_layer_input_gate", first);
      // The per-layer input prepared from the token at the start acts here as a multiplier on the
      // gate.
      for (std::size_t i = 0; i < gated.size(); ++i) gated[i] = tanhGelu(gated[i]) * inputs[t][layer][i];
      const Vector projected = norm(apply(p + "per_layer_projection", gated), p + "post_per_layer_input_norm");
      // Stream 0 is skipped, so the per-layer inputs reach it only through the mixing in later
      // layers.
      for (std::size_t k = 1; k < n; ++k) corrected[k] = add(corrected[k], projected);
      streams[t] = corrected;
    }
  }

  const double cap = c.at("final_logit_softcapping");
  Matrix logits;
  for (std::size_t t = 0; t < T; ++t) {
    // Stream 0 sets the size that the other streams are rescaled to before averaging.
    const double target = rms(streams[t][0]);
    Vector mean = streams[t][0];
    for (std::size_t k = 1; k < n; ++k) {
      const Vector s = apply(m + "altup_unembed_projections." + std::to_string(k - 1), streams[t][k]);
      mean = add(mean, scaled(s, target / std::max(rms(s), 1e-38)));
    }
    // Averages over all n streams, stream 0 included, and then applies the final norm.
    const Vector h = norm(scaled(mean, 1.0 / static_cast<double>(n)), m + "norm");
    // The unscaled embedding matrix doubles as the output head.
    Vector row = linear(h, embedding);
    // Keeps every logit between -cap and cap while preserving their order: with a cap of 30, 60
    // becomes 30 * tanh(2), about 28.9.
    for (double& v : row) v = std::tanh(v / cap) * cap;
    logits.push_back(row);
  }
  return logits;
}

// Gemma, Gemma 2 and Gemma 3: the offset norms (1 + weight), the embedding
// scale in the embedding's element type (Gemma 3 rounds it to bfloat16
// first), the GELU "hidden_activation" (else "hidden_act") names (Gemma 3:
// always the tanh form), Gemma 2's soft caps, four norms a layer and local
// layers ("layer_types", else the even ones when there is a window), Gemma
// 3's query/key norms, local layers with their own rotary base and window,
// and its head.
Matrix gemmaForward(const std::filesystem::path& folder, const nlohmann::json& c,
                    const std::vector<std::int32_t>& tokens, bool hiddenOnly) {
  const ReferenceWeights w(folder, c);
  const std::string family = c.at("model_type");
  const bool gemma2 = family == "gemma2", gemma3 = family == "gemma3" || family == "gemma3_text";
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("hidden_size"), D = c.at("head_dim");
  const std::size_t heads = c.at("num_attention_heads"), kvHeads = c.at("num_key_value_heads");
  const std::int64_t layers = c.at("num_hidden_layers");
  const double eps = c.at("rms_norm_eps");
  // The pattern length is used by the Gemma 3 branch of isLocal alone, so 0 is never taken as a
  // divisor for the other families.
  const std::size_t pattern = gemma3 ? c.value("sliding_window_pattern", 6) : 0;
  const std::size_t window = gemma3 ? c.value("sliding_window", 512) : c.value("sliding_window", 4096);
  auto isLocal = [&](std::int64_t layer) {
    // The last layer of each group is global: with a pattern of 6, layers 0 to 4 are local and
    // layer 5 is global, then 11, 17 and so on.
    if (gemma3) return static_cast<std::size_t>(layer) % pattern != pattern - 1;
    if (!gemma2) return false;
    if (c.contains("layer_types")) return c["layer_types"][static_cast<std::size_t>(layer)] == "sliding_attention";
    return c.contains("sliding_window") && layer % 2 == 0;
  };
  const std::string activation =
      c.contains("hidden_activation") ? c.value("hidden_activation", "") : c.value("hidden_act", "gelu");
  const bool tanhActivation = gemma3 || activation == "gelu_pytorch_tanh" || activation == "gelu_new";
  // "query_pre_attn_scalar" replaces the head width under the root; its default of 256 gives a
  // scale of 1/16.
  const double attentionScale = gemma2 || gemma3 ? 1.0 / std::sqrt(c.value("query_pre_attn_scalar", 256.0))
                                                 : 1.0 / std::sqrt(static_cast<double>(D));

  const Matrix embedding = w.matrix("model.embed_tokens");
  // The product is formed in the embedding's element type: bfloat16 unless
  // the folder is float32 (quantised embeddings give bfloat16 rows too).
  const bool narrow = c.contains("quantization") || c.value("torch_dtype", "float32") != "float32";
  // The root is taken in float, so the factor carries single-precision rounding before any further
  // narrowing.
  double factor = static_cast<float>(std::sqrt(static_cast<float>(H)));
  // Narrowing can shift the factor visibly: a hidden size of 1152 gives 33.94, and the nearest
  // bfloat16 value is 34.
  if (gemma3 || narrow) factor = bfloat16Rounded(factor);
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) {
    // Token ids index the embedding without a range check, so each must be at least 0 and below
    // the row count.
    h[t] = embedding[static_cast<std::size_t>(tokens[t])];
    for (double& v : h[t]) v *= factor;
  }

  auto offsetNorm = [&](const Vector& x, const std::string& name) {
    // The weight is copied before 1 is added, so the stored one is never shifted twice.
    Vector weight = w.flat(name + ".weight");
    for (double& v : weight) v += 1.0;
    return rmsNorm(x, weight, eps);
  };
  auto norm = [&](const Matrix& x, const std::string& name) {
    Matrix out;
    for (const Vector& row : x) out.push_back(offsetNorm(row, name));
    return out;
  };
  // Normalises each head's slice in place, with one weight vector of D features shared by all
  // heads.
  auto headNorm = [&](Matrix& x, std::size_t count, const std::string& name) {
    for (Vector& row : x)
      for (std::size_t k = 0; k < count; ++k) {
        const Vector normed = offsetNorm(Vector(row.begin() + k * D, row.begin() + (k + 1) * D), name);
        std::copy(normed.begin(), normed.end(), row.begin() + k * D);
      }
  };
  auto softCap = [](double v, double cap) { return std::tanh(v / cap) * cap; };

  // Expects rows that are already normalised and returns the projected branch, which the caller
  // may normalise again before adding it.
  auto attention = [&](const Matrix& x, const std::string& p, std::int64_t layer) {
    Matrix q = linear(x, w.matrix(p + "q_proj")), k = linear(x, w.matrix(p + "k_proj")),
           v = linear(x, w.matrix(p + "v_proj"));
    const bool local = isLocal(layer);
    double base = c.value("rope_theta", gemma3 ? 1e6 : 10000.0), positionScale = 1;
    bool traditional = !gemma3 && c.value("rope_traditional", false);
    if (gemma3) {
      headNorm(q, heads, p + "q_norm");
      headNorm(k, kvHeads, p + "k_norm");
      // Linear position scaling reaches global layers only; local ones keep a scale of 1 and
      // switch to their own base.
      if (local)
        base = c.value("rope_local_base_freq", 10000.0);
      else if (c.contains("rope_scaling") && c["rope_scaling"].value("type", "") == "linear")
        positionScale = 1.0 / c["rope_scaling"]["factor"].get<double>();
    }
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t n = 0; n < heads; ++n)
        rotate(q[t], n * D, static_cast<int>(D), traditional, base, positionScale, static_cast<double>(t));
      for (std::size_t n = 0; n < kvHeads; ++n)
        rotate(k[t], n * D, static_cast<int>(D), traditional, base, positionScale, static_cast<double>(t));
    }
    Matrix out(T, Vector(heads * D, 0.0));
    for (std::size_t n = 0; n < heads; ++n) {
      const std::size_t kvHead = n / (heads / kvHeads);
      for (std::size_t i = 0; i < T; ++i) {
        const std::size_t first = local && i >= window ? i + 1 - window : 0;
        Vector scores(i + 1);
        double top = -std::numeric_limits<double>::infinity(), total = 0;
        for (std::size_t j = first; j <= i; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < D; ++d) dot += q[i][n * D + d] * k[j][kvHead * D + d];
          scores[j] = dot * attentionScale;
          // The cap goes on after the scale and before the largest score is taken, so the softmax
          // sees capped scores.
          if (gemma2) scores[j] = softCap(scores[j], c.at("attn_logit_softcapping"));
          top = std::max(top, scores[j]);
        }
        for (std::size_t j = first; j <= i; ++j) total += (scores[j] = std::exp(scores[j] - top));
        for (std::size_t j = first; j <= i; ++j)
          for (std::size_t d = 0; d < D; ++d) out[i][n * D + d] += scores[j] / total * v[j][kvHead * D + d];
      }
    }
    return linear(out, w.matrix(p + "o_proj"));
  };
  auto mlp = [&](const Matrix& x, const std::string& p) {
    Matrix gate = linear(x, w.matrix(p + "gate_proj"));
    const Matrix up = linear(x, w.matrix(p + "up_proj"));
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < gate[t].size(); ++i)
        gate[t][i] = (tanhActivation ? tanhGelu(gate[t][i]) : exactGelu(gate[t][i])) * up[t][i];
    return linear(gate, w.matrix(p + "down_proj"));
  };
  // Adds a finished branch into the running state. Each branch is computed in full from the old
  // rows before any of them changes.
  auto addInto = [&](const Matrix& branch) {
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += branch[t][i];
  };

  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    // "post_attention_layernorm" plays two roles: for Gemma it normalises the feed-forward input,
    // while in the four-norm layout below it normalises the attention output.
    if (family == "gemma") {
      addInto(attention(norm(h, p + "input_layernorm"), p + "self_attn.", layer));
      addInto(mlp(norm(h, p + "post_attention_layernorm"), p + "mlp."));
    } else {
      addInto(norm(attention(norm(h, p + "input_layernorm"), p + "self_attn.", layer), p + "post_attention_layernorm"));
      addInto(norm(mlp(norm(h, p + "pre_feedforward_layernorm"), p + "mlp."), p + "post_feedforward_layernorm"));
    }
  }
  h = norm(h, "model.norm");
  if (hiddenOnly) return h;
  // A stored head is used for Gemma 3 alone; otherwise the logits come from the embedding rows
  // without the input factor.
  Matrix logits = linear(h, gemma3 && w.has("lm_head.weight") ? w.matrix("lm_head") : embedding);
  if (gemma2)
    for (Vector& row : logits)
      for (double& v : row) v = softCap(v, c.at("final_logit_softcapping"));
  return logits;
}

}  // namespace

namespace {

// Every row RMS-normed with the weight stored under `name`.
Matrix rmsNormRows(const ReferenceWeights& w, Matrix x, const std::string& name, double eps) {
  // The rows arrive by value, so the caller's matrix survives unless it is moved in.
  for (Vector& row : x) row = rmsNorm(row, w.flat(name + ".weight"), eps);
  return x;
}

// x W^T, plus the bias when the checkpoint stores one.
Matrix linearWithBias(const ReferenceWeights& w, const Matrix& x, const std::string& name) {
  const std::string bias = name + ".bias";
  // The bias is passed as a pointer, and checking for it first lets the same call serve
  // checkpoints with and without biases.
  return w.has(bias) ? linear(x, w.matrix(name), &w.flat(bias)) : linear(x, w.matrix(name));
}

// Causal attention over rows of heads x D features: query head n reads
// key/value head n / (heads / kvHeads); with a window, position i sees the
// last `window` positions only; positions from `openFrom` on see every
// position.
Matrix causalAttention(const Matrix& q, const Matrix& k, const Matrix& v, std::size_t heads, std::size_t kvHeads,
                       std::size_t D, double scale, std::size_t window = 0,
                       std::size_t openFrom = std::numeric_limits<std::size_t>::max()) {
  const std::size_t T = q.size();
  Matrix out(T, Vector(heads * D, 0.0));
  for (std::size_t n = 0; n < heads; ++n) {
    // `heads` must be a multiple of `kvHeads`; with 12 and 3, query heads 4 to 7 read key/value
    // head 1.
    const std::size_t g = n / (heads / kvHeads);
    for (std::size_t i = 0; i < T; ++i) {
      // A window of 0 means no limit. The window bounds the start only, and `openFrom` below
      // decides the end.
      const std::size_t first = window > 0 && i >= window ? i + 1 - window : 0;
      // With five positions and openFrom = 3, position 2 reads 0 to 2 while positions 3 and 4 read
      // 0 to 4. The default is the largest index value, which leaves every position causal.
      const std::size_t last = i >= openFrom ? T - 1 : i;
      Vector scores(last + 1);
      double top = -std::numeric_limits<double>::infinity(), total = 0;
      for (std::size_t j = first; j <= last; ++j) {
        double dot = 0;
        for (std::size_t e = 0; e < D; ++e) dot += q[i][n * D + e] * k[j][g * D + e];
        // The running maximum is subtracted before exp in the next loop, so large scores cannot
        // overflow.
        top = std::max(top, scores[j] = dot * scale);
      }
      for (std::size_t j = first; j <= last; ++j) total += (scores[j] = std::exp(scores[j] - top));
      for (std::size_t j = first; j <= last; ++j)
        for (std::size_t e = 0; e < D; ++e) out[i][n * D + e] += scores[j] / total * v[j][g * D + e];
    }
  }
  return out;
}

// The final-normed hidden states of one pass and, unless `hiddenOnly`, the
// logits from them (then the hidden states are not returned).
// NanoChat: norms without weights, pairs turned by minus the usual angle,
// queries and keys normalised after the rotation, a squared-ReLU
// feed-forward, its own head and soft-capped logits.
Matrix nanochatForward(const std::filesystem::path& folder, const nlohmann::json& c,
                       const std::vector<std::int32_t>& tokens, bool hiddenOnly) {
  const ReferenceWeights w(folder, c);
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("hidden_size"), heads = c.at("num_attention_heads");
  const std::size_t kvHeads = c.value("num_key_value_heads", heads), D = H / heads;
  const double eps = c.value("rms_norm_eps", 1e-5), base = c.value("rope_theta", 10000.0);
  const double cap = c.value("logits_softcap", 15.0);
  auto rms = [&](Vector x) {
    double squares = 0;
    for (double v : x) squares += v * v;
    // The epsilon sits inside the root, so an all-zero row stays zero instead of dividing by 0.
    const double scale = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + eps);
    for (double& v : x) v *= scale;
    return x;
  };
  auto rmsRows = [&](Matrix x) {
    for (Vector& row : x) row = rms(row);
    return x;
  };
  auto rmsHeads = [&](Matrix& x, std::size_t count) {
    for (Vector& row : x)
      for (std::size_t n = 0; n < count; ++n) {
        const Vector normed = rms(Vector(row.begin() + n * D, row.begin() + (n + 1) * D));
        std::copy(normed.begin(), normed.end(), row.begin() + n * D);
      }
  };
  const Matrix embedding = w.matrix("transformer.wte");
  Matrix h(T);
  // Embedded rows are normalised once here, and the result is what the residual sum starts from;
  // each layer normalises its input again.
  for (std::size_t t = 0; t < T; ++t) h[t] = rms(embedding[static_cast<std::size_t>(tokens[t])]);
  const std::int64_t layers = c.at("num_hidden_layers");
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "transformer.h." + std::to_string(layer) + ".";
    const Matrix x = rmsRows(h);
    Matrix q = linear(x, w.matrix(p + "attn.c_q")), k = linear(x, w.matrix(p + "attn.c_k"));
    const Matrix v = linear(x, w.matrix(p + "attn.c_v"));
    for (std::size_t t = 0; t < T; ++t) {
      // The position scale of -1 is what reverses the turning direction. Queries and keys must
      // share it, because attention depends on the angle between them.
      for (std::size_t n = 0; n < heads; ++n) rotate(q[t], n * D, static_cast<int>(D), false, base, -1, double(t));
      for (std::size_t n = 0; n < kvHeads; ++n) rotate(k[t], n * D, static_cast<int>(D), false, base, -1, double(t));
    }
    // A rotation does not change a head's length, so this norm gives the same scale as one taken
    // earlier, apart from rounding.
    rmsHeads(q, heads);
    rmsHeads(k, kvHeads);
    const Matrix out = causalAttention(q, k, v, heads, kvHeads, D, 1.0 / std::sqrt(static_cast<double>(D)));
    const Matrix attended = linear(out, w.matrix(p + "attn.c_proj"));
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += attended[t][i];
    Matrix up = linear(rmsRows(h), w.matrix(p + "mlp.c_fc"));
    // Squared ReLU: -2 gives 0 and 3 gives 9.
    for (Vector& row : up)
      for (double& value : row) value = std::max(value, 0.0) * std::max(value, 0.0);
    const Matrix fed = linear(up, w.matrix(p + "mlp.c_proj"));
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += fed[t][i];
  }
  h = rmsRows(h);
  if (hiddenOnly) return h;
  Matrix logits = linear(h, w.matrix("lm_head"));
  // A cap of 0 or less switches the limit off; otherwise the logits stay between -cap and cap.
  if (cap > 0)
    for (Vector& row : logits)
      for (double& value : row) value = cap * std::tanh(value / cap);
  return logits;
}

// OLMo 2 and OLMo 3: no norm in front of the sublayers, RMS norms over the
// whole query and key projections before the split into heads, norms on
// both branch outputs; OLMo 3 layers whose "layer_types" entry is not
// "full_attention" see the last sliding_window positions only. Only the
// default rotation is computed here.
Matrix olmoForward(const std::filesystem::path& folder, const nlohmann::json& c,
                   const std::vector<std::int32_t>& tokens, bool hiddenOnly) {
  const ReferenceWeights w(folder, c);
  const bool olmo3 = c.at("model_type") == "olmo3";
  // Stops instead of returning numbers computed with the wrong angles; a null entry counts as no
  // scaling.
  if (c.contains("rope_scaling") && !c["rope_scaling"].is_null())
    throw std::runtime_error("olmo: only the default rotation is computed here");
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("hidden_size"), heads = c.at("num_attention_heads");
  const std::size_t kvHeads = c.value("num_key_value_heads", heads);
  const std::size_t D = c.contains("head_dim") ? c["head_dim"].get<std::size_t>() : H / heads;
  const double eps = c.at("rms_norm_eps"), base = c.value("rope_theta", 10000.0);
  // When the setting is absent, OLMo 2 reuses the embedding as its head and OLMo 3 does not.
  const bool tied = c.value("tie_word_embeddings", !olmo3);
  const std::int64_t layers = c.at("num_hidden_layers");
  auto sliding = [&](std::int64_t layer) {
    if (!olmo3) return false;
    // Without a list every fourth layer is full: layers 0 to 2 slide, layer 3 sees everything,
    // then layer 7.
    if (!c.contains("layer_types")) return (layer + 1) % 4 != 0;
    return c["layer_types"][static_cast<std::size_t>(layer)] != "full_attention";
  };
  // The window is required for OLMo 3 and never looked up for OLMo 2, whose layers all get 0.
  const std::size_t window = olmo3 ? c.at("sliding_window").get<std::size_t>() : 0;
  auto norm = [&](Matrix x, const std::string& name) { return rmsNormRows(w, std::move(x), name, eps); };
  auto project = [&](const Matrix& x, const std::string& name) { return linearWithBias(w, x, name); };
  const Matrix embedding = w.matrix("model.embed_tokens");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) h[t] = embedding[static_cast<std::size_t>(tokens[t])];
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    // The raw residual state goes into the projection. The norm spans heads * D features at once,
    // so it has to come before rotate treats the row as separate heads.
    Matrix q = norm(project(h, p + "self_attn.q_proj"), p + "self_attn.q_norm");
    Matrix k = norm(project(h, p + "self_attn.k_proj"), p + "self_attn.k_norm");
    const Matrix v = project(h, p + "self_attn.v_proj");
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t n = 0; n < heads; ++n) rotate(q[t], n * D, static_cast<int>(D), false, base, 1, double(t));
      for (std::size_t n = 0; n < kvHeads; ++n) rotate(k[t], n * D, static_cast<int>(D), false, base, 1, double(t));
    }
    const Matrix out = causalAttention(q, k, v, heads, kvHeads, D, 1.0 / std::sqrt(static_cast<double>(D)),
                                       sliding(layer) ? window : 0);
    // The branch is normalised before it is added, so the residual sum itself is left unnormalised
    // until the end.
    const Matrix attended = norm(project(out, p + "self_attn.o_proj"), p + "post_attention_layernorm");
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += attended[t][i];
    const Matrix gate = project(h, p + "mlp.gate_proj"), up = project(h, p + "mlp.up_proj");
    Matrix inner = gate;
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < inner[t].size(); ++i) inner[t][i] = silu(gate[t][i]) * up[t][i];
    const Matrix fed = norm(project(inner, p + "mlp.down_proj"), p + "post_feedforward_layernorm");
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += fed[t][i];
  }
  h = norm(h, "model.norm");
  if (hiddenOnly) return h;
  return linear(h, tied ? embedding : w.matrix("lm_head"));
}

// OpenELM: pre-normalised layers whose head count (query heads: the output
// projection's input width over head_dim; a quarter of them key/value
// heads) and feed-forward width (half of proj_1's outputs) come from the
// checkpoint's shapes; one joined query/key/value projection, per-head
// query and key norms when present, a gated feed-forward whose first half
// is the gate.
Matrix openelmForward(const std::filesystem::path& folder, const nlohmann::json& c,
                      const std::vector<std::int32_t>& tokens, bool hiddenOnly) {
  const ReferenceWeights w(folder, c);
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("model_dim"), D = c.at("head_dim");
  // Both numbers are fixed here rather than read from the configuration.
  const double eps = 1e-6, base = 10000;
  const bool tied = c.value("share_input_output_layers", true);
  const std::int64_t layers = c.at("num_transformer_layers");
  auto norm = [&](Matrix x, const std::string& name) {
    for (Vector& row : x) row = rmsNorm(row, w.flat(name + ".weight"), eps);
    return x;
  };
  const Matrix embedding = w.matrix("transformer.token_embeddings");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) h[t] = embedding[static_cast<std::size_t>(tokens[t])];
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "transformer.layers." + std::to_string(layer) + ".";
    const Matrix out = w.matrix(p + "attn.out_proj");
    // Layers may differ in size, so the counts are derived inside the loop: an input width of 768
    // with D = 64 gives 12 query heads and 3 key/value heads. At least 4 query heads are needed,
    // or the later division by kvHeads fails.
    const std::size_t heads = out[0].size() / D, kvHeads = heads / 4;
    const Matrix qkv = linear(norm(h, p + "attn_norm"), w.matrix(p + "attn.qkv_proj"));
    Matrix q(T), k(T), v(T);
    for (std::size_t t = 0; t < T; ++t) {
      // Splits the joined row into queries, keys and values in that order: with 12 and 3 heads of
      // 64 features, 768, then 192, then the remaining 192.
      q[t].assign(qkv[t].begin(), qkv[t].begin() + heads * D);
      k[t].assign(qkv[t].begin() + heads * D, qkv[t].begin() + (heads + kvHeads) * D);
      v[t].assign(qkv[t].begin() + (heads + kvHeads) * D, qkv[t].end());
    }
    auto headNorm = [&](Matrix& x, std::size_t count, const std::string& name) {
      // A checkpoint without this norm leaves the heads unchanged.
      if (!w.has(name + ".weight")) return;
      for (Vector& row : x)
        for (std::size_t n = 0; n < count; ++n) {
          const Vector normed =
              rmsNorm(Vector(row.begin() + n * D, row.begin() + (n + 1) * D), w.flat(name + ".weight"), eps);
          std::copy(normed.begin(), normed.end(), row.begin() + n * D);
        }
    };
    headNorm(q, heads, p + "attn.q_norm");
    headNorm(k, kvHeads, p + "attn.k_norm");
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t n = 0; n < heads; ++n) rotate(q[t], n * D, static_cast<int>(D), false, base, 1, double(t));
      for (std::size_t n = 0; n < kvHeads; ++n) rotate(k[t], n * D, static_cast<int>(D), false, base, 1, double(t));
    }
    const Matrix attended = causalAttention(q, k, v, heads, kvHeads, D, 1.0 / std::sqrt(static_cast<double>(D)));
    // Reuses the matrix whose width gave the head count, so it is read once per layer.
    const Matrix projected = linear(attended, out);
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += projected[t][i];
    const Matrix both = linear(norm(h, p + "ffn_norm"), w.matrix(p + "ffn.proj_1"));
    const std::size_t width = both[0].size() / 2;
    Matrix inner(T, Vector(width));
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < width; ++i) inner[t][i] = silu(both[t][i]) * both[t][width + i];
    const Matrix fed = linear(inner, w.matrix(p + "ffn.proj_2"));
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += fed[t][i];
  }
  h = norm(h, "transformer.norm");
  if (hiddenOnly) return h;
  return linear(h, tied ? embedding : w.matrix("lm_head"));
}

// The Nemotron diffusion model: the Llama layout under "encoder." with the
// biases the checkpoint carries, the rotary base from
// rope_parameters["rope_theta"] when given, rotated queries at position p
// multiplied by 1 + beta ln(1 + floor(p / M)) when rope_parameters holds
// "llama_4_scaling_beta" and "original_max_position_embeddings", and the
// head "diffusion_head". Positions before `openFrom` attend causally;
// positions from `openFrom` on attend to every position of the pass.
Matrix nemotronForward(const std::filesystem::path& folder, const nlohmann::json& c,
                       const std::vector<std::int32_t>& tokens, std::size_t openFrom, bool hiddenOnly) {
  const ReferenceWeights w(folder, c);
  const std::size_t T = tokens.size();
  const std::size_t H = c.at("hidden_size"), heads = c.at("num_attention_heads");
  const std::size_t kvHeads = c.value("num_key_value_heads", heads);
  const std::size_t D = c.contains("head_dim") ? c["head_dim"].get<std::size_t>() : H / heads;
  const double eps = c.at("rms_norm_eps");
  // An empty object stands in for absent parameters, so the contains checks below work without a
  // special case.
  const nlohmann::json parameters = c.value("rope_parameters", nlohmann::json::object());
  double base = c.value("rope_theta", 1e6);
  if (parameters.contains("rope_theta")) base = parameters["rope_theta"];
  auto temperature = [&](std::size_t t) {
    if (!parameters.contains("llama_4_scaling_beta") || !parameters.contains("original_max_position_embeddings"))
      return 1.0;
    const double m = parameters["original_max_position_embeddings"];
    // The factor grows in steps of M positions: with M = 8192 and beta = 0.1 it is 1 up to
    // position 8191 and 1 + 0.1 ln 2, about 1.069, from 8192 on.
    return 1.0 + parameters["llama_4_scaling_beta"].get<double>() * std::log(std::floor(double(t) / m) + 1.0);
  };
  auto norm = [&](Matrix x, const std::string& name) { return rmsNormRows(w, std::move(x), name, eps); };
  auto project = [&](const Matrix& x, const std::string& name) { return linearWithBias(w, x, name); };
  const Matrix embedding = w.matrix("encoder.embed_tokens");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) h[t] = embedding[static_cast<std::size_t>(tokens[t])];
  const std::int64_t layers = c.at("num_hidden_layers");
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  for (std::int64_t layer = 0; layer < layers; ++layer) {
    const std::string p = "encoder.layers." + std::to_string(layer) + ".";
    const Matrix x = norm(h, p + "input_layernorm");
    Matrix q = project(x, p + "self_attn.q_proj"), k = project(x, p + "self_attn.k_proj");
    const Matrix v = project(x, p + "self_attn.v_proj");
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t n = 0; n < heads; ++n) rotate(q[t], n * D, static_cast<int>(D), false, base, 1, double(t));
      for (std::size_t n = 0; n < kvHeads; ++n) rotate(k[t], n * D, static_cast<int>(D), false, base, 1, double(t));
      // Scaling a query scales its whole row of scores, which sharpens the softmax at later
      // positions. Keys stay unscaled, so the factor depends on the reading position alone.
      for (double& value : q[t]) value *= temperature(t);
    }
    // The window is 0, so `openFrom` alone decides what a position can see.
    const Matrix out = causalAttention(q, k, v, heads, kvHeads, D, scale, 0, openFrom);
    const Matrix attended = project(out, p + "self_attn.o_proj");
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += attended[t][i];
    const Matrix y = norm(h, p + "post_attention_layernorm");
    const Matrix gate = project(y, p + "mlp.gate_proj"), up = project(y, p + "mlp.up_proj");
    Matrix inner = gate;
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < inner[t].size(); ++i) inner[t][i] = silu(gate[t][i]) * up[t][i];
    const Matrix fed = project(inner, p + "mlp.down_proj");
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) h[t][i] += fed[t][i];
  }
  h = norm(h, "encoder.norm");
  if (hiddenOnly) return h;
  return linear(h, w.matrix("diffusion_head"));
}

// Chooses the pass by "model_type". Families without a dedicated function continue below, where
// describe throws for a name it does not know.
Matrix forward(const std::filesystem::path& folder, const std::vector<std::int32_t>& tokens, bool hiddenOnly) {
  std::ifstream configFile(folder / "config.json");
  const auto config = nlohmann::json::parse(configFile);
  if (config.at("model_type") == "nanochat") return nanochatForward(folder, config, tokens, hiddenOnly);
  if (config.at("model_type") == "olmo2" || config.at("model_type") == "olmo3")
    return olmoForward(folder, config, tokens, hiddenOnly);
  if (config.at("model_type") == "openelm") return openelmForward(folder, config, tokens, hiddenOnly);
  // Passing the sequence length as `openFrom` means no position reaches it, so the pass is causal
  // throughout.
  if (config.at("model_type") == "nemotron_labs_diffusion")
    return nemotronForward(folder, config, tokens, tokens.size(), hiddenOnly);
  // Must come before the prefix test below, which "gemma3n" would also match.
  if (config.at("model_type") == "gemma3n") return gemma3nForward(folder, config, tokens);
  if (config.at("model_type").get<std::string>().rfind("gemma", 0) == 0)
    return gemmaForward(folder, config, tokens, hiddenOnly);
  const Architecture a = describe(config);
  const ReferenceWeights w(folder, config);
  const std::string& f = a.family;
  const std::size_t T = tokens.size();
  const auto H = static_cast<std::size_t>(a.hidden), D = static_cast<std::size_t>(a.head);
  const std::size_t heads = static_cast<std::size_t>(a.heads), kvHeads = static_cast<std::size_t>(a.kvHeads);

  const bool internlm = f == "internlm2";
  // Lille-130m keeps its layers under "transformer.", joins the query, key
  // and value rows in one projection and normalises inside attention and
  // feed-forward.
  const bool lille = f == "lille-130m";
  const std::string root = lille ? "transformer." : "model.";
  const Matrix embedding = w.matrix(lille      ? "transformer.tok_embeddings"
                                    : internlm ? "model.tok_embeddings"
                                               : "model.embed_tokens");
  Matrix h(T);
  for (std::size_t t = 0; t < T; ++t) {
    // Ids are used as row numbers unchecked, so they must be valid for this vocabulary.
    h[t] = embedding[static_cast<std::size_t>(tokens[t])];
    for (double& v : h[t]) v *= a.embeddingMultiplier;
  }

  auto norm = [&](const Matrix& x, const std::string& name) {
    Matrix out;
    for (const Vector& row : x)
      out.push_back(f == "cohere" ? layerNorm(row, w.flat(name + ".weight"), w.flat(name + ".bias"), a.eps)
                                  : rmsNorm(row, w.flat(name + ".weight"), a.eps));
    return out;
  };
  auto biasOf = [&](const std::string& name) -> const Vector* {
    // A null pointer tells linear that there is no bias, so families with and without biases share
    // the code below.
    return w.has(name + ".bias") ? &w.flat(name + ".bias") : nullptr;
  };
  auto project = [&](const Matrix& x, const std::string& name) { return linear(x, w.matrix(name), biasOf(name)); };

  // InternLM2 grows its base once the sequence outgrows the trained length.
  double base = a.base;
  if (internlm) {
    const double n = static_cast<double>(T), trained = config.at("max_position_embeddings");
    // Up to the trained length the base stays as configured.
    if (n > trained) {
      const double s = a.positionScale, d = static_cast<double>(D);
      // With s = 1, twice the trained length and d = 128, the factor is 2^(128/126), about 2.022,
      // so a base of 10000 becomes about 20221. The base is narrowed to float first, and the one
      // result applies to every position of the pass.
      base = static_cast<double>(static_cast<float>(a.base)) * std::pow(s * n / trained - (s - 1), d / (d - 2));
    }
  }

  // Normalises head slices in place. The weight has D entries, so it is applied afresh to every
  // slice rather than across the row.
  auto headNorm = [&](Matrix& x, std::size_t count, const std::string& name) {
    const Vector& weight = w.flat(name + ".weight");
    for (Vector& row : x)
      for (std::size_t k = 0; k < count; ++k) {
        const Vector part(row.begin() + k * D, row.begin() + (k + 1) * D);
        const Vector normed = rmsNorm(part, weight, a.eps);
        std::copy(normed.begin(), normed.end(), row.begin() + k * D);
      }
  };

  // EXAONE 4: a layer is local when its (repeating) pattern character is
  // "L"; local layers see the last sliding_window positions and rotate,
  // global ones see everything and, with a pattern, do not rotate.
  const bool exaone = f == "exaone4";
  const bool mistral3 = f == "mistral3";
  const std::string pattern = exaone ? config.value("sliding_window_pattern", std::string()) : std::string();
  // The largest index value stands for no window: no position reaches it, so the first visible
  // position stays 0.
  const std::size_t window = (exaone || mistral3) && config.contains("sliding_window")
                                 ? config["sliding_window"].get<std::size_t>()
                                 : std::numeric_limits<std::size_t>::max();
  // Mistral3: the layers marked "sliding_attention" see the last
  // sliding_window positions.
  auto isLocal = [&](std::int64_t layer) {
    if (mistral3)
      return config.contains("layer_types") &&
             config["layer_types"][static_cast<std::size_t>(layer)] == "sliding_attention";
    // The pattern repeats over the layers: with "LLLG", layers 0 to 2 are local, 3 is global and 4
    // is local again. An empty pattern makes no layer local.
    return !pattern.empty() && pattern[static_cast<std::size_t>(layer) % pattern.size()] == 'L';
  };
  // Mistral3: queries at position t are multiplied by 1 + beta ln(floor(t /
  // M) + 1) when both settings are given and M is an integer.
  auto queryFactor = [&](std::size_t t) {
    if (!mistral3 || !config.contains("rope_parameters")) return 1.0;
    const auto& r = config["rope_parameters"];
    if (!r.contains("llama_4_scaling_beta") || !r.contains("original_max_position_embeddings") ||
        !r["original_max_position_embeddings"].is_number_integer())
      return 1.0;
    const double m = r["original_max_position_embeddings"].get<double>();
    // With M = 16384 and beta = 0.1, positions below 16384 keep a factor of 1 and position 16384
    // gets 1 + 0.1 ln 2, about 1.069.
    return 1.0 + r["llama_4_scaling_beta"].get<double>() * std::log(std::floor(static_cast<double>(t) / m) + 1.0);
  };

  // Baichuan-M1: a packed projection, keys and values mixed with their
  // predecessor by two taps per key/value head, and sliding-window layers
  // with their own head counts (which, in one pass, still see every earlier
  // position).
  auto baichuanAttention = [&](const Matrix& x, const std::string& p, std::int64_t layer) {
    const auto& slidingLayers = config.at("sliding_window_layers");
    const bool sliding = std::find(slidingLayers.begin(), slidingLayers.end(), layer) != slidingLayers.end();
    const auto layerHeads =
        static_cast<std::size_t>(sliding ? config.value("num_swa_attention_heads", a.heads) : a.heads);
    const auto layerKV =
        static_cast<std::size_t>(sliding ? config.value("num_swa_key_value_heads", a.kvHeads) : a.kvHeads);
    // The hidden width is split again by this layer's own head count, so sliding layers can have a
    // different head width than a.head.
    const std::size_t d = H / layerHeads;
    const auto window = config.at("conv_window").get<std::size_t>();
    const Matrix packed = project(x, p + "W_pack");
    Matrix q(T), k(T, Vector(layerKV * d)), v(T, Vector(layerKV * d));
    // A packed row holds H query features, then layerKV * d key features, then as many value
    // features; the two convolve calls below start at those offsets.
    for (std::size_t t = 0; t < T; ++t)
      q[t].assign(packed[t].begin(), packed[t].begin() + static_cast<std::ptrdiff_t>(H));
    auto convolve = [&](Matrix& out, std::size_t from, const std::string& name) {
      const Vector& taps = w.flat(p + name);
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t g = 0; g < layerKV; ++g)
          for (std::size_t i = 0; i < d; ++i) {
            const std::size_t column = from + g * d + i;
            // Reads the packed row, not the mixed output, so the effect reaches back exactly one
            // position. Position 0 has no predecessor and uses 0.
            const double previous = t > 0 ? packed[t - 1][column] : 0.0;
            // conv_window is the stride between the heads' taps, of which the first two are used.
            // Taps 0.25 and 0.75 turn a previous 4 and a current 8 into 7.
            out[t][g * d + i] = previous * taps[g * window] + packed[t][column] * taps[g * window + 1];
          }
    };
    convolve(k, H, "conv_k");
    convolve(v, H + layerKV * d, "conv_v");
    // Rotation follows the mixing, so both mixed positions enter with unrotated features and the
    // key gets the current position's angle.
    for (std::size_t t = 0; t < T; ++t) {
      for (std::size_t n = 0; n < layerHeads; ++n)
        rotate(q[t], n * d, static_cast<int>(d), false, a.base, 1, static_cast<double>(t));
      for (std::size_t n = 0; n < layerKV; ++n)
        rotate(k[t], n * d, static_cast<int>(d), false, a.base, 1, static_cast<double>(t));
    }
    Matrix out(T, Vector(H, 0.0));
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    for (std::size_t n = 0; n < layerHeads; ++n) {
      // Uses this layer's counts, so the sharing ratio can differ between sliding and other
      // layers.
      const std::size_t kvHead = n / (layerHeads / layerKV);
      for (std::size_t i = 0; i < T; ++i) {
        Vector scores(i + 1);
        double top = -std::numeric_limits<double>::infinity(), total = 0;
        for (std::size_t j = 0; j <= i; ++j) {
          double dot = 0;
          for (std::size_t e = 0; e < d; ++e) dot += q[i][n * d + e] * k[j][kvHead * d + e];
          top = std::max(top, scores[j] = dot * scale);
        }
        for (std::size_t j = 0; j <= i; ++j) total += (scores[j] = std::exp(scores[j] - top));
        for (std::size_t j = 0; j <= i; ++j)
          for (std::size_t e = 0; e < d; ++e) out[i][n * d + e] += scores[j] / total * v[j][kvHead * d + e];
      }
    }
    return project(out, p + "o_proj");
  };

  // Builds queries, keys and values by family, then applies one common order: early head norms,
  // rotation, query factor, late head norms, attention and output projection.
  auto attention = [&](const Matrix& x, const std::string& p, std::int64_t layer) {
    if (f == "baichuan_m1") return baichuanAttention(x, p, layer);
    Matrix q, k, v;
    if (internlm) {
      const Matrix qkv = project(x, p + "wqkv");
      // Rows are grouped by key/value head: `group` query heads, then one key, then one value.
      // With 8 and 2 heads each group spans 6 * D features, so group 1 has its queries at 6D to
      // 10D, its key up to 11D and its value up to 12D.
      const std::size_t group = heads / kvHeads;
      for (const Vector& row : qkv) {
        Vector qr, kr, vr;
        for (std::size_t g = 0; g < kvHeads; ++g) {
          const auto at = row.begin() + g * (group + 2) * D;
          qr.insert(qr.end(), at, at + group * D);
          kr.insert(kr.end(), at + group * D, at + (group + 1) * D);
          vr.insert(vr.end(), at + (group + 1) * D, at + (group + 2) * D);
        }
        q.push_back(qr);
        k.push_back(kr);
        v.push_back(vr);
      }
    } else if (lille) {
      // The norm is applied here because the layer loop hands Lille its raw state.
      const Matrix joined = project(norm(x, p + "norm"), p + "qkv_proj");
      for (const Vector& row : joined) {
        q.emplace_back(row.begin(), row.begin() + heads * D);
        k.emplace_back(row.begin() + heads * D, row.begin() + (heads + kvHeads) * D);
        v.emplace_back(row.begin() + (heads + kvHeads) * D, row.end());
      }
    } else {
      q = project(x, p + "q_proj");
      k = project(x, p + "k_proj");
      v = project(x, p + "v_proj");
    }
    // These families normalise the heads before rotation, whereas Hunyuan does it afterwards. The
    // norm weights differ per feature, so the two orders give different results.
    if (f == "apertus" || exaone || f == "qwen3") {
      headNorm(q, heads, p + "q_norm");
      headNorm(k, kvHeads, p + "k_norm");
    }
    const bool local = isLocal(layer);
    // False just for global EXAONE 4 layers when a pattern is given; the loop condition below then
    // skips the rotation altogether.
    const bool rotates = !exaone || pattern.empty() || local;
    for (std::size_t t = 0; t < T && rotates; ++t) {
      for (std::size_t n = 0; n < heads; ++n)
        rotate(q[t], n * D, a.rotated, a.traditional, base, a.positionScale, static_cast<double>(t));
      for (std::size_t n = 0; n < kvHeads; ++n)
        rotate(k[t], n * D, a.rotated, a.traditional, base, a.positionScale, static_cast<double>(t));
    }
    // The factor is 1 for families other than Mistral3, so this loop changes nothing for them.
    for (std::size_t t = 0; t < T; ++t)
      for (double& value : q[t]) value *= queryFactor(t);
    if (f == "hunyuan_v1_dense") {
      headNorm(q, heads, p + "query_layernorm");
      headNorm(k, kvHeads, p + "key_layernorm");
    }
    Matrix out(T, Vector(heads * D, 0.0));
    for (std::size_t n = 0; n < heads; ++n) {
      const std::size_t kvHead = n / (heads / kvHeads);
      for (std::size_t i = 0; i < T; ++i) {
        const std::size_t first = local && i >= window ? i + 1 - window : 0;
        Vector scores(i + 1);
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t j = first; j <= i; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < D; ++d) dot += q[i][n * D + d] * k[j][kvHead * D + d];
          // The scale comes from describe: 1 / sqrt(head width), or Granite's configured
          // multiplier.
          scores[j] = dot * a.attentionScale;
          top = std::max(top, scores[j]);
        }
        double total = 0;
        for (std::size_t j = first; j <= i; ++j) total += (scores[j] = std::exp(scores[j] - top));
        for (std::size_t j = first; j <= i; ++j)
          for (std::size_t d = 0; d < D; ++d) out[i][n * D + d] += scores[j] / total * v[j][kvHead * D + d];
      }
    }
    // BitNet normalises the joined heads before the output projection, in addition to the norm on
    // the layer's input.
    if (f == "bitnet") out = norm(out, p + "attn_sub_norm");
    return project(out, p + (internlm ? "wo" : lille ? "out_proj" : "o_proj"));
  };

  auto mlp = [&](const Matrix& x, const std::string& p) {
    if (internlm) {
      // Here w1 is the gate, w3 the value it multiplies, and w2 the projection back to the hidden
      // width.
      Matrix gate = project(x, p + "w1");
      const Matrix up = project(x, p + "w3");
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t i = 0; i < gate[t].size(); ++i) gate[t][i] = silu(gate[t][i]) * up[t][i];
      return project(gate, p + "w2");
    }
    if (f == "glm4") {
      Matrix fused = project(x, p + "gate_up_proj");
      Matrix gated(T);
      for (std::size_t t = 0; t < T; ++t) {
        // One projection carries both parts: the first half of the row is the gate and the second
        // half the value it multiplies.
        const std::size_t I = fused[t].size() / 2;
        for (std::size_t i = 0; i < I; ++i) gated[t].push_back(silu(fused[t][i]) * fused[t][I + i]);
      }
      return project(gated, p + "down_proj");
    }
    if (f == "apertus") {
      Matrix up = project(x, p + "up_proj");
      const double alphaP = softplus(w.flat(p + "act_fn.alpha_p")[0]);
      const double beta = w.flat(p + "act_fn.beta")[0], eps = w.flat(p + "act_fn.eps")[0];
      // beta is added to the softplus result, so alphaN always exceeds beta.
      const double alphaN = beta + softplus(w.flat(p + "act_fn.alpha_n")[0]);
      // Quadratic above 0 and exponential below, with both sides meeting at 0 for a nonnegative
      // eps. With alphaP = 0.5, beta = 1, alphaN = 1.5 and eps = 0, an input of 2 gives 4 and -1
      // gives about -0.448.
      for (Vector& row : up)
        for (double& u : row)
          u = u > 0 ? alphaP * u * u + beta * u : alphaN * (std::exp(std::min(u, eps)) - 1) - alphaN * u + beta * u;
      return project(up, p + "down_proj");
    }
    // Lille normalises inside the feed-forward too; the other families reaching this line get
    // their input as the layer loop prepared it.
    const Matrix input = lille ? norm(x, p + "norm") : x;
    Matrix gate = project(input, p + "gate_proj");
    const Matrix up = project(input, p + "up_proj");
    const bool squaredRelu = f == "bitnet";
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < gate[t].size(); ++i) {
        const double g = gate[t][i], relu = std::max(g, 0.0);
        // BitNet squares the positive part of the gate, and the rest use SiLU; both then multiply
        // by the second projection.
        gate[t][i] = (squaredRelu ? relu * relu : silu(g)) * up[t][i];
      }
    if (squaredRelu) gate = norm(gate, p + "ffn_sub_norm");
    return project(gate, p + "down_proj");
  };

  // The factor scales the branch and not the running state, so a value below 1 weakens a layer's
  // contribution.
  auto addInto = [&](Matrix& target, const Matrix& branch, double factor) {
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < H; ++i) target[t][i] += factor * branch[t][i];
  };

  // Nanbeige runs its blocks several times, normalising after each pass
  // unless skip_loop_final_norm asks for one norm at the end.
  std::int64_t passes = 1;
  bool normEachPass = false;
  if (f == "nanbeige") {
    passes = config.value("num_loops", 1);
    // A non-empty weight list overrides "num_loops": two entries give three passes, one more than
    // the list is long.
    if (config.contains("loop_loss_weights") && !config["loop_loss_weights"].empty())
      passes = static_cast<std::int64_t>(config["loop_loss_weights"].size()) + 1;
    normEachPass = !config.value("skip_loop_final_norm", false);
  }
  // Each pass runs the same layers with the same weights on the state the previous pass left. With
  // three passes the final norm is applied three times when normEachPass is set, and otherwise
  // once.
  for (std::int64_t pass = 0; pass < passes; ++pass) {
    // The norm after the previous pass; the one after the last pass follows.
    if (pass > 0 && normEachPass) h = norm(h, root + "norm");
    for (std::int64_t layer = 0; layer < a.layers; ++layer) {
      const std::string p = root + "layers." + std::to_string(layer) + ".";
      if (lille) {
        // No norm appears here because Lille's attention and feed-forward normalise their own
        // input. The feed-forward reads the state after attention has been added.
        addInto(h, attention(h, p + "attention.", layer), 1);
        addInto(h, mlp(h, p + "feed_forward."), 1);
      } else if (internlm) {
        addInto(h, attention(norm(h, p + "attention_norm"), p + "attention.", layer), 1);
        addInto(h, mlp(norm(h, p + "ffn_norm"), p + "feed_forward."), 1);
      } else if (f == "cohere") {
        // Both branches read this one normalised state, and both are computed before either is
        // added. Adding attention first would not alter n, but normalising again in between would.
        const Matrix n = norm(h, p + "input_layernorm");
        const Matrix attended = attention(n, p + "self_attn.", layer), fed = mlp(n, p + "mlp.");
        addInto(h, attended, 1);
        addInto(h, fed, 1);
      } else if (exaone) {
        // The raw state enters each branch and the norm falls on its output, the reverse of the
        // default layout.
        addInto(h, norm(attention(h, p + "self_attn.", layer), p + "post_attention_layernorm"), 1);
        addInto(h, norm(mlp(h, p + "mlp."), p + "post_feedforward_layernorm"), 1);
      } else if (f == "glm4") {
        // GLM-4 normalises both the input and the output of each branch; here
        // "post_attention_layernorm" belongs to the feed-forward input.
        addInto(
            h, norm(attention(norm(h, p + "input_layernorm"), p + "self_attn.", layer), p + "post_self_attn_layernorm"),
            1);
        addInto(h, norm(mlp(norm(h, p + "post_attention_layernorm"), p + "mlp."), p + "post_mlp_layernorm"), 1);
      } else {
        // The default layout normalises just the branch inputs; Apertus differs in the names of
        // its two norms.
        const bool apertus = f == "apertus";
        const std::string first = apertus ? "attention_layernorm" : "input_layernorm";
        const std::string second = apertus ? "feedforward_layernorm" : "post_attention_layernorm";
        addInto(h, attention(norm(h, p + first), p + "self_attn.", layer), a.residualMultiplier);
        addInto(h, mlp(norm(h, p + second), p + "mlp."), a.residualMultiplier);
      }
    }
  }
  // This also serves as the norm after the last pass, which is why the pass loop leaves that one
  // out.
  h = norm(h, root + "norm");
  if (hiddenOnly) return h;

  Matrix head;
  // The embedding is the fallback as well as the tied choice, so a checkpoint without a stored
  // head still yields logits.
  if (a.ownHead)
    head = w.has("lm_head.weight") || w.has("output.weight") ? w.matrix(internlm ? "output" : "lm_head") : embedding;
  else
    head = embedding;
  // Baichuan-M1 uses its own head with every row scaled to unit length
  // (a quantised head as it is stored).
  if (f == "baichuan_m1" && a.ownHead && !w.has("lm_head.scales"))
    for (Vector& row : head) {
      double squares = 0;
      for (double value : row) squares += value * value;
      // The sum of squares is complete before any value changes, so the whole row is divided by
      // one length: (3, 4) becomes about (0.6, 0.8). The small addend protects an all-zero row.
      for (double& value : row) value /= std::sqrt(squares) + 1e-7;
    }
  Matrix logits = linear(h, head);
  for (Vector& row : logits)
    for (double& v : row) v *= a.logitsFactor;
  return logits;
}

}  // namespace

// Returns one row per token, holding a score for each row of the output head; row t scores what
// follows position t.
std::vector<std::vector<double>> referenceLogits(const std::filesystem::path& folder,
                                                 const std::vector<std::int32_t>& tokens) {
  return forward(folder, tokens, false);
}

// Takes the same path as the logits but asks the pass to stop after the final norm, before any
// head is applied.
std::vector<std::vector<double>> referenceHiddenStates(const std::filesystem::path& folder,
                                                       const std::vector<std::int32_t>& tokens) {
  return forward(folder, tokens, true);
}

// Runs the prefix and the block in one pass with the Nemotron layout, without looking at
// "model_type". Block positions see the prefix and the whole block, while prefix positions remain
// causal and never see the block.
std::vector<std::vector<double>> referenceBidirectionalLogits(const std::filesystem::path& folder,
                                                              const std::vector<std::int32_t>& prefix,
                                                              const std::vector<std::int32_t>& block) {
  std::ifstream configFile(folder / "config.json");
  const auto config = nlohmann::json::parse(configFile);
  std::vector<std::int32_t> tokens = prefix;
  tokens.insert(tokens.end(), block.begin(), block.end());
  // The prefix length is the first open position, so an empty prefix opens the entire sequence.
  Matrix logits = nemotronForward(folder, config, tokens, prefix.size(), false);
  // Drops the prefix rows: with 5 prefix and 3 block tokens, rows 5 to 7 come back, one per block
  // token.
  return Matrix(logits.begin() + static_cast<std::ptrdiff_t>(prefix.size()), logits.end());
}

// Scores each document by the cosine between its projected hidden state and the query's, both
// taken at marker tokens. The result has one score per document marker, in token order, and is
// empty when there is none.
std::vector<double> referenceRerankerScores(const std::filesystem::path& folder,
                                            const std::vector<std::int32_t>& tokens, std::int32_t queryMarker,
                                            std::int32_t documentMarker) {
  // The projector is read from whichever place and key form the folder uses.
  std::map<std::string, ReferenceTensor> tensors = readReferenceTensors(folder / "model.safetensors");
  // merge keeps the entries already present, so a name found in both files keeps the tensor from
  // model.safetensors.
  if (std::filesystem::exists(folder / "projector.safetensors"))
    tensors.merge(readReferenceTensors(folder / "projector.safetensors"));
  // Returns the first listed name that exists. The result refers into `tensors`, which therefore
  // must outlive it and not lose that entry.
  auto find = [&](std::initializer_list<const char*> names) -> const ReferenceTensor& {
    for (const char* name : names)
      if (tensors.count(name)) return tensors.at(name);
    throw std::runtime_error("no projector weight");
  };
  const ReferenceTensor& first = find({"linear1.weight", "projector.0.weight", "projector.linear1.weight"});
  const ReferenceTensor& second = find({"linear2.weight", "projector.2.weight", "projector.linear2.weight"});
  // Cuts the flat values into shape[0] rows of shape[1] columns: for a 2 x 3 tensor, row 1 takes
  // values 3 to 5.
  auto rows = [](const ReferenceTensor& t) {
    Matrix m(static_cast<std::size_t>(t.shape[0]));
    const auto columns = static_cast<std::size_t>(t.shape[1]);
    for (std::size_t r = 0; r < m.size(); ++r)
      m[r].assign(t.values.begin() + static_cast<std::ptrdiff_t>(r * columns),
                  t.values.begin() + static_cast<std::ptrdiff_t>((r + 1) * columns));
    return m;
  };
  auto project = [&](const Vector& v) {
    Vector hidden = linear(v, rows(first));
    // The ReLU between the two projections; the final output may be negative.
    for (double& x : hidden) x = std::max(x, 0.0);
    return linear(hidden, rows(second));
  };

  const Matrix h = referenceHiddenStates(folder, tokens);
  Vector query;
  std::vector<Vector> documents;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    // A later query marker replaces an earlier one. Scoring waits until the loop is done, so the
    // query may come after the documents, but it must be present whenever a document is, because
    // its features are read below.
    if (tokens[t] == queryMarker) query = project(h[t]);
    if (tokens[t] == documentMarker) documents.push_back(project(h[t]));
  }
  std::vector<double> scores;
  for (const Vector& d : documents) {
    double dot = 0, dd = 0, qq = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      dot += d[i] * query[i];
      dd += d[i] * d[i];
      qq += query[i] * query[i];
    }
    // The lower bound turns an all-zero vector into a score of 0 instead of a division by 0, and
    // the clamp removes rounding beyond 1. For (3, 4) and (4, 3) the score is 24 / 25 = 0.96.
    scores.push_back(std::clamp(dot / std::max(std::sqrt(dd) * std::sqrt(qq), 1e-12), -1.0, 1.0));
  }
  return scores;
}

}  // namespace LMTextTesting
