// Checkpoint layouts and config.json keys of the tiny Helium, Granite,
// InternLM2, Cohere, ERNIE 4.5, GLM-4, Hunyuan and Apertus folders. Every
// optional quirk of a family is switched on so that a fault in it shows:
// Helium and ERNIE 4.5 carry every bias their switches allow, Granite
// multipliers that differ from 1 and an attention scale that differs from
// head^-0.5, InternLM2 its packed projection with biases and a dynamic
// rotary scaling, Cohere layer norms with bias and a logit scale, GLM-4
// query/key/value biases, half-rotated heads and a fused gate-and-up
// projection (a tied GLM-4 folder stores no head, as tied checkpoints do),
// Hunyuan biases on all four projections, query/key norms and an alpha of
// 1000, Apertus its XIELU parameters and query/key norms, EXAONE 4 its
// branch-output norms, query/key norms and a pattern of one local layer
// (window 4) and one global layer, BitNet ternary projections packed four
// to a byte with per-layer scales, attention biases and both sub-norms
// (its folders are float32 whatever the format says), Lille-130m its own
// configuration keys, a joined query/key/value projection and the norms
// inside attention and feed-forward (its feed-forward width follows from the
// hidden size, 256 for the default 64; its embedding is always the head),
// Baichuan-M1 its packed projection, three convolution taps per key/value
// head (only two are used), and every odd layer a sliding-window layer
// (window 16) with half the query and key/value heads, so twice the head
// size, of the other layers. MiMo carries query/key/value biases and one
// multi-token-prediction weight (dropped on load), MiniCPM its three scales,
// Mistral3 alternating sliding (window 4) and full layers with a query scale
// over 4 original positions, Nanbeige two passes over its blocks with
// biases unless switched off, NanoChat its own weight names, no norm weights
// and an untied head, OLMo 2 and OLMo 3 their branch-output norms and
// query/key norms over the whole projections (OLMo 3 alternating sliding,
// window 4, and full layers), OpenELM layers of growing width (see
// openElmHead), the Nemotron diffusion model its "encoder." layers with a
// query temperature over 4 original positions and its own
// "diffusion_head" (mask token 319, a row the tokenizer never produces)
// and biases on all seven projections unless switched off.
// The successor term of an untied head (successorHead)
// is applied to all of them but Baichuan-M1 and Lille-130m.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tinymodel::detail {

using arrays::Array;

bool isVariantFamily(Family family) {
  switch (family) {
    case Family::helium:
    case Family::granite:
    case Family::internlm2:
    case Family::cohere:
    case Family::ernie45:
    case Family::glm4:
    case Family::hunyuan:
    case Family::apertus:
    case Family::exaone4:
    case Family::bitnet:
    case Family::lille130m:
    case Family::baichuanM1:
    case Family::mimo:
    case Family::minicpm:
    case Family::mistral3:
    case Family::nanbeige:
    case Family::nanochat:
    case Family::olmo2:
    case Family::olmo3:
    case Family::openelm:
    case Family::nemotronDiffusion: return true;
    default: return false;
  }
}

std::string variantArchitecture(Family family) {
  switch (family) {
    case Family::helium: return "HeliumForCausalLM";
    case Family::granite: return "GraniteForCausalLM";
    case Family::internlm2: return "InternLM2ForCausalLM";
    case Family::cohere: return "CohereForCausalLM";
    case Family::ernie45: return "Ernie4_5_ForCausalLM";
    case Family::glm4: return "Glm4ForCausalLM";
    case Family::hunyuan: return "HunYuanDenseV1ForCausalLM";
    case Family::apertus: return "ApertusForCausalLM";
    case Family::exaone4: return "Exaone4ForCausalLM";
    case Family::bitnet: return "BitNetForCausalLM";
    case Family::lille130m: return "LilleForCausalLM";
    case Family::baichuanM1: return "BaichuanM1ForCausalLM";
    case Family::mimo: return "MiMoForCausalLM";
    case Family::minicpm: return "MiniCPMForCausalLM";
    case Family::mistral3: return "Mistral3ForConditionalGeneration";
    case Family::nanbeige: return "NanbeigeForCausalLM";
    case Family::nanochat: return "NanoChatForCausalLM";
    case Family::olmo2: return "Olmo2ForCausalLM";
    case Family::olmo3: return "Olmo3ForCausalLM";
    case Family::openelm: return "OpenELMForCausalLM";
    case Family::nemotronDiffusion: return "NemotronLabsDiffusionModel";
    default: return "";
  }
}

