// Checkpoint layouts and config.json keys of the tiny mixture-of-experts
// folders. Every family's experts are stored one tensor per expert, as
// published ("experts.<e>.<projection>"), or already stacked under
// "switch_mlp" (stackedExperts); a quantised folder quantises each expert's
// matrices and stacks weights, scales and biases alike. Routers are never
// quantised and are drawn wider than the other projections so that a
// token's k-th and (k+1)-th router logits stand apart. Qwen3MoE makes its
// last layer dense ("mlp_only_layers") and normalises the top-k weights;
// OlmoE carries attention biases and query/key norms over the whole
// projection; PhiMoE layer norms with bias, biased projections and head,
// and long-context rotary factors over an original length of 512. GPT-OSS
// folders have sinks, biased projections and router, a YaRN scaling, and
// alternate sliding (window 8) and full layers; their experts are stored as
// published, fused and interleaved gate/up blocks of MXFP4 codes with
// per-block exponents, or (stackedExperts) already split into switch
// tensors holding the same values.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tinymodel::detail {

using arrays::Array;

// Gates the whole file: makeWeights calls moeFamilyWeights and configJSON calls moeArchitecture
// and addMoEFamilyKeys only for the families named here. A family added to this test also needs a
// case in both switches, or its folder gets an empty architecture and no expert keys.
bool isMoEFamily(Family family) {
  return family == Family::qwen3Moe || family == Family::mixtral || family == Family::olmoe ||
         family == Family::phimoe || family == Family::gptOss;
}

// The empty string is the answer for a family outside isMoEFamily; configJSON asks that test
// first, so it doesn't reach the default.
std::string moeArchitecture(Family family) {
  switch (family) {
    case Family::qwen3Moe: return "Qwen3MoeForCausalLM";
    case Family::mixtral: return "MixtralForCausalLM";
    case Family::olmoe: return "OlmoeForCausalLM";
    case Family::phimoe: return "PhiMoEForCausalLM";
    case Family::gptOss: return "GptOssForCausalLM";
    default: return "";
  }
}

