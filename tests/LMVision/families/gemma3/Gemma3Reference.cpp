/*
 * Recomputes the Gemma 3 forward pass with plain loops over vectors of doubles, using the array
 * library only to read the weights. The constructor loads the configuration and tensors once;
 * after that the const methods form a chain in which logits() calls towerFeatures() for each
 * picture, then softTokens() on the result, and puts those rows in place of the soft tokens before
 * the text layers run. Nothing is cached between calls, so every pass starts again from position
 * 0. That is slow, but it gives cached decoding a result to be compared with that shares none of
 * its state.
 */
#include "Gemma3Reference.hpp"

#include "VisionTestSupport.hpp"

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

// The width of the logits is fixed here and not read from the configuration, so the embedding or
// head tensor must have this many rows.
constexpr std::int64_t vocabulary = 262208;
constexpr std::int64_t softToken = 262144;


// The value of x rounded to the nearest bfloat16 (ties to even).
double bfloat16(double x) {
  float f = static_cast<float>(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Adding 0x7fff plus the lowest kept bit carries into the upper half when the dropped half is
  // above 0x8000, or equal to it with an odd kept bit; the mask then clears the dropped half. √32
  // ≈ 5.656854 becomes 5.65625.
  bits = (bits + 0x7fff + ((bits >> 16) & 1)) & 0xffff0000u;
  std::memcpy(&f, &bits, 4);
  return f;
}

// rows [L][in] · weight [out][in]ᵀ (+ bias).
Matrix linear(const Matrix& x, const std::vector<double>& weight, std::int64_t out,
              const std::vector<double>* bias = nullptr) {
  Matrix y(x.size(), std::vector<double>(static_cast<std::size_t>(out)));
  // The input width comes from the first row, so the rows must be equally long and weight must
  // hold out · in values. Without rows the result is empty.
  const std::size_t in = x.empty() ? 0 : x[0].size();
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      double s = bias ? (*bias)[static_cast<std::size_t>(o)] : 0;
      const double* row = &weight[static_cast<std::size_t>(o) * in];
      for (std::size_t i = 0; i < in; ++i) s += row[i] * x[r][i];
      y[r][static_cast<std::size_t>(o)] = s;
    }
  return y;
}

// The variance divides by n, not n − 1, and eps is added inside the root, so a constant input
// gives b instead of dividing by zero.
std::vector<double> layerNorm(const std::vector<double>& x, const std::vector<double>& w, const std::vector<double>& b,
                              double eps) {
  double mean = 0, var = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
  return y;
}

// The offset RMS norm: weight 1 + w.
std::vector<double> gemmaNorm(const double* x, std::size_t n, const std::vector<double>& w, double eps = 1e-6) {
  // No mean is subtracted, and a stored weight of 0 means a scale of 1. The input is a pointer and
  // a length so that a single head's part of a longer row can be normalised.
  double ms = 0;
  for (std::size_t i = 0; i < n; ++i) ms += x[i] * x[i];
  ms /= static_cast<double>(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] / std::sqrt(ms + eps) * (1 + w[i]);
  return y;
}

Matrix gemmaNormRows(const Matrix& x, const std::vector<double>& w) {
  Matrix y;
  for (const auto& row : x) y.push_back(gemmaNorm(row.data(), row.size(), w));
  return y;
}

// Split-halves rotation of one head at `position`.
void rotate(double* v, std::int64_t d, double position, double base) {
  // Element i is paired with element i + d / 2, not with its neighbour. With d = 16 and base
  // 10000, pair 0 turns by 1 radian per position and pair 4 by 10000^(−0.5) = 0.01. Both values
  // are read before either is overwritten.
  for (std::int64_t i = 0; i < d / 2; ++i) {
    const double angle = position * std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(d));
    const double a = v[i], b = v[i + d / 2];
    v[i] = a * std::cos(angle) - b * std::sin(angle);
    v[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
  }
}

}  // namespace

