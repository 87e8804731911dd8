/*
 * Computes picture features and next-token logits from a model folder with nested loops over flat
 * vectors. The constructor reads the sizes from config.json and keeps the tensor values under
 * their names; both passes then fetch them through w() and change no state. logits() first runs
 * towerFeatures() on the pixels, projects the result to the text width, merges it with the token
 * embeddings and sends the rows through the decoder layers. paliLinear does the matrix products
 * and attend handles one query in one head for both halves. Nothing is kept between calls, so each
 * call recomputes the tower and the whole prompt.
 */
#include "PaliGemmaReference.hpp"

#include "LMText/ReferenceMath.hpp"
#include "LMText/ReferenceWeights.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace VisionTesting {

namespace {

namespace ref = LMTextTesting::reference;
using Rows = PaliGemmaReference::Rows;

// rows · weight [out][in]ᵀ (+ bias), the weight flat.
Rows paliLinear(const Rows& x, const std::vector<double>& weight, std::int64_t out,
                const std::vector<double>* bias = nullptr) {
  Rows y(x.size(), std::vector<double>(static_cast<std::size_t>(out)));
  // The input width comes from the first row, so all rows must be equally long and the weight must
  // hold out * in values. An empty input yields an empty result.
  const std::size_t in = x.empty() ? 0 : x[0].size();
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      double s = bias ? (*bias)[static_cast<std::size_t>(o)] : 0;
      // The weight is laid out one output after another. With in = 3, the factor from input 2 to
      // output 1 sits at 1 * 3 + 2 = 5.
      for (std::size_t i = 0; i < in; ++i) s += weight[static_cast<std::size_t>(o) * in + i] * x[r][i];
      y[r][static_cast<std::size_t>(o)] = s;
    }
  return y;
}

// The offset RMS norm (weight 1 + w), epsilon 1e-6.
std::vector<double> paliGemmaNorm(const std::vector<double>& x, const std::vector<double>& w) {
  std::vector<double> one(w.size());
  // The stored weight is an offset from one: 0 leaves the normalised value unchanged and 0.5
  // scales it by 1.5.
  for (std::size_t i = 0; i < w.size(); ++i) one[i] = 1 + w[i];
  return ref::rmsNorm(x, one, 1e-6);
}

// The language model's gate uses this exact form and the tower's MLP the tanh form below. They are
// close but not equal, at x = 1 about 0.8413 against 0.8412, so swapping them would add a small
// error to every layer.
double geluExact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }
// The leading constant is the square root of 2 / pi.
double geluTanhApprox(double x) { return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }

// Softmax-weighted sum over the keys each query may see.
std::vector<double> attend(const std::vector<double>& q, const Rows& keys, const Rows& values, std::size_t offset,
                           std::size_t width, std::size_t count, double scale, std::size_t kvOffset) {
  // Only the first count keys take part, which is how callers express a mask. offset selects the
  // head inside the query row and kvOffset the head inside the key and value rows; the two differ
  // when several query heads share one key head.
  std::vector<double> scores(count);
  double top = -1e300;
  for (std::size_t j = 0; j < count; ++j) {
    double s = 0;
    for (std::size_t d = 0; d < width; ++d) s += q[offset + d] * keys[j][kvOffset + d];
    scores[j] = s * scale;
    top = std::max(top, scores[j]);
  }
  double total = 0;
  // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow, and the
  // ratios stay the same. Scores 1000 and 999 become 1 and 0.368, which gives weights of about
  // 0.731 and 0.269.
  for (double& s : scores) total += (s = std::exp(s - top));
  std::vector<double> out(width, 0);
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t d = 0; d < width; ++d) out[d] += scores[j] / total * values[j][kvOffset + d];
  return out;
}

}  // namespace

