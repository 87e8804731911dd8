/*
 * Computes the tower, projector and text model on nested vectors of doubles, giving numbers that a
 * model's output can be compared with. The constructor reads config.json for the sizes and widens
 * the tensors of model.safetensors to double; after that the object is only read. features() runs
 * towerStates() and projects one of its states, and logits() puts those rows in place of the image
 * tokens before running the text layers. A caller with a picture therefore passes the result of
 * features() on to logits(). Both halves share the file's helpers for normalisation, rotation,
 * attention and the gated MLP.
 */
#include "PixtralReference.hpp"

#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace VisionTesting {

namespace {

// Rounds to the nearest bfloat16, ties to even, by keeping the upper 16 bits of the float. Adding
// 0x7fff plus the lowest kept bit carries into the upper half when the dropped half is above
// 0x8000, or equals it while the kept part is odd. So 0x3F808000 goes down to 0x3F800000, but
// 0x3F818000 goes up to 0x3F820000.
double toBFloat16(double x) {
  float f = static_cast<float>(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
  std::memcpy(&f, &bits, 4);
  return f;
}

// rows [L][in] · weight [out][in]ᵀ (+ bias).
Matrix affine(const Matrix& x, const std::vector<double>& weight, std::int64_t out,
              const std::vector<double>* bias = nullptr) {
  Matrix y(x.size(), std::vector<double>(static_cast<std::size_t>(out)));
  // The input width comes from the first row, so all rows must have the same length and the weight
  // must hold out · in values. An empty x gives an empty result.
  const std::size_t in = x.empty() ? 0 : x[0].size();
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      double s = bias ? (*bias)[static_cast<std::size_t>(o)] : 0;
      // The weight is stored flat with one row per output, so the factors of output o start at o ·
      // in.
      const double* row = &weight[static_cast<std::size_t>(o) * in];
      for (std::size_t i = 0; i < in; ++i) s += row[i] * x[r][i];
      y[r][static_cast<std::size_t>(o)] = s;
    }
  return y;
}

// Divides each row by its root mean square without subtracting a mean, then scales each column by
// its weight. With weights of 1, the row {3, 4} has a mean square of 12.5 and becomes about {0.85,
// 1.13}. The eps under the root keeps a row of zeros from dividing by zero.
Matrix rmsRows(const Matrix& x, const std::vector<double>& weight, double eps) {
  Matrix y = x;
  for (auto& row : y) {
    double ms = 0;
    for (double v : row) ms += v * v;
    ms /= static_cast<double>(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = row[i] / std::sqrt(ms + eps) * weight[i];
  }
  return y;
}

Matrix gatedMLP(const Matrix& x, const std::vector<double>& gate, const std::vector<double>& up,
                const std::vector<double>& down, std::int64_t width, std::int64_t out) {
  Matrix g = affine(x, gate, width), u = affine(x, up, width);
  // g / (1 + exp(-g)) is the SiLU of the gate, which then multiplies the "up" branch value by
  // value.
  for (std::size_t r = 0; r < g.size(); ++r)
    for (std::size_t i = 0; i < g[r].size(); ++i) g[r][i] = g[r][i] / (1 + std::exp(-g[r][i])) * u[r][i];
  return affine(g, down, out);
}

// Adds a block's output to the running state in place, as the residual connection; y must have the
// shape of x.
void addInto(Matrix& x, const Matrix& y) {
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::size_t i = 0; i < x[r].size(); ++i) x[r][i] += y[r][i];
}

// Split-halves rotation of one head by the angles (d / 2 of them).
void rotateHead(double* v, std::int64_t d, const std::vector<double>& angles) {
  // Value i is paired with value i + d / 2, not with its neighbour. With d = 8 the pairs are 0 and
  // 4, 1 and 5, 2 and 6, 3 and 7.
  for (std::int64_t i = 0; i < d / 2; ++i) {
    const double c = std::cos(angles[static_cast<std::size_t>(i)]), s = std::sin(angles[static_cast<std::size_t>(i)]);
    // Both values are read before either is written, because the second result still needs the old
    // v[i].
    const double a = v[i], b = v[i + d / 2];
    v[i] = a * c - b * s;
    v[i + d / 2] = b * c + a * s;
  }
}

// Attention of query rows against key rows, `allowed(t, s)` choosing the
// keys; heads share key heads in groups.
Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, std::int64_t heads, std::int64_t kvHeads,
              std::int64_t d, const std::function<bool(std::size_t, std::size_t)>& allowed) {
  Matrix out(q.size(), std::vector<double>(static_cast<std::size_t>(heads * d)));
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  for (std::int64_t h = 0; h < heads; ++h) {
    // Maps a query head to its key head: with 4 heads and 2 key heads, heads 0 and 1 use key head
    // 0, and heads 2 and 3 use key head 1. The number of heads must be a multiple of kvHeads.
    const std::int64_t g = h / (heads / kvHeads);
    for (std::size_t t = 0; t < q.size(); ++t) {
      // Keys that are not allowed stay at minus infinity, which marks them for a weight of zero
      // below.
      std::vector<double> scores(k.size(), -INFINITY);
      double top = -INFINITY;
      for (std::size_t s = 0; s < k.size(); ++s) {
        if (!allowed(t, s)) continue;
        double dot = 0;
        for (std::int64_t i = 0; i < d; ++i)
          dot += q[t][static_cast<std::size_t>(h * d + i)] * k[s][static_cast<std::size_t>(g * d + i)];
        scores[s] = dot * scale;
        top = std::max(top, scores[s]);
      }
      double total = 0;
      // A softmax with the largest score subtracted first, so no exponent is above 0 and exp
      // cannot overflow. The best allowed key contributes exp(0) = 1, which keeps the total at 1
      // or more as soon as one key is allowed.
      for (double& sc : scores) total += sc = std::isinf(sc) ? 0 : std::exp(sc - top);
      for (std::size_t s = 0; s < k.size(); ++s)
        for (std::int64_t i = 0; i < d; ++i)
          out[t][static_cast<std::size_t>(h * d + i)] += scores[s] / total * v[s][static_cast<std::size_t>(g * d + i)];
    }
  }
  return out;
}

}  // namespace