Gemma3Reference::Gemma3Reference(const std::filesystem::path& folder) {
  std::ifstream file(folder / "config.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto config = LMCommon::PlainValue::parse(text.str());
  const auto& t = config.at("text_config");
  const auto& v = config.at("vision_config");
  // Keys read with at() must be present, or the constructor throws. Those read with value() may be
  // left out of config.json, and the fallback given here then takes effect.
  D_ = t.at("hidden_size").get<std::int64_t>();
  layers_ = t.at("num_hidden_layers").get<std::int64_t>();
  I_ = t.at("intermediate_size").get<std::int64_t>();
  window_ = t.at("sliding_window").get<std::int64_t>();
  heads_ = t.value("num_attention_heads", std::int64_t{8});
  kvHeads_ = t.value("num_key_value_heads", std::int64_t{4});
  headDim_ = t.value("head_dim", std::int64_t{256});
  queryScalar_ = t.value("query_pre_attn_scalar", 256.0);
  if (t.contains("rope_scaling")) ropeFactor_ = t.at("rope_scaling").value("factor", 1.0);
  // A cap of 0 stands for no cap; logits() tests for it before applying tanh.
  softcap_ = t.value("final_logit_softcapping", 0.0);
  padToken_ = config.value("pad_token_id", std::int64_t{0});
  Dv_ = v.at("hidden_size").get<std::int64_t>();
  visionLayers_ = v.at("num_hidden_layers").get<std::int64_t>();
  Iv_ = v.at("intermediate_size").get<std::int64_t>();
  visionHeads_ = v.at("num_attention_heads").get<std::int64_t>();
  patch_ = v.at("patch_size").get<std::int64_t>();
  image_ = v.at("image_size").get<std::int64_t>();
  tokens_ = config.at("mm_tokens_per_image").get<std::int64_t>();
  // Tensors are kept as flat row-major doubles under their stored names. The shapes are dropped,
  // so each use has to work out its own index from the layout it expects.
  for (const auto& [key, array] : arrays::loadSafetensors(folder / "model.safetensors").arrays) {
    const auto values = arrays::contiguous(arrays::astype(array, arrays::Dtype::Float32)).toVector<float>();
    weights_[key] = std::vector<double>(values.begin(), values.end());
  }
}

// A missing tensor throws with its name, so a misspelt key cannot pass as zeros. The reference
// returned points into weights_ and stays valid as long as this object does.
const std::vector<double>& Gemma3Reference::w(const std::string& key) const {
  const auto found = weights_.find(key);
  if (found == weights_.end()) throw std::out_of_range("no tensor " + key);
  return found->second;
}

// Takes one picture as [3 · S · S], channels first, and returns one row of width Dv_ per patch,
// row by row across the picture.
Matrix Gemma3Reference::towerFeatures(const std::vector<double>& pixels) const {
  const std::int64_t g = image_ / patch_, n = g * g, p = patch_, S = image_, D = Dv_;
  const std::string t = "vision_tower.vision_model.";
  const auto& conv = w(t + "embeddings.patch_embedding.weight");  // [D, 3, p, p]
  const auto& convBias = w(t + "embeddings.patch_embedding.bias");
  const auto& positions = w(t + "embeddings.position_embedding.weight");
  Matrix x(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(D)));
  for (std::int64_t gy = 0; gy < g; ++gy)
    for (std::int64_t gx = 0; gx < g; ++gx)
      for (std::int64_t d = 0; d < D; ++d) {
        // The convolution's stride equals its kernel, so each patch is one dot product with the
        // stored [D, 3, p, p] weight, plus bias and position embedding. With p = 7 and S = 28,
        // patch (1, 2) is row 6 and its first pixel lies at 7 · 28 + 14 = 210 in each channel
        // plane.
        double s = convBias[static_cast<std::size_t>(d)] + positions[static_cast<std::size_t>((gy * g + gx) * D + d)];
        for (std::int64_t c = 0; c < 3; ++c)
          for (std::int64_t ky = 0; ky < p; ++ky)
            for (std::int64_t kx = 0; kx < p; ++kx)
              s += conv[static_cast<std::size_t>(((d * 3 + c) * p + ky) * p + kx)] *
                   pixels[static_cast<std::size_t>((c * S + gy * p + ky) * S + gx * p + kx)];
        x[static_cast<std::size_t>(gy * g + gx)][static_cast<std::size_t>(d)] = s;
      }
  const std::int64_t dh = D / visionHeads_;
  const double scale = 1 / std::sqrt(static_cast<double>(dh));
  for (std::int64_t layer = 0; layer < visionLayers_; ++layer) {
    const std::string l = t + "encoder.layers." + std::to_string(layer) + ".";
    // The norm is applied to a copy, and x itself stays unnormalised for the residual addition
    // after attention.
    Matrix normed;
    for (const auto& row : x)
      normed.push_back(layerNorm(row, w(l + "layer_norm1.weight"), w(l + "layer_norm1.bias"), 1e-6));
    auto project = [&](const char* name) {
      return linear(normed, w(l + "self_attn." + name + ".weight"), D, &w(l + "self_attn." + name + ".bias"));
    };
    const Matrix q = project("q_proj"), k = project("k_proj"), vv = project("v_proj");
    Matrix attended(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(D)));
    // There is no mask: each patch attends to all n patches of its picture.
    for (std::int64_t h = 0; h < visionHeads_; ++h)
      for (std::int64_t i = 0; i < n; ++i) {
        std::vector<double> scores(static_cast<std::size_t>(n));
        // The largest score is subtracted before exp, so large scores cannot overflow and the sum
        // is at least 1.
        double top = -1e300;
        for (std::int64_t j = 0; j < n; ++j) {
          double s = 0;
          for (std::int64_t e = 0; e < dh; ++e) s += q[i][h * dh + e] * k[j][h * dh + e];
          scores[j] = s * scale;
          top = std::max(top, scores[j]);
        }
        double total = 0;
        // The assignment inside the sum replaces each score by its unnormalised weight; the
        // division by total happens once per output value below.
        for (auto& s : scores) total += (s = std::exp(s - top));
        for (std::int64_t e = 0; e < dh; ++e) {
          double s = 0;
          for (std::int64_t j = 0; j < n; ++j) s += scores[j] * vv[j][h * dh + e];
          attended[i][h * dh + e] = s / total;
        }
      }
    const Matrix out = linear(attended, w(l + "self_attn.out_proj.weight"), D, &w(l + "self_attn.out_proj.bias"));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t d = 0; d < D; ++d) x[i][d] += out[i][d];
    // The second norm must read x after the attention output was added, so the two halves of the
    // layer cannot be swapped or merged.
    Matrix normed2;
    for (const auto& row : x)
      normed2.push_back(layerNorm(row, w(l + "layer_norm2.weight"), w(l + "layer_norm2.bias"), 1e-6));
    Matrix hidden = linear(normed2, w(l + "mlp.fc1.weight"), Iv_, &w(l + "mlp.fc1.bias"));
    for (auto& row : hidden)
      for (auto& value : row) value = geluTanh(value);
    const Matrix fed = linear(hidden, w(l + "mlp.fc2.weight"), D, &w(l + "mlp.fc2.bias"));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t d = 0; d < D; ++d) x[i][d] += fed[i][d];
  }
  // The final norm uses an epsilon of 1e-5, while the norms inside the layers use 1e-6.
  Matrix features;
  for (const auto& row : x)
    features.push_back(layerNorm(row, w(t + "post_layernorm.weight"), w(t + "post_layernorm.bias"), 1e-5));
  return features;
}