PaliGemmaReference::PaliGemmaReference(const std::filesystem::path& folder) {
  std::ifstream file(folder / "config.json");
  // The sizes below are read with at(), which throws when a key is absent, so an incomplete config
  // stops here instead of leaving a size at 0.
  const nlohmann::json c = nlohmann::json::parse(file);
  const auto& t = c.at("text_config");
  const auto& v = c.at("vision_config");
  H_ = t.at("hidden_size");
  layers_ = t.at("num_hidden_layers");
  I_ = t.at("intermediate_size");
  heads_ = t.at("num_attention_heads");
  kvHeads_ = t.at("num_key_value_heads");
  V_ = t.at("vocab_size");
  // This is the top-level hidden_size, kept apart from the text model's own value in H_. It is
  // used only to scale the picture's features in logits().
  topHidden_ = c.at("hidden_size");
  imageToken_ = c.at("image_token_index");
  padToken_ = c.at("pad_token_id");
  Dv_ = v.at("hidden_size");
  visionLayers_ = v.at("num_hidden_layers");
  Iv_ = v.at("intermediate_size");
  visionHeads_ = v.at("num_attention_heads");
  patch_ = v.at("patch_size");
  image_ = v.at("image_size");
  // Only the values are kept, not the shapes, so each use has to supply the right dimensions
  // itself.
  for (auto& [name, tensor] : LMTextTesting::readReferenceTensors(folder / "model.safetensors"))
    weights_[name] = tensor.values;
}

// Returns a reference into the map, valid as long as this object lives. A missing name throws with
// that name in the message, so a misspelt or renamed tensor cannot pass as an empty one.
const std::vector<double>& PaliGemmaReference::w(const std::string& key) const {
  const auto it = weights_.find(key);
  if (it == weights_.end()) throw std::runtime_error("no tensor " + key);
  return it->second;
}

Rows PaliGemmaReference::towerFeatures(const std::vector<double>& pixels) const {
  const std::string t = "vision_tower.vision_model.";
  // g is the number of patches per side. The division is an integer one, so pixels beyond g * p on
  // either axis would not be read.
  const std::size_t D = static_cast<std::size_t>(Dv_), p = static_cast<std::size_t>(patch_),
                    S = static_cast<std::size_t>(image_), g = S / p;
  const auto& kernel = w(t + "embeddings.patch_embedding.weight");  // [D][3][p][p]
  const auto& kernelBias = w(t + "embeddings.patch_embedding.bias");
  const auto& positions = w(t + "embeddings.position_embedding.weight");
  Rows x(g * g, std::vector<double>(D));
  for (std::size_t gy = 0; gy < g; ++gy)
    for (std::size_t gx = 0; gx < g; ++gx)
      for (std::size_t d = 0; d < D; ++d) {
        // Patches do not overlap, so each output is one dot product over a p × p square in three
        // channels. With S = 16 and p = 4, patch (1, 2) covers rows 4 to 7 and columns 8 to 11.
        double s = kernelBias[d];
        for (std::size_t ch = 0; ch < 3; ++ch)
          for (std::size_t ky = 0; ky < p; ++ky)
            for (std::size_t kx = 0; kx < p; ++kx)
              s += kernel[((d * 3 + ch) * p + ky) * p + kx] * pixels[(ch * S + gy * p + ky) * S + gx * p + kx];
        // Patches are numbered row by row, and the same number selects the position embedding:
        // with g = 4, patch (1, 2) is row 6.
        x[gy * g + gx][d] = s + positions[(gy * g + gx) * D + d];
      }
  const std::size_t heads = static_cast<std::size_t>(visionHeads_), width = D / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(width));
  auto norm = [&](const Rows& rows, const std::string& name, double eps) {
    Rows out;
    for (const auto& row : rows) out.push_back(ref::layerNorm(row, w(name + ".weight"), w(name + ".bias"), eps));
    return out;
  };
  for (std::int64_t i = 0; i < visionLayers_; ++i) {
    const std::string l = t + "encoder.layers." + std::to_string(i) + ".";
    auto proj = [&](const Rows& rows, const std::string& name, std::int64_t out) {
      return paliLinear(rows, w(l + name + ".weight"), out, &w(l + name + ".bias"));
    };
    // The norm is applied to a copy that feeds the attention, while the result is added to the
    // unnormalised x. The second half of the layer must read x after that addition.
    const Rows n1 = norm(x, l + "layer_norm1", 1e-6);
    const Rows q = proj(n1, "self_attn.q_proj", Dv_), k = proj(n1, "self_attn.k_proj", Dv_),
               vv = proj(n1, "self_attn.v_proj", Dv_);
    Rows attended(x.size(), std::vector<double>(D));
    for (std::size_t r = 0; r < x.size(); ++r)
      for (std::size_t h = 0; h < heads; ++h) {
        // Every patch sees all patches, hence the full count and no mask. Queries and keys have
        // equally many heads here, so both offsets are the same.
        const auto out = attend(q[r], k, vv, h * width, width, x.size(), scale, h * width);
        for (std::size_t d = 0; d < width; ++d) attended[r][h * width + d] = out[d];
      }
    const Rows o = proj(attended, "self_attn.out_proj", Dv_);
    for (std::size_t r = 0; r < x.size(); ++r)
      for (std::size_t d = 0; d < D; ++d) x[r][d] += o[r][d];
    Rows hidden = proj(norm(x, l + "layer_norm2", 1e-6), "mlp.fc1", Iv_);
    for (auto& row : hidden)
      for (double& value : row) value = geluTanhApprox(value);
    const Rows m = proj(hidden, "mlp.fc2", Dv_);
    for (std::size_t r = 0; r < x.size(); ++r)
      for (std::size_t d = 0; d < D; ++d) x[r][d] += m[r][d];
  }
  // The closing norm takes epsilon 1e-5, unlike the 1e-6 inside the layers.
  return norm(x, t + "post_layernorm", 1e-5);
}

