/*
 * Computes the vision encoder's features and the text decoder's logits with plain loops in double
 * precision, to be compared with another implementation. The encoder passes channels-last maps [H,
 * W, C], without a batch axis, through convolution and attention helpers. The decoder works on
 * flat row-major vectors and takes embeddings from its caller, so the two passes do not feed each
 * other here. Both look up weights by their full names, and a missing name throws instead of being
 * treated as zero.
 */
#include "FastVLMReference.hpp"

#include <cmath>
#include <stdexcept>

namespace FastVLMTesting {

namespace {

// Returns a reference into the map, so the weights must outlive every tensor reference taken here.
// The error names the missing weight, which points to a wrongly built path.
const Tensor& get(const Weights& w, const std::string& name) {
  const auto it = w.find(name);
  if (it == w.end()) throw std::runtime_error("reference: no weight " + name);
  return it->second;
}

// The exact form with erf, not the tanh approximation.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// x [H, W, C]; weight [O, kh, kw, C / g].
Tensor conv(const Tensor& x, const Weights& w, const std::string& name, int stride, int padH, int padW, int groups,
            bool bias = true) {
  // Kernel size and output channels are read from the weight's shape. The caller's padding and
  // group count have to agree with it.
  const Tensor& k = get(w, name + ".weight");
  const std::int64_t H = x.shape[0], W = x.shape[1], C = x.shape[2];
  const std::int64_t O = k.shape[0], kh = k.shape[1], kw = k.shape[2], cg = k.shape[3];
  // Integer division drops a last partial step: with H = 8, kernel 3, padding 1 and stride 2, (8 +
  // 2 − 3) / 2 + 1 = 4.
  const std::int64_t Ho = (H + 2 * padH - kh) / stride + 1, Wo = (W + 2 * padW - kw) / stride + 1;
  const std::int64_t perGroupOut = O / groups;
  Tensor y{{Ho, Wo, O}, std::vector<double>(static_cast<std::size_t>(Ho * Wo * O), 0.0)};
  for (std::int64_t oy = 0; oy < Ho; ++oy)
    for (std::int64_t ox = 0; ox < Wo; ++ox)
      for (std::int64_t o = 0; o < O; ++o) {
        // The group of this output channel decides which slice of input channels it reads. With as
        // many groups as channels, each output sees its own single input channel; with one group,
        // g is 0 and it sees them all.
        const std::int64_t g = o / perGroupOut;
        double sum = bias ? get(w, name + ".bias").data[static_cast<std::size_t>(o)] : 0.0;
        for (std::int64_t i = 0; i < kh; ++i)
          for (std::int64_t j = 0; j < kw; ++j) {
            // Position in the unpadded input. With padding 1, the first kernel row at oy = 0 lands
            // on −1.
            const std::int64_t iy = oy * stride - padH + i, ix = ox * stride - padW + j;
            // Skipping the cells outside the picture has the same effect as padding with zeros.
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
            for (std::int64_t c = 0; c < cg; ++c)
              sum += x.data[static_cast<std::size_t>((iy * W + ix) * C + g * cg + c)] *
                     k.data[static_cast<std::size_t>(((o * kh + i) * kw + j) * cg + c)];
          }
        y.data[static_cast<std::size_t>((oy * Wo + ox) * O + o)] = sum;
      }
  (void)C;
  return y;
}

// Takes the tensor by value and changes that copy, so the caller's tensor is untouched. A plain
// function pointer accepts lambdas as long as they capture nothing.
Tensor map(Tensor x, double (*f)(double)) {
  for (double& v : x.data) v = f(v);
  return x;
}

std::int64_t channels(const Tensor& x) { return x.shape.back(); }

Tensor add(Tensor a, const Tensor& b) {
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] += b.data[i];
  return a;
}

// a + scale[c] · b over channels-last maps.
Tensor addScaled(Tensor a, const Tensor& scale, const Tensor& b) {
  // Channels are the last axis, so i % C is the channel of a flat index: with C = 4, index 9 is
  // channel 1. The scale's values are read in flat order, whatever its shape.
  const auto C = static_cast<std::size_t>(channels(a));
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] += scale.data[i % C] * b.data[i];
  return a;
}