Matrix Gemma3Reference::softTokens(const Matrix& features) const {
  const std::int64_t g = image_ / patch_;
  // Rounding keeps a root that comes out just below a whole number from being cut to the one
  // beneath. With 4 patches a side and 4 tokens, side = 2, the kernel k = 2, and each token
  // averages 2 × 2 patches.
  const auto side = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(tokens_))));
  const std::int64_t k = g / side, pooled = g / k;
  const auto& norm = w("multi_modal_projector.mm_soft_emb_norm.weight");
  const auto& projection = w("multi_modal_projector.mm_input_projection_weight");  // [Dv, Dt]
  Matrix out;
  for (std::int64_t py = 0; py < pooled; ++py)
    for (std::int64_t px = 0; px < pooled; ++px) {
      std::vector<double> mean(static_cast<std::size_t>(Dv_));
      for (std::int64_t y = 0; y < k; ++y)
        for (std::int64_t x = 0; x < k; ++x)
          for (std::int64_t d = 0; d < Dv_; ++d) mean[d] += features[(py * k + y) * g + px * k + x][d] / double(k * k);
      const auto normed = gemmaNorm(mean.data(), mean.size(), norm);
      std::vector<double> token(static_cast<std::size_t>(D_));
      // This weight is stored [in][out], the reverse of what linear() expects, so the product is
      // written out with the index d · D_ + o.
      for (std::int64_t o = 0; o < D_; ++o)
        for (std::int64_t d = 0; d < Dv_; ++d) token[o] += normed[d] * projection[d * D_ + o];
      out.push_back(std::move(token));
    }
  return out;
}

