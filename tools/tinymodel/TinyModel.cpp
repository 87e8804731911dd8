/*
 * Writes small model folders with reproducible random weights: tensors, config.json and tokenizer
 * files, all derived from one TinyModelOptions. writeFolder drives the work; makeWeights checks
 * the options, then hands over to a family's own builder or lays out the plainer decoder families
 * itself, and configJSON must describe the same shapes. Values flow from a Stream, keyed by seed
 * and tensor name, through draw into storeTensor, which casts or quantises them for the chosen
 * format. The detail functions lend these steps to the family builders. No state passes between
 * tensors, so adding one leaves the others unchanged.
 */
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tinymodel {

namespace fs = std::filesystem;
using arrays::Array;
using arrays::Dtype;

// The switch has no default label, which lets a compiler warn about an unhandled enumerator; the
// last return covers values outside the enumeration.
std::string formatName(WeightFormat format) {
  switch (format) {
    case WeightFormat::float32: return "f32";
    case WeightFormat::bfloat16: return "bf16";
    case WeightFormat::affine4: return "q4";
    case WeightFormat::affine8: return "q8";
  }
  return "f32";
}

// Inverts formatName by trying each format, so the spellings live in one place. The match is exact
// and case-sensitive, and an unknown name gives no value.
std::optional<WeightFormat> formatFromName(const std::string& name) {
  for (auto format : {WeightFormat::float32, WeightFormat::bfloat16, WeightFormat::affine4, WeightFormat::affine8})
    if (formatName(format) == name) return format;
  return std::nullopt;
}

// The result doubles as "model_type" in config.json unless modelType overrides it or the family is
// the reranker, so changing a string here changes the written folders too.
std::string familyName(Family family) {
  switch (family) {
    case Family::llama: return "llama";
    case Family::qwen2: return "qwen2";
    case Family::qwen3: return "qwen3";
    case Family::phi: return "phi";
    case Family::phi3: return "phi3";
    case Family::smollm3: return "smollm3";
    case Family::starcoder2: return "starcoder2";
    case Family::helium: return "helium";
    case Family::granite: return "granite";
    case Family::internlm2: return "internlm2";
    case Family::cohere: return "cohere";
    case Family::ernie45: return "ernie4_5";
    case Family::glm4: return "glm4";
    case Family::hunyuan: return "hunyuan_v1_dense";
    case Family::apertus: return "apertus";
    case Family::exaone4: return "exaone4";
    case Family::bitnet: return "bitnet";
    case Family::lille130m: return "lille-130m";
    case Family::jinaReranker: return "jina-reranker";
    case Family::baichuanM1: return "baichuan_m1";
    case Family::gemma: return "gemma";
    case Family::gemma2: return "gemma2";
    case Family::gemma3: return "gemma3";
    case Family::gemma3n: return "gemma3n";
    case Family::gemma4: return "gemma4_text";
    case Family::qwen3Moe: return "qwen3_moe";
    case Family::mixtral: return "mixtral";
    case Family::olmoe: return "olmoe";
    case Family::phimoe: return "phimoe";
    case Family::gptOss: return "gpt_oss";
    case Family::qwen35: return "qwen3_5";
    case Family::qwen35Moe: return "qwen3_5_moe";
    case Family::qwen2VL: return "qwen2_vl";
    case Family::qwen25VL: return "qwen2_5_vl";
    case Family::qwen3VL: return "qwen3_vl";
    case Family::mimo: return "mimo";
    case Family::minicpm: return "minicpm";
    case Family::mistral3: return "mistral3";
    case Family::nanbeige: return "nanbeige";
    case Family::nanochat: return "nanochat";
    case Family::olmo2: return "olmo2";
    case Family::olmo3: return "olmo3";
    case Family::openelm: return "openelm";
    case Family::nemotronDiffusion: return "nemotron_labs_diffusion";
    case Family::mamba2: return "mamba2";
    case Family::falconH1: return "falcon_h1";
    case Family::graniteMoeHybrid: return "granitemoehybrid";
    case Family::nemotronH: return "nemotron_h";
    case Family::jamba: return "jamba";
    case Family::lfm2: return "lfm2";
    case Family::lfm2Moe: return "lfm2_moe";
    case Family::qwen3Next: return "qwen3_next";
  }
  return "llama";
}

// Searches by comparing against familyName, so the two directions cannot drift apart in spelling.
// The list is kept by hand: a new family is found by name only once it is added here as well.
std::optional<Family> familyFromName(const std::string& name) {
  for (auto family : {Family::llama,
                      Family::qwen2,
                      Family::qwen3,
                      Family::phi,
                      Family::phi3,
                      Family::smollm3,
                      Family::starcoder2,
                      Family::helium,
                      Family::granite,
                      Family::internlm2,
                      Family::cohere,
                      Family::ernie45,
                      Family::glm4,
                      Family::hunyuan,
                      Family::apertus,
                      Family::exaone4,
                      Family::bitnet,
                      Family::lille130m,
                      Family::jinaReranker,
                      Family::baichuanM1,
                      Family::gemma,
                      Family::gemma2,
                      Family::gemma3,
                      Family::gemma3n,
                      Family::qwen3Moe,
                      Family::mixtral,
                      Family::olmoe,
                      Family::phimoe,
                      Family::gptOss,
                      Family::qwen35,
                      Family::qwen35Moe,
                      Family::qwen2VL,
                      Family::qwen25VL,
                      Family::mimo,
                      Family::minicpm,
                      Family::mistral3,
                      Family::nanbeige,
                      Family::nanochat,
                      Family::olmo2,
                      Family::gemma4,
                      Family::qwen3VL,
                      Family::olmo3,
                      Family::openelm,
                      Family::nemotronDiffusion,
                      Family::mamba2,
                      Family::falconH1,
                      Family::graniteMoeHybrid,
                      Family::nemotronH,
                      Family::jamba,
                      Family::lfm2,
                      Family::lfm2Moe,
                      Family::qwen3Next})
    if (familyName(family) == name) return family;
  return std::nullopt;
}

// An explicit head size wins over the quotient. With hidden size 64 and 4 heads the result is 16;
// with headDimensions set to 32 it is 32, and the query projection becomes 128 wide. Without heads
// it returns 0 instead of dividing by zero.
std::int64_t TinyModelOptions::resolvedHeadDimensions() const {
  if (headDimensions > 0) return headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// The group size is 32 for 8-bit and 64 otherwise. Float formats get an answer too, but
// storeTensor and configJSON ask only for affine ones. The width of each quantised matrix must be
// a multiple of it.
int TinyModelOptions::groupSize() const { return format == WeightFormat::affine8 ? 32 : 64; }
int TinyModelOptions::bits() const { return format == WeightFormat::affine8 ? 8 : 4; }

namespace {

// Each tensor draws from its own stream, keyed by the seed and its name, so
// its values do not depend on which other tensors exist.
class Stream {
 public:
  // Mixes seed and name into the start state. The hash takes in one byte at a time by xor and
  // multiply, so the order of letters counts; reading them as unsigned keeps bytes above 127 from
  // being sign-extended.
  Stream(std::uint64_t seed, const std::string& name) : state_(seed * 0x9E3779B97F4A7C15ull) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    state_ ^= hash;
  }
  // Uniform in [-1, 1).
  float next() {
    // This is the SplitMix64 step: the state advances by a fixed odd constant and a copy is
    // scrambled. Any change to these lines changes every generated weight.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 24 bits, which a float holds exactly, so the result cannot round up to 1. A
    // value of 0 maps to -1, 2^23 to 0, and the largest, 2^24 - 1, to just below 1.
    return static_cast<float>(static_cast<double>(z >> 40) / static_cast<double>(1ull << 23) - 1.0);
  }

 private:
  // Advances with each number drawn; a fresh Stream with the same seed and name repeats the
  // sequence from the start.
  std::uint64_t state_;
};

std::vector<float> draw(const TinyModelOptions& o, const std::string& name, std::size_t count, float center,
                        float spread) {
  // The stream is new for each call, so equal names give equal values, and a longer draw begins
  // with the numbers of a shorter one. Results lie around center, up to spread away on either
  // side.
  Stream stream(o.seed, name);
  std::vector<float> values(count);
  for (auto& v : values) v = center + spread * stream.next();
  return values;
}

// Affine quantisation along rows: per group, scale = (max - min) / levels
// and bias = min, both stored as bfloat16; the codes are rounded against
// the stored (rounded) scale and bias, and packed from the low bits of each
// 32-bit word.
void quantizeInto(std::map<std::string, Array>& out, const std::string& prefix, const std::vector<float>& w,
                  std::int64_t rows, std::int64_t columns, int groupSize, int bits) {
  // Groups must not run across rows, because the scales are shaped as rows by groups.
  if (columns % groupSize != 0) throw std::invalid_argument(prefix + ": width is not a multiple of the group size");
  const std::int64_t groups = columns / groupSize;
  // 15 levels and 8 codes per word for 4 bits, 255 levels and 4 codes per word for 8 bits.
  const int levels = (1 << bits) - 1;
  const int perWord = 32 / bits;
  std::vector<float> scales(static_cast<std::size_t>(rows * groups)), biases(scales.size());
  // Groups are numbered row by row, so group g starts at element g * groupSize of the flat matrix.
  for (std::int64_t g = 0; g < rows * groups; ++g) {
    const float* src = w.data() + g * groupSize;
    const auto [lo, hi] = std::minmax_element(src, src + groupSize);
    // A group of equal values would have scale 0 and divide by zero below, so it gets 1. Otherwise
    // a 4-bit group from -0.3 to 0.45 has scale 0.75 / 15 = 0.05.
    scales[g] = *hi > *lo ? (*hi - *lo) / static_cast<float>(levels) : 1.0f;
    biases[g] = *lo;
  }
  Array scalesArray = arrays::astype(Array(scales, {rows, groups}), Dtype::BFloat16);
  Array biasesArray = arrays::astype(Array(biases, {rows, groups}), Dtype::BFloat16);
  // Reading the stored values back gives the numbers a loader will multiply and add with, so the
  // codes are chosen to fit those and not the unrounded ones.
  const std::vector<float> roundedScales = arrays::astype(scalesArray, Dtype::Float32).toVector<float>();
  const std::vector<float> roundedBiases = arrays::astype(biasesArray, Dtype::Float32).toVector<float>();

  // Starts at zero because codes are merged in with a bitwise or.
  std::vector<std::uint32_t> packed(static_cast<std::size_t>(rows * columns / perWord), 0);
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    const std::int64_t g = i / groupSize;
    // With bias -0.3 and scale 0.05, a value of 0.1 becomes code 8, leaving bfloat16 rounding
    // aside.
    const float q = std::nearbyint((w[i] - roundedBiases[g]) / roundedScales[g]);
    // Rounding scale and bias can push the quotient slightly below 0 or above the top level;
    // without the clamp such a code would spill into its neighbours' bits.
    const auto code = static_cast<std::uint32_t>(std::clamp(q, 0.0f, static_cast<float>(levels)));
    // At 4 bits, element 10 goes to word 1 with a shift of 8.
    packed[i / perWord] |= code << (bits * (i % perWord));
  }
  // The stored width counts 32-bit words, not elements: 64 columns at 4 bits become 8.
  out[prefix + ".weight"] = Array(packed, {rows, columns * bits / 32});
  out[prefix + ".scales"] = scalesArray;
  out[prefix + ".biases"] = biasesArray;
}

// Stores `values` as prefix + suffix in the folder's format; only matrices
// marked quantizable are quantised (as ".weight", ".scales", ".biases").
void storeTensor(std::map<std::string, Array>& out, const TinyModelOptions& o, const std::string& prefix,
                 const std::vector<float>& values, std::int64_t rows, std::int64_t columns, bool quantizable,
                 const std::string& suffix = ".weight") {
  // Zero columns stand for a vector, which gets a one-dimensional shape and not a matrix of width
  // 0.
  const arrays::Shape shape = columns > 0 ? arrays::Shape{rows, columns} : arrays::Shape{rows};
  switch (o.format) {
    case WeightFormat::float32: out[prefix + suffix] = Array(values, shape); return;
    case WeightFormat::bfloat16: out[prefix + suffix] = arrays::astype(Array(values, shape), Dtype::BFloat16); return;
    case WeightFormat::affine4:
    case WeightFormat::affine8:
      // Only this branch writes three tensors, and it ignores the suffix. Anything not marked
      // quantizable is kept as bfloat16 in a quantised folder, under the given suffix.
      if (quantizable)
        quantizeInto(out, prefix, values, rows, columns, o.groupSize(), o.bits());
      else
        out[prefix + suffix] = arrays::astype(Array(values, shape), Dtype::BFloat16);
      return;
  }
}

// The stream is named by the prefix alone, without ".weight". storeDrawn includes the suffix, so
// swapping one for the other would change the values.
void addTensor(std::map<std::string, Array>& out, const TinyModelOptions& o, const std::string& prefix,
               std::int64_t rows, std::int64_t columns, float center, float spread, bool quantizable) {
  const std::vector<float> values =
      draw(o, prefix, static_cast<std::size_t>(rows * (columns > 0 ? columns : 1)), center, spread);
  storeTensor(out, o, prefix, values, rows, columns, quantizable);
}

// The successor of every tokenizer id: one random cycle order through a
// shuffle of the ids drawn from the seed (ids beyond the tokenizer map to
// themselves).
std::vector<std::int64_t> successors(const TinyModelOptions& o) {
  // makeWeights refuses a vocabulary smaller than the tokenizer; the minimum keeps the shuffle in
  // bounds for other callers.
  const std::int64_t used = std::min<std::int64_t>(o.vocabularySize, TinyTokenizer::size());
  std::vector<std::int64_t> order(static_cast<std::size_t>(used));
  for (std::int64_t i = 0; i < used; ++i) order[static_cast<std::size_t>(i)] = i;
  // The "#" name keeps this stream apart from those of the tensors.
  Stream stream(o.seed, "#successors");
  // A Fisher-Yates shuffle from the top: position i is swapped with one at or below it and then
  // left alone.
  for (std::int64_t i = used - 1; i > 0; --i) {
    // Maps [-1, 1) to [0, 1) and then to an index from 0 to i. The float product may round up to i
    // + 1, which the minimum in the swap brings back to i.
    const auto j = static_cast<std::int64_t>((stream.next() + 1.0f) * 0.5f * static_cast<float>(i + 1));
    std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(std::min(j, i))]);
  }
  std::vector<std::int64_t> next(static_cast<std::size_t>(o.vocabularySize));
  for (std::int64_t v = 0; v < o.vocabularySize; ++v) next[static_cast<std::size_t>(v)] = v;
  // Links each shuffled id to the one after it, the last back to the first. An order of 2, 0, 1
  // gives 2 to 0, 0 to 1 and 1 to 2, so following successors visits every tokenizer id before
  // repeating.
  for (std::int64_t i = 0; i < used; ++i)
    next[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] =
        order[static_cast<std::size_t>((i + 1) % used)];
  return next;
}

}  // namespace