namespace {

// Whether the family's head is a separate matrix in this folder.
bool hasOwnHead(const TinyModelOptions& o) {
  if (o.family == Family::nanochat || o.family == Family::nemotronDiffusion) return true;
  return o.family != Family::cohere && o.family != Family::lille130m && !o.tieWordEmbeddings;
}

// OpenELM folders: model_dim twice the hidden size, heads of 8, feed-forward
// widths multiples of 64, and per-layer widths derived here in double
// precision from the multipliers (0.5 to 1 for the query/key/value widths,
// 0.5 to 4 for the feed-forward), independently of the model's own 32-bit
// derivation.
constexpr std::int64_t openElmHead = 8, openElmDivisor = 64;

std::int64_t openElmDivisible(double v, std::int64_t d) {
  double r = std::max(static_cast<double>(d), std::floor((d / 2.0 + v) / d) * d);
  if (r < 0.9 * v) r += d;
  return static_cast<std::int64_t>(r);
}

double openElmMultiplier(double first, double last, std::int64_t layer, std::int64_t layers) {
  const double v = layers == 1 ? first : first + (last - first) * layer / (layers - 1);
  return std::round(v * 100) / 100;
}

// Lille-130m's feed-forward width: 256 times the multiple nearest to
// 8 hidden / 3 over 256.
std::int64_t lilleWidth(std::int64_t hidden) {
  return std::max<std::int64_t>(
      1, 256 * static_cast<std::int64_t>(std::round(static_cast<double>(8 * hidden / 3) / 256.0)));
}

}  // namespace