// The kernel argument sets nothing but the padding, since the real size comes from the weight, so
// the two must match. For an odd kernel, half of it keeps the map's size at stride 1.
Tensor mobileOne(const Tensor& x, const Weights& w, const std::string& name, int kernel, int stride, int groups) {
  return map(conv(x, w, name + ".reparam_conv", stride, kernel / 2, kernel / 2, groups), gelu);
}

// A convolution per channel without bias, then batch normalisation, then two 1 × 1 convolutions
// with GELU between them. Padding 3 keeps the size for a 7 × 7 kernel, which the residual sum in
// the callers needs.
Tensor convFFN(const Tensor& x, const Weights& w, const std::string& name) {
  Tensor y = conv(x, w, name + ".conv.conv", 1, 3, 3, static_cast<int>(channels(x)), false);
  const auto C = static_cast<std::size_t>(channels(y));
  const Tensor &g = get(w, name + ".conv.bn.weight"), &b = get(w, name + ".conv.bn.bias");
  const Tensor &m = get(w, name + ".conv.bn.running_mean"), &v = get(w, name + ".conv.bn.running_var");
  // Normalises with the stored running mean and variance, as at inference, so the result does not
  // depend on the other pixels.
  for (std::size_t i = 0; i < y.data.size(); ++i) {
    const std::size_t c = i % C;
    y.data[i] = (y.data[i] - m.data[c]) / std::sqrt(v.data[c] + 1e-5) * g.data[c] + b.data[c];
  }
  y = map(conv(y, w, name + ".fc1", 1, 0, 0, 1), gelu);
  return conv(y, w, name + ".fc2", 1, 0, 0, 1);
}

// y = x W^T (+ b) over rows of x [N, in]; weight [out, in].
std::vector<double> linear(const std::vector<double>& x, std::int64_t rows, const Weights& w, const std::string& name,
                           bool bias) {
  // The weight has a row for each output, so output o is the dot product of its row with the input
  // row. The sizes come from this shape, and x must hold rows × in values.
  const Tensor& k = get(w, name + ".weight");
  const std::int64_t out = k.shape[0], in = k.shape[1];
  std::vector<double> y(static_cast<std::size_t>(rows * out));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t o = 0; o < out; ++o) {
      double sum = bias ? get(w, name + ".bias").data[static_cast<std::size_t>(o)] : 0.0;
      for (std::int64_t i = 0; i < in; ++i)
        sum += x[static_cast<std::size_t>(r * in + i)] * k.data[static_cast<std::size_t>(o * in + i)];
      y[static_cast<std::size_t>(r * out + o)] = sum;
    }
  return y;
}

