// Independent double-precision passes of the MuseGlimmer text model and
// vision tower, written loop by loop from their description and sharing no
// code with the model: parameters by their module names, held as doubles.
#pragma once

#include <LMVision/families/museglimmer/MuseGlimmerConfiguration.hpp>

#include "LMText/ReferenceMath.hpp"

#include <LMCommon/input/LMInput.hpp>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace MuseGlimmerReference {

using LMTextTesting::reference::Matrix;
using LMTextTesting::reference::Vector;
using Parameters = std::map<std::string, Vector>;

// The callers pass the number of outputs as `rows` for a weight, so a layer of H * d outputs reads
// as H * d rows, the layout linear() takes.
Matrix rowsOf(const Vector& flat, std::int64_t rows);
double exactGelu(double x);

// The text model over "model." and "lm_head." parameters.
struct TextReference {
  // Both members are references, so the configuration and the parameter map must outlive this
  // object.
  const LMVision::MuseGlimmerTextConfiguration& c;
  const Parameters& p;

  Matrix matrix(const std::string& key, std::int64_t rows) const { return rowsOf(p.at(key), rows); }
  // The stored weight is an offset from one: 0.25 scales by 1.25, and an all-zero weight leaves a
  // plain RMS norm. The weight is copied first, so the shared parameters keep their stored values.
  Vector centred(const Vector& x, const std::string& key, double eps) const {
    Vector w = p.at(key);
    for (double& v : w) v += 1.0;
    return LMTextTesting::reference::rmsNorm(x, w, eps);
  }
  // An RMS norm with no learned scale, got by passing a weight of ones. The embeddings and the
  // per-head queries and keys use it.
  static Vector plain(const Vector& x, double eps) {
    return LMTextTesting::reference::rmsNorm(x, Vector(x.size(), 1.0), eps);
  }
  // Rotary positions pair entry i with entry i + d/2, not with its neighbour, so d must be even.
  // With d = 4 and theta = 100 the pairs turn by 1 and 0.1 radians per position; position 0
  // changes nothing.
  Vector rotate(Vector x, double theta, std::int64_t position) const {
    const std::size_t d = x.size(), half = d / 2;
    for (std::size_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(position) * std::pow(theta, -2.0 * static_cast<double>(i) / d);
      // Both old values are read before either is written, because the second formula still needs
      // the unrotated x[i].
      const double a = x[i], b = x[i + half];
      x[i] = a * std::cos(angle) - b * std::sin(angle);
      x[i + half] = a * std::sin(angle) + b * std::cos(angle);
    }
    return x;
  }

  // The normalised embedding rows of the ids.
  Matrix embeddings(const std::vector<int>& ids) const {
    const Matrix embed = matrix("model.embed_tokens.weight", c.vocabularySize);
    Matrix h;
    // The id is the row index itself, so it must lie in [0, vocabularySize).
    for (const int id : ids) h.push_back(plain(embed[static_cast<std::size_t>(id)], c.rmsNormEps));
    return h;
  }
  // Logits of every position of the prompt.
  Matrix logits(const std::vector<int>& ids) const { return logitsOfInputs(embeddings(ids)); }