std::map<std::string, Array> variantFamilyWeights(const TinyModelOptions& o) {
  const Family f = o.family;
  const std::int64_t H = o.hiddenSize, I = o.intermediateSize;
  const std::int64_t head = o.resolvedHeadDimensions();
  const std::int64_t q = o.attentionHeads * head, kv = o.kvHeads * head;
  std::map<std::string, Array> out;
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    if (f == Family::bitnet && name != "lm_head") {
      // Ternary weights (-1, 0, +1) packed four output rows to a byte: byte
      // [r, k] holds rows r, r + Q, r + 2Q, r + 3Q in bits 0-1 to 6-7.
      const std::vector<float> drawn = drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, 1.5f);
      const std::int64_t Q = rows / 4;
      std::vector<std::uint8_t> packed(static_cast<std::size_t>(Q * in), 0);
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t k = 0; k < in; ++k) {
          const float v = std::round(std::clamp(drawn[static_cast<std::size_t>(r * in + k)], -1.0f, 1.0f));
          packed[static_cast<std::size_t>((r % Q) * in + k)] |=
              static_cast<std::uint8_t>((static_cast<int>(v) + 1) << (2 * (r / Q)));
        }
      out[name + ".weight"] = Array(packed, {Q, in});
      const float scale = drawValues(o, name + ".weight_scale", 1, 1.0f, 0.5f)[0] / std::sqrt(static_cast<float>(in));
      out[name + ".weight_scale"] = Array(std::vector<float>{scale}, {1});
      return;
    }
    storeValues(
        out, o, name,
        drawValues(o, name, static_cast<std::size_t>(rows * in), 0.0f, std::sqrt(3.0f / static_cast<float>(in))), rows,
        in, true);
  };
  auto vector = [&](const std::string& name, const std::string& suffix, std::int64_t size, float center, float spread) {
    storeValues(out, o, name, drawValues(o, name + suffix, static_cast<std::size_t>(size), center, spread), size, 0,
                false, suffix);
  };
  auto norm = [&](const std::string& name, std::int64_t size) {
    vector(name, ".weight", size, 1.0f, 0.2f);
    if (f == Family::cohere) vector(name, ".bias", size, 0.0f, 0.2f);
  };
  auto bias = [&](const std::string& name, std::int64_t size) { vector(name, ".bias", size, 0.0f, 0.5f); };
  auto scalar = [&](const std::string& name, float value) {
    Array a(std::vector<float>{value}, arrays::Shape{});
    out[name] = o.format == WeightFormat::float32 ? a : arrays::astype(a, arrays::Dtype::BFloat16);
  };

  if (f == Family::baichuanM1) {
    storeValues(out, o, "model.embed_tokens",
                drawValues(o, "model.embed_tokens", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
                o.vocabularySize, H, true);
    for (std::int64_t i = 0; i < o.layers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      const bool sliding = i % 2 == 1;
      const std::int64_t kvHeads = sliding ? std::max<std::int64_t>(1, o.kvHeads / 2) : o.kvHeads;
      const std::int64_t headSize = H / (sliding ? std::max<std::int64_t>(1, o.attentionHeads / 2) : o.attentionHeads);
      linear(p + "self_attn.W_pack", H + 2 * kvHeads * headSize, H);
      linear(p + "self_attn.o_proj", H, H);
      for (const char* conv : {"conv_k", "conv_v"}) {
        const std::string name = p + "self_attn." + conv;
        const Array taps(drawValues(o, name, static_cast<std::size_t>(kvHeads * 3), 0.5f, 0.5f), {1, 1, kvHeads, 1, 3});
        out[name] = o.format == WeightFormat::float32 ? taps : arrays::astype(taps, arrays::Dtype::BFloat16);
      }
      linear(p + "mlp.gate_proj", I, H);
      linear(p + "mlp.up_proj", I, H);
      linear(p + "mlp.down_proj", H, I);
      norm(p + "input_layernorm", H);
      norm(p + "post_attention_layernorm", H);
    }
    norm("model.norm", H);
    if (!o.tieWordEmbeddings) linear("lm_head", o.vocabularySize, H);
    return out;
  }
  if (f == Family::openelm) {
    const std::int64_t D = 2 * H, L = o.layers;
    const std::vector<float> embeddingValues =
        drawValues(o, "transformer.token_embeddings", static_cast<std::size_t>(o.vocabularySize * D), 0.0f, 1.0f);
    storeValues(out, o, "transformer.token_embeddings", embeddingValues, o.vocabularySize, D, true);
    for (std::int64_t i = 0; i < L; ++i) {
      const std::string p = "transformer.layers." + std::to_string(i) + ".";
      const std::int64_t heads = openElmDivisible(openElmMultiplier(0.5, 1.0, i, L) * D, 4 * openElmHead) / openElmHead;
      const std::int64_t width = openElmDivisible(openElmMultiplier(0.5, 4.0, i, L) * D, openElmDivisor);
      linear(p + "attn.qkv_proj", (heads + 2 * (heads / 4)) * openElmHead, D);
      linear(p + "attn.out_proj", D, heads * openElmHead);
      norm(p + "attn.q_norm", openElmHead);
      norm(p + "attn.k_norm", openElmHead);
      linear(p + "ffn.proj_1", 2 * width, D);
      linear(p + "ffn.proj_2", D, width);
      norm(p + "attn_norm", D);
      norm(p + "ffn_norm", D);
    }
    norm("transformer.norm", D);
    if (!o.tieWordEmbeddings) {
      std::vector<float> head = drawValues(o, "lm_head", static_cast<std::size_t>(o.vocabularySize * D), 0.0f,
                                           std::sqrt(3.0f / static_cast<float>(D)));
      if (o.successorHead != 0.0f) addSuccessorTerm(o, embeddingValues, head);
      storeValues(out, o, "lm_head", head, o.vocabularySize, D, true);
    }
    return out;
  }
  if (f == Family::nanochat) {
    const std::vector<float> embeddingValues =
        drawValues(o, "transformer.wte", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f);
    storeValues(out, o, "transformer.wte", embeddingValues, o.vocabularySize, H, true);
    for (std::int64_t i = 0; i < o.layers; ++i) {
      const std::string p = "transformer.h." + std::to_string(i) + ".";
      linear(p + "attn.c_q", q, H);
      linear(p + "attn.c_k", kv, H);
      linear(p + "attn.c_v", kv, H);
      linear(p + "attn.c_proj", H, q);
      linear(p + "mlp.c_fc", I, H);
      linear(p + "mlp.c_proj", H, I);
    }
    std::vector<float> head = drawValues(o, "lm_head", static_cast<std::size_t>(o.vocabularySize * H), 0.0f,
                                         std::sqrt(3.0f / static_cast<float>(H)));
    if (o.successorHead != 0.0f) addSuccessorTerm(o, embeddingValues, head);
    storeValues(out, o, "lm_head", head, o.vocabularySize, H, true);
    return out;
  }
  const bool internlm = f == Family::internlm2;
  const std::string root = f == Family::nemotronDiffusion ? "encoder." : "model.";
  const std::string embedding = internlm ? "model.tok_embeddings" : root + "embed_tokens";
  if (f == Family::lille130m) {
    const std::int64_t width = lilleWidth(H);
    storeValues(out, o, "transformer.tok_embeddings",
                drawValues(o, "transformer.tok_embeddings", static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f),
                o.vocabularySize, H, true);
    for (std::int64_t i = 0; i < o.layers; ++i) {
      const std::string p = "transformer.layers." + std::to_string(i) + ".";
      linear(p + "attention.qkv_proj", q + 2 * kv, H);
      linear(p + "attention.out_proj", H, q);
      norm(p + "attention.norm", H);
      norm(p + "feed_forward.norm", H);
      linear(p + "feed_forward.gate_proj", width, H);
      linear(p + "feed_forward.up_proj", width, H);
      linear(p + "feed_forward.down_proj", H, width);
    }
    norm("transformer.norm", H);
    return out;
  }
  const std::vector<float> embeddingValues =
      drawValues(o, embedding, static_cast<std::size_t>(o.vocabularySize * H), 0.0f, 1.0f);
  storeValues(out, o, embedding, embeddingValues, o.vocabularySize, H, true);
  for (std::int64_t i = 0; i < o.layers; ++i) {
    const std::string p = root + "layers." + std::to_string(i) + ".";
    if (internlm) {
      linear(p + "attention.wqkv", q + 2 * kv, H);
      bias(p + "attention.wqkv", q + 2 * kv);
      linear(p + "attention.wo", H, q);
      bias(p + "attention.wo", H);
      linear(p + "feed_forward.w1", I, H);
      linear(p + "feed_forward.w2", H, I);
      linear(p + "feed_forward.w3", I, H);
      norm(p + "attention_norm", H);
      norm(p + "ffn_norm", H);
      continue;
    }
    const std::string a = p + "self_attn.";
    linear(a + "q_proj", q, H);
    linear(a + "k_proj", kv, H);
    linear(a + "v_proj", kv, H);
    linear(a + "o_proj", H, q);
    const bool nanbeigeBiases = (f == Family::nanbeige || f == Family::nemotronDiffusion) && o.biases;
    if (f == Family::helium || f == Family::granite || f == Family::ernie45 || f == Family::glm4 ||
        f == Family::hunyuan || f == Family::bitnet || f == Family::mimo || nanbeigeBiases) {
      bias(a + "q_proj", q);
      bias(a + "k_proj", kv);
      bias(a + "v_proj", kv);
      if (f != Family::helium && f != Family::glm4 && f != Family::mimo) bias(a + "o_proj", H);
    }
    if (f == Family::bitnet) {
      norm(a + "attn_sub_norm", H);
      norm(p + "mlp.ffn_sub_norm", I);
    }
    if (f == Family::hunyuan) {
      norm(a + "query_layernorm", head);
      norm(a + "key_layernorm", head);
    }
    if (f == Family::apertus || f == Family::exaone4) {
      norm(a + "q_norm", head);
      norm(a + "k_norm", head);
    }
    if (f == Family::olmo2 || f == Family::olmo3) {
      norm(a + "q_norm", q);
      norm(a + "k_norm", kv);
    }
    const std::string m = p + "mlp.";
    if (f == Family::glm4) {
      linear(m + "gate_up_proj", 2 * I, H);
      linear(m + "down_proj", H, I);
    } else if (f == Family::apertus) {
      linear(m + "up_proj", I, H);
      linear(m + "down_proj", H, I);
      vector(m + "act_fn.alpha_p", "", 1, 0.55f, 0.4f);
      vector(m + "act_fn.alpha_n", "", 1, 0.55f, 0.4f);
      scalar(m + "act_fn.beta", drawValues(o, m + "act_fn.beta", 1, 0.5f, 0.2f)[0]);
      scalar(m + "act_fn.eps", -1e-6f);
    } else {
      linear(m + "gate_proj", I, H);
      linear(m + "up_proj", I, H);
      linear(m + "down_proj", H, I);
      if (f == Family::helium || f == Family::ernie45 || nanbeigeBiases) {
        bias(m + "gate_proj", I);
        bias(m + "up_proj", I);
        bias(m + "down_proj", H);
      }
    }
    if (f == Family::apertus) {
      norm(p + "attention_layernorm", H);
      norm(p + "feedforward_layernorm", H);
    } else if (f == Family::exaone4 || f == Family::olmo2 || f == Family::olmo3) {
      norm(p + "post_attention_layernorm", H);
      norm(p + "post_feedforward_layernorm", H);
    } else {
      norm(p + "input_layernorm", H);
      if (f != Family::cohere) norm(p + "post_attention_layernorm", H);
    }
    if (f == Family::glm4) {
      norm(p + "post_self_attn_layernorm", H);
      norm(p + "post_mlp_layernorm", H);
    }
  }
  norm(root + "norm", H);
  if (hasOwnHead(o)) {
    const std::string name = internlm ? "output" : f == Family::nemotronDiffusion ? "diffusion_head" : "lm_head";
    std::vector<float> head = drawValues(o, name, static_cast<std::size_t>(o.vocabularySize * H), 0.0f,
                                         std::sqrt(3.0f / static_cast<float>(H)));
    if (o.successorHead != 0.0f) addSuccessorTerm(o, embeddingValues, head);
    storeValues(out, o, name, head, o.vocabularySize, H, true);
  }
  // MiMo checkpoints carry multi-token-prediction layers the model drops.
  if (f == Family::mimo) linear("model.mtp_layers.0.proj", H, 2 * H);
  return out;
}