namespace detail {

// Adds a multiple of token u's embedding to the head row of its successor, so a hidden state that
// resembles u's embedding raises the logit of the next id. The successor map is a permutation, so
// each row is raised exactly once. Both vectors must be full vocabulary by H matrices of
// unquantised floats. Entries uniform in [-1, 1) have a mean square of 1/3, so the embedding
// itself gains about successorHead / 3.
void addSuccessorTerm(const TinyModelOptions& o, const std::vector<float>& embedding, std::vector<float>& head) {
  const std::int64_t H = o.hiddenSize;
  const std::vector<std::int64_t> next = successors(o);
  for (std::int64_t u = 0; u < o.vocabularySize; ++u)
    for (std::int64_t c = 0; c < H; ++c)
      head[static_cast<std::size_t>(next[static_cast<std::size_t>(u)] * H + c)] +=
          o.successorHead * embedding[static_cast<std::size_t>(u * H + c)] / static_cast<float>(H);
}

// Gives the family builders in other files access to the stream-based draw, which is local to this
// one.
std::vector<float> drawValues(const TinyModelOptions& options, const std::string& name, std::size_t count, float center,
                              float spread) {
  return draw(options, name, count, center, spread);
}

// Only the seed is set, as draw reads nothing else from the options; the format plays no part, and
// tensors are kept as the drawn floats.
DrawnTensors::DrawnTensors(std::uint64_t seed) { options_.seed = seed; }

// Takes the first axis as outputs and the product of the rest as fan-in. A shape of {8, 4, 4}
// draws 128 values with fan-in 16 and spread 0.25; a vector uses 0.1. Adding a name again replaces
// the tensor.
void DrawnTensors::add(const std::string& name, arrays::Shape shape, float center) {
  std::size_t count = 1, fanIn = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    count *= static_cast<std::size_t>(shape[i]);
    if (i > 0) fanIn *= static_cast<std::size_t>(shape[i]);
  }
  const float spread = shape.size() > 1 ? 1.0f / std::sqrt(static_cast<float>(fanIn)) : 0.1f;
  weights_.insert_or_assign(name, Array(draw(options_, name, count, center, spread), std::move(shape)));
}