Tensor attentionBlock(const Tensor& x, const Weights& w, const std::string& name) {
  // Every pixel becomes one token, and heads are 32 channels wide, so C = 64 gives two. C has to
  // be a multiple of 32 for the heads to cover all channels.
  const std::int64_t N = x.shape[0] * x.shape[1], C = channels(x), heads = C / 32;
  // Channel layer norm.
  std::vector<double> normed(x.data.size());
  const Tensor &g = get(w, name + ".norm.weight"), &b = get(w, name + ".norm.bias");
  // Mean and variance are taken over the channels of one pixel, not over the picture. The 1e-5
  // under the root keeps a pixel with equal channels from dividing by zero.
  for (std::int64_t n = 0; n < N; ++n) {
    double mean = 0, var = 0;
    for (std::int64_t c = 0; c < C; ++c) mean += x.data[static_cast<std::size_t>(n * C + c)];
    mean /= static_cast<double>(C);
    for (std::int64_t c = 0; c < C; ++c) var += std::pow(x.data[static_cast<std::size_t>(n * C + c)] - mean, 2);
    var /= static_cast<double>(C);
    for (std::int64_t c = 0; c < C; ++c) {
      const auto at = static_cast<std::size_t>(n * C + c);
      normed[at] = g.data[static_cast<std::size_t>(c)] * (x.data[at] - mean) / std::sqrt(var + 1e-5) +
                   b.data[static_cast<std::size_t>(c)];
    }
  }
  const std::vector<double> qkv = linear(normed, N, w, name + ".token_mixer.qkv", false);
  std::vector<double> mixed(static_cast<std::size_t>(N * C));
  const double scale = 1.0 / std::sqrt(32.0);
  for (std::int64_t h = 0; h < heads; ++h)
    for (std::int64_t i = 0; i < N; ++i) {
      // Each row of qkv holds C queries, then C keys, then C values. With C = 64, the values of
      // head 1 start at 2 × 64 + 32 = 160.
      auto q = [&](std::int64_t row, std::int64_t part, std::int64_t d) {
        return qkv[static_cast<std::size_t>(row * 3 * C + part * C + h * 32 + d)];
      };
      std::vector<double> score(static_cast<std::size_t>(N));
      double top = -1e300, total = 0;
      for (std::int64_t j = 0; j < N; ++j) {
        double s = 0;
        for (std::int64_t d = 0; d < 32; ++d) s += q(i, 0, d) * q(j, 1, d);
        score[static_cast<std::size_t>(j)] = s * scale;
        top = std::max(top, s * scale);
      }
      // Softmax: taking away the largest score first makes the greatest exponent 0, so exp cannot
      // overflow, and the ratios stay the same. Scores are overwritten by their exponentials while
      // the total is summed.
      for (double& s : score) total += (s = std::exp(s - top));
      for (std::int64_t d = 0; d < 32; ++d) {
        double sum = 0;
        for (std::int64_t j = 0; j < N; ++j) sum += score[static_cast<std::size_t>(j)] / total * q(j, 2, d);
        mixed[static_cast<std::size_t>(i * C + h * 32 + d)] = sum;
      }
    }
  const Tensor projected{x.shape, linear(mixed, N, w, name + ".token_mixer.proj", true)};
  const Tensor y = addScaled(x, get(w, name + ".layerScale1"), projected);
  // The second residual starts from y, the result of the attention step, both as the base of the
  // sum and as the input of the feed-forward part.
  return addScaled(y, get(w, name + ".layerScale2"), convFFN(y, w, name + ".convffn"));
}

}  // namespace