namespace {

// The expert width: Qwen3MoE's experts are narrower than its dense layers.
std::int64_t expertWidth(const TinyModelOptions& o) {
  // Both the tensor shapes and "moe_intermediate_size" take the width from here, which keeps
  // folder and config in step. The division truncates: an intermediateSize of 128 gives Qwen3MoE
  // experts 64 wide, while its dense layer stays at 128.
  return o.family == Family::qwen3Moe ? o.intermediateSize / 2 : o.intermediateSize;
}

// True for the last Qwen3MoE layer, but a one-layer model keeps its single layer sparse so that it
// still has experts. With 3 layers, layer 2 is dense. The weights and "mlp_only_layers" both ask
// this function, so they cannot disagree.
bool denseLayer(const TinyModelOptions& o, std::int64_t layer) {
  return o.family == Family::qwen3Moe && o.layers > 1 && layer == o.layers - 1;
}

// The FP4 (E2M1) values in code order.
const float fp4Values[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                             -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// One expert bank [E, rows, in] of random FP4 codes with one exponent per
// block of 32 inputs: the packed bytes [E, rows, in / 32, 16] (low nibble
// first), the exponents [E, rows, in / 32] and the values they stand for.
struct MXFP4Bank {
  // For a bank of n values there are n / 2 bytes and n / 32 exponents, in the same row-major order
  // as the values.
  std::vector<std::uint8_t> bytes, exponents;
  // The decoded floats, one per code; the split switch tensors are built from these instead of
  // from the packed bytes.
  std::vector<float> values;
};

// The count must be a multiple of 32: codes are read in pairs, and each block of 32 needs its own
// exponent. Codes and exponents draw from two separate streams, so the result depends on the seed,
// the name and the count alone.
MXFP4Bank drawMXFP4(const TinyModelOptions& o, const std::string& name, std::int64_t count) {
  MXFP4Bank bank;
  // Centre 8 and spread 8 give numbers in [0, 16), which floor turns into the sixteen codes with
  // equal chance.
  const std::vector<float> codes = drawValues(o, name + "#codes", static_cast<std::size_t>(count), 8.0f, 8.0f);
  // Draws lie in [119, 122) and round to exponents 119 to 122, so block factors run from 2^-8 to
  // 2^-5 and the largest magnitude is 6 / 32 = 0.1875.
  const std::vector<float> scales = drawValues(o, name + "#scales", static_cast<std::size_t>(count / 32), 120.5f, 1.5f);
  for (float s : scales) bank.exponents.push_back(static_cast<std::uint8_t>(std::lround(s)));
  for (std::int64_t i = 0; i < count; i += 2) {
    // The clamp keeps the code a valid index into fp4Values and within its four bits.
    const auto low = static_cast<std::uint8_t>(std::min(15.0f, std::max(0.0f, std::floor(codes[i]))));
    const auto high = static_cast<std::uint8_t>(std::min(15.0f, std::max(0.0f, std::floor(codes[i + 1]))));
    // Codes 3 and 9 pack to 0x93. With exponent 120 the factor is 2^-7, so they stand for 1.5 /
    // 128 and -0.5 / 128.
    bank.bytes.push_back(static_cast<std::uint8_t>(low | (high << 4)));
    // The exponent is biased by 127. One factor serves both codes, since i is even and a pair
    // therefore never straddles two blocks.
    const float factor = std::ldexp(1.0f, static_cast<int>(bank.exponents[static_cast<std::size_t>(i / 32)]) - 127);
    bank.values.push_back(fp4Values[low] * factor);
    bank.values.push_back(fp4Values[high] * factor);
  }
  return bank;
}

// Draws every tensor under its published name first and chooses the expert layout afterwards, so
// both layouts of one seed come from the same codes. Hidden and intermediate sizes must be
// multiples of 32, because the block counts H / 32 and I / 32 truncate.
std::map<std::string, Array> gptOssWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, I = o.intermediateSize, E = o.experts, head = o.resolvedHeadDimensions();
  // Projection widths come from the head size, not from H; with an explicit head dimension q may
  // differ from the hidden size.
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  std::map<std::string, Array> out;
  // A uniform draw of half-width sqrt(3 / in) has variance 1 / in, so a row applied to
  // unit-variance inputs gives an output of variance near 1, whatever the width. For 48 inputs the
  // half-width is 0.25. The widen factor scales that output directly.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float widen = 1.0f,
                    bool quantizable = true) {
    storeValues(out, o, name,
                drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f,
                           widen * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, quantizable);
  };
  // Zero columns make the tensor one-dimensional. The suffix is part of the stream name, so a
  // weight and a bias under the same prefix get different values.
  auto vector = [&](const std::string& name, const std::string& suffix, std::int64_t size, float center, float spread) {
    storeValues(out, o, name, drawValues(o, name + suffix, static_cast<std::size_t>(size), center, spread), size, 0,
                false, suffix);
  };
  // Follows the rule storeValues has for tensors that are not quantised (bfloat16 in each format
  // but float32), for tensors whose shape or full name doesn't fit its prefix and suffix scheme.
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };
  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const std::string a = p + "self_attn.";
    const std::pair<const char*, std::int64_t> projections[] = {
        {"q_proj", q}, {"k_proj", kv}, {"v_proj", kv}, {"o_proj", H}};
    for (const auto& [key, rows] : projections) {
      // The output projection reads the q-wide concatenation of the heads and returns to H; the
      // other three read H.
      linear(a + key, rows, key[0] == 'o' ? q : H);
      vector(a + key, ".bias", rows, 0.0f, 0.5f);
    }
    // One sink per attention head, drawn from [-1, 2).
    out[a + "sinks"] =
        plain(drawValues(o, a + "sinks", static_cast<std::size_t>(o.attentionHeads), 0.5f, 1.5f), {o.attentionHeads});
    vector(p + "input_layernorm", ".weight", H, 1.0f, 0.2f);
    vector(p + "post_attention_layernorm", ".weight", H, 1.0f, 0.2f);
    const std::string m = p + "mlp.";
    // One row per expert. Its width factor of 6 spreads the logits, and the false keeps it out of
    // quantisation.
    linear(m + "router", E, H, 6.0f, false);
    vector(m + "router", ".bias", E, 0.0f, 1.0f);
    const std::string x = m + "experts.";
    const MXFP4Bank gateUp = drawMXFP4(o, x + "gate_up_proj", E * 2 * I * H);
    const MXFP4Bank down = drawMXFP4(o, x + "down_proj", E * H * I);
    const std::vector<float> gateUpBias =
        drawValues(o, x + "gate_up_proj_bias", static_cast<std::size_t>(E * 2 * I), 0.0f, 0.5f);
    const std::vector<float> downBias =
        drawValues(o, x + "down_proj_bias", static_cast<std::size_t>(E * H), 0.0f, 0.5f);
    if (!o.stackedExperts) {
      // Codes and exponents are stored as raw bytes whatever the weight format; just the two
      // biases below follow it. The last axis of 16 bytes holds one block of 32 codes.
      out[x + "gate_up_proj_blocks"] = Array(gateUp.bytes, {E, 2 * I, H / 32, 16});
      out[x + "gate_up_proj_scales"] = Array(gateUp.exponents, {E, 2 * I, H / 32});
      out[x + "down_proj_blocks"] = Array(down.bytes, {E, H, I / 32, 16});
      out[x + "down_proj_scales"] = Array(down.exponents, {E, H, I / 32});
      out[x + "gate_up_proj_bias"] = plain(gateUpBias, {E, 2 * I});
      out[x + "down_proj_bias"] = plain(downBias, {E, H});
      continue;
    }
    // The split form: gate rows are the even fused rows, up rows the odd.
    std::vector<float> gate, up, gateBias, upBias;
    // Walks the rows in stored order, so each output keeps its experts contiguous. Within an
    // expert, fused row 0 becomes gate row 0, row 1 up row 0, and row 2 gate row 1; the biases are
    // split by the same parity.
    for (std::int64_t e = 0; e < E; ++e)
      for (std::int64_t r = 0; r < 2 * I; ++r) {
        // Row r of expert e starts (e * 2 * I + r) * H floats into the bank.
        const auto row = gateUp.values.begin() + (e * 2 * I + r) * H;
        (r % 2 == 0 ? gate : up).insert((r % 2 == 0 ? gate : up).end(), row, row + H);
        (r % 2 == 0 ? gateBias : upBias).push_back(gateUpBias[static_cast<std::size_t>(e * 2 * I + r)]);
      }
    // Slices a bank into experts, stores each through storeValues as a matrix of its own, then
    // stacks the results along a new first axis. Quantisation thus works on plain two-dimensional
    // matrices, and the values must hold exactly E * rows * in floats in expert order.
    auto bank = [&](const std::string& name, const std::vector<float>& values, std::int64_t rows, std::int64_t in,
                    const std::vector<float>& bias) {
      // Each expert gets its own map because they all use the name "expert" and would overwrite
      // one another in a shared one.
      std::vector<std::map<std::string, Array>> parts(static_cast<std::size_t>(E));
      for (std::int64_t e = 0; e < E; ++e)
        storeValues(parts[static_cast<std::size_t>(e)], o, "expert",
                    std::vector<float>(values.begin() + e * rows * in, values.begin() + (e + 1) * rows * in), rows, in,
                    true);
      // Unquantised formats produce no ".scales" or ".biases", so those kinds collect nothing and
      // are left out.
      for (const char* kind : {".weight", ".scales", ".biases"}) {
        std::vector<Array> stacked;
        for (auto& part : parts)
          if (part.count(std::string("expert") + kind)) stacked.push_back(part.at(std::string("expert") + kind));
        if (!stacked.empty()) out[x + name + kind] = arrays::stack(stacked, 0);
      }
      // The additive ".bias" is a different tensor from the quantisation offsets in ".biases" and
      // is never quantised.
      out[x + name + ".bias"] = plain(bias, {E, rows});
    };
    bank("gate_proj", gate, I, H, gateBias);
    bank("up_proj", up, I, H, upBias);
    // The down bank isn't interleaved, so its values go in as drawn, with rows and inputs swapped
    // against gate and up.
    bank("down_proj", down.values, H, I, downBias);
  }
  vector("model.norm", ".weight", H, 1.0f, 0.2f);
  // The head is written whatever tieWordEmbeddings says; addMoEFamilyKeys removes that key from
  // the config to match.
  linear("lm_head", o.vocabularySize, H);
  return out;
}

}  // namespace