// The arguments run input then output, but the stored shape is output first, so fan-in comes out
// as the input width.
void DrawnTensors::linear(const std::string& prefix, std::int64_t in, std::int64_t out, bool bias) {
  add(prefix + ".weight", {out, in});
  if (bias) add(prefix + ".bias", {out});
}

// The shared entry to storeTensor for values that are already drawn or computed; the caller
// supplies rows * columns of them, or rows when columns is 0.
void storeValues(std::map<std::string, Array>& out, const TinyModelOptions& options, const std::string& prefix,
                 const std::vector<float>& values, std::int64_t rows, std::int64_t columns, bool quantizable,
                 const std::string& suffix) {
  storeTensor(out, options, prefix, values, rows, columns, quantizable, suffix);
}

// Draws and stores in one step and never quantises. Because the suffix is in the stream name,
// weight and bias of one prefix differ.
void storeDrawn(std::map<std::string, Array>& out, const TinyModelOptions& options, const std::string& prefix,
                std::int64_t rows, std::int64_t columns, float center, float spread, const std::string& suffix) {
  const std::size_t count = static_cast<std::size_t>(rows * (columns > 0 ? columns : 1));
  storeTensor(out, options, prefix, drawValues(options, prefix + suffix, count, center, spread), rows, columns, false,
              suffix);
}