Tensor encoderFeatures(const Weights& w, const EncoderSettings& s, const Tensor& picture) {
  const std::string root = "vision_tower.vision_model.";
  // The second stem block has one group per channel of the first stage, so its weight must have e0
  // output channels.
  const int e0 = static_cast<int>(s.embedDims[0]);
  // The first two blocks each have stride 2, so a 64 × 64 picture leaves the stem at 16 × 16.
  Tensor x = mobileOne(picture, w, root + "patch_embed.blocks.0", 3, 2, 1);
  x = mobileOne(x, w, root + "patch_embed.blocks.1", 3, 2, e0);
  x = mobileOne(x, w, root + "patch_embed.blocks.2", 1, 1, 1);
  // Numbers the network's parts in one sequence across all stages. A position convolution, a stage
  // and a downsampling step take one number each, and an absent part takes none. With two stages,
  // one downsampling step and no position convolution, the names use 0, 1 and 2.
  std::size_t entry = 0;
  for (std::size_t i = 0; i < s.layers.size(); ++i) {
    const int dim = static_cast<int>(s.embedDims[i]);
    if (s.posEmbeds[i]) {
      const int pad = static_cast<int>(s.posKernel / 2);
      x = conv(x, w, root + "network." + std::to_string(entry++) + ".reparam_conv", 1, pad, pad, dim);
    }
    const std::string stage = root + "network." + std::to_string(entry++) + ".layers.";
    for (std::int64_t b = 0; b < s.layers[i]; ++b) {
      const std::string block = stage + std::to_string(b);
      if (s.mixers[i] == "repmixer") {
        const int pad = static_cast<int>(s.mixerKernel / 2);
        // The mixer's result replaces x without a residual sum. The next line then adds the scaled
        // feed-forward part to this new x.
        x = conv(x, w, block + ".token_mixer.reparam_conv", 1, pad, pad, dim);
        x = addScaled(x, get(w, block + ".layer_scale"), convFFN(x, w, block + ".convffn"));
      } else {
        x = attentionBlock(x, w, block);
      }
    }
    // The last stage has no downsampling after it, and leaving here also keeps embedDims[i + 1]
    // within the list.
    if (i + 1 == s.layers.size()) break;
    // A change of width needs this step even where no downsampling is asked for, as the next stage
    // expects its own channel count.
    if (s.downsamples[i] || s.embedDims[i] != s.embedDims[i + 1]) {
      const std::string embed = root + "network." + std::to_string(entry++) + ".proj.";
      const int pad = static_cast<int>(s.downPatch / 2);
      x = map(conv(x, w, embed + "0.lkb_reparam", static_cast<int>(s.downStride), pad, pad, dim), gelu);
      x = mobileOne(x, w, embed + "1", 1, 1, 1);
    }
  }
  // conv_exp with squeeze-and-excitation before its GELU.
  Tensor y = conv(x, w, root + "conv_exp.reparam_conv", 1, 1, 1, static_cast<int>(channels(x)));
  // The channel count is read again from y because the weight of conv_exp decides it, and it may
  // differ from that of x.
  const std::int64_t C = channels(y), N = y.shape[0] * y.shape[1];
  Tensor pooled{{1, 1, C}, std::vector<double>(static_cast<std::size_t>(C), 0.0)};
  // Averages each channel over all N positions into a 1 × 1 map, so the following 1 × 1
  // convolutions mix channels and nothing else.
  for (std::size_t i = 0; i < y.data.size(); ++i) pooled.data[i % static_cast<std::size_t>(C)] += y.data[i] / N;
  Tensor scale = map(conv(pooled, w, root + "conv_exp.se.reduce", 1, 0, 0, 1), [](double v) { return v > 0 ? v : 0; });
  // The sigmoid gives each channel one factor between 0 and 1, which multiplies y before the GELU
  // and not after it.
  scale = map(conv(scale, w, root + "conv_exp.se.expand", 1, 0, 0, 1), [](double v) { return 1 / (1 + std::exp(-v)); });
  for (std::size_t i = 0; i < y.data.size(); ++i)
    y.data[i] = gelu(y.data[i] * scale.data[i % static_cast<std::size_t>(C)]);
  return y;
}

