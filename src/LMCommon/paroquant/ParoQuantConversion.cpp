/*
 * Rewrites a table of named tensors from a checkpoint's layout to the one the layers load. Each
 * pass finds its tensors by key pattern and shares nothing with the others but the table. Since
 * passes erase and insert entries, they loop over a copied list of keys or over groups gathered
 * beforehand, not over the table being changed. Quantised experts need convertAutoAWQWeights
 * before stackExpertWeights, which accepts "weight" but not "qweight" keys.
 */
#include <LMCommon/paroquant/ParoQuantConversion.hpp>

#include <arrays/Arrays.hpp>

#include <charconv>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {

// Entry k is the nibble of a packed word that holds column k of its eight: column 1 comes from
// nibble 4, bits 16 to 19. Unpacking and repacking both read it and must agree.
constexpr int awqOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};

std::string paroDropSuffix(const std::string& text, std::size_t count) { return text.substr(0, text.size() - count); }

std::vector<std::string> paroKeysOf(const WeightMap& weights) {
  std::vector<std::string> keys;
  keys.reserve(weights.size());
  for (const auto& [key, value] : weights) keys.push_back(key);
  return keys;
}

// Signed words are accepted too, as only their bits are used.
bool isPackedAWQWords(const Array& a) {
  return a.valid() && a.ndim() == 2 && (a.dtype() == Dtype::Int32 || a.dtype() == Dtype::UInt32);
}

// −scales · zeros as float32, or none when the shapes do not agree.
std::optional<Array> awqBiases(const Array& scales, const Array& qzeros) {
  // Checked here because unpackAWQNibbles throws on other input, while the conversion pass is
  // meant to carry on without biases.
  if (!isPackedAWQWords(qzeros) || !arrays::isFloating(scales.dtype())) return std::nullopt;
  const Array zeros = unpackAWQNibbles(qzeros);
  if (zeros.shape() != scales.shape()) return std::nullopt;
  const std::vector<float> s = scales.astype(Dtype::Float32).toVector<float>();
  const std::vector<std::uint8_t> z = zeros.toVector<std::uint8_t>();
  std::vector<float> b(s.size());
  // The affine form is scale · q + bias, so scale 0.5 and zero 8 give bias -4, and 0.5 · q - 4
  // equals 0.5 · (q - 8).
  for (std::size_t i = 0; i < s.size(); ++i) b[i] = -s[i] * static_cast<float>(z[i]);
  return Array(b, scales.shape());
}

// The 32-bit words of a packed matrix, row by row.
std::vector<std::uint32_t> wordsOf(const Array& packed) {
  // A view may have strides, so it is made dense before the raw copy. Callers must have checked
  // that elements are 32 bits wide.
  const Array dense = arrays::contiguous(packed);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(dense.size()));
  std::memcpy(words.data(), dense.rawData(), words.size() * sizeof(std::uint32_t));
  return words;
}

// packNibbles(transpose(unpackAWQNibbles(qweight))) in one pass: AutoAWQ
// words [in, out / 8] -> mlx words [out, in / 8]; in must be a multiple of 8.
Array repackAWQWeight(const Array& qweight) {
  // With 16 input rows and one column of words, out is 8 and packedIn is 2. Row 9, k = 2 reads
  // nibble 1 of word 9 and writes it to word 2 · 2 + 1 = 5 at shift 4.
  const std::int64_t in = qweight.dim(0), columns = qweight.dim(1), out = columns * 8, packedIn = in / 8;
  const std::vector<std::uint32_t> words = wordsOf(qweight);
  // Must start at zero, because eight different input rows are OR-ed into each output word.
  std::vector<std::uint32_t> repacked(static_cast<std::size_t>(out * packedIn), 0);
  for (std::int64_t i = 0; i < in; ++i) {
    const int shift = 4 * static_cast<int>(i % 8);
    for (std::int64_t j = 0; j < columns; ++j) {
      const std::uint32_t word = words[static_cast<std::size_t>(i * columns + j)];
      for (int k = 0; k < 8; ++k)
        repacked[static_cast<std::size_t>((8 * j + k) * packedIn + i / 8)] |= ((word >> (4 * awqOrder[k])) & 15u)
                                                                              << shift;
    }
  }
  return Array(repacked, {out, packedIn});
}

}  // namespace

Array unpackAWQNibbles(const Array& packed) {
  if (!isPackedAWQWords(packed)) throw std::invalid_argument("unpackAWQNibbles: expected a matrix of 32-bit words");
  const std::int64_t rows = packed.dim(0), columns = packed.dim(1);
  const std::vector<std::uint32_t> words = wordsOf(packed);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(rows * columns * 8));
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    const std::uint32_t word = words[static_cast<std::size_t>(i)];
    // The word 0x76543210 unpacks to 0, 4, 1, 5, 2, 6, 3, 7.
    for (int k = 0; k < 8; ++k) out[static_cast<std::size_t>(i * 8 + k)] = (word >> (4 * awqOrder[k])) & 15u;
  }
  return Array(out, {rows, columns * 8});
}