// Lays out the families with one matrix per expert and projection; GPT-OSS leaves at once for its
// own builder. Within a layer the order of calls doesn't affect values, since each tensor draws by
// name.
std::map<std::string, Array> moeFamilyWeights(const TinyModelOptions& o) {
  if (o.family == Family::gptOss) return gptOssWeights(o);
  const Family f = o.family;
  const std::int64_t H = o.hiddenSize, head = o.resolvedHeadDimensions();
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  // Mixtral and PhiMoE share the "block_sparse_moe" prefix and the w1, w2, w3 names.
  const bool phimoe = f == Family::phimoe, mixtralNames = f == Family::mixtral || phimoe;
  std::map<std::string, Array> out;
  // The target map is a parameter so that experts can be collected apart from the finished tensors
  // until they are stacked.
  auto linearInto = [&](std::map<std::string, Array>& into, const std::string& name, std::int64_t rows, std::int64_t in,
                        float widen = 1.0f, bool quantizable = true) {
    storeValues(into, o, name,
                drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f,
                           widen * std::sqrt(3.0f / static_cast<float>(in))),
                rows, in, quantizable);
  };
  auto vector = [&](const std::string& name, const std::string& suffix, std::int64_t size, float center, float spread) {
    storeValues(out, o, name, drawValues(o, name + suffix, static_cast<std::size_t>(size), center, spread), size, 0,
                false, suffix);
  };
  // PhiMoE norms get a bias next to the weight; for the other families a norm is the weight alone,
  // drawn around 1.
  auto norm = [&](const std::string& name, std::int64_t size) {
    vector(name, ".weight", size, 1.0f, 0.2f);
    if (phimoe) vector(name, ".bias", size, 0.0f, 0.1f);
  };
  auto bias = [&](const std::string& name, std::int64_t size) { vector(name, ".bias", size, 0.0f, 0.5f); };

  storeValues(out, o, "model.embed_tokens",
              drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
              o.vocabularySize, H, true);
  const std::int64_t I = expertWidth(o);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const std::string a = p + "self_attn.";
    linearInto(out, a + "q_proj", q, H);
    linearInto(out, a + "k_proj", kv, H);
    linearInto(out, a + "v_proj", kv, H);
    linearInto(out, a + "o_proj", H, q);
    if (f == Family::olmoe || phimoe) {
      bias(a + "q_proj", q);
      bias(a + "k_proj", kv);
      bias(a + "v_proj", kv);
      bias(a + "o_proj", H);
    }
    // Qwen3MoE normalises each head separately, so both norms have the head size. OlmoE's span the
    // full projection, so they differ in length when there are fewer key/value heads than query
    // heads.
    if (f == Family::qwen3Moe) {
      norm(a + "q_norm", head);
      norm(a + "k_norm", head);
    } else if (f == Family::olmoe) {
      norm(a + "q_norm", q);
      norm(a + "k_norm", kv);
    }
    norm(p + "input_layernorm", H);
    norm(p + "post_attention_layernorm", H);
    // A dense layer uses the full intermediate size and skips the router and experts below.
    if (denseLayer(o, i)) {
      linearInto(out, p + "mlp.gate_proj", o.intermediateSize, H);
      linearInto(out, p + "mlp.up_proj", o.intermediateSize, H);
      linearInto(out, p + "mlp.down_proj", H, o.intermediateSize);
      continue;
    }
    const std::string block = p + (mixtralNames ? "block_sparse_moe." : "mlp.");
    linearInto(out, block + "gate", o.experts, H, 6.0f, false);
    // (checkpoint name, stacked name, rows, input width) per projection.
    const struct {
      // The name inside one expert in the published layout; Mixtral's w1, w2 and w3 are gate, down
      // and up in that order.
      const char* source;
      // The name under "switch_mlp", the same for all families here.
      const char* target;
      std::int64_t rows, in;
    } projections[] = {{mixtralNames ? "w1" : "gate_proj", "gate_proj", I, H},
                       {mixtralNames ? "w2" : "down_proj", "down_proj", H, I},
                       {mixtralNames ? "w3" : "up_proj", "up_proj", I, H}};
    for (const auto& projection : projections) {
      std::vector<std::map<std::string, Array>> perExpert(static_cast<std::size_t>(o.experts));
      // The expert index is part of the name, so each expert draws its own values, and the stacked
      // and separate layouts hold the same ones.
      for (std::int64_t e = 0; e < o.experts; ++e)
        linearInto(perExpert[static_cast<std::size_t>(e)],
                   block + "experts." + std::to_string(e) + "." + projection.source, projection.rows, projection.in);
      if (!o.stackedExperts) {
        // Expert names are distinct, so merge moves each tensor over without a clash.
        for (auto& tensors : perExpert) out.merge(tensors);
        continue;
      }
      for (const char* kind : {".weight", ".scales", ".biases"}) {
        std::vector<Array> parts;
        // Visiting experts in ascending order makes index e on the stacked axis expert e, which is
        // the row the router's logit refers to. Kinds the format doesn't produce are simply not
        // found.
        for (std::int64_t e = 0; e < o.experts; ++e) {
          const auto& tensors = perExpert[static_cast<std::size_t>(e)];
          const auto found = tensors.find(block + "experts." + std::to_string(e) + "." + projection.source + kind);
          if (found != tensors.end()) parts.push_back(found->second);
        }
        if (!parts.empty()) out[block + "switch_mlp." + projection.target + kind] = arrays::stack(parts, 0);
      }
    }
  }
  norm("model.norm", H);
  // PhiMoE has a head, and a bias on it, even if tying was asked for; the others get one only when
  // the embeddings are untied.
  if (phimoe || !o.tieWordEmbeddings) linearInto(out, "lm_head", o.vocabularySize, H);
  if (phimoe) bias("lm_head", o.vocabularySize);
  return out;
}