// A matrix scaled to its input width plus a bias of length rows; zero columns mark the bias as a
// vector.
void storeDrawnLinear(std::map<std::string, Array>& out, const TinyModelOptions& options, const std::string& prefix,
                      std::int64_t rows, std::int64_t in) {
  storeDrawn(out, options, prefix, rows, in, 0.0f, std::sqrt(3.0f / static_cast<float>(in)));
  storeDrawn(out, options, prefix, rows, 0, 0.0f, 0.1f, ".bias");
}

// The weight is drawn around 1 and the bias around 0, so the norm stays close to an unscaled,
// unshifted one.
void storeDrawnLayerNorm(std::map<std::string, Array>& out, const TinyModelOptions& options, const std::string& prefix,
                         std::int64_t size) {
  storeDrawn(out, options, prefix, size, 0, 1.0f, 0.1f);
  storeDrawn(out, options, prefix, size, 0, 0.0f, 0.1f, ".bias");
}

// Builds the stacked expert tensors from values the caller supplies: the callback gets expert,
// projection name, rows and inputs, and must return rows * in floats row by row. It hides this
// file's own draw inside the function. Each expert is stored separately first, so quantisation
// sees ordinary matrices, and expert e ends up at index e of the new first axis.
void storeSwitchExperts(
    std::map<std::string, Array>& out, const TinyModelOptions& o, const std::string& prefix, std::int64_t experts,
    std::int64_t hidden, std::int64_t width,
    const std::function<std::vector<float>(std::int64_t, const char*, std::int64_t, std::int64_t)>& draw) {
  const struct {
    const char* name;
    std::int64_t rows, in;
  } projections[] = {{"gate_proj", width, hidden}, {"up_proj", width, hidden}, {"down_proj", hidden, width}};
  for (const auto& projection : projections) {
    // One map per expert, since all of them store under the name "expert".
    std::vector<std::map<std::string, Array>> parts(static_cast<std::size_t>(experts));
    for (std::int64_t e = 0; e < experts; ++e)
      storeTensor(parts[static_cast<std::size_t>(e)], o, "expert",
                  draw(e, projection.name, projection.rows, projection.in), projection.rows, projection.in, true);
    // Float formats yield just ".weight"; the empty kinds are skipped, as there is nothing to
    // stack.
    for (const char* kind : {".weight", ".scales", ".biases"}) {
      std::vector<Array> stacked;
      for (auto& part : parts)
        if (part.count(std::string("expert") + kind)) stacked.push_back(part.at(std::string("expert") + kind));
      if (!stacked.empty()) out[prefix + "switch_mlp." + projection.name + kind] = arrays::stack(stacked, 0);
    }
  }
}

}  // namespace detail

