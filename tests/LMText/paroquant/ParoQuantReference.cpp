/*
 * Turns a rotation-quantised model folder into an ordinary float32 one that computes the same
 * function, so that a reference knowing nothing of quantisation or rotations can run it. The
 * configuration is copied without its quantisation settings; then the tensors are walked, each
 * projection is unpacked from either packing, multiplied by its rotation matrix and stored under a
 * plain name. Experts are collected on the way and stacked at the end. The arithmetic is in double
 * precision and narrows to float only when an array is made, and a missing tensor throws.
 */
#include "ParoQuantReference.hpp"

#include "ReferenceWeights.hpp"

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace LMTextTesting {

namespace {

using Tensors = std::map<std::string, ReferenceTensor>;
using Rows = std::vector<std::vector<double>>;

// The AutoAWQ order of 4-bit codes in a word: code k of eight sits in nibble paroNibbleSlot[k].
// Code 1 is in nibble 4, a shift of 16 bits, and code 2 in nibble 1, a shift of 4.
constexpr int paroNibbleSlot[8] = {0, 4, 1, 5, 2, 6, 3, 7};
// Channels per rotation group. It is fixed here, so folders given to this reference must use the
// same size.
constexpr std::int64_t paroGroup = 32;

const ReferenceTensor& at(const Tensors& t, const std::string& key) {
  auto it = t.find(key);
  if (it == t.end()) throw std::runtime_error("reference: no tensor " + key);
  return it->second;
}

// Packed words may have been read as unsigned words or as signed integers. The cast keeps the low
// 32 bits, so a stored -1 becomes a word with all bits set.
std::uint32_t wordAt(const ReferenceTensor& t, std::size_t i) {
  return t.words.empty() ? static_cast<std::uint32_t>(t.integers.at(i)) : t.words.at(i);
}

// The dequantised matrix [out][in] of the projection under prefix P.
Rows dequantised(const Tensors& t, const std::string& p) {
  // The presence of a qweight decides the packing; without one the mlx layout is assumed.
  if (t.count(p + ".qweight")) {
    const ReferenceTensor& q = at(t, p + ".qweight");
    const ReferenceTensor& zeros = at(t, p + ".qzeros");
    const ReferenceTensor& scales = at(t, p + ".scales");
    // This layout is transposed: a row per input channel, with eight outputs in each word.
    const std::int64_t in = q.shape[0], out = q.shape[1] * 8, groups = scales.shape[1];
    Rows w(static_cast<std::size_t>(out), std::vector<double>(static_cast<std::size_t>(in)));
    for (std::int64_t i = 0; i < in; ++i)
      for (std::int64_t o = 0; o < out; ++o) {
        // Output 10 of a row lies in that row's word 1 as code 2, so it is shifted down by 4 bits.
        const std::uint32_t word = wordAt(q, static_cast<std::size_t>(i * (out / 8) + o / 8));
        const double code = (word >> (4 * paroNibbleSlot[o % 8])) & 15u;
        // Groups run along the inputs: with 64 inputs and 2 groups, input 40 falls in group 1.
        const std::int64_t g = i / (in / groups);
        // Zero points have a row per output and pack eight groups to a word in the same nibble
        // order.
        const std::uint32_t zeroWord = wordAt(zeros, static_cast<std::size_t>(o * zeros.shape[1] + g / 8));
        const double zero = (zeroWord >> (4 * paroNibbleSlot[g % 8])) & 15u;
        w[o][i] = (code - zero) * scales.values.at(static_cast<std::size_t>(o * groups + g));
      }
    return w;
  }
  const ReferenceTensor& q = at(t, p + ".weight");
  const ReferenceTensor& scales = at(t, p + ".scales");
  const ReferenceTensor& biases = at(t, p + ".biases");
  // Here a row is an output and the codes lie in plain order, so input 10 is in word 1 at a shift
  // of 8 bits. The offset is a bias added after scaling instead of a zero point taken off before.
  const std::int64_t out = q.shape[0], in = q.shape[1] * 8, groups = scales.shape[1];
  Rows w(static_cast<std::size_t>(out), std::vector<double>(static_cast<std::size_t>(in)));
  for (std::int64_t o = 0; o < out; ++o)
    for (std::int64_t i = 0; i < in; ++i) {
      const std::uint32_t word = wordAt(q, static_cast<std::size_t>(o * (in / 8) + i / 8));
      const double code = (word >> (4 * (i % 8))) & 15u;
      const std::size_t g = static_cast<std::size_t>(o * groups + i / (in / groups));
      w[o][i] = scales.values.at(g) * code + biases.values.at(g);
    }
  return w;
}

// x scaled per channel, then every round's pairs (i, j) turning (a, b) into
// (a cos t + b sin t, b cos t − a sin t), group by group.
std::vector<double> rotated(std::vector<double> x, const ReferenceTensor& theta, const ReferenceTensor& pairs,
                            const ReferenceTensor& scales) {
  // The channel scales come before the rounds, and the rounds run in rising order; turns that
  // share channels do not commute, so neither order may change.
  const std::int64_t dims = static_cast<std::int64_t>(x.size()), krot = theta.shape[0];
  for (std::int64_t c = 0; c < dims; ++c) x[c] *= scales.values.at(static_cast<std::size_t>(c));
  for (std::int64_t k = 0; k < krot; ++k)
    for (std::int64_t g = 0; g < dims / paroGroup; ++g)
      for (std::int64_t p = 0; p < paroGroup / 2; ++p) {
        // Pairs hold two indices where theta holds one angle. With 64 channels, round 1, group 1,
        // pair 3 the indices start at 64 + 32 + 6 = 102 and the angle is at 32 + 16 + 3 = 51.
        const std::size_t at = static_cast<std::size_t>(k * dims + g * paroGroup + 2 * p);
        const std::int64_t i = g * paroGroup + pairs.integers.at(at), j = g * paroGroup + pairs.integers.at(at + 1);
        const double t = theta.values.at(static_cast<std::size_t>(k * dims / 2 + g * paroGroup / 2 + p));
        // Both old values are kept, since the second line would otherwise read the x[i] just
        // overwritten.
        const double a = x[i], b = x[j];
        x[i] = a * std::cos(t) + b * std::sin(t);
        x[j] = b * std::cos(t) - a * std::sin(t);
      }
  return x;
}

// W · R: column c of R is the rotation of the c-th unit vector.
Rows folded(const Rows& w, const ReferenceTensor& theta, const ReferenceTensor& pairs, const ReferenceTensor& scales,
            bool rotate) {
  // Leaving out the rotation leaves out the channel scales too.
  if (!rotate) return w;
  const std::size_t in = w.front().size();
  Rows out(w.size(), std::vector<double>(in, 0.0));
  for (std::size_t c = 0; c < in; ++c) {
    std::vector<double> unit(in, 0.0);
    unit[c] = 1.0;
    const std::vector<double> column = rotated(unit, theta, pairs, scales);
    for (std::size_t o = 0; o < w.size(); ++o) {
      double sum = 0;
      for (std::size_t i = 0; i < in; ++i) sum += w[o][i] * column[i];
      out[o][c] = sum;
    }
  }
  return out;
}

arrays::Array floats(const Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return arrays::Array(v, {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(rows.front().size())});
}

// Callers must have checked that the key ends with the suffix; a shorter key would wrap the
// length.
std::string prefixOf(const std::string& key, const std::string& suffix) {
  return key.substr(0, key.size() - suffix.size());
}

}  // namespace

void writeParoQuantEquivalentFolder(const std::filesystem::path& paro, const std::filesystem::path& into, bool rotate) {
  nlohmann::ordered_json config;
  std::ifstream(paro / "config.json") >> config;
  config.erase("quantization_config");
  std::ofstream(into / "config.json") << config.dump(1);

  const Tensors t = readReferenceTensors(paro / "model.safetensors");
  std::map<std::string, arrays::Array> out;
  // The inner map is keyed by number so that expert 2 comes before expert 10, which the order of
  // the text keys would reverse.
  std::map<std::string, std::map<std::int64_t, arrays::Array>> experts;  // switch key -> expert -> matrix
  for (const auto& [key, tensor] : t) {
    // A projection with its own rotation is found by its single theta, so it is written once. The
    // experts' shared angles end in "_theta" and do not match.
    if (key.ends_with(".theta")) {
      const std::string p = prefixOf(key, ".theta");
      out[p + ".weight"] =
          floats(folded(dequantised(t, p), tensor, at(t, p + ".pairs"), at(t, p + ".channel_scales"), rotate));
    } else if (key.ends_with(".in_proj_ba.scales")) {
      // The fused projection has no rotation. Its output rows are halved, the first half going to
      // in_proj_b and the second to in_proj_a.
      const std::string p = prefixOf(key, ".in_proj_ba.scales");
      const Rows w = dequantised(t, p + ".in_proj_ba");
      const std::size_t half = w.size() / 2;
      out[p + ".in_proj_b.weight"] = floats(Rows(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half)));
      out[p + ".in_proj_a.weight"] = floats(Rows(w.begin() + static_cast<std::ptrdiff_t>(half), w.end()));
    } else if (key.find(".experts.") != std::string::npos && key.ends_with(".scales")) {
      // layer.mlp.experts.E.proj.scales
      const std::string p = prefixOf(key, ".scales");
      const std::size_t marker = p.find(".experts.");
      // The 9 is the length of ".experts.": "layer.mlp.experts.3.up_proj" splits into the block
      // "layer.mlp", expert 3 and projection "up_proj".
      const std::string block = p.substr(0, marker), rest = p.substr(marker + 9);
      const std::int64_t e = std::stoll(rest.substr(0, rest.find('.')));
      const std::string projection = rest.substr(rest.find('.') + 1);
      // All experts of a block share two rotations: one for down_proj and one for both gate_proj
      // and up_proj, which read the same input.
      const std::string rotation = block + ".experts." + (projection == "down_proj" ? "down" : "gate_up") + "_weight_";
      experts[block + ".switch_mlp." + projection + ".weight"][e] =
          floats(folded(dequantised(t, p), at(t, rotation + "theta"), at(t, rotation + "pairs"),
                        at(t, rotation + "channel_scales"), rotate));
    } else if (key.ends_with("embed_tokens.scales")) {
      const std::string p = prefixOf(key, ".scales");
      out[p + ".weight"] = floats(dequantised(t, p));
    } else if (tensor.dtype == "F32" && !key.ends_with(".pairs") && !key.ends_with(".channel_scales") &&
               !key.ends_with(".biases") && !key.ends_with(".scales") && !out.count(key) &&
               key.find("_weight_") == std::string::npos) {
      // A weight with scales beside it is left to the branch that dequantises its projection.
      if (key.ends_with(".weight") && t.count(prefixOf(key, ".weight") + ".scales")) continue;
      out[key] = arrays::Array(std::vector<float>(tensor.values.begin(), tensor.values.end()), tensor.shape);
    }
  }
  // The matrices become one array of [expert][out][in]. The position is the rank in the map, so
  // expert numbers must run from 0 without gaps.
  for (const auto& [key, byExpert] : experts) {
    std::vector<arrays::Array> stacked;
    for (const auto& [e, matrix] : byExpert) stacked.push_back(matrix);
    out[key] = arrays::stack(stacked, 0);
  }
  arrays::saveSafetensors(into / "model.safetensors", out, {{"format", "pt"}});
}

}  // namespace LMTextTesting