// Runs after configJSON has filled in the common keys, so a family can erase or replace them as
// well as add its own.
void addMoEFamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  const std::int64_t head = o.resolvedHeadDimensions();
  switch (o.family) {
    case Family::qwen3Moe: {
      std::vector<std::int64_t> dense;
      // The list stays empty for a one-layer model, in agreement with denseLayer.
      for (std::int64_t i = 0; i < o.layers; ++i)
        if (denseLayer(o, i)) dense.push_back(i);
      json["head_dim"] = head;
      json["num_experts"] = o.experts;
      json["num_experts_per_tok"] = o.expertsPerToken;
      json["decoder_sparse_step"] = 1;
      json["mlp_only_layers"] = dense;
      json["moe_intermediate_size"] = expertWidth(o);
      json["norm_topk_prob"] = true;
      break;
    }
    case Family::mixtral:
      json["num_local_experts"] = o.experts;
      json["num_experts_per_tok"] = o.expertsPerToken;
      break;
    case Family::olmoe:
      json["num_experts"] = o.experts;
      json["num_experts_per_tok"] = o.expertsPerToken;
      json["attention_bias"] = true;
      json["mlp_bias"] = false;
      json["norm_topk_prob"] = false;
      break;
    case Family::phimoe: {
      std::vector<double> longFactor, shortFactor;
      // One factor per rotated pair of head dimensions: a head of 16 gives 8 long factors from 1.0
      // to 2.75, while the short ones leave the frequencies unchanged.
      for (std::int64_t j = 0; j < head / 2; ++j) {
        longFactor.push_back(1.0 + 0.25 * static_cast<double>(j));
        shortFactor.push_back(1.0);
      }
      // The common key may claim tied embeddings, yet the weights hold a separate head.
      json.erase("tie_word_embeddings");
      json["num_local_experts"] = o.experts;
      json["num_experts_per_tok"] = o.expertsPerToken;
      json["original_max_position_embeddings"] = 512;
      json["rope_scaling"] = {{"type", "longrope"}, {"long_factor", longFactor}, {"short_factor", shortFactor}};
      break;
    }
    case Family::gptOss: {
      std::vector<std::string> types;
      // Layer 0 slides, layer 1 attends fully, and so on, one entry per layer.
      for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
      json.erase("tie_word_embeddings");
      // With this key gone, the ropeTheta option has no effect on a GPT-OSS config.
      json.erase("rope_theta");
      json["head_dim"] = head;
      json["num_local_experts"] = o.experts;
      json["num_experts_per_tok"] = o.expertsPerToken;
      json["sliding_window"] = 8;
      json["layer_types"] = types;
      json["rope_scaling"] = {{"rope_type", "yarn"},
                              {"factor", 32.0},
                              {"beta_fast", 32.0},
                              {"beta_slow", 1.0},
                              {"original_max_position_embeddings", 64}};
      break;
    }
    default: break;
  }
}

}  // namespace tinymodel::detail
