// Tiny rotation-quantised ("paroquant") Qwen3.5 folders: a tiny Qwen3.5
// folder whose projections carry random valid rotations (disjoint pairs per
// round and group, angles, channel scales) and 4-bit weights, in the AutoAWQ
// packing (qweight [in, out / 8], qzeros, float16 scales, the nibble order
// 0, 4, 1, 5, 2, 6, 3, 7) or already in mlx packing. Mixture-of-experts
// folders store their experts one by one, with the block's two rotations
// under the experts' "_weight_" names; the delta-net layers store one fused,
// unrotated "in_proj_ba" projection. The token embedding holds values that
// 4-bit affine quantisation with the folder's group size reproduces exactly,
// stored quantised or in float32.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

namespace tinymodel {

namespace {

using arrays::Array;
using arrays::Dtype;

// Entry k is the nibble slot of column k within a word. Column 1 goes to slot 4 (bits 16 to 19)
// and column 2 to slot 1 (bits 4 to 7).
constexpr int awqNibbleSlot[8] = {0, 4, 1, 5, 2, 6, 3, 7};

// values [rows, columns] (0..15) packed the AutoAWQ way (int32) or the mlx
// way (uint32, column 8j + k in bits 4k).
Array packAWQWords(const std::vector<int>& values, std::int64_t rows, std::int64_t columns) {
  // Eight codes share a word, so columns must be a multiple of 8. That holds for zero points too,
  // where columns is the number of groups: 256 inputs in groups of 32 give 8 groups, exactly one
  // word per row.
  std::vector<std::int32_t> words(static_cast<std::size_t>(rows * columns / 8), 0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) {
      auto& word = words[static_cast<std::size_t>(r * (columns / 8) + c / 8)];
      const auto v = static_cast<std::uint32_t>(values[static_cast<std::size_t>(r * columns + c)]);
      // The shift is done unsigned because slot 7 reaches the sign bit of the int32 word. Codes 1
      // to 8 in columns 0 to 7 give 0x86427531. Codes are only OR-ed in, so the words must start
      // at zero.
      word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) | (v << (4 * awqNibbleSlot[c % 8])));
    }
  return Array(words, {rows, columns / 8});
}

// Here the columns stay in order, so the same codes 1 to 8 give 0x87654321. Columns must again be
// a multiple of 8.
Array packMLXWords(const std::vector<int>& values, std::int64_t rows, std::int64_t columns) {
  std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * columns / 8), 0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c)
      words[static_cast<std::size_t>(r * (columns / 8) + c / 8)] |=
          static_cast<std::uint32_t>(values[static_cast<std::size_t>(r * columns + c)]) << (4 * (c % 8));
  return Array(words, {rows, columns / 8});
}

// The unpacked result that both packings start from, so they hold the same codes. Zeros and scales
// are appended row by row, which puts group g of row r at index r * groups + g.
struct QuantizedMatrix {
  std::vector<int> codes;     // [rows, in]
  std::vector<int> zeros;     // [rows, in / group]
  std::vector<float> scales;  // [rows, in / group]
};

// 4-bit codes of w [rows, in] with a zero point per group: w ≈ (q − z) · s.
QuantizedMatrix quantizeMatrix(const std::vector<float>& w, std::int64_t rows, std::int64_t in, std::int64_t group) {
  QuantizedMatrix q;
  q.codes.resize(w.size());
  // Needs in to be a multiple of group: columns past the last whole group would not be visited and
  // would keep code 0.
  const std::int64_t groups = in / group;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t g = 0; g < groups; ++g) {
      const float* v = w.data() + r * in + g * group;
      const auto [lo, hi] = std::minmax_element(v, v + group);
      // Float16 scales, as AutoAWQ stores them.
      float scale = std::max((*hi - *lo) / 15.0f, 1e-4f);
      // The scale is rounded to float16 before any code is worked out, so the codes fit the scale
      // that is stored. The floor of 1e-4 above keeps a group of equal values from dividing by
      // zero.
      scale = arrays::float16ToFloat(arrays::floatToFloat16(scale));
      // The code that stands for 0. A group from -0.5 to 1.0 has a scale near 0.1 and zero point
      // 5, so -0.5 becomes code 0 and 1.0 becomes 10 + 5 = 15. A group wholly above zero would
      // give a negative number and is clamped to 0.
      const int zero = std::clamp(static_cast<int>(std::lround(-*lo / scale)), 0, 15);
      q.zeros.push_back(zero);
      q.scales.push_back(scale);
      for (std::int64_t c = 0; c < group; ++c)
        q.codes[static_cast<std::size_t>(r * in + g * group + c)] =
            std::clamp(static_cast<int>(std::lround(v[c] / scale)) + zero, 0, 15);
    }
  return q;
}