// Returns every tensor of model.safetensors by name. The checks come first and so apply to the
// family builders too.
std::map<std::string, Array> makeWeights(const TinyModelOptions& o) {
  // An uneven split would be truncated by resolvedHeadDimensions, leaving the heads short of the
  // hidden size; an explicit head dimension lifts the requirement.
  if (o.attentionHeads <= 0 || (o.headDimensions <= 0 && o.hiddenSize % o.attentionHeads != 0))
    throw std::invalid_argument("hidden size must be a multiple of the head count");
  // A smaller vocabulary would leave tokenizer ids without an embedding row.
  if (o.vocabularySize < TinyTokenizer::size())
    throw std::invalid_argument("the vocabulary must hold the tokenizer's " + std::to_string(TinyTokenizer::size()) +
                                " ids");
  // Each builder returns a complete set, so nothing below runs for its families. configJSON makes
  // the same tests and has to stay in step.
  if (detail::isVariantFamily(o.family)) return detail::variantFamilyWeights(o);
  if (detail::isGemmaFamily(o.family)) return detail::gemmaFamilyWeights(o);
  if (detail::isMoEFamily(o.family)) return detail::moeFamilyWeights(o);
  if (detail::isQwen35Family(o.family)) return detail::qwen35FamilyWeights(o);
  if (detail::isQwenVLFamily(o.family)) return detail::qwenVLFamilyWeights(o);
  if (detail::isSSMFamily(o.family)) return detail::ssmFamilyWeights(o);
  if (detail::isLFM2Family(o.family)) return detail::lfm2FamilyWeights(o);
  if (o.family == Family::qwen3Next) return detail::qwen3NextWeights(o);
  const std::int64_t head = o.resolvedHeadDimensions();
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  auto linear = [&](std::map<std::string, Array>& out, const std::string& name, std::int64_t rows, std::int64_t in) {
    // A half-width of sqrt(3 / in) gives entries of variance 1 / in, which keeps output size
    // steady across widths.
    addTensor(out, o, name, rows, in, 0.0f, std::sqrt(3.0f / static_cast<float>(in)), true);
  };
  auto norm = [&](std::map<std::string, Array>& out, const std::string& name, std::int64_t size) {
    // Norm weights fall in [0.8, 1.2), so leaving one out changes the output without upsetting its
    // scale.
    addTensor(out, o, name, size, 0, 1.0f, 0.2f, false);
  };
  auto bias = [&](std::map<std::string, Array>& out, const std::string& name, std::int64_t size) {
    // Drawing under name + ".bias" gives the bias a stream of its own; the matrix uses the bare
    // name.
    storeTensor(out, o, name, draw(o, name + ".bias", static_cast<std::size_t>(size), 0.0f, 0.5f), size, 0, false,
                ".bias");
  };

  std::map<std::string, Array> out;
  // Drawn by hand instead of through addTensor because the floats may be needed again for the
  // head.
  std::vector<float> embedding =
      draw(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * o.hiddenSize), 0.0f, 1.0f);
  storeTensor(out, o, "model.embed_tokens", embedding, o.vocabularySize, o.hiddenSize, true);
  // Kept only for the successor term of an untied head (large vocabularies
  // would otherwise hold a second copy of the embedding).
  if ((o.tieWordEmbeddings && o.family != Family::phi) || o.successorHead == 0.0f) std::vector<float>().swap(embedding);
  // Layer norms carry a weight and a bias.
  auto layerNorm = [&](std::map<std::string, Array>& out, const std::string& name, std::int64_t size) {
    norm(out, name, size);
    storeTensor(out, o, name, draw(o, name + ".bias", static_cast<std::size_t>(size), 0.0f, 0.1f), size, 0, false,
                ".bias");
  };
  // These three families differ in more than a few extra tensors, so they take their own branch
  // and continue before the common layer.
  const bool ownLayerShape = o.family == Family::phi || o.family == Family::phi3 || o.family == Family::starcoder2;
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    if (ownLayerShape) {
      const std::int64_t I = o.intermediateSize;
      if (o.family == Family::phi3) {
        linear(out, p + "self_attn.qkv_proj", q + 2 * kv, o.hiddenSize);
        linear(out, p + "self_attn.o_proj", o.hiddenSize, q);
        linear(out, p + "mlp.gate_up_proj", 2 * I, o.hiddenSize);
        linear(out, p + "mlp.down_proj", o.hiddenSize, I);
        norm(out, p + "input_layernorm", o.hiddenSize);
        norm(out, p + "post_attention_layernorm", o.hiddenSize);
        continue;
      }
      const bool phi = o.family == Family::phi;
      // The output projection must stay last: index 3 picks the q-wide input below, and the row
      // counts follow the same order.
      const char* projections[] = {"q_proj", "k_proj", "v_proj", phi ? "dense" : "o_proj"};
      const std::int64_t rows[] = {q, kv, kv, o.hiddenSize};
      for (int j = 0; j < 4; ++j) {
        const std::string name = p + "self_attn." + projections[j];
        linear(out, name, rows[j], j == 3 ? q : o.hiddenSize);
        bias(out, name, rows[j]);
      }
      const std::string up = p + (phi ? "mlp.fc1" : "mlp.c_fc"), down = p + (phi ? "mlp.fc2" : "mlp.c_proj");
      linear(out, up, I, o.hiddenSize);
      bias(out, up, I);
      linear(out, down, o.hiddenSize, I);
      bias(out, down, o.hiddenSize);
      layerNorm(out, p + "input_layernorm", o.hiddenSize);
      // Phi feeds attention and MLP from the same normalised input, so it has no second norm.
      if (!phi) layerNorm(out, p + "post_attention_layernorm", o.hiddenSize);
      continue;
    }
    linear(out, p + "self_attn.q_proj", q, o.hiddenSize);
    linear(out, p + "self_attn.k_proj", kv, o.hiddenSize);
    linear(out, p + "self_attn.v_proj", kv, o.hiddenSize);
    linear(out, p + "self_attn.o_proj", o.hiddenSize, q);
    // Qwen2 has biases on query, key and value but none on the output projection.
    if (o.family == Family::qwen2) {
      bias(out, p + "self_attn.q_proj", q);
      bias(out, p + "self_attn.k_proj", kv);
      bias(out, p + "self_attn.v_proj", kv);
    }
    // These norms act on one head at a time, hence the head size and not q or kv.
    if (o.family == Family::qwen3 || o.family == Family::jinaReranker) {
      norm(out, p + "self_attn.q_norm", head);
      norm(out, p + "self_attn.k_norm", head);
    }
    // SmolLM3 folders set "attention_bias" and "mlp_bias", and carry the
    // rotary frequencies some checkpoints hold (dropped when loading).
    if (o.family == Family::smollm3) {
      // Only the query bias has q entries; key and value share kv, told apart by the first letter.
      for (const char* name : {"q_proj", "k_proj", "v_proj"})
        bias(out, p + "self_attn." + name, name[0] == 'q' ? q : kv);
      bias(out, p + "self_attn.o_proj", o.hiddenSize);
      bias(out, p + "mlp.gate_proj", o.intermediateSize);
      bias(out, p + "mlp.up_proj", o.intermediateSize);
      bias(out, p + "mlp.down_proj", o.hiddenSize);
      // Filled with ones, not real frequencies, so a loader that used the tensor instead of
      // dropping it would compute different angles.
      out[p + "self_attn.rotary_emb.inv_freq"] = arrays::ones({head / 2});
    }
    linear(out, p + "mlp.gate_proj", o.intermediateSize, o.hiddenSize);
    linear(out, p + "mlp.up_proj", o.intermediateSize, o.hiddenSize);
    linear(out, p + "mlp.down_proj", o.hiddenSize, o.intermediateSize);
    norm(out, p + "input_layernorm", o.hiddenSize);
    norm(out, p + "post_attention_layernorm", o.hiddenSize);
  }
  // The final norm must match the layers' kind, and Phi also names it differently.
  if (o.family == Family::phi)
    layerNorm(out, "model.final_layernorm", o.hiddenSize);
  else if (o.family == Family::starcoder2)
    layerNorm(out, "model.norm", o.hiddenSize);
  else
    norm(out, "model.norm", o.hiddenSize);
  // Phi always has its own head, with a bias.
  if (o.family == Family::phi) bias(out, "lm_head", o.vocabularySize);
  // Phi gets a head even when tying is requested. The reranker never does, and its config always
  // reports tied embeddings.
  if ((!o.tieWordEmbeddings && o.family != Family::jinaReranker) || o.family == Family::phi) {
    const std::int64_t H = o.hiddenSize;
    std::vector<float> headWeights = draw(o, "lm_head", static_cast<std::size_t>(o.vocabularySize * H), 0.0f,
                                          std::sqrt(3.0f / static_cast<float>(H)));
    // The embedding is still held here, as it was released early only for a zero successor term or
    // a tied family other than Phi. The term goes in before storing, so a quantised head gets its
    // scales from the final values.
    if (o.successorHead != 0.0f) detail::addSuccessorTerm(o, embedding, headWeights);
    storeTensor(out, o, "lm_head", headWeights, o.vocabularySize, H, true);
  }
  return out;
}