// Returns the logits of the last lastRows positions, or of all positions if there are no more than
// that. Passing no pictures makes the prompt plain text, and then padding and soft tokens are
// looked up like any other id.
Matrix Gemma3Reference::logits(const std::vector<std::int32_t>& tokens,
                               const std::vector<std::vector<double>>& pictures, std::size_t lastRows) const {
  const std::int64_t L = static_cast<std::int64_t>(tokens.size()), D = D_, d = headDim_;
  // The rows of all pictures lie end to end in picture order, and `next` walks through them as
  // soft tokens turn up in the prompt.
  Matrix soft;
  for (const auto& picture : pictures)
    for (auto& row : softTokens(towerFeatures(picture))) soft.push_back(std::move(row));
  const auto& embedding = w("language_model.model.embed_tokens.weight");
  // The embedding factor is rounded to bfloat16 before use. With D = 32 the unrounded root would
  // shift the embeddings by about one part in ten thousand, close to the tests' bounds.
  const double factor = bfloat16(std::sqrt(static_cast<double>(D)));
  Matrix x(static_cast<std::size_t>(L), std::vector<double>(static_cast<std::size_t>(D)));
  std::size_t next = 0;
  for (std::int64_t i = 0; i < L; ++i) {
    const std::int64_t id = tokens[i];
    for (std::int64_t e = 0; e < D; ++e) {
      double value = embedding[static_cast<std::size_t>(id * D + e)];
      if (!pictures.empty() && id == padToken_) value = 0;
      // Picture rows are divided by the exact root but multiplied by the rounded factor, so for D
      // = 32 a scale of about 0.99989 remains. at() throws if the prompt has more soft tokens than
      // the pictures supply.
      if (!pictures.empty() && id == softToken) value = soft.at(next)[e] / std::sqrt(static_cast<double>(D));
      x[i][e] = value * factor;
    }
    // `next` moves on after the whole row is copied; inside the loop over e it would mix values of
    // different tokens.
    if (!pictures.empty() && id == softToken) ++next;
  }
  // Attention scores are scaled by the configured query scalar, which need not equal the head
  // dimension.
  const double scale = 1 / std::sqrt(queryScalar_);
  for (std::int64_t layer = 0; layer < layers_; ++layer) {
    const std::string l = "language_model.model.layers." + std::to_string(layer) + ".";
    // Every sixth layer is global: layer 5 gives 6 % 6 = 0, while layers 0 to 4 and 6 slide. Only
    // global layers use the larger base and divide positions by the rope factor.
    const bool sliding = (layer + 1) % 6 != 0;
    const double base = sliding ? 10000.0 : 1000000.0, positionScale = sliding ? 1.0 : 1.0 / ropeFactor_;
    const Matrix normed = gemmaNormRows(x, w(l + "input_layernorm.weight"));
    Matrix q = linear(normed, w(l + "self_attn.q_proj.weight"), heads_ * d);
    Matrix k = linear(normed, w(l + "self_attn.k_proj.weight"), kvHeads_ * d);
    const Matrix v = linear(normed, w(l + "self_attn.v_proj.weight"), kvHeads_ * d);
    // Queries and keys are normalised head by head and then rotated. The norm scales elements
    // individually, so rotating first would give another result. Values are not rotated.
    for (std::int64_t i = 0; i < L; ++i) {
      for (std::int64_t h = 0; h < heads_; ++h) {
        auto n = gemmaNorm(&q[i][h * d], d, w(l + "self_attn.q_norm.weight"));
        rotate(n.data(), d, static_cast<double>(i) * positionScale, base);
        std::copy(n.begin(), n.end(), q[i].begin() + h * d);
      }
      for (std::int64_t h = 0; h < kvHeads_; ++h) {
        auto n = gemmaNorm(&k[i][h * d], d, w(l + "self_attn.k_norm.weight"));
        rotate(n.data(), d, static_cast<double>(i) * positionScale, base);
        std::copy(n.begin(), n.end(), k[i].begin() + h * d);
      }
    }
    Matrix attended(static_cast<std::size_t>(L), std::vector<double>(static_cast<std::size_t>(heads_ * d)));
    for (std::int64_t h = 0; h < heads_; ++h) {
      // Neighbouring query heads share a key and value head: with 4 and 2, heads 0 and 1 use the
      // first and heads 2 and 3 the second. heads_ must be a multiple of kvHeads_.
      const std::int64_t kvh = h / (heads_ / kvHeads_);
      for (std::int64_t i = 0; i < L; ++i) {
        std::vector<double> scores;
        // The window includes the position itself: with a window of 4, position 9 sees 6 to 9. The
        // scores start at `first`, hence the index j − first further down.
        const std::int64_t first = sliding ? std::max<std::int64_t>(0, i - window_ + 1) : 0;
        double top = -1e300;
        for (std::int64_t j = first; j <= i; ++j) {
          double s = 0;
          for (std::int64_t e = 0; e < d; ++e) s += q[i][h * d + e] * k[j][kvh * d + e];
          scores.push_back(s * scale);
          top = std::max(top, scores.back());
        }
        double total = 0;
        for (auto& s : scores) total += (s = std::exp(s - top));
        for (std::int64_t e = 0; e < d; ++e) {
          double s = 0;
          for (std::int64_t j = first; j <= i; ++j) s += scores[j - first] * v[j][kvh * d + e];
          attended[i][h * d + e] = s / total;
        }
      }
    }
    // The attention output is normalised once more before it joins the residual, and the
    // feed-forward output below is treated the same way.
    const Matrix out =
        gemmaNormRows(linear(attended, w(l + "self_attn.o_proj.weight"), D), w(l + "post_attention_layernorm.weight"));
    for (std::int64_t i = 0; i < L; ++i)
      for (std::int64_t e = 0; e < D; ++e) x[i][e] += out[i][e];
    const Matrix pre = gemmaNormRows(x, w(l + "pre_feedforward_layernorm.weight"));
    // The gate passes through the activation and multiplies the up projection element by element;
    // only that product is projected down.
    Matrix gate = linear(pre, w(l + "mlp.gate_proj.weight"), I_);
    const Matrix up = linear(pre, w(l + "mlp.up_proj.weight"), I_);
    for (std::int64_t i = 0; i < L; ++i)
      for (std::int64_t j = 0; j < I_; ++j) gate[i][j] = geluTanh(gate[i][j]) * up[i][j];
    const Matrix fed =
        gemmaNormRows(linear(gate, w(l + "mlp.down_proj.weight"), D), w(l + "post_feedforward_layernorm.weight"));
    for (std::int64_t i = 0; i < L; ++i)
      for (std::int64_t e = 0; e < D; ++e) x[i][e] += fed[i][e];
  }
  // Rows are dropped only after the last layer, since the kept positions attend to earlier ones.
  // Cutting before the head saves a product with 262208 rows for each dropped position.
  if (lastRows < x.size()) x.erase(x.begin(), x.end() - static_cast<std::ptrdiff_t>(lastRows));
  const Matrix final = gemmaNormRows(x, w("language_model.model.norm.weight"));
  // Without a stored head the embedding table serves as one, its rows acting as the output
  // weights.
  const auto& head = has("language_model.lm_head.weight") ? w("language_model.lm_head.weight") : embedding;
  Matrix logits = linear(final, head, vocabulary);
  // The cap bends values smoothly towards ±softcap_: with a cap of 30, a logit of 30 becomes about
  // 22.85. The order of the logits is kept, so the greedy choice stays the same.
  if (softcap_ > 0)
    for (auto& row : logits)
      for (auto& value : row) value = std::tanh(value / softcap_) * softcap_;
  return logits;
}

}  // namespace VisionTesting