Tensor decoderLogits(const Weights& w, const TextSettings& s, const Tensor& embeddings) {
  // Each key and value head serves a group of query heads: 8 heads over 2 make groups of 4. The
  // heads must divide evenly by kvHeads, and D by the heads.
  const std::int64_t T = embeddings.shape[0], D = s.hidden, hd = D / s.heads, group = s.heads / s.kvHeads;
  // Scales each row by its root mean square and does not subtract a mean. The eps lies under the
  // root, so a row of zeros stays finite.
  auto rmsNorm = [&](const std::vector<double>& x, const std::string& name) {
    const Tensor& g = get(w, name + ".weight");
    std::vector<double> y(x.size());
    for (std::int64_t t = 0; t < T; ++t) {
      double ms = 0;
      for (std::int64_t d = 0; d < D; ++d) ms += std::pow(x[static_cast<std::size_t>(t * D + d)], 2);
      const double r = 1.0 / std::sqrt(ms / static_cast<double>(D) + s.eps);
      for (std::int64_t d = 0; d < D; ++d)
        y[static_cast<std::size_t>(t * D + d)] =
            x[static_cast<std::size_t>(t * D + d)] * r * g.data[static_cast<std::size_t>(d)];
    }
    return y;
  };
  // Rotates x in place. The head count is a parameter because queries and keys can have different
  // numbers of heads, and the row stride follows from it.
  auto rope = [&](std::vector<double>& x, std::int64_t count) {
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t h = 0; h < count; ++h)
        for (std::int64_t i = 0; i < hd / 2; ++i) {
          // Position 0 is not turned at all, and later pairs turn more slowly when ropeTheta is
          // above 1. With hd = 8, entry 1 pairs with entry 5, half a head away, and turns by t ×
          // ropeTheta^(−0.25).
          const double angle =
              static_cast<double>(t) * std::pow(s.ropeTheta, -2.0 * static_cast<double>(i) / static_cast<double>(hd));
          double& a = x[static_cast<std::size_t>((t * count + h) * hd + i)];
          double& b = x[static_cast<std::size_t>((t * count + h) * hd + i + hd / 2)];
          // a and b are references into x, so both old values are copied before the first is
          // overwritten.
          const double x1 = a, x2 = b;
          a = x1 * std::cos(angle) - x2 * std::sin(angle);
          b = x1 * std::sin(angle) + x2 * std::cos(angle);
        }
  };
  std::vector<double> h = embeddings.data;
  for (std::int64_t l = 0; l < s.layers; ++l) {
    const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
    const std::vector<double> x = rmsNorm(h, p + "input_layernorm");
    std::vector<double> q = linear(x, T, w, p + "self_attn.q_proj", true);
    std::vector<double> k = linear(x, T, w, p + "self_attn.k_proj", true);
    const std::vector<double> v = linear(x, T, w, p + "self_attn.v_proj", true);
    // Queries and keys are rotated after their projection. Values are left alone, so position
    // affects the scores and not the content that is mixed.
    rope(q, s.heads);
    rope(k, s.kvHeads);
    std::vector<double> out(static_cast<std::size_t>(T * D));
    for (std::int64_t head = 0; head < s.heads; ++head)
      for (std::int64_t i = 0; i < T; ++i) {
        const std::int64_t kv = head / group;
        // Position i has scores for 0 to i alone, which makes the attention causal without a mask.
        // The first position attends to itself with weight 1.
        std::vector<double> score(static_cast<std::size_t>(i + 1));
        double top = -1e300, total = 0;
        for (std::int64_t j = 0; j <= i; ++j) {
          double dot = 0;
          for (std::int64_t d = 0; d < hd; ++d)
            dot += q[static_cast<std::size_t>((i * s.heads + head) * hd + d)] *
                   k[static_cast<std::size_t>((j * s.kvHeads + kv) * hd + d)];
          score[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
          top = std::max(top, score[static_cast<std::size_t>(j)]);
        }
        for (double& sc : score) total += (sc = std::exp(sc - top));
        for (std::int64_t d = 0; d < hd; ++d) {
          double sum = 0;
          for (std::int64_t j = 0; j <= i; ++j)
            sum +=
                score[static_cast<std::size_t>(j)] / total * v[static_cast<std::size_t>((j * s.kvHeads + kv) * hd + d)];
          out[static_cast<std::size_t>((i * s.heads + head) * hd + d)] = sum;
        }
      }
    const std::vector<double> o = linear(out, T, w, p + "self_attn.o_proj", false);
    // Adds to h as it was before normalisation; the feed-forward part below does the same with the
    // updated h.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    const std::vector<double> y = rmsNorm(h, p + "post_attention_layernorm");
    const std::vector<double> gate = linear(y, T, w, p + "mlp.gate_proj", false);
    const std::vector<double> up = linear(y, T, w, p + "mlp.up_proj", false);
    std::vector<double> act(gate.size());
    // The gate passes through SiLU, x / (1 + e^(−x)), and multiplies the other projection value by
    // value.
    for (std::size_t i = 0; i < act.size(); ++i) act[i] = gate[i] / (1 + std::exp(-gate[i])) * up[i];
    const std::vector<double> down = linear(act, T, w, p + "mlp.down_proj", false);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += down[i];
  }
  const std::vector<double> normed = rmsNorm(h, "language_model.model.norm");
  // The embedding matrix serves as the output projection: one row per token, so each logit is the
  // dot product of a position with that token's embedding. The row count must equal s.vocab for
  // the shape to hold.
  return {{T, s.vocab}, linear(normed, T, w, "language_model.model.embed_tokens", false)};
}

}  // namespace FastVLMTesting