// Writes the common keys first, then lets the family add, replace or erase some, and last notes
// the quantisation. The order matters: a family hook such as addMoEFamilyKeys removes keys that
// must already be there.
std::string configJSON(const TinyModelOptions& o) {
  // Indexed by the numeric value of Family, so the order must follow the enumerators.
  static const char* const architectures[] = {"LlamaForCausalLM",     "Qwen2ForCausalLM", "Qwen3ForCausalLM",
                                              "PhiForCausalLM",       "Phi3ForCausalLM",  "SmolLM3ForCausalLM",
                                              "Starcoder2ForCausalLM"};
  const bool ranker = o.family == Family::jinaReranker;
  // Families with their own architecture function have to be caught before the last arm, where
  // their values would index past the seven table entries.
  const std::string architecture = ranker                              ? "JinaForRanking"
                                   : detail::isVariantFamily(o.family) ? detail::variantArchitecture(o.family)
                                   : detail::isGemmaFamily(o.family)   ? detail::gemmaArchitecture(o.family)
                                   : detail::isMoEFamily(o.family)     ? detail::moeArchitecture(o.family)
                                   : detail::isQwen35Family(o.family)  ? detail::qwen35Architecture(o.family)
                                   : detail::isQwenVLFamily(o.family)  ? detail::qwenVLArchitecture(o.family)
                                   : detail::isSSMFamily(o.family)     ? detail::ssmArchitecture(o.family)
                                   : detail::isLFM2Family(o.family)    ? detail::lfm2Architecture(o.family)
                                   : o.family == Family::qwen3Next     ? "Qwen3NextForCausalLM"
                                                                       : architectures[static_cast<int>(o.family)];
  // An ordered object keeps the keys in the order written, so equal options give identical text.
  // An explicit modelType wins over the family's name, and the reranker presents itself as
  // "qwen3".
  nlohmann::ordered_json json = {
      {"architectures", {architecture}},
      {"model_type", !o.modelType.empty() ? o.modelType
                     : ranker             ? "qwen3"
                                          : familyName(o.family)},
      {"hidden_size", o.hiddenSize},
      {"num_hidden_layers", o.layers},
      {"intermediate_size", o.intermediateSize},
      {"num_attention_heads", o.attentionHeads},
      {"num_key_value_heads", o.kvHeads},
      {"rms_norm_eps", o.rmsNormEps},
      {"vocab_size", o.vocabularySize},
      {"max_position_embeddings", 2048},
      {"rope_theta", o.ropeTheta},
      {"tie_word_embeddings", o.tieWordEmbeddings || ranker},
      {"bos_token_id", TinyTokenizer::idOf(TinyTokenizer::bosToken)},
      {"eos_token_id",
       {TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken), TinyTokenizer::idOf(TinyTokenizer::endOfTextToken)}},
      {"torch_dtype", o.format == WeightFormat::float32 ? "float32" : "bfloat16"}};
  // Written when the head size is set explicitly, since a reader could not derive it from hidden
  // size and head count.
  if (o.family == Family::qwen3 || ranker || o.headDimensions > 0) json["head_dim"] = o.resolvedHeadDimensions();
  // At most the hooks of the option's own family act; for the others this block changes nothing.
  if (detail::isVariantFamily(o.family)) detail::addVariantFamilyKeys(o, json);
  if (detail::isGemmaFamily(o.family)) detail::addGemmaFamilyKeys(o, json);
  if (detail::isMoEFamily(o.family)) detail::addMoEFamilyKeys(o, json);
  if (detail::isQwen35Family(o.family)) detail::addQwen35FamilyKeys(o, json);
  if (detail::isQwenVLFamily(o.family)) detail::addQwenVLFamilyKeys(o, json);
  if (detail::isSSMFamily(o.family)) detail::addSSMFamilyKeys(o, json);
  if (detail::isLFM2Family(o.family)) detail::addLFM2FamilyKeys(o, json);
  if (o.family == Family::qwen3Next) detail::addQwen3NextKeys(o, json);
  // Phi and Phi3 rotate half of each head; Phi3 adds long-context rotary
  // factors (one per rotated pair) over an original maximum of 512
  // positions; SmolLM3 leaves every second layer unrotated.
  const std::int64_t rotaryPairs = o.resolvedHeadDimensions() / 4;
  switch (o.family) {
    case Family::phi:
      json["partial_rotary_factor"] = 0.5;
      json["layer_norm_eps"] = o.rmsNormEps;
      break;
    case Family::phi3: {
      std::vector<double> longFactor, shortFactor;
      // A head of 32 rotates 16 dimensions, which is 8 pairs, so there are 8 long factors from 1.0
      // to 4.5. The short factors are all 1.
      for (std::int64_t j = 0; j < rotaryPairs; ++j) {
        longFactor.push_back(1.0 + 0.5 * static_cast<double>(j));
        shortFactor.push_back(1.0);
      }
      json["partial_rotary_factor"] = 0.5;
      json["original_max_position_embeddings"] = 512;
      json["rope_scaling"] = {{"type", "longrope"}, {"long_factor", longFactor}, {"short_factor", shortFactor}};
      break;
    }
    case Family::smollm3:
      json["attention_bias"] = true;
      json["mlp_bias"] = true;
      json["no_rope_layer_interval"] = 2;
      break;
    // Starcoder2 reads its epsilon under this name, so the one option value is repeated here, as
    // it is for Phi's "layer_norm_eps".
    case Family::starcoder2: json["norm_epsilon"] = o.rmsNormEps; break;
    default: break;
  }
  // A loader needs both numbers to unpack the words and to match scales to groups; for 4-bit
  // folders they are 64 and 4. They come from the same methods storeTensor uses.
  if (o.format == WeightFormat::affine4 || o.format == WeightFormat::affine8)
    json["quantization"] = {{"group_size", o.groupSize()}, {"bits", o.bits()}};
  return json.dump(1);
}