// Row i of the result scores the token that follows position i. Token ids other than the pad and
// image ids index the embedding table directly, so they must lie in [0, vocab_size).
Rows PaliGemmaReference::logits(const std::vector<std::int32_t>& tokens, const std::vector<double>& pixels,
                                std::size_t bidirectionalPrefix) const {
  const std::size_t H = static_cast<std::size_t>(H_), L = tokens.size(), N = static_cast<std::size_t>(patchCount());
  const Rows features = paliLinear(towerFeatures(pixels), w("multi_modal_projector.linear.weight"), H_,
                                   &w("multi_modal_projector.linear.bias"));
  const auto& embedding = w("language_model.model.embed_tokens.weight");
  Rows x(L, std::vector<double>(H, 0));
  for (std::size_t i = 0; i < L; ++i) {
    // Padding keeps its zero row. The test comes before the image and text branches, so the pad id
    // never reads the table.
    if (tokens[i] == padToken_) continue;
    for (std::size_t d = 0; d < H; ++d) {
      // Features are taken by position, not by counting image tokens, so the picture's tokens must
      // fill the front of the prompt. An image token at position N or later stays zero.
      if (tokens[i] == imageToken_)
        x[i][d] = i < N ? features[i][d] / std::sqrt(static_cast<double>(topHidden_)) : 0;
      else
        x[i][d] = embedding[static_cast<std::size_t>(tokens[i]) * H + d];
    }
  }
  // This scaling hits picture rows as well as text rows. It cancels the division above when both
  // hidden sizes agree; with 16 at the top level and 64 in the text model, features end up
  // multiplied by 8 / 4 = 2.
  for (auto& row : x)
    for (double& value : row) value *= std::sqrt(static_cast<double>(H_));

  // group is the number of query heads served by one key head. With 4 heads and 2 key heads, heads
  // 0 and 1 read key head 0 and heads 2 and 3 read key head 1.
  const std::size_t width = H / static_cast<std::size_t>(heads_), group = static_cast<std::size_t>(heads_ / kvHeads_);
  const double scale = 1.0 / std::sqrt(static_cast<double>(width));
  auto rotate = [&](std::vector<double>& row, std::size_t heads, std::size_t position) {
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t i = 0; i < width / 2; ++i) {
        // Value i is paired with value i + width / 2, not with its neighbour. Position 0 has angle
        // 0 and stays unchanged.
        const double angle = static_cast<double>(position) *
                             std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(width));
        double& a = row[h * width + i];
        double& b = row[h * width + i + width / 2];
        // Both results are computed before either is stored, because a and b refer to the row
        // itself.
        const double ra = a * std::cos(angle) - b * std::sin(angle), rb = a * std::sin(angle) + b * std::cos(angle);
        a = ra;
        b = rb;
      }
  };
  for (std::int64_t layer = 0; layer < layers_; ++layer) {
    const std::string l = "language_model.model.layers." + std::to_string(layer) + ".";
    Rows normed;
    for (const auto& row : x) normed.push_back(paliGemmaNorm(row, w(l + "input_layernorm.weight")));
    Rows q = paliLinear(normed, w(l + "self_attn.q_proj.weight"), heads_ * static_cast<std::int64_t>(width));
    Rows k = paliLinear(normed, w(l + "self_attn.k_proj.weight"), kvHeads_ * static_cast<std::int64_t>(width));
    const Rows v = paliLinear(normed, w(l + "self_attn.v_proj.weight"), kvHeads_ * static_cast<std::int64_t>(width));
    // Queries and keys are rotated, values are not: position affects only who attends to whom.
    for (std::size_t i = 0; i < L; ++i) {
      rotate(q[i], static_cast<std::size_t>(heads_), i);
      rotate(k[i], static_cast<std::size_t>(kvHeads_), i);
    }
    Rows attended(L, std::vector<double>(static_cast<std::size_t>(heads_) * width));
    for (std::size_t i = 0; i < L; ++i) {
      // With a prefix of 5, positions 0 to 4 each see 5 keys and position 5 sees 6. A prefix of 0
      // gives plain causal attention.
      const std::size_t visible = i < bidirectionalPrefix ? bidirectionalPrefix : i + 1;
      for (std::size_t h = 0; h < static_cast<std::size_t>(heads_); ++h) {
        // The cap at L keeps a prefix longer than the prompt from reading keys that do not exist.
        const auto out = attend(q[i], k, v, h * width, width, std::min(visible, L), scale, (h / group) * width);
        for (std::size_t d = 0; d < width; ++d) attended[i][h * width + d] = out[d];
      }
    }
    const Rows o = paliLinear(attended, w(l + "self_attn.o_proj.weight"), H_);
    for (std::size_t i = 0; i < L; ++i)
      for (std::size_t d = 0; d < H; ++d) x[i][d] += o[i][d];
    Rows n2;
    for (const auto& row : x) n2.push_back(paliGemmaNorm(row, w(l + "post_attention_layernorm.weight")));
    Rows gate = paliLinear(n2, w(l + "mlp.gate_proj.weight"), I_);
    const Rows up = paliLinear(n2, w(l + "mlp.up_proj.weight"), I_);
    for (std::size_t i = 0; i < L; ++i)
      for (std::size_t j = 0; j < gate[i].size(); ++j) gate[i][j] = geluExact(gate[i][j]) * up[i][j];
    const Rows down = paliLinear(gate, w(l + "mlp.down_proj.weight"), H_);
    for (std::size_t i = 0; i < L; ++i)
      for (std::size_t d = 0; d < H; ++d) x[i][d] += down[i][d];
  }
  Rows out;
  for (const auto& row : x) out.push_back(paliGemmaNorm(row, w("language_model.model.norm.weight")));
  // The embedding table doubles as the output projection, one row per vocabulary entry and no
  // bias.
  return paliLinear(out, embedding, V_);
}

}  // namespace VisionTesting