  // Logits of every position of input rows given as the first layer reads
  // them (no embedding norm).
  Matrix logitsOfInputs(Matrix h) const {
    // H * d need not equal D: the heads work in their own width and o_proj maps the result back to
    // D.
    const std::int64_t D = c.hiddenSize, H = c.attentionHeads, K = c.kvHeads, d = c.headDimensions;
    const std::size_t L = h.size();
    for (std::int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
      const std::string pre = "model.layers." + std::to_string(layer) + ".";
      // A theta of 0 marks a layer without rotary positions; its queries and keys are used
      // unrotated.
      const double theta = c.layerRopeTheta[layer];
      const bool sliding = c.isSliding(layer);
      std::vector<Matrix> q(L), k(L), v(L);
      Matrix gates(L), normed(L);
      // Queries, keys, values and gates of all positions are worked out before the next loop
      // starts adding to h, so every position attends to the layer's input and not to rows already
      // updated.
      for (std::size_t t = 0; t < L; ++t) {
        normed[t] = centred(h[t], pre + "input_layernorm.weight", c.rmsNormEps);
        const Vector qa = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.q_proj.weight", H * d));
        const Vector ka = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.k_proj.weight", K * d));
        const Vector va = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.v_proj.weight", K * d));
        // The gates come from the same normed input as the queries, one for each entry of the
        // joined heads, and are applied after the mixing.
        gates[t] = LMTextTesting::reference::linear(normed[t], matrix(pre + "self_attn.gate_proj.weight", H * d));
        for (std::int64_t head = 0; head < H; ++head) {
          Vector one(qa.begin() + head * d, qa.begin() + (head + 1) * d);
          one = plain(one, c.rmsNormEps);
          // Only the queries carry the factor, so it enters each score once.
          for (double& x : one) x *= c.qkScaleFactor;
          q[t].push_back(theta != 0 ? rotate(one, theta, static_cast<std::int64_t>(t)) : one);
        }
        for (std::int64_t head = 0; head < K; ++head) {
          Vector one = plain(Vector(ka.begin() + head * d, ka.begin() + (head + 1) * d), c.rmsNormEps);
          k[t].push_back(theta != 0 ? rotate(one, theta, static_cast<std::int64_t>(t)) : one);
          v[t].push_back(Vector(va.begin() + head * d, va.begin() + (head + 1) * d));
        }
      }
      for (std::size_t t = 0; t < L; ++t) {
        Vector o;
        for (std::int64_t head = 0; head < H; ++head) {
          // Neighbouring query heads share a key/value head: with H = 4 and K = 2, heads 0 and 1
          // read 0, heads 2 and 3 read 1. H must be a multiple of K.
          const std::int64_t kv = head / (H / K);
          std::vector<double> scores;
          std::vector<std::size_t> seen;
          for (std::size_t j = 0; j <= t; ++j) {
            // The window counts the position itself: with a window of 3, position 5 sees 3, 4 and
            // 5. As j never exceeds t, the unsigned difference cannot wrap.
            if (sliding && t - j >= static_cast<std::size_t>(c.slidingWindow)) continue;
            double s = 0;
            for (std::int64_t i = 0; i < d; ++i) s += q[t][head][i] * k[j][kv][i];
            scores.push_back(s / std::sqrt(static_cast<double>(d)));
            seen.push_back(j);
          }
          // Subtracting the largest score keeps every exponential at most 1 without changing the
          // weights. scores[0] exists as long as the window is at least 1, since a position then
          // sees itself.
          double top = scores[0], sum = 0;
          for (double s : scores) top = std::max(top, s);
          for (double& s : scores) sum += (s = std::exp(s - top));
          Vector mixed(d, 0.0);
          for (std::size_t n = 0; n < seen.size(); ++n)
            for (std::int64_t i = 0; i < d; ++i) mixed[i] += scores[n] / sum * v[seen[n]][kv][i];
          o.insert(o.end(), mixed.begin(), mixed.end());
        }
        for (std::size_t i = 0; i < o.size(); ++i) o[i] *= LMTextTesting::reference::sigmoid(gates[t][i]);
        Vector a = LMTextTesting::reference::linear(o, matrix(pre + "self_attn.o_proj.weight", D));
        // The attention output is normed before it joins the residual, with the separate
        // postNormEps.
        a = centred(a, pre + "post_attention_layernorm.weight", c.postNormEps);
        for (std::int64_t i = 0; i < D; ++i) h[t][i] += a[i];
        // This reads h[t] with the attention output already added, so the feed-forward part must
        // stay after that sum.
        const Vector n = centred(h[t], pre + "pre_feedforward_layernorm.weight", c.rmsNormEps);
        const Vector g = LMTextTesting::reference::linear(n, matrix(pre + "mlp.gate_proj.weight", c.intermediateSize));
        const Vector u = LMTextTesting::reference::linear(n, matrix(pre + "mlp.up_proj.weight", c.intermediateSize));
        Vector gu(g.size());
        for (std::size_t i = 0; i < g.size(); ++i) gu[i] = LMTextTesting::reference::silu(g[i]) * u[i];
        Vector m = LMTextTesting::reference::linear(gu, matrix(pre + "mlp.down_proj.weight", D));
        m = centred(m, pre + "post_feedforward_layernorm.weight", c.postNormEps);
        for (std::int64_t i = 0; i < D; ++i) h[t][i] += m[i];
      }
    }
    Matrix out(L);
    for (std::size_t t = 0; t < L; ++t) {
      // Unlike the layer norms, the final norm takes its weight as stored, with no one added.
      const Vector n = LMTextTesting::reference::rmsNorm(h[t], p.at("model.norm.weight"), c.rmsNormEps);
      out[t] = LMTextTesting::reference::linear(n, matrix("lm_head.weight", c.vocabularySize));
      for (double& x : out[t]) {
        x *= c.outputMultiplier;
        // Capping follows the multiplier and bounds the logits by the cap while keeping their
        // order: with a cap of 30, a value of 30 becomes about 22.8. A cap of 0 turns it off.
        if (c.finalLogitSoftcapping > 0) x = std::tanh(x / c.finalLogitSoftcapping) * c.finalLogitSoftcapping;
      }
    }
    return out;
  }
};

// The tower over its own parameters ("patch_embedder.", "ln_pre.",
// "layers.", "ln_post."): merged tokens [M, width x merge²] of the patch rows
// `pixels` of the pictures `grids`.
Matrix referenceTower(const LMVision::MuseGlimmerVisionConfiguration& c, const Parameters& p, const Matrix& pixels,
                      const std::vector<LMCommon::THW>& grids);

}  // namespace MuseGlimmerReference
