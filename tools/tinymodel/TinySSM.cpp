// Checkpoint layouts and config.json of the tiny state-space folders. Every
// mixer has 4 heads of hidden size / 4, a four-tap convolution (with a
// bias) and a state of ssmStateSize columns.
//  - "mamba2": blocks under "backbone.", 2 groups, a time-step clamp of
//    (0, 1.2); the convolution weights as published ([W, 1, K]).
//  - "falcon_h1": attention and mixer side by side in every layer (1 group,
//    chunks of 8 positions, the gated norm before the gate), with multipliers
//    that are not 1. Published form: raw weights, convolution [W, 1, K];
//    convertedCheckpoint (always for the quantised formats): the multipliers
//    folded in, convolution [W, K, 1], and the converted-checkpoint marker
//    in the file's metadata.
//  - "granitemoehybrid": mixer layers with attention at every odd index,
//    2 groups, a clamp of (0.1, 1.5), the four multipliers; with experts the
//    published fused "block_sparse_moe.input_linear"/"output_linear" tensors
//    (switch-layer tensors when quantised or stackedExperts) beside a shared
//    MLP, without experts the dense MLP as published under "shared_mlp"
//    (as "mlp" when quantised).
//  - "nemotron_h": blocks under "backbone." cycling "M*-E" (2 groups whose
//    gated norms work apart, a clamp of (0.05, 2.0)); the expert blocks
//    route 8 experts in 4 groups keeping 2, with a choosing bias, a scaling
//    of 1.5 and one shared MLP; experts of width 64 stored one by one as
//    published (stacked "switch_mlp.fc1"/"fc2" when quantised or
//    stackedExperts).
//  - "jamba": attention at every odd layer (period 2, offset 1), the
//    first-generation mixer (inner width 2 × hidden, step rank hidden / 16,
//    its convolution as published [I, 1, K]), and with two or more experts
//    every feed-forward an expert block (experts one by one as published,
//    stacked when quantised or stackedExperts), else a gated MLP.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace tinymodel::detail {

using arrays::Array;

namespace {

// Lays out the synthetic checkpoints of five state-space families: one function fills a map of
// named tensors, another writes the matching config.json keys, and small helpers give the
// architecture name and file metadata. The weights and the config share the constants and
// predicates at the top, which is what keeps tensor shapes, layer kinds and declared sizes in
// step. Within the weights function, lambdas draw values by tensor name, fold multipliers in for a
// converted checkpoint, and store the result in the folder's format. No state is kept between
// calls, so their order does not matter.
constexpr std::int64_t ssmConvKernel = 4;
constexpr std::int64_t ssmMixerHeads = 4;
// Used by index both when folding weights and when writing config keys, so a reordering has to
// change both places together.
constexpr float falconMultipliers[] = {
    // embedding, lm_head, attention in, attention out, ssm out, mlp gate, mlp down, ssm in
    1.5f, 0.6f, 0.8f, 0.9f, 0.9f, 1.1f, 0.9f, 1.2f};
// One factor per slice of the mixer's in_proj rows, in the order of the `widths` array in the
// mixer lambda: two inner-width slices, two of groups × state, one of a row per head.
constexpr float falconSSMMultipliers[] = {0.5f, 1.1f, 0.9f, 1.3f, 0.8f};

// The group count widens the convolution and in_proj: with hidden size 64 and 16 state columns, 2
// groups give 64 + 2·2·16 = 128 convolution channels, 1 group gives 96.
std::int64_t ssmGroups(const TinyModelOptions& o) { return o.family == Family::falconH1 ? 1 : 2; }
// Integer division: a hidden size of 66 gives heads of 16 and an inner width of 64, so the inner
// width equals the hidden size only for multiples of 4.
std::int64_t ssmHeadDim(const TinyModelOptions& o) { return o.hiddenSize / ssmMixerHeads; }
// The single test behind the folded multipliers, the convolution's shape and the metadata marker.
// These three have to change together, since the config keys are the same for both forms.
bool falconConverted(const TinyModelOptions& o) {
  return o.convertedCheckpoint || (o.format != WeightFormat::float32 && o.format != WeightFormat::bfloat16);
}
// Decides both which tensors a layer gets and its entry in "layer_types"; the two would disagree
// if either stopped using it.
bool graniteAttentionLayer(std::int64_t i) { return i % 2 == 1; }
constexpr const char* nemotronCycle = "M*-E";
constexpr std::int64_t nemotronExpertWidth = 64;
// One letter per layer, repeating the cycle: 6 layers give "M*-EM*". The weights index the same
// cycle by i % 4, so the pattern names the block that was really stored.
std::string nemotronPattern(const TinyModelOptions& o) {
  std::string pattern;
  for (std::int64_t i = 0; i < o.layers; ++i) pattern += nemotronCycle[i % 4];
  return pattern;
}
constexpr std::int64_t jambaExpand = 2;
// Rounds up, so the rank is at least 1 for any positive hidden size: 64 gives 4, 72 gives (72 +
// 15) / 16 = 5.
std::int64_t jambaStepRank(const TinyModelOptions& o) { return (o.hiddenSize + 15) / 16; }
// Has to agree with the "attn_layer_offset" and "attn_layer_period" keys, which are written as
// literals below.
bool jambaAttentionLayer(std::int64_t i) { return i % 2 == 1; }

// The value a float of the folder's format holds.
float ssmStored(const TinyModelOptions& o, float value) {
  if (o.format == WeightFormat::float32) return value;
  // A round trip through bfloat16 drops the extra precision first, so a folded multiplier acts on
  // the value a published bfloat16 file would hold. Quantised formats take this path too.
  return arrays::astype(arrays::astype(Array(std::vector<float>{value}, {1}), arrays::Dtype::BFloat16),
                        arrays::Dtype::Float32)
      .toVector<float>()[0];
}

}  // namespace

