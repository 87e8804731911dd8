// The tiny FastVLM folder: a FastViTHD encoder of three stages (two
// re-parameterised mixing stages and an attention stage behind a 7 x 7
// positional encoding) under "vision_tower.vision_model.", the two-layer
// projector under "mm_projector." and a Qwen2-style decoder under
// "language_model.", in the published key layout (a stage's blocks right
// under its network index, "layer_scale_N", the projector's layers by
// index); a preprocessor configuration naming "FastVLMProcessor" and a
// template that writes "<image>" in front of the text of a message with a
// picture.
#include <tinymodel/TinyModel.hpp>
#include <tinymodel/TinyTensors.hpp>
#include <tinymodel/TinyTokenizer.hpp>

#include <arrays/Safetensors.hpp>

#include <nlohmann/json.hpp>

#include <jsontext/Parse.hpp>

namespace tinymodel {

namespace {

// Writes a complete miniature checkpoint folder: a weight file, a model configuration, a
// preprocessor configuration and the tokenizer files. The constants here size both the stored
// tensors and the JSON that describes them, so the two agree as long as a size is changed in one
// place. The folder writer first has the weight map built, tower then projector then decoder, and
// saves it; the configuration texts follow. The small helpers add the tensors of one building
// block each under a caller's prefix.
constexpr std::int64_t fastText = 32, fastLayers = 2, fastInner = 48, fastHeads = 4, fastKVHeads = 2;
constexpr std::int64_t fastWidths[] = {16, 32, 64};
constexpr std::int64_t fastRatio = 2, fastMixerKernel = 3, fastDownPatch = 7, fastProjection = 8;
// Twice the last width: the features the projector reads.
constexpr std::int64_t fastFeatures = 2 * 64;

// "weight" [out, k, k, in / groups] and "bias" [out].
void convolution(detail::DrawnTensors& t, const std::string& prefix, std::int64_t in, std::int64_t out,
                 std::int64_t kernel, std::int64_t groups, bool bias = true) {
  // The last axis holds input channels per group, so groups must divide in exactly or the integer
  // division drops channels. With in = 16 and groups = 16 it is 1, a depthwise kernel; with groups
  // = 1 it is the full 16.
  t.add(prefix + ".weight", {out, kernel, kernel, in / groups});
  if (bias) t.add(prefix + ".bias", {out});
}

// Scale and running variance are given 1.0f, while bias and running mean take the default. All
// four tensors have one entry per channel.
void batchNorm(detail::DrawnTensors& t, const std::string& prefix, std::int64_t width) {
  t.add(prefix + ".weight", {width}, 1.0f);
  t.add(prefix + ".bias", {width});
  t.add(prefix + ".running_mean", {width});
  t.add(prefix + ".running_var", {width}, 1.0f);
}

// A depthwise 7 x 7 convolution with its norm, then two 1 x 1 convolutions that widen and narrow
// the channels, for example 16 to 32 to 16. The first convolution has no bias because the batch
// norm after it brings its own.
void convolutionalFeedForward(detail::DrawnTensors& t, const std::string& prefix, std::int64_t width) {
  convolution(t, prefix + ".conv.conv", width, width, 7, width, false);
  batchNorm(t, prefix + ".conv.bn", width);
  convolution(t, prefix + ".fc1", width, fastRatio * width, 1, 1);
  convolution(t, prefix + ".fc2", fastRatio * width, width, 1, 1);
}

std::map<std::string, arrays::Array> fastVLMWeights(std::uint32_t seed) {
  detail::DrawnTensors t(seed);
  const std::string v = "vision_tower.vision_model.";
  const std::int64_t e0 = fastWidths[0];
  convolution(t, v + "patch_embed.blocks.0.reparam_conv", 3, e0, 3, 1);
  convolution(t, v + "patch_embed.blocks.1.reparam_conv", e0, e0, 3, e0);
  convolution(t, v + "patch_embed.blocks.2.reparam_conv", e0, e0, 1, 1);
  // Counts network entries across stages, since blocks, downsamplers and the positional encoding
  // share one numbering. Blocks land at 0, 2 and 5, downsamplers at 1 and 3, and the positional
  // encoding at 4.
  int entry = 0;
  for (int stage = 0; stage < 3; ++stage) {
    const std::int64_t d = fastWidths[stage];
    // Must come before the block name is formed: the increment here is what moves the attention
    // block from index 4 to 5.
    if (stage == 2) convolution(t, v + "network." + std::to_string(entry++) + ".reparam_conv", d, d, 7, d);
    const std::string block = v + "network." + std::to_string(entry++) + ".0.";
    if (stage < 2) {
      convolution(t, block + "token_mixer.reparam_conv", d, d, fastMixerKernel, d);
      // Shaped {1, 1, d} so that it broadcasts over the leading axes of channels-last features.
      t.add(block + "layer_scale", {1, 1, d}, 1.0f);
    } else {
      t.add(block + "norm.weight", {d}, 1.0f);
      t.add(block + "norm.bias", {d});
      // One matrix yields query, key and value together, hence 3 * d outputs: 192 for the last
      // width of 64.
      t.linear(block + "token_mixer.qkv", d, 3 * d, false);
      t.linear(block + "token_mixer.proj", d, d, true);
      t.add(block + "layer_scale_1", {1, 1, d}, 1.0f);
      t.add(block + "layer_scale_2", {1, 1, d}, 1.0f);
    }
    convolutionalFeedForward(t, block + "convffn", d);
    // The last stage has no downsampler, and going on would read fastWidths[3], past the end of
    // the array.
    if (stage == 2) break;
    const std::string down = v + "network." + std::to_string(entry++) + ".proj.";
    const std::int64_t next = fastWidths[stage + 1];
    // The depthwise step already changes the width: with d groups each input channel feeds next /
    // d outputs, 32 / 16 = 2 for the first stage. Each width must therefore be a multiple of the
    // one before it.
    convolution(t, down + "0.lkb_reparam", d, next, fastDownPatch, d);
    convolution(t, down + "1.reparam_conv", next, next, 1, 1);
  }
  // The squeeze width is a sixteenth of the features, 128 / 16 = 8.
  const std::int64_t last = fastWidths[2], reduced = fastFeatures / 16;
  convolution(t, v + "conv_exp.reparam_conv", last, fastFeatures, 3, last);
  convolution(t, v + "conv_exp.se.reduce", fastFeatures, reduced, 1, 1);
  convolution(t, v + "conv_exp.se.expand", reduced, fastFeatures, 1, 1);
  t.add(v + "head.proj", {fastFeatures, fastProjection});

  // Index 1 is skipped because the GELU between the two layers has no weights.
  t.linear("mm_projector.0", fastFeatures, fastText, true);
  t.linear("mm_projector.2", fastText, fastText, true);

  const std::string l = "language_model.model.";
  // Rows must equal the "vocab_size" written to config.json, so both call the same function. No
  // separate output head is stored, which is why the configuration ties the embeddings.
  t.add(l + "embed_tokens.weight", {fastVLMVocabularySize(), fastText});
  // 32 / 4 = 8 per head. Queries then span 32 outputs, but keys and values only 2 * 8 = 16, as two
  // query heads share each key/value head.
  const std::int64_t head = fastText / fastHeads;
  for (std::int64_t i = 0; i < fastLayers; ++i) {
    const std::string p = l + "layers." + std::to_string(i) + ".";
    t.add(p + "input_layernorm.weight", {fastText}, 1.0f);
    t.add(p + "post_attention_layernorm.weight", {fastText}, 1.0f);
    t.linear(p + "self_attn.q_proj", fastText, fastHeads * head, true);
    t.linear(p + "self_attn.k_proj", fastText, fastKVHeads * head, true);
    t.linear(p + "self_attn.v_proj", fastText, fastKVHeads * head, true);
    t.linear(p + "self_attn.o_proj", fastHeads * head, fastText, false);
    t.linear(p + "mlp.gate_proj", fastText, fastInner, false);
    t.linear(p + "mlp.up_proj", fastText, fastInner, false);
    t.linear(p + "mlp.down_proj", fastInner, fastText, false);
  }
  t.add(l + "norm.weight", {fastText}, 1.0f);
  return t.weights();
}

}  // namespace

// Three rows more than the tokenizer's size, so the embedding also covers ids just past it.
std::int64_t fastVLMVocabularySize() { return TinyTokenizer::size() + 3; }

void writeFastVLMFolder(const std::filesystem::path& folder, std::uint32_t seed) {
  // The directory has to exist before the weight file is saved into it.
  std::filesystem::create_directories(folder);
  arrays::saveSafetensors(folder / "model.safetensors", fastVLMWeights(seed), {{"format", "mlx"}});

  const auto write = [&](const std::string& name, const std::string& text) { detail::writeFile(folder / name, text); };
  // "cls_ratio" is a literal that must match fastFeatures: 64 * 2 = 128. The per-stage lists need
  // one entry for each of the three widths, and "pos_embs_shapes" is null except for the stage
  // that stores a positional convolution.
  const nlohmann::ordered_json vision = {{"cls_ratio", 2.0},
                                         {"down_patch_size", fastDownPatch},
                                         {"down_stride", 2},
                                         {"downsamples", {true, true}},
                                         {"embed_dims", fastWidths},
                                         {"hidden_size", fastWidths[2]},
                                         {"image_size", fastVLMCropSize},
                                         {"intermediate_size", fastRatio * fastWidths[2]},
                                         {"layers", {1, 1, 1}},
                                         {"layer_scale_init_value", 1e-5},
                                         {"mlp_ratios", {fastRatio, fastRatio, fastRatio}},
                                         {"num_classes", 0},
                                         {"patch_size", 16},
                                         {"pos_embs_shapes", {nullptr, nullptr, {7, 7}}},
                                         {"projection_dim", fastProjection},
                                         {"repmixer_kernel_size", fastMixerKernel},
                                         {"token_mixers", {"repmixer", "repmixer", "attention"}}};
  // The top-level sizes are the decoder's; the tower's go under "vision_config", so "hidden_size"
  // is 32 here and 64 there. "mm_hidden_size" is the projector's input width.
  const nlohmann::ordered_json config = {{"architectures", {"LlavaQwen2ForCausalLM"}},
                                         {"model_type", "llava_qwen2"},
                                         {"hidden_size", fastText},
                                         {"num_hidden_layers", fastLayers},
                                         {"intermediate_size", fastInner},
                                         {"num_attention_heads", fastHeads},
                                         {"num_key_value_heads", fastKVHeads},
                                         {"vocab_size", fastVLMVocabularySize()},
                                         {"rms_norm_eps", 1e-6},
                                         {"rope_theta", 1000000.0},
                                         {"max_position_embeddings", 4096},
                                         {"tie_word_embeddings", true},
                                         {"eos_token_id", TinyTokenizer::idOf(TinyTokenizer::endOfTurnToken)},
                                         {"mm_projector_type", "mlp2x_gelu"},
                                         {"mm_hidden_size", fastFeatures},
                                         {"tokenizer_model_max_length", 8192},
                                         {"tokenizer_padding_side", "right"},
                                         {"vision_config", vision}};
  write("config.json", config.dump(1));
  // A mean of 0 and a deviation of 1 make normalisation leave pixel values unchanged.
  const nlohmann::ordered_json processor = {{"processor_class", "FastVLMProcessor"},
                                            {"image_mean", {0.0, 0.0, 0.0}},
                                            {"image_std", {1.0, 1.0, 1.0}},
                                            {"crop_size", {{"width", fastVLMCropSize}, {"height", fastVLMCropSize}}}};
  write("preprocessor_config.json", processor.dump(1));
  write("tokenizer.json", TinyTokenizer::tokenizerJSON());
  auto tokenizerConfig = jsontext::parseOrdered(TinyTokenizer::tokenizerConfigJSON());
  // The C++ literal passes a backslash and the letter n, not a line break. Assigning the key
  // replaces any template already in the parsed configuration and keeps the other keys.
  tokenizerConfig["chat_template"] = TinyTokenizer::pictureChatTemplate("<image>\\n");
  write("tokenizer_config.json", tokenizerConfig.dump(1));
}

}  // namespace tinymodel