// The quantised tensors of one projection under `prefix` ("….qweight" and
// so on, or "….weight", "….scales", "….biases").
void storeQuantized(std::map<std::string, Array>& out, const std::string& prefix, const std::vector<float>& w,
                    std::int64_t rows, std::int64_t in, std::int64_t group, bool autoAWQ) {
  // Both layouts come from one quantisation of w, given as [rows, in] with output rows first.
  // Groups run along the inputs.
  const QuantizedMatrix q = quantizeMatrix(w, rows, in, group);
  const std::int64_t groups = in / group;
  if (autoAWQ) {
    // AutoAWQ keeps qweight with the inputs first, so the codes are transposed before packing. The
    // packing then runs along the outputs, and rows must be a multiple of 8. Zero points and
    // scales keep the output rows first.
    std::vector<int> byInput(static_cast<std::size_t>(rows * in));
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < in; ++c)
        byInput[static_cast<std::size_t>(c * rows + r)] = q.codes[static_cast<std::size_t>(r * in + c)];
    out[prefix + ".qweight"] = packAWQWords(byInput, in, rows);
    out[prefix + ".qzeros"] = packAWQWords(q.zeros, rows, groups);
    // The scales were already rounded to float16 when the codes were made, so this conversion
    // loses nothing.
    out[prefix + ".scales"] = Array(q.scales, {rows, groups}).astype(Dtype::Float16);
    return;
  }
  std::vector<float> biases(q.scales.size());
  // The mlx form is q * s + b, and (q - z) * s equals q * s - z * s, hence b = -s * z. With scale
  // 0.1 and zero point 5 the bias is -0.5, and code 15 gives 1.5 - 0.5 = 1.0.
  for (std::size_t i = 0; i < biases.size(); ++i) biases[i] = -q.scales[i] * static_cast<float>(q.zeros[i]);
  out[prefix + ".weight"] = packMLXWords(q.codes, rows, in);
  out[prefix + ".scales"] = Array(q.scales, {rows, groups});
  out[prefix + ".biases"] = Array(biases, {rows, groups});
}

// theta, pairs and channel scales of a rotation over `dims` channels.
void storeRotation(std::map<std::string, Array>& out, const std::string& theta, const std::string& pairs,
                   const std::string& scales, std::int64_t dims, std::int64_t group, std::int64_t krot, bool flatScales,
                   std::mt19937& random) {
  std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f), scale(0.5f, 1.5f);
  // Each round has one angle per pair, so dims / 2 of them: 2 rounds over 256 channels need 256
  // angles. The channel scales are shared by all rounds.
  std::vector<float> angles(static_cast<std::size_t>(krot * dims / 2)), channelScales(static_cast<std::size_t>(dims));
  for (float& a : angles) a = angle(random);
  for (float& s : channelScales) s = scale(random);
  std::vector<std::int16_t> pairing, order(static_cast<std::size_t>(group));
  for (std::int64_t k = 0; k < krot; ++k)
    for (std::int64_t g = 0; g < dims / group; ++g) {
      // Each group in each round gets a fresh permutation of 0 to group - 1. An index occurs once
      // in it, so pairs cut from it are disjoint and cover the whole group; this needs an even
      // group size. Indices count from the start of their group, not of the row.
      std::iota(order.begin(), order.end(), std::int16_t{0});
      std::shuffle(order.begin(), order.end(), random);
      pairing.insert(pairing.end(), order.begin(), order.end());
    }
  out[theta] = Array(angles, {krot, dims / 2});
  out[pairs] = Array(pairing, {krot, dims});
  // The values are the same either way; only the shape differs, [dims] or [1, dims].
  out[scales] = flatScales ? Array(channelScales, {dims}) : Array(channelScales, {1, dims});
}

// Decides by name alone whether a tensor gets a rotation of its own. Stacked expert tensors are
// refused here because paroQuantWeights gives them shared rotations, and in_proj_a and in_proj_b
// are not in the set because they are fused instead.
bool isRotatedProjection(const std::string& key) {
  static const std::set<std::string> names = {"q_proj",    "k_proj",   "v_proj",    "o_proj",  "in_proj_qkv",
                                              "in_proj_z", "out_proj", "gate_proj", "up_proj", "down_proj"};
  if (key.rfind("mtp.", 0) == 0 || key.find(".layers.") == std::string::npos || !key.ends_with(".weight") ||
      key.find(".switch_mlp.") != std::string::npos)
    return false;
  // Cuts the seven characters of ".weight", after which the last dotted part is compared:
  // "model.layers.0.self_attn.q_proj.weight" is looked up as "q_proj".
  const std::string module = key.substr(0, key.size() - 7);
  return names.count(module.substr(module.rfind('.') + 1)) > 0;
}

}  // namespace