Array packNibbles(const Array& values) {
  if (!values.valid() || values.ndim() != 2 || values.dim(1) % 8 != 0)
    throw std::invalid_argument("packNibbles: expected a matrix whose columns are a multiple of 8");
  const std::int64_t rows = values.dim(0), columns = values.dim(1) / 8;
  const std::vector<std::int64_t> v = values.astype(Dtype::Int64).toVector<std::int64_t>();
  std::vector<std::uint32_t> out(static_cast<std::size_t>(rows * columns));
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    std::uint32_t word = 0;
    // Column 0 lands in the lowest bits. The mask keeps a value outside 0..15 from spilling into
    // its neighbours, but wraps it: 17 is stored as 1.
    for (int k = 0; k < 8; ++k)
      word |= (static_cast<std::uint32_t>(v[static_cast<std::size_t>(i * 8 + k)]) & 15u) << (4 * k);
    out[static_cast<std::size_t>(i)] = word;
  }
  return Array(out, {rows, columns});
}

Dtype rotationParameterDType(const WeightMap& weights) {
  for (const auto& [key, value] : weights) {
    if (!key.ends_with("theta")) continue;
    if (arrays::isFloating(value.dtype())) return value.dtype();
    // Only the first match is consulted; a later floating "theta" does not count.
    break;
  }
  for (const auto& [key, value] : weights) {
    if (!key.ends_with("channel_scales")) continue;
    if (arrays::isFloating(value.dtype())) return value.dtype();
    break;
  }
  return Dtype::Float16;
}

void convertAutoAWQWeights(WeightMap& weights) {
  std::vector<std::string> prefixes;
  // Seven characters are dropped, so the prefix keeps its final dot and the other names can be
  // appended directly.
  for (const auto& [key, value] : weights)
    if (key.ends_with(".qweight")) prefixes.push_back(paroDropSuffix(key, 7));
  if (prefixes.empty()) return;
  const std::set<std::string> prefixSet(prefixes.begin(), prefixes.end());
  const Dtype type = rotationParameterDType(weights);

  for (const std::string& prefix : prefixes) {
    auto zeros = weights.find(prefix + "qzeros");
    if (zeros == weights.end()) continue;
    // A copy, since the table's entry is erased next.
    const Array qzeros = zeros->second;
    weights.erase(zeros);
    auto scales = weights.find(prefix + "scales");
    if (scales == weights.end()) continue;
    // Computed before the loop below converts the scales, so the product uses the scales at their
    // source precision and is rounded to the target type only once.
    if (auto biases = awqBiases(scales->second, qzeros)) weights[prefix + "biases"] = biases->astype(type);
  }

  // Each step erases at most its own key, so every name in the snapshot is still present when its
  // turn comes.
  for (const std::string& key : paroKeysOf(weights)) {
    Array& tensor = weights.at(key);
    if (key.ends_with("qweight")) {
      // Rows that are not a multiple of 8 cannot be packed the mlx way; the
      // key stays for the loader to report.
      if (!isPackedAWQWords(tensor) || tensor.dim(0) % 8 != 0) continue;
      // Repacked before the erase, which would leave the tensor reference dangling.
      Array converted = repackAWQWeight(tensor);
      weights.erase(key);
      weights[paroDropSuffix(key, 7) + "weight"] = std::move(converted);
    } else if (key.ends_with("channel_scales") && prefixSet.count(paroDropSuffix(key, 14)) && tensor.ndim() == 1) {
      tensor = tensor.reshape({1, -1});
    } else if (key.ends_with("scales") && prefixSet.count(paroDropSuffix(key, 6))) {
      // "P.channel_scales" also ends in "scales", but cutting six characters leaves "P.channel_",
      // which is normally no prefix, so its type is kept.
      tensor = tensor.astype(type);
    }
  }
}

std::optional<std::string> unconvertedAWQWeight(const WeightMap& weights) {
  for (const auto& [key, value] : weights)
    if (key.ends_with(".qweight")) return key;
  return std::nullopt;
}