void addVariantFamilyKeys(const TinyModelOptions& o, nlohmann::ordered_json& json) {
  const std::int64_t head = o.resolvedHeadDimensions();
  switch (o.family) {
    case Family::helium:
      json["attention_bias"] = true;
      json["mlp_bias"] = true;
      break;
    case Family::granite:
      json["attention_bias"] = true;
      json["mlp_bias"] = false;
      json["embedding_multiplier"] = 12.0;
      json["residual_multiplier"] = 0.22;
      json["attention_multiplier"] = 0.5;
      json["logits_scaling"] = 8.0;
      break;
    case Family::internlm2:
      json["bias"] = true;
      json["rope_scaling"] = {{"type", "dynamic"}, {"factor", 2.0}};
      break;
    case Family::cohere:
      json.erase("rms_norm_eps");
      json.erase("tie_word_embeddings");
      json["layer_norm_eps"] = o.rmsNormEps;
      json["logit_scale"] = 0.0625;
      break;
    case Family::ernie45:
      json["use_bias"] = true;
      json["head_dim"] = head;
      break;
    case Family::glm4:
      json["attention_bias"] = true;
      json["head_dim"] = head;
      json["partial_rotary_factor"] = 0.5;
      break;
    case Family::hunyuan:
      json["attention_bias"] = true;
      json["use_qk_norm"] = true;
      json["head_dim"] = head;
      json["rope_scaling"] = {{"alpha", 1000.0}, {"type", "dynamic"}, {"factor", 1.0}};
      break;
    case Family::apertus: break;
    case Family::bitnet: json["attention_bias"] = true; break;
    case Family::openelm: {
      const nlohmann::ordered_json common = json;
      json = nlohmann::ordered_json::object();
      json["architectures"] = common["architectures"];
      json["model_type"] = common["model_type"];
      json["head_dim"] = openElmHead;
      json["num_transformer_layers"] = o.layers;
      json["model_dim"] = 2 * o.hiddenSize;
      json["vocab_size"] = o.vocabularySize;
      json["ffn_dim_divisor"] = openElmDivisor;
      // Not read: the model derives its own.
      json["ffn_multipliers"] = {0.5, 4.0};
      json["share_input_output_layers"] = o.tieWordEmbeddings;
      for (const char* key : {"bos_token_id", "eos_token_id", "torch_dtype"}) json[key] = common[key];
      break;
    }
    case Family::lille130m: {
      const nlohmann::ordered_json common = json;
      json = nlohmann::ordered_json::object();
      json["architectures"] = common["architectures"];
      json["model_type"] = common["model_type"];
      json["block_size"] = 512;
      json["layer_norm_eps"] = o.rmsNormEps;
      json["n_embd"] = o.hiddenSize;
      json["n_head"] = o.attentionHeads;
      json["n_kv_heads"] = o.kvHeads;
      json["n_layer"] = o.layers;
      json["rope_theta"] = o.ropeTheta;
      json["vocab_size"] = o.vocabularySize;
      for (const char* key : {"bos_token_id", "eos_token_id", "torch_dtype"}) json[key] = common[key];
      break;
    }
    case Family::baichuanM1: {
      std::vector<std::int64_t> sliding;
      for (std::int64_t i = 1; i < o.layers; i += 2) sliding.push_back(i);
      json["sliding_window"] = 16;
      json["sliding_window_layers"] = sliding;
      json["conv_window"] = 3;
      json["num_swa_attention_heads"] = std::max<std::int64_t>(1, o.attentionHeads / 2);
      json["num_swa_key_value_heads"] = std::max<std::int64_t>(1, o.kvHeads / 2);
      break;
    }
    case Family::mimo: json["num_nextn_predict_layers"] = 1; break;
    case Family::minicpm:
      json["dim_model_base"] = o.hiddenSize / 4;
      json["scale_depth"] = 1.4;
      json["scale_emb"] = 2.5;
      break;
    case Family::mistral3: {
      std::vector<std::string> types;
      for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
      json["head_dim"] = head;
      json["layer_types"] = types;
      json["sliding_window"] = 4;
      json["rope_parameters"] = {{"rope_type", "default"},
                                 {"rope_theta", o.ropeTheta},
                                 {"llama_4_scaling_beta", 0.1},
                                 {"original_max_position_embeddings", 4}};
      break;
    }
    case Family::nanbeige:
      json["attention_bias"] = o.biases;
      json["mlp_bias"] = o.biases;
      json["num_loops"] = 2;
      break;
    case Family::olmo3: {
      std::vector<std::string> types;
      for (std::int64_t i = 0; i < o.layers; ++i) types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
      json["layer_types"] = types;
      json["sliding_window"] = 4;
      break;
    }
    case Family::olmo2: break;
    case Family::nemotronDiffusion:
      json.erase("tie_word_embeddings");
      json["attention_bias"] = o.biases;
      json["mlp_bias"] = o.biases;
      json["mask_token_id"] = o.vocabularySize - 1;
      json["block_size"] = 4;
      // The rotary base of rope_parameters, which wins over rope_theta.
      json["rope_parameters"] = {{"rope_type", "default"},
                                 {"rope_theta", 5 * o.ropeTheta},
                                 {"llama_4_scaling_beta", 0.1},
                                 {"original_max_position_embeddings", 4}};
      break;
    case Family::nanochat:
      json.erase("tie_word_embeddings");
      json["logits_softcap"] = 15.0;
      break;
    case Family::exaone4:
      json["head_dim"] = head;
      json["sliding_window"] = 4;
      json["sliding_window_pattern"] = "LG";
      break;
    default: break;
  }
}

}  // namespace tinymodel::detail