// The widths suit the packing: 4 heads of 64 and 4 linear value heads of 64 both make 256, which
// groups of 32 divide into 8, a full word of zero points. Smaller sizes can break the
// multiple-of-8 rule.
TinyModelOptions paroQuantModelOptions(Family family, std::uint64_t seed) {
  TinyModelOptions o;
  o.family = family;
  o.seed = seed;
  o.format = WeightFormat::float32;
  o.hiddenSize = 256;
  o.layers = 2;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.headDimensions = 64;
  o.intermediateSize = family == Family::qwen35Moe ? 512 : 256;
  o.linearKeyHeads = 2;
  o.linearKeyHeadDim = 32;
  o.linearValueHeads = 4;
  o.linearValueHeadDim = 64;
  o.experts = 4;
  o.expertsPerToken = 2;
  o.stackedExperts = true;
  o.successorHead = 0;
  return o;
}

// Makes plain float weights, then sends each tensor down one path by its key: rotated projection,
// held for fusing, split into experts, redrawn embedding, or copied.
std::map<std::string, Array> paroQuantWeights(const TinyModelOptions& options, const ParoQuantFolderOptions& p) {
  TinyModelOptions o = options;
  // Both settings are forced, as the loop needs float values to quantise and expert tensors with
  // the expert as their first dimension.
  o.format = WeightFormat::float32;
  o.stackedExperts = true;
  const std::map<std::string, Array> plain = makeWeights(o);
  // One generator serves all rotations and the embedding. The map is walked in key order, so a
  // seed repeats its folder, but an added draw or key changes everything drawn after it.
  std::mt19937 random(static_cast<std::uint32_t>(o.seed * 7919 + 17));
  const std::int64_t G = p.groupSize;
  std::map<std::string, Array> out;
  std::map<std::string, Array> fusedBA;
  for (const auto& [key, tensor] : plain) {
    // The name is tested first, so the second dimension is only read for projections. One whose
    // input width is not a multiple of the group size falls through and is copied as it is.
    if (isRotatedProjection(key) && tensor.dim(1) % G == 0) {
      const std::string prefix = key.substr(0, key.size() - 7);
      storeQuantized(out, prefix, tensor.toVector<float>(), tensor.dim(0), tensor.dim(1), G, p.autoAWQ);
      storeRotation(out, prefix + ".theta", prefix + ".pairs", prefix + ".channel_scales", tensor.dim(1), G, p.krot,
                    p.autoAWQ, random);
      continue;
    }
    if (key.ends_with(".linear_attn.in_proj_b.weight") || key.ends_with(".linear_attn.in_proj_a.weight")) {
      // Held back until the loop ends, because the two halves arrive as separate keys and must be
      // quantised as one matrix.
      fusedBA[key] = tensor;
      continue;
    }
    if (key.find(".switch_mlp.") != std::string::npos && key.ends_with("_proj.weight")) {
      // One expert at a time under its own keys.
      const std::string block = key.substr(0, key.find(".switch_mlp."));
      // The length of ".switch_mlp." is 12 and of ".weight" 7, so what remains between them is the
      // bare projection name, such as "gate_proj".
      const std::string projection =
          key.substr(key.find(".switch_mlp.") + 12, key.size() - 7 - key.find(".switch_mlp.") - 12);
      const std::int64_t experts = tensor.dim(0), rows = tensor.dim(1), in = tensor.dim(2);
      const std::vector<float> values = tensor.toVector<float>();
      for (std::int64_t e = 0; e < experts; ++e) {
        // The experts lie one after another in row-major order, so expert e takes the rows * in
        // values that start at e * rows * in.
        const std::vector<float> one(values.begin() + e * rows * in, values.begin() + (e + 1) * rows * in);
        storeQuantized(out, block + ".experts." + std::to_string(e) + "." + projection, one, rows, in, G, p.autoAWQ);
      }
      // The gate and up projections read the same input, so they share one rotation, written when
      // gate_proj comes by; up_proj writes none. The down projection reads the inner width and
      // gets its own. All experts of the block share both, and the scales are flat in either
      // packing.
      if (projection == "gate_proj" || projection == "down_proj") {
        const std::string name = projection == "gate_proj" ? "gate_up" : "down";
        const std::string base = block + ".experts." + name + "_weight_";
        storeRotation(out, base + "theta", base + "pairs", base + "channel_scales", in, G, p.krot, true, random);
      }
      continue;
    }
    if (key.ends_with("embed_tokens.weight")) {
      // Per group: (k − z) · s with k = 0 and k = 15 both present, so that
      // 4-bit affine quantisation gives the same values back.
      const std::int64_t rows = tensor.dim(0), in = tensor.dim(1);
      std::uniform_real_distribution<float> step(0.02f, 0.1f);
      // The zero point stays within 1 to 14, so the code 0 always stands for a negative value and
      // the code 15 for a positive one.
      std::uniform_int_distribution<int> code(0, 15), zeroPoint(1, 14), position(0, static_cast<int>(G) - 1);
      std::vector<int> codes(static_cast<std::size_t>(rows * in)), zeros;
      std::vector<float> scales, values(codes.size());
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t g = 0; g < in / G; ++g) {
          const float s = step(random);
          const int z = zeroPoint(random);
          int* group = codes.data() + r * in + g * G;
          for (std::int64_t c = 0; c < G; ++c) group[c] = code(random);
          const int low = position(random);
          group[low] = 0;
          // The offset from low is between 1 and G - 1, so the 15 never overwrites the 0. With G =
          // 32, low = 30 and a draw of 5 it lands on (30 + 1 + 5) % 32 = 4. Having both ends
          // present makes the group's range exactly 15 steps.
          group[(low + 1 + position(random) % (G - 1)) % G] = 15;
          for (std::int64_t c = 0; c < G; ++c)
            values[static_cast<std::size_t>(r * in + g * G + c)] = static_cast<float>(group[c] - z) * s;
          zeros.push_back(z);
          scales.push_back(s);
        }
      const std::string prefix = key.substr(0, key.size() - 7);
      // The quantised embedding uses the mlx packing whatever autoAWQ says. The float branch
      // stores the values computed from those same codes, so both forms describe one embedding.
      if (p.quantizedEmbedding) {
        std::vector<float> biases(scales.size());
        for (std::size_t i = 0; i < biases.size(); ++i) biases[i] = -scales[i] * static_cast<float>(zeros[i]);
        out[prefix + ".weight"] = packMLXWords(codes, rows, in);
        out[prefix + ".scales"] = Array(scales, {rows, in / G});
        out[prefix + ".biases"] = Array(biases, {rows, in / G});
      } else {
        out[key] = Array(values, {rows, in});
      }
      continue;
    }
    // Whatever no earlier path took, such as the norms, is stored unchanged in float32.
    out[key] = tensor;
  }
  // b (one row per value head) then a, fused and quantised without rotation.
  for (const auto& [key, b] : fusedBA) {
    // Visits each pair once, from its b half. The 17 characters cut below are ".in_proj_b.weight",
    // and a missing a half makes at() throw.
    if (!key.ends_with(".in_proj_b.weight")) continue;
    const std::string prefix = key.substr(0, key.size() - 17);
    const Array a = fusedBA.at(prefix + ".in_proj_a.weight");
    // Joined along the output rows, so both halves need the same input width. For the AutoAWQ
    // packing the joined row count must be a multiple of 8, which the four rows of b would not
    // reach alone.
    const Array both = arrays::concatenate({b, a}, 0);
    storeQuantized(out, prefix + ".in_proj_ba", both.toVector<float>(), both.dim(0), both.dim(1), G, p.autoAWQ);
  }
  return out;
}

std::string paroQuantConfigJSON(const TinyModelOptions& options, const ParoQuantFolderOptions& p) {
  TinyModelOptions o = options;
  o.format = WeightFormat::float32;
  nlohmann::ordered_json json = jsontext::parseOrdered(configJSON(o));
  // The krot written here is configuredKrot, a separate option from the krot that shapes the
  // stored angles and pairs, so the stated and stored numbers of rounds can differ.
  json["quantization_config"] = {
      {"quant_method", "paroquant"}, {"bits", 4}, {"group_size", p.groupSize}, {"krot", p.configuredKrot}};
  return json.dump(1);
}

void writeParoQuantFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                          const ParoQuantFolderOptions& p) {
  // The plain folder must come first: it supplies the remaining files, and its model.safetensors
  // and config.json are then replaced by the quantised ones.
  writeFolder(folder, options);
  arrays::saveSafetensors(folder / "model.safetensors", paroQuantWeights(options, p), {{"format", "pt"}});
  detail::writeFile(folder / "config.json", paroQuantConfigJSON(options, p));
}

}  // namespace tinymodel