void splitInProjBA(WeightMap& weights) {
  static const std::string fused = ".in_proj_ba.weight";
  // The fused weight triggers the split; its scales, biases and bias follow with it, each cut
  // along its own first dimension.
  for (const std::string& key : paroKeysOf(weights)) {
    if (!key.ends_with(fused)) continue;
    const std::string prefix = paroDropSuffix(key, fused.size());
    if (weights.count(prefix + ".in_proj_b.weight")) continue;
    for (const char* suffix : {".weight", ".scales", ".biases", ".bias"}) {
      auto it = weights.find(prefix + ".in_proj_ba" + suffix);
      if (it == weights.end()) continue;
      const Array t = it->second;
      weights.erase(it);
      if (t.ndim() < 1) continue;
      // Rounds down: five rows give two to in_proj_b and three to in_proj_a.
      const std::int64_t n = t.dim(0), h = n / 2;
      arrays::Shape start(static_cast<std::size_t>(t.ndim()), 0), middle = t.shape(), stop = t.shape();
      middle[0] = h;
      arrays::Shape second = start;
      second[0] = h;
      weights[prefix + ".in_proj_b" + suffix] = arrays::slice(t, start, middle);
      weights[prefix + ".in_proj_a" + suffix] = arrays::slice(t, second, stop);
    }
  }
}

void stackExpertWeights(WeightMap& weights) {
  static const std::string marker = ".experts.";
  struct Group {
    std::map<std::string, std::map<std::int64_t, std::string>> byParameter;
    std::int64_t largest = -1;
  };
  // Gathered first and applied afterwards, so the table does not change under the loop that reads
  // it.
  std::map<std::string, Group> groups;
  for (const auto& [key, value] : weights) {
    const std::size_t at = key.find(marker);
    if (at == std::string::npos) continue;
    std::vector<std::string> pieces;
    std::string rest = key.substr(at + marker.size());
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t dot = std::min(rest.find('.', start), rest.size());
      if (dot > start) pieces.push_back(rest.substr(start, dot - start));
      start = dot + 1;
    }
    // "m.experts.3.down_proj.weight" gives the pieces 3, down_proj and weight, and joins the group
    // "m.switch_mlp.down_proj" as expert 3.
    if (pieces.size() != 3) continue;
    const std::string& parameter = pieces[2];
    if (parameter != "weight" && parameter != "scales" && parameter != "biases") continue;
    std::int64_t expert = 0;
    const char* first = pieces[0].data();
    const char* last = first + pieces[0].size();
    auto [end, error] = std::from_chars(first, last, expert);
    // The whole piece must be a number: "3a" stops early, "-1" is negative, and one too large for
    // 64 bits reports an error.
    if (error != std::errc() || end != last || expert < 0) continue;
    Group& group = groups[key.substr(0, at) + ".switch_mlp." + pieces[1]];
    group.byParameter[parameter][expert] = key;
    // Shared by all three parameters, so if weights reach expert 7 but scales only expert 6, the
    // scales are not stacked.
    group.largest = std::max(group.largest, expert);
  }
  for (auto& [groupKey, group] : groups) {
    for (const char* parameter : {"weight", "scales", "biases"}) {
      const std::string stacked = groupKey + "." + parameter;
      if (weights.count(stacked)) continue;
      const auto& experts = group.byParameter[parameter];
      std::vector<std::string> keys;
      for (std::int64_t e = 0; e <= group.largest; ++e) {
        auto it = experts.find(e);
        if (it == experts.end()) break;
        keys.push_back(it->second);
      }
      // A gap ends the collection early, leaving too few keys. Expert order matters, since the
      // position in the stack becomes the expert's index.
      if (static_cast<std::int64_t>(keys.size()) != group.largest + 1) continue;
      std::vector<Array> tensors;
      for (const std::string& key : keys) tensors.push_back(weights.at(key));
      bool sameShape = true;
      // Experts that differ in shape or type keep their separate keys.
      for (const Array& t : tensors)
        sameShape = sameShape && t.shape() == tensors.front().shape() && t.dtype() == tensors.front().dtype();
      if (!sameShape) continue;
      // Eight tensors of [64, 32] become one of [8, 64, 32]. The sources are erased only after the
      // stack is in the table.
      weights[stacked] = arrays::stack(tensors, 0);
      for (const std::string& key : keys) weights.erase(key);
    }
  }
}

void renameExpertRotations(WeightMap& weights) {
  struct Row {
    std::string from, to;
  };
  // Six rows, one per projection and parameter: "m.experts.down_weight_theta" becomes
  // "m.switch_mlp.down_rot.theta".
  std::vector<Row> table;
  for (const char* projection : {"gate_up", "down"})
    for (const char* parameter : {"theta", "pairs", "channel_scales"})
      table.push_back({std::string(".experts.") + projection + "_weight_" + parameter,
                       std::string(".switch_mlp.") + projection + "_rot." + parameter});
  for (const std::string& key : paroKeysOf(weights)) {
    for (const Row& row : table) {
      if (!key.ends_with(row.from)) continue;
      Array tensor = weights.at(key);
      weights.erase(key);
      if (row.to.ends_with("channel_scales") && tensor.ndim() == 1) tensor = tensor.reshape({1, -1});
      weights[paroDropSuffix(key, row.from.size()) + row.to] = std::move(tensor);
      // The old key is gone from the table, so no further row may be tried with it.
      break;
    }
  }
}

}  // namespace LMCommon