// The other functions here assume a family from this list; ssmArchitecture and addSSMFamilyKeys
// treat whatever they don't recognise as the Granite hybrid.
bool isSSMFamily(Family family) {
  return family == Family::mamba2 || family == Family::falconH1 || family == Family::graniteMoeHybrid ||
         family == Family::nemotronH || family == Family::jamba;
}

std::map<std::string, std::string> ssmMetadata(const TinyModelOptions& o) {
  if (o.family == Family::falconH1 && falconConverted(o))
    return {{"quarrow_kit.falcon_h1.scaling", "attention_qkv_runtime_key_v1"}};
  return {};
}

// Draws each tensor from a stream keyed by its name, so adding or reordering tensors leaves the
// others' values alone, while renaming one changes its values. Jamba has its own branch and
// returns early; the other families share the embedding, layer loop, final norm and head below.
std::map<std::string, Array> ssmFamilyWeights(const TinyModelOptions& o) {
  const std::int64_t H = o.hiddenSize, G = ssmGroups(o), N = o.ssmStateSize, h = ssmMixerHeads;
  const std::int64_t I = h * ssmHeadDim(o), W = I + 2 * G * N, K = ssmConvKernel;
  const bool falcon = o.family == Family::falconH1;
  const bool fold = falcon && falconConverted(o);
  std::map<std::string, Array> out;
  // Never quantises: each format other than float32 stores these tensors as bfloat16, the
  // quantised ones included.
  auto plain = [&](const std::vector<float>& values, const arrays::Shape& shape) {
    const Array a(values, shape);
    return o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };
  // Values as the folder's format holds them, times `factor` per row when
  // the checkpoint is converted.
  auto scaled = [&](std::vector<float> values, std::int64_t in, const std::vector<float>& rowFactors) {
    // Without folding the factors are ignored, so callers may pass multipliers unconditionally and
    // the published form keeps its raw values.
    if (!fold) return values;
    // Values are row-major, so i / in is the row: with 4 inputs, values 4 to 7 take the factor of
    // row 1.
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = ssmStored(o, values[i]) * rowFactors[i / static_cast<std::size_t>(in)];
    return values;
  };
  // Stores a matrix of `rows` outputs by `in` inputs, with no bias vector. `factor` applies to the
  // whole matrix and `perRow`, which needs at least `rows` entries, multiplies on top of it.
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in, float factor = 1.0f,
                    bool quantizable = true, const std::vector<float>* perRow = nullptr) {
    std::vector<float> factors(static_cast<std::size_t>(rows), factor);
    if (perRow)
      for (std::size_t r = 0; r < factors.size(); ++r) factors[r] *= (*perRow)[r];
    // A uniform spread of ±√(3/in) has variance 1/in, so a row applied to independent inputs of
    // unit variance gives an output of about unit variance. For 48 inputs the spread is ±0.25.
    storeValues(
        out, o, name,
        scaled(drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))),
               in, factors),
        rows, in, quantizable);
  };
  auto vector = [&](const std::string& name, std::int64_t size, float center, float spread) {
    out[name] = plain(drawValues(o, name, static_cast<std::size_t>(size), center, spread), {size});
  };
  // Scales fall in [0.8, 1.2), off 1, so that skipping a norm's weight changes the result.
  auto norm = [&](const std::string& name, std::int64_t size) { vector(name + ".weight", size, 1.0f, 0.2f); };
  // Writes one mixer under the prefix `m`, which has to end in a dot. Falcon H1's multipliers
  // reach in_proj and out_proj only; the convolution, its bias and the per-head vectors stay
  // unscaled.
  auto mixer = [&](const std::string& m) {
    std::vector<float> mup;
    // These widths sum to 2·I + 2·G·N + h, the same as the I + W + h rows of in_proj. If one
    // changes without the other, `linear` reads past the end of `mup` or scales the wrong rows.
    const std::int64_t widths[] = {I, I, G * N, G * N, h};
    for (int s = 0; s < 5; ++s) mup.insert(mup.end(), static_cast<std::size_t>(widths[s]), falconSSMMultipliers[s]);
    linear(m + "in_proj", I + W + h, H, falcon ? falconMultipliers[7] : 1.0f, true, falcon ? &mup : nullptr);
    const std::vector<float> taps = drawValues(o, m + "conv1d.weight", static_cast<std::size_t>(W * K), 0.0f,
                                               std::sqrt(3.0f / static_cast<float>(K)));
    // Moving an axis of length 1 leaves the row-major order alone, so the same taps serve both
    // shapes without a transpose.
    out[m + "conv1d.weight"] = plain(taps, fold ? arrays::Shape{W, K, 1} : arrays::Shape{W, 1, K});
    vector(m + "conv1d.bias", W, 0.0f, 0.2f);
    vector(m + "dt_bias", h, 0.5f, 0.5f);
    vector(m + "A_log", h, 0.0f, 1.0f);
    vector(m + "D", h, 1.0f, 0.5f);
    norm(m + "norm", I);
    linear(m + "out_proj", H, I, falcon ? falconMultipliers[4] : 1.0f);
  };
  auto attention = [&](const std::string& a) {
    const std::int64_t head = o.resolvedHeadDimensions();
    // The input multiplier goes into the query, key and value projections alike. The separate
    // "key_multiplier" of the config is not folded into k_proj, even in a converted checkpoint.
    const float in = falcon ? falconMultipliers[2] : 1.0f;
    linear(a + "q_proj", o.attentionHeads * head, H, in);
    linear(a + "k_proj", o.kvHeads * head, H, in);
    linear(a + "v_proj", o.kvHeads * head, H, in);
    linear(a + "o_proj", H, o.attentionHeads * head, falcon ? falconMultipliers[3] : 1.0f);
  };

  // True for each format other than the two float ones; it selects the stacked expert tensors and,
  // for the dense Granite MLP, the split names.
  const bool quantised = o.format != WeightFormat::float32 && o.format != WeightFormat::bfloat16;
  // Per-expert projections (name, stacked name, rows, columns) of `prefix`:
  // one tensor per expert as published, or stacked under "switch_mlp." when
  // quantised or stackedExperts; the same values either way.
  struct ExpertTensor {
    const char* name;
    const char* target;
    std::int64_t rows, in;
  };
  auto experts = [&](const std::string& prefix, std::int64_t count, std::initializer_list<ExpertTensor> tensors) {
    for (const ExpertTensor& t : tensors) {
      std::vector<std::map<std::string, Array>> parts(static_cast<std::size_t>(count));
      for (std::int64_t e = 0; e < count; ++e) {
        // The values are drawn under the published per-expert name even when they end up stacked,
        // which is what makes both layouts hold the same numbers.
        const std::string name = prefix + "experts." + std::to_string(e) + "." + t.name;
        const std::vector<float> values = drawValues(o, name, static_cast<std::size_t>(t.rows * t.in), 0.0f,
                                                     std::sqrt(3.0f / static_cast<float>(t.in)));
        // The stacked form first stores each expert in a map of its own under a temporary name, so
        // quantisation works on one expert's matrix at a time.
        if (!quantised && !o.stackedExperts)
          storeValues(out, o, name, values, t.rows, t.in, false);
        else
          storeValues(parts[static_cast<std::size_t>(e)], o, "expert", values, t.rows, t.in, true);
      }
      if (!quantised && !o.stackedExperts) continue;
      // Stacks each kind of tensor in expert order along a new first axis, giving weights of
      // [count, rows, in] when unquantised. An unquantised format has no scales or biases, so
      // those kinds come out empty and are skipped.
      for (const char* kind : {".weight", ".scales", ".biases"}) {
        std::vector<Array> stacked;
        for (auto& part : parts)
          if (part.count(std::string("expert") + kind)) stacked.push_back(part.at(std::string("expert") + kind));
        if (!stacked.empty()) out[prefix + "switch_mlp." + t.target + kind] = arrays::stack(stacked, 0);
      }
    }
  };
  // A wide router keeps each token's k-th and (k+1)-th expert apart.
  auto router = [&](const std::string& name, std::int64_t count, float spread = 3.0f) {
    // Marked as not quantizable, so the router keeps its float values in quantised folders too.
    // With a hidden size of 48 the default spread gives ±3 × 0.25 = ±0.75.
    storeValues(out, o, name,
                drawValues(o, name, static_cast<std::size_t>(count * H), 0.0f,
                           spread * std::sqrt(3.0f / static_cast<float>(H))),
                count, H, false);
  };
  if (o.family == Family::jamba) {
    const std::int64_t JI = jambaExpand * H, R = jambaStepRank(o), F = o.intermediateSize, E = o.experts;
    storeValues(out, o, "model.embed_tokens",
                drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
                o.vocabularySize, H, true);
    for (std::int64_t i = 0; i < o.layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      norm(p + "input_layernorm", H);
      norm(p + "pre_ff_layernorm", H);
      if (jambaAttentionLayer(i)) {
        attention(p + "self_attn.");
      } else {
        const std::string m = p + "mamba.";
        // Two slices of the inner width JI: hidden size 64 gives JI = 128 and 256 rows.
        linear(m + "in_proj", 2 * JI, H);
        out[m + "conv1d.weight"] = plain(drawValues(o, m + "conv1d.weight", static_cast<std::size_t>(JI * K), 0.0f,
                                                    std::sqrt(3.0f / static_cast<float>(K))),
                                         {JI, 1, K});
        vector(m + "conv1d.bias", JI, 0.0f, 0.2f);
        // The outputs are one slice of the step rank and two of the state size, the widths of the
        // three norms stored below. Hidden size 64 and 16 state columns give 4 + 2·16 = 36 rows.
        linear(m + "x_proj", R + 2 * N, JI);
        // The step rank is narrower than any quantisation group.
        linear(m + "dt_proj", JI, R, 1.0f, false);
        vector(m + "dt_proj.bias", JI, -0.5f, 0.5f);
        out[m + "A_log"] = plain(drawValues(o, m + "A_log", static_cast<std::size_t>(JI * N), 0.0f, 1.0f), {JI, N});
        vector(m + "D", JI, 1.0f, 0.5f);
        linear(m + "out_proj", H, JI);
        norm(m + "dt_layernorm", R);
        norm(m + "b_layernorm", N);
        norm(m + "c_layernorm", N);
      }
      const std::string ff = p + "feed_forward.";
      // A count of 0 or 1 falls through to the plain gated MLP, which has no router.
      if (E >= 2) {
        router(ff + "router", E);
        experts(ff, E,
                {{"gate_proj", "gate_proj", F, H}, {"up_proj", "up_proj", F, H}, {"down_proj", "down_proj", H, F}});
      } else {
        linear(ff + "gate_proj", F, H);
        linear(ff + "up_proj", F, H);
        linear(ff + "down_proj", H, F);
      }
    }
    norm("model.final_layernorm", H);
    // A tied head reuses the embedding, so no "lm_head" tensor is written.
    if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
    return out;
  }

  const bool backbone = o.family == Family::mamba2 || o.family == Family::nemotronH;
  const std::string base = backbone ? "backbone." : "model.";
  // Embeddings spread over [-1, 1) like the other tiny families.
  const std::string embedding = base + (backbone ? "embeddings" : "embed_tokens");
  const std::vector<float> embeddingFactors(static_cast<std::size_t>(o.vocabularySize),
                                            falcon ? falconMultipliers[0] : 1.0f);
  // Stored directly rather than through `linear`, because the spread is a fixed 1 instead of one
  // set by the fan-in. Falcon H1's embedding factor of 1.5 takes effect only when folding.
  storeValues(
      out, o, embedding,
      scaled(drawValues(o, embedding, static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f), H, embeddingFactors),
      o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = base + "layers." + std::to_string(i) + ".";
    if (o.family == Family::mamba2) {
      norm(p + "norm", H);
      mixer(p + "mixer.");
      continue;
    }
    if (o.family == Family::nemotronH) {
      norm(p + "norm", H);
      // Each layer holds a single block, stored under "mixer." whatever its kind. A folder of
      // fewer than 4 layers therefore has no expert block.
      const char kind = nemotronCycle[i % 4];
      if (kind == 'M') mixer(p + "mixer.");
      if (kind == '*') attention(p + "mixer.");
      if (kind == '-') {
        linear(p + "mixer.up_proj", o.intermediateSize, H);
        linear(p + "mixer.down_proj", H, o.intermediateSize);
      }
      if (kind == 'E') {
        // Sigmoid scores away from saturation, and biases that move the
        // choice.
        router(p + "mixer.gate", o.experts, 1.5f);
        vector(p + "mixer.gate.e_score_correction_bias", o.experts, 0.0f, 0.5f);
        experts(p + "mixer.", o.experts,
                {{"up_proj", "fc1", nemotronExpertWidth, H}, {"down_proj", "fc2", H, nemotronExpertWidth}});
        linear(p + "mixer.shared_experts.up_proj", nemotronExpertWidth, H);
        linear(p + "mixer.shared_experts.down_proj", H, nemotronExpertWidth);
      }
      continue;
    }
    // Attention and mixer both belong to this layer and read the same hidden width; of the MLP's
    // three projections only the gate and the down projection carry a multiplier.
    if (falcon) {
      norm(p + "input_layernorm", H);
      norm(p + "pre_ff_layernorm", H);
      attention(p + "self_attn.");
      mixer(p + "mamba.");
      linear(p + "feed_forward.gate_proj", o.intermediateSize, H, falconMultipliers[5]);
      linear(p + "feed_forward.up_proj", o.intermediateSize, H);
      linear(p + "feed_forward.down_proj", H, o.intermediateSize, falconMultipliers[6]);
      continue;
    }
    norm(p + "input_layernorm", H);
    norm(p + "post_attention_layernorm", H);
    if (graniteAttentionLayer(i))
      attention(p + "self_attn.");
    else
      mixer(p + "mamba.");
    // The shared MLP beside the experts is as wide as the hidden size, not the intermediate size;
    // "shared_intermediate_size" in the config has to say the same.
    const std::int64_t F = o.intermediateSize, E = o.experts, S = H;
    if (E <= 0) {
      // The dense MLP, published as one fused "shared_mlp" pair.
      if (quantised) {
        // `linear` draws under these names, and the fused form below draws under them as well, so
        // both hold the same values before quantisation.
        linear(p + "mlp.gate_proj", F, H);
        linear(p + "mlp.up_proj", F, H);
        linear(p + "mlp.down_proj", H, F);
        continue;
      }
      std::vector<float> gateUp = drawValues(o, p + "mlp.gate_proj", static_cast<std::size_t>(F * H), 0.0f,
                                             std::sqrt(3.0f / static_cast<float>(H)));
      const std::vector<float> up = drawValues(o, p + "mlp.up_proj", static_cast<std::size_t>(F * H), 0.0f,
                                               std::sqrt(3.0f / static_cast<float>(H)));
      // Gate rows come first and up rows after them, so row F of the fused matrix is row 0 of
      // up_proj. Swapping them would exchange the two projections for a reader that splits it in
      // half.
      gateUp.insert(gateUp.end(), up.begin(), up.end());
      out[p + "shared_mlp.input_linear.weight"] = plain(gateUp, {2 * F, H});
      out[p + "shared_mlp.output_linear.weight"] =
          plain(drawValues(o, p + "mlp.down_proj", static_cast<std::size_t>(H * F), 0.0f,
                           std::sqrt(3.0f / static_cast<float>(F))),
                {H, F});
      continue;
    }
    const std::string moe = p + "block_sparse_moe.";
    router(moe + "router.layer", E);
    // Unlike the dense MLP, this pair keeps its fused "shared_mlp" names in quantised folders too.
    linear(p + "shared_mlp.input_linear", 2 * S, H);
    linear(p + "shared_mlp.output_linear", H, S);
    // Both expert layouts below draw through this, so the names, and with them the values, do not
    // depend on the layout.
    auto draw = [&](std::int64_t e, const char* name, std::int64_t rows, std::int64_t in) {
      return drawValues(o, moe + "experts." + std::to_string(e) + "." + name, static_cast<std::size_t>(rows * in), 0.0f,
                        std::sqrt(3.0f / static_cast<float>(in)));
    };
    if (!quantised && !o.stackedExperts) {
      std::vector<float> input, output;
      for (std::int64_t e = 0; e < E; ++e) {
        // Each expert adds its gate rows and then its up rows, which gives the [E, 2·F, H] order:
        // expert 1's up_proj starts at value 3·F·H.
        for (const char* name : {"gate_proj", "up_proj"}) {
          const std::vector<float> values = draw(e, name, F, H);
          input.insert(input.end(), values.begin(), values.end());
        }
        const std::vector<float> values = draw(e, "down_proj", H, F);
        output.insert(output.end(), values.begin(), values.end());
      }
      out[moe + "input_linear.weight"] = plain(input, {E, 2 * F, H});
      out[moe + "output_linear.weight"] = plain(output, {E, H, F});
      continue;
    }
    storeSwitchExperts(out, o, moe, E, H, F, draw);
  }
  norm(base + (backbone ? "norm_f" : falcon ? "final_layernorm" : "norm"), H);
  if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H, falcon ? falconMultipliers[1] : 1.0f);
  return out;
}