// The two marker ids follow directly after the tokenizer's own range; writeFolder registers them
// as added tokens under these numbers.
std::int64_t rerankerQueryMarkerId() { return TinyTokenizer::size(); }
std::int64_t rerankerDocumentMarkerId() { return TinyTokenizer::size() + 1; }

// The reranker's two projection matrices, from hidden size to 512 and from 512 to 512, without
// biases.
std::map<std::string, Array> makeProjectorWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, width = 512;
  TinyModelOptions plain = o;
  // The projector is never quantised: affine folders store it as float32, and bfloat16 folders
  // keep their format. Working on a copy leaves the caller's options alone.
  if (o.format != WeightFormat::bfloat16) plain.format = WeightFormat::float32;
  std::map<std::string, Array> out;
  addTensor(out, plain, "linear1", width, H, 0.0f, std::sqrt(3.0f / static_cast<float>(H)), false);
  addTensor(out, plain, "linear2", width, width, 0.0f, std::sqrt(3.0f / static_cast<float>(width)), false);
  return out;
}

// Replaces an existing file and writes the bytes untranslated. The check after the write also
// catches a failed open, because the stream stays in its error state.
void detail::writeFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Creates the folder and any missing parents, then writes weights, config and tokenizer. Options
// that makeWeights rejects throw before any file is written, though the directory already exists
// by then.
void writeFolder(const fs::path& folder, const TinyModelOptions& o) {
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  std::map<std::string, std::string> metadata = {{"format", "mlx"}};
  // merge keeps keys that are already present, so the extra metadata cannot replace "format".
  if (detail::isSSMFamily(o.family)) metadata.merge(detail::ssmMetadata(o));
  // A Qwen3.5 checkpoint as published is not marked as converted.
  if (detail::isQwen35Family(o.family) && !o.convertedCheckpoint) metadata["format"] = "pt";
  arrays::saveSafetensors(folder / "model.safetensors", makeWeights(o), metadata);
  write("config.json", configJSON(o));
  std::string tokenizer = TinyTokenizer::tokenizerJSON();
  if (o.family == Family::jinaReranker) {
    arrays::saveSafetensors(folder / "projector.safetensors", makeProjectorWeights(o), {{"format", "mlx"}});
    // The tokenizer is parsed in order-preserving form so that adding the markers leaves the rest
    // of its keys where they were.
    auto json = jsontext::parseOrdered(tokenizer);
    const std::pair<const char*, std::int64_t> markers[] = {{rerankerQueryMarker, rerankerQueryMarkerId()},
                                                            {rerankerDocumentMarker, rerankerDocumentMarkerId()}};
    // Marking them as special, with no stripping or normalising, makes each marker come out as its
    // single id and not as ordinary text.
    for (const auto& [content, id] : markers)
      json["added_tokens"].push_back({{"id", id},
                                      {"content", content},
                                      {"single_word", false},
                                      {"lstrip", false},
                                      {"rstrip", false},
                                      {"normalized", false},
                                      {"special", true}});
    tokenizer = json.dump(1);
  }
  // A folder with a vision tower takes the vision tokenizer and returns early, so the plain files
  // at the end don't overwrite it.
  if (detail::isQwen35Family(o.family) && o.qwen35VisionTower) {
    write("tokenizer.json", detail::qwenVLTokenizerJSON());
    write("tokenizer_config.json", detail::qwenVLTokenizerConfigJSON());
    // The preprocessor settings are requested as for Qwen3-VL, on a copy whose family is switched;
    // weights and config were already written with the real one.
    TinyModelOptions tower = o;
    tower.family = Family::qwen3VL;
    if (o.qwen35ProcessorFile) write("preprocessor_config.json", detail::qwenVLPreprocessorJSON(tower));
    return;
  }
  // These families always get a preprocessor file, while the case above leaves it to an option.
  if (detail::isQwenVLFamily(o.family)) {
    write("tokenizer.json", detail::qwenVLTokenizerJSON());
    write("tokenizer_config.json", detail::qwenVLTokenizerConfigJSON());
    write("preprocessor_config.json", detail::qwenVLPreprocessorJSON(o));
    return;
  }
  // Reached by the text-only folders and the reranker, whose tokenizer text carries the two
  // markers by now.
  write("tokenizer.json", tokenizer);
  write("tokenizer_config.json", TinyTokenizer::tokenizerConfigJSON());
}

}  // namespace tinymodel