PixtralReference::PixtralReference(const std::filesystem::path& folder) {
  std::ifstream file(folder / "config.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto config = LMCommon::PlainValue::parse(text.str());
  const auto& t = config.at("text_config");
  const auto& v = config.at("vision_config");
  mistral3_ = config.at("model_type") == "mistral3";
  // The two families keep the same text tensors under different prefixes, so logits() builds its
  // keys from these two strings and needs no branch of its own.
  text_ = mistral3_ ? "model.language_model." : "language_model.model.";
  head_ = mistral3_ ? "lm_head.weight" : "language_model.lm_head.weight";
  D_ = t.at("hidden_size").get<std::int64_t>();
  layers_ = t.at("num_hidden_layers").get<std::int64_t>();
  I_ = t.at("intermediate_size").get<std::int64_t>();
  heads_ = t.at("num_attention_heads").get<std::int64_t>();
  // Without "num_key_value_heads" each query head gets its own key head, and without "head_dim"
  // the width is split evenly over the heads.
  kvHeads_ = t.value("num_key_value_heads", heads_);
  headDim_ = t.value("head_dim", D_ / heads_);
  vocabulary_ = t.at("vocab_size").get<std::int64_t>();
  eps_ = t.at("rms_norm_eps").get<double>();
  // Starts with no sliding layer. Outside Mistral3 this stays so, and window_ keeps its 0 without
  // being consulted.
  sliding_.assign(static_cast<std::size_t>(layers_), false);
  if (mistral3_) {
    const auto& r = t.at("rope_parameters");
    theta_ = r.at("rope_theta").get<double>();
    // A beta of 0 turns the query factor in logits() into exactly 1.
    beta_ = r.value("llama_4_scaling_beta", 0.0);
    period_ = static_cast<double>(r.value("original_max_position_embeddings", std::int64_t{4096}));
    const auto& types = t.at("layer_types");
    // sliding_ has one entry per hidden layer, so "layer_types" must not list more than
    // "num_hidden_layers".
    for (std::size_t i = 0; i < types.size(); ++i) sliding_[i] = types[i] == "sliding_attention";
    window_ = t.at("sliding_window").get<std::int64_t>();
    merge_ = config.value("spatial_merge_size", std::int64_t{2});
  } else {
    theta_ = t.value("rope_theta", 1e9);
  }
  imageToken_ = config.at("image_token_index").get<std::int64_t>();
  featureLayer_ = config.value("vision_feature_layer", std::int64_t{-1});
  Dv_ = v.at("hidden_size").get<std::int64_t>();
  visionLayers_ = v.at("num_hidden_layers").get<std::int64_t>();
  Iv_ = v.at("intermediate_size").get<std::int64_t>();
  visionHeads_ = v.at("num_attention_heads").get<std::int64_t>();
  patch_ = v.at("patch_size").get<std::int64_t>();
  image_ = v.at("image_size").get<std::int64_t>();
  visionTheta_ = v.value("rope_theta", 10000.0);
  visionEps_ = v.value("rms_norm_eps", 1e-5);
  for (const auto& [key, array] : arrays::loadSafetensors(folder / "model.safetensors").arrays) {
    // Values go through Float32 whatever type the file stores; the step from float to double is
    // exact.
    const auto values = arrays::contiguous(arrays::astype(array, arrays::Dtype::Float32)).toVector<float>();
    weights_[key] = std::vector<double>(values.begin(), values.end());
  }
}

// Throws with the key's name, so a tensor absent from the folder shows up at once instead of being
// taken as an empty vector.
const std::vector<double>& PixtralReference::w(const std::string& key) const {
  const auto it = weights_.find(key);
  if (it == weights_.end()) throw std::runtime_error("the reference misses " + key);
  return it->second;
}

// Turns each patch into one row, numbered i · wd + j from the top left, and runs the layers over
// all rows. The result has visionLayers_ + 1 states. H and W should be multiples of the patch
// size, as the integer divisions drop any rest.
std::vector<Matrix> PixtralReference::towerStates(const std::vector<double>& pixels, std::int64_t H,
                                                  std::int64_t W) const {
  const std::int64_t p = patch_, h = H / p, wd = W / p, P = image_ / patch_, d = Dv_ / visionHeads_;
  const std::string t = "vision_tower.";
  const auto& conv = w(t + "patch_conv.weight");  // [D][p][p][3]
  Matrix x(static_cast<std::size_t>(h * wd), std::vector<double>(static_cast<std::size_t>(Dv_)));
  for (std::int64_t i = 0; i < h; ++i)
    for (std::int64_t j = 0; j < wd; ++j)
      for (std::int64_t o = 0; o < Dv_; ++o) {
        // The convolution's stride equals its kernel size, so each output is a dot product over
        // one patch and no bias is added. The two layouts differ: the weight has its channel last,
        // the pixels have it first.
        double s = 0;
        for (std::int64_t a = 0; a < p; ++a)
          for (std::int64_t b = 0; b < p; ++b)
            for (std::int64_t c = 0; c < 3; ++c)
              s += conv[static_cast<std::size_t>(((o * p + a) * p + b) * 3 + c)] *
                   pixels[static_cast<std::size_t>((c * H + i * p + a) * W + j * p + b)];
        x[static_cast<std::size_t>(i * wd + j)][static_cast<std::size_t>(o)] = s;
      }
  x = rmsRows(x, w(t + "ln_pre.weight"), 1e-5);
  // Each patch's angles: row index times the even frequencies, column index
  // times the odd ones.
  std::vector<std::vector<double>> angles;
  // Angles are pushed in the same patch order as the rows of x, since angles[r] is later used for
  // row r.
  for (std::int64_t i = 0; i < h; ++i)
    for (std::int64_t j = 0; j < wd; ++j) {
      std::vector<double> a;
      // The even k take the row and the odd k the column, d / 2 angles in all as rotateHead
      // expects. With d = 16 and a theta of 10000, k = 2 has the frequency 10000^(-4/16) = 0.1, so
      // row 3 turns by 0.3.
      for (std::int64_t k = 0; k < d / 2; k += 2)
        a.push_back(static_cast<double>(i) *
                    std::pow(visionTheta_, -2.0 * static_cast<double>(k) / static_cast<double>(d)));
      for (std::int64_t k = 1; k < d / 2; k += 2)
        a.push_back(static_cast<double>(j) *
                    std::pow(visionTheta_, -2.0 * static_cast<double>(k) / static_cast<double>(d)));
      (void)P;
      angles.push_back(a);
    }
  std::vector<Matrix> states{x};
  for (std::int64_t l = 0; l < visionLayers_; ++l) {
    const std::string n = t + "transformer.layers." + std::to_string(l) + ".";
    const Matrix normed = rmsRows(x, w(n + "attention_norm.weight"), visionEps_);
    Matrix q = affine(normed, w(n + "attention.q_proj.weight"), Dv_);
    Matrix k = affine(normed, w(n + "attention.k_proj.weight"), Dv_);
    const Matrix v = affine(normed, w(n + "attention.v_proj.weight"), Dv_);
    for (std::size_t r = 0; r < q.size(); ++r)
      for (std::int64_t hd = 0; hd < visionHeads_; ++hd) {
        // Queries and keys are rotated but values are not, so position affects only the attention
        // weights.
        rotateHead(&q[r][static_cast<std::size_t>(hd * d)], d, angles[r]);
        rotateHead(&k[r][static_cast<std::size_t>(hd * d)], d, angles[r]);
      }
    // Each patch may attend to every other; the tower has no causal mask.
    addInto(x, affine(attend(q, k, v, visionHeads_, visionHeads_, d, [](std::size_t, std::size_t) { return true; }),
                      w(n + "attention.o_proj.weight"), Dv_));
    addInto(x, gatedMLP(rmsRows(x, w(n + "ffn_norm.weight"), visionEps_), w(n + "feed_forward.gate_proj.weight"),
                        w(n + "feed_forward.up_proj.weight"), w(n + "feed_forward.down_proj.weight"), Iv_, Dv_));
    // Stores a copy, because x goes on changing in the next layer.
    states.push_back(x);
  }
  return states;
}

Matrix PixtralReference::features(const std::vector<double>& pixels, std::int64_t H, std::int64_t W) const {
  const std::vector<Matrix> states = towerStates(pixels, H, W);
  const std::int64_t count = static_cast<std::int64_t>(states.size());
  // A negative layer counts from the end: 3 layers give 4 states, so -1 picks index 3, the output
  // of the last layer, and -2 picks index 2.
  Matrix x = states[static_cast<std::size_t>(featureLayer_ < 0 ? count + featureLayer_ : featureLayer_)];
  const std::string m = "multi_modal_projector.";
  if (mistral3_) {
    x = rmsRows(x, w(m + "norm.weight"), 1e-5);
    const std::int64_t gh = H / patch_, gw = W / patch_, k = merge_;
    Matrix merged;
    // Walks the patch grid in blocks of k × k, each becoming one row. A 4 × 6 grid with k = 2
    // gives 2 · 3 = 6 rows.
    for (std::int64_t wi = 0; wi < gh / k; ++wi)
      for (std::int64_t wj = 0; wj < gw / k; ++wj) {
        // The row is grouped by channel first and by place in the block second. With k = 2,
        // channel c fills places 4c to 4c + 3 in the order top left, top right, bottom left,
        // bottom right, and the merging weight's columns are read in that order. The values are
        // rounded to bfloat16 on the way in.
        std::vector<double> row(static_cast<std::size_t>(Dv_ * k * k));
        for (std::int64_t c = 0; c < Dv_; ++c)
          for (std::int64_t a = 0; a < k; ++a)
            for (std::int64_t b = 0; b < k; ++b)
              row[static_cast<std::size_t>(c * k * k + a * k + b)] =
                  toBFloat16(x[static_cast<std::size_t>((wi * k + a) * gw + wj * k + b)][static_cast<std::size_t>(c)]);
        merged.push_back(row);
      }
    // Brings the k · k times wider rows back to Dv_, so linear_1 meets the same input width in
    // both families.
    x = affine(merged, w(m + "patch_merger.merging_layer.weight"), Dv_);
  }
  // The bias of linear_1 decides for both layers; if it is there, w() also insists on the one of
  // linear_2.
  const bool bias = weights_.count(m + "linear_1.bias") > 0;
  Matrix y = affine(x, w(m + "linear_1.weight"), D_, bias ? &w(m + "linear_1.bias") : nullptr);
  // The exact GELU with erf, not its tanh approximation.
  for (auto& row : y)
    for (double& e : row) e = 0.5 * e * (1 + std::erf(e / std::sqrt(2.0)));
  return affine(y, w(m + "linear_2.weight"), D_, bias ? &w(m + "linear_2.bias") : nullptr);
}

Matrix PixtralReference::logits(const std::vector<std::int32_t>& tokens, const Matrix& features) const {
  const auto& table = w(text_ + "embed_tokens.weight");
  Matrix x;
  std::size_t next = 0;
  for (std::int32_t id : tokens) {
    // Feature rows are used up in order. Once they run out, an image token falls back to its
    // embedding, so a prompt can also run with empty features.
    if (id == imageToken_ && next < features.size()) {
      x.push_back(features[next++]);
      continue;
    }
    // The table is stored flat, D_ values per id, so every id must lie inside the vocabulary.
    x.emplace_back(table.begin() + id * D_, table.begin() + (id + 1) * D_);
  }
  const std::int64_t d = headDim_;
  for (std::int64_t l = 0; l < layers_; ++l) {
    const std::string n = text_ + "layers." + std::to_string(l) + ".";
    const Matrix normed = rmsRows(x, w(n + "input_layernorm.weight"), eps_);
    // heads_ · d need not equal D_, since "head_dim" can be set freely; o_proj brings the result
    // back to D_.
    Matrix q = affine(normed, w(n + "self_attn.q_proj.weight"), heads_ * d);
    Matrix k = affine(normed, w(n + "self_attn.k_proj.weight"), kvHeads_ * d);
    const Matrix v = affine(normed, w(n + "self_attn.v_proj.weight"), kvHeads_ * d);
    for (std::size_t t = 0; t < x.size(); ++t) {
      std::vector<double> angles;
      // One axis only here: the angle is the position in the whole prompt times a falling
      // frequency, with image rows counted like any other token.
      for (std::int64_t i = 0; i < d / 2; ++i)
        angles.push_back(static_cast<double>(t) *
                         std::pow(theta_, -2.0 * static_cast<double>(i) / static_cast<double>(d)));
      for (std::int64_t hd = 0; hd < heads_; ++hd) rotateHead(&q[t][static_cast<std::size_t>(hd * d)], d, angles);
      for (std::int64_t hd = 0; hd < kvHeads_; ++hd) rotateHead(&k[t][static_cast<std::size_t>(hd * d)], d, angles);
      // The factor is 1 for positions below period_ and grows by steps after that. With a beta of
      // 0.1 and a period of 4096, position 5000 gets 1 + 0.1 · ln 2, about 1.07. It scales the
      // queries only, so all scores of that position grow alike before the softmax.
      const double factor = 1 + beta_ * std::log(1 + std::floor(static_cast<double>(t) / period_));
      for (double& e : q[t]) e *= factor;
    }
    const bool slides = sliding_[static_cast<std::size_t>(l)];
    const std::int64_t window = window_;
    addInto(x, affine(attend(q, k, v, heads_, kvHeads_, d,
                             [&](std::size_t t, std::size_t s) {
                               // A token sees itself and earlier ones, and on sliding layers only
                               // the last `window`. With a window of 4, position 10 sees 7 to 10.
                               return s <= t && (!slides || static_cast<std::int64_t>(t - s) < window);
                             }),
                      w(n + "self_attn.o_proj.weight"), D_));
    addInto(x, gatedMLP(rmsRows(x, w(n + "post_attention_layernorm.weight"), eps_), w(n + "mlp.gate_proj.weight"),
                        w(n + "mlp.up_proj.weight"), w(n + "mlp.down_proj.weight"), I_, D_));
  }
  // Every position gets a row of logits, not just the last one.
  return affine(rmsRows(x, w(text_ + "norm.weight"), eps_), w(head_), vocabulary_);
}

}  // namespace VisionTesting