std::string ssmArchitecture(Family family) {
  switch (family) {
    case Family::mamba2: return "Mamba2ForCausalLM";
    case Family::falconH1: return "FalconH1ForCausalLM";
    case Family::nemotronH: return "NemotronHForCausalLM";
    case Family::jamba: return "JambaForCausalLM";
    default: return "GraniteMoeHybridForCausalLM";
  }
}

void addSSMFamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  const std::int64_t headDim = ssmHeadDim(o);
  if (o.family == Family::mamba2) {
    json["num_heads"] = ssmMixerHeads;
    json["head_dim"] = headDim;
    json["state_size"] = o.ssmStateSize;
    json["conv_kernel"] = ssmConvKernel;
    json["n_groups"] = ssmGroups(o);
    json["layer_norm_epsilon"] = o.rmsNormEps;
    // Matches the tensors: `linear` stores no bias vector, while the convolution does have one.
    json["use_bias"] = false;
    json["use_conv_bias"] = true;
    json["time_step_limit"] = {0.0, 1.2};
    return;
  }
  if (o.family == Family::nemotronH) {
    // Built from the cycle that also picks each layer's tensors, so the two cannot drift apart.
    json["hybrid_override_pattern"] = nemotronPattern(o);
    json["attention_bias"] = false;
    json["mamba_num_heads"] = ssmMixerHeads;
    json["mamba_head_dim"] = headDim;
    json["mamba_proj_bias"] = false;
    json["ssm_state_size"] = o.ssmStateSize;
    json["conv_kernel"] = ssmConvKernel;
    json["n_groups"] = ssmGroups(o);
    json["moe_intermediate_size"] = nemotronExpertWidth;
    json["moe_shared_expert_intermediate_size"] = nemotronExpertWidth;
    json["n_routed_experts"] = o.experts;
    json["n_shared_experts"] = 1;
    json["num_experts_per_tok"] = o.expertsPerToken;
    // The expert count has to divide by 4. With 8 experts each group has 2, and keeping 2 groups
    // leaves 4 candidates, which is the upper limit for expertsPerToken.
    json["n_group"] = 4;
    json["topk_group"] = 2;
    json["norm_topk_prob"] = true;
    json["routed_scaling_factor"] = 1.5;
    json["layer_norm_epsilon"] = o.rmsNormEps;
    json["use_conv_bias"] = true;
    json["mlp_bias"] = false;
    json["time_step_limit_min"] = 0.05;
    json["time_step_limit_max"] = 2.0;
    return;
  }
  if (o.family == Family::jamba) {
    json["attn_layer_offset"] = 1;
    json["attn_layer_period"] = 2;
    json["expert_layer_offset"] = 1;
    json["expert_layer_period"] = 2;
    json["mamba_d_conv"] = ssmConvKernel;
    json["mamba_d_state"] = o.ssmStateSize;
    json["mamba_expand"] = jambaExpand;
    json["num_experts"] = o.experts;
    json["num_experts_per_tok"] = o.expertsPerToken;
    return;
  }
  if (o.family == Family::falconH1) {
    json["head_dim"] = o.resolvedHeadDimensions();
    // The multipliers are written the same way for raw and converted checkpoints; only the
    // metadata marker and the convolution's shape tell the two forms apart.
    json["embedding_multiplier"] = falconMultipliers[0];
    json["lm_head_multiplier"] = falconMultipliers[1];
    json["attention_in_multiplier"] = falconMultipliers[2];
    json["attention_out_multiplier"] = falconMultipliers[3];
    json["ssm_out_multiplier"] = falconMultipliers[4];
    json["mlp_multipliers"] = {falconMultipliers[5], falconMultipliers[6]};
    json["ssm_in_multiplier"] = falconMultipliers[7];
    json["ssm_multipliers"] = falconSSMMultipliers;
    json["key_multiplier"] = 0.7;
    json["mamba_d_ssm"] = ssmMixerHeads * headDim;
    json["mamba_n_heads"] = ssmMixerHeads;
    json["mamba_d_head"] = headDim;
    json["mamba_d_state"] = o.ssmStateSize;
    json["mamba_n_groups"] = ssmGroups(o);
    json["mamba_d_conv"] = ssmConvKernel;
    json["mamba_chunk_size"] = 8;
    json["mamba_conv_bias"] = true;
    json["mamba_rms_norm"] = true;
    json["mamba_norm_before_gate"] = true;
    json["num_logits_to_keep"] = 1;
    return;
  }
  // What remains is the Granite hybrid, whose layer types come from the same predicate as its
  // weights.
  std::vector<std::string> types;
  for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(graniteAttentionLayer(i) ? "attention" : "mamba");
  json["layer_types"] = types;
  json["attention_bias"] = false;
  json["embedding_multiplier"] = 2.0;
  json["attention_multiplier"] = 0.2;
  json["residual_multiplier"] = 0.5;
  json["logits_scaling"] = 4.0;
  json["mamba_n_heads"] = ssmMixerHeads;
  json["mamba_d_head"] = headDim;
  json["mamba_d_state"] = o.ssmStateSize;
  json["mamba_d_conv"] = ssmConvKernel;
  json["mamba_n_groups"] = ssmGroups(o);
  json["mamba_conv_bias"] = true;
  json["time_step_limit"] = {0.1, 1.5};
  json["position_embedding_type"] = "rope";
  // Written under the same condition as the expert tensors; a dense folder leaves all three keys
  // out.
  if (o.experts > 0) {
    json["num_local_experts"] = o.experts;
    json["num_experts_per_tok"] = o.expertsPerToken;
    json["shared_intermediate_size"] = o.hiddenSize;
  }
}

}  // namespace tinymodel::detail
