// Makes tiny random-weight model folders of the dense decoder families
// (Llama, Qwen2 with query/key/value biases, Qwen3 with query/key norms and
// an explicit head size; Phi with parallel layers, layer norms, half-rotated
// heads and a head with a bias; Phi3 with fused projections, half-rotated
// heads and long-context rotary factors; SmolLM3 with biases and every
// second layer unrotated; Starcoder2 with layer norms, biases and a GELU
// feed-forward) for tests, benchmarks and the demo: config.json,
// model.safetensors (float32, bfloat16, or affine 4-bit or 8-bit), a
// byte-level BPE tokenizer.json and a tokenizer_config.json with a chat
// template. The same options and seed always give the same bytes.
#pragma once

#include <arrays/Array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tinymodel {

enum class WeightFormat { float32, bfloat16, affine4, affine8 };
enum class Family {
  llama,
  qwen2,
  qwen3,
  phi,
  phi3,
  smollm3,
  starcoder2,
  helium,
  granite,
  internlm2,
  cohere,
  ernie45,
  glm4,
  hunyuan,
  apertus,
  exaone4,
  bitnet,
  lille130m,
  jinaReranker,
  baichuanM1,
  gemma,
  gemma2,
  gemma3,
  gemma3n,
  gemma4,
  qwen3Moe,
  mixtral,
  olmoe,
  phimoe,
  gptOss,
  qwen35,
  qwen35Moe,
  qwen2VL,
  qwen25VL,
  qwen3VL,
  mimo,
  minicpm,
  mistral3,
  nanbeige,
  nanochat,
  olmo2,
  olmo3,
  openelm,
  nemotronDiffusion,
  mamba2,
  falconH1,
  graniteMoeHybrid,
  nemotronH,
  jamba,
  lfm2,
  lfm2Moe,
  qwen3Next
};

// "f32", "bf16", "q4", "q8".
std::string formatName(WeightFormat format);
std::optional<WeightFormat> formatFromName(const std::string& name);
// "llama", "qwen2", "qwen3", "phi", "phi3", "smollm3", "starcoder2", "helium",
// "granite", "internlm2", "cohere", "ernie4_5", "glm4", "hunyuan_v1_dense",
// "apertus", "exaone4", "bitnet", "lille-130m" (the "model_type"s), and
// "baichuan_m1", "gemma", "gemma2", "gemma3", "gemma3n", "gemma4_text", "jina-reranker" (a Qwen3 folder, "model_type" "qwen3", whose
// "architectures" is ["JinaForRanking"]; its embedding is always tied, its
// projector (float, never quantised) is stored in "projector.safetensors"
// as "linear1.weight" [512, hidden] and "linear2.weight" [512, 512], and its
// tokenizer adds the two marker tokens below), and the mixture-of-experts
// "qwen3_moe", "mixtral", "olmoe", "phimoe", "gpt_oss", and the Qwen3.5
// "qwen3_5" and "qwen3_5_moe" (a "qwen3_5_text" model type gives the
// text-only layout), and the vision-language "qwen2_vl" and "qwen2_5_vl"
// (a Qwen2 text model, a vision tower, preprocessor_config.json and a
// tokenizer with the vision tokens, whose ids qwenVLTokenId gives), and
// "qwen3_vl" (a Qwen3 text model under "text_config", a tower with a learned
// position table and a deepstack merger, patch size 16), and
// "mimo", "minicpm", "mistral3", "nanbeige", "nanochat", "olmo2", "olmo3", "openelm", and
// "nemotron_labs_diffusion" (its layers under "encoder.", the head
// "diffusion_head", never tied), and the state-space "mamba2", "falcon_h1"
// and "granitemoehybrid" (without experts its layers are dense), and the
// hybrid "nemotron_h" (one block per pattern character, the pattern the
// layer count long cycling "M*-E") and "jamba" (attention at every odd
// layer, every feed-forward an expert block unless experts is below 2),
// and "lfm2" and "lfm2_moe" (short convolutions and attention alternating),
// and "qwen3_next" (delta-net and attention layers as the Qwen3.5 folders,
// with experts; see TinyQwen3Next.cpp).
std::string familyName(Family family);
std::optional<Family> familyFromName(const std::string& name);

struct TinyModelOptions {
  std::uint64_t seed = 1;
  WeightFormat format = WeightFormat::float32;
  Family family = Family::llama;
  std::int64_t hiddenSize = 64;
  std::int64_t layers = 2;
  std::int64_t attentionHeads = 4;
  std::int64_t kvHeads = 2;
  std::int64_t intermediateSize = 128;
  // The size of one attention head; 0 means hidden size / heads. Written as
  // "head_dim" when set (always for Qwen3, which has no default).
  std::int64_t headDimensions = 0;
  // At least the tokenizer's size (309); extra rows are never produced by it.
  std::int64_t vocabularySize = 320;
  // Phi folders always carry their own head (with a bias) whatever this says.
  bool tieWordEmbeddings = true;
  // The "model_type"; empty means the family's name.
  std::string modelType;
  float ropeTheta = 10000.0f;
  double rmsNormEps = 1e-5;
  // Adds to row v of an untied output head `successorHead` / hidden size
  // times the embedding row of the token u whose successor is v, the
  // successors being a fixed random cycle through the tokenizer's ids drawn
  // from the seed. Pure random weights give logits whose top two often lie
  // within the rounding differences between two correct runs (bfloat16,
  // quantised activations), so greedy runs flip at a near-tie; with this
  // term the logits follow the embeddings that dominate the last hidden
  // state, and the top logit stands clearer of the rest.
  float successorHead = 0.0f;
  // Mixture-of-experts folders (qwen3_moe, mixtral, olmoe, phimoe, gpt_oss):
  // the expert count, the experts each token uses, and whether the
  // checkpoint stores one tensor per expert (as published; for gpt_oss the
  // fused MXFP4 expert blocks) or the stacked switch form.
  std::int64_t experts = 8;
  std::int64_t expertsPerToken = 2;
  bool stackedExperts = false;
  // Qwen3.5 and Qwen3-Next folders: the converted checkpoint form (convolution weights
  // [C, K, 1], norm weights as used) in place of the published one; FalconH1
  // folders: the multipliers folded into the weights, with the marker.
  bool convertedCheckpoint = false;
  // Qwen3.5 folders: the delta-net key and value heads and their sizes, and
  // the interval of the full-attention layers.
  std::int64_t linearKeyHeads = 2;
  std::int64_t linearValueHeads = 4;
  std::int64_t linearKeyHeadDim = 32;
  std::int64_t linearValueHeadDim = 16;
  std::int64_t fullAttentionInterval = 2;
  // Qwen3.5 folders in the vision-language layout: the whole tower of the
  // "qwen3_vl" folders with its "vision_config", the vision token ids and
  // the tokenizer with the vision tokens, in place of the stand-in tower
  // tensors; with qwen35ProcessorFile also its preprocessor_config.json
  // (without one the folder is served as a text model).
  bool qwen35VisionTower = false;
  bool qwen35ProcessorFile = false;
  // Qwen3.5: a complete random one-layer "mtp." prediction head (dense MLP,
  // or per-expert tensors with experts; unquantised), with its own token
  // embedding when asked.
  bool qwen35PredictionHead = false;
  bool qwen35DedicatedPredictionEmbedding = false;
  // State-space folders: the state size of every mixer.
  std::int64_t ssmStateSize = 32;
  // Nanbeige folders: biases on the attention and feed-forward projections.
  bool biases = true;
  // Gemma 4 folders: full layers that use their keys as values, with half
  // the key/value heads ("num_global_key_value_heads"), and the expert
  // block beside every feed-forward (`experts`, `expertsPerToken`).
  bool gemma4KeysAsValues = false;
  bool gemma4Experts = false;
  // Gemma 4 folders: "num_kv_shared_layers" (at most the layer count).
  std::int64_t gemma4KvSharedLayers = 3;
  // Gemma 4 folders in the vision-language layout ("model_type" "gemma4",
  // "text_config", "model.language_model." weights and a vision tower).
  bool gemma4VisionLanguageLayout = false;

  // Group sizes of the quantised formats: 64 for 4-bit, 32 for 8-bit.
  int groupSize() const;
  int bits() const;
  std::int64_t resolvedHeadDimensions() const;
};

// The checkpoint's tensors by weight name, already in the chosen format
// (quantised layers as ".weight", ".scales" and ".biases").
std::map<std::string, arrays::Array> makeWeights(const TinyModelOptions& options);

// The marker tokens of a reranker folder and their ids (just past the
// tiny tokenizer's own ids).
inline constexpr const char* rerankerQueryMarker = "<|rerank_token|>";
inline constexpr const char* rerankerDocumentMarker = "<|embed_token|>";
std::int64_t rerankerQueryMarkerId();
std::int64_t rerankerDocumentMarkerId();

// The id of "<|vision_start|>", "<|vision_end|>", "<|image_pad|>" or
// "<|video_pad|>" in the qwen2_vl and qwen2_5_vl folders.
std::int64_t qwenVLTokenId(const std::string& token);

// The reranker projector's tensors ("linear1.weight", "linear2.weight").
std::map<std::string, arrays::Array> makeProjectorWeights(const TinyModelOptions& options);

// The config.json text.
std::string configJSON(const TinyModelOptions& options);

// Writes the whole folder (created when missing; files replaced).
void writeFolder(const std::filesystem::path& folder, const TinyModelOptions& options);

// A Gemma 3 vision-language folder ("model_type" "gemma3"): the options'
// text sizes (family, vocabulary and model type ignored; 262,208 rows) with
// these tower sizes; always float32 except the text part in the options'
// format; the embedding rows past the tokenizer's ids are zero (float32).
struct Gemma3VisionSizes {
  std::int64_t width = 32, intermediate = 64, heads = 2, layers = 2, patch = 7, image = 28;
  std::int64_t tokensPerImage = 4;
  std::int64_t slidingWindow = 4;
  std::int64_t padTokenId = 0;
  // "final_logit_softcapping" when above 0.
  double softcap = 0;
};
inline constexpr std::int64_t gemma3VocabularySize = 262208;
// The folder's config.json text.
std::string gemma3VisionConfigJSON(const TinyModelOptions& options, const Gemma3VisionSizes& sizes = {});
void writeGemma3VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                             const Gemma3VisionSizes& sizes = {});

// An Idefics3 vision-language folder ("model_type" "idefics3" or "smolvlm"):
// a Llama text model under "model.text_model." (its head "lm_head" when not
// tied), a square-picture tower under "model.vision_model." and the
// connector, in the published key layout; a processor configuration of the
// given class; and a tokenizer with "<image>" (imageTokenId), then
// "<fake_token_around_image>" and "<global-img>" on the next two ids, whose
// chat template writes "User: ", "Assistant: " and "System: " turns with
// "<image>" for each picture part. The vocabulary is imageTokenId + 3 rows.
struct Idefics3VisionSizes {
  std::string modelType = "smolvlm";
  std::string processorClass = "SmolVLMProcessor";
  std::int64_t width = 32, intermediate = 64, heads = 2, layers = 2, patch = 48, image = 384;
  std::int64_t scaleFactor = 2;
  // Default: the first id after the tokenizer's own.
  std::int64_t imageTokenId = 0;
  // The SmolVLM processor's picture bound (the tile side is `image`).
  std::int64_t longestEdge = 768;
  std::int64_t fps = 1;
};
std::int64_t idefics3ImageTokenId(const Idefics3VisionSizes& sizes);
std::string idefics3VisionConfigJSON(const TinyModelOptions& options, const Idefics3VisionSizes& sizes = {});
void writeIdefics3VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                               const Idefics3VisionSizes& sizes = {});

// A Gemma 4 vision-language folder ("model_type" "gemma4"): the options'
// Gemma 4 text sizes (family ignored) under "text_config" with the text
// weights under "model.language_model.", a vision tower under
// "model.vision_tower." and its embedder under "model.embed_vision." (always
// float32), an audio tensor the model drops, a processor configuration, and
// a tokenizer whose template writes "<|image|>" for each picture part and
// "<|video|>" for each video part.
struct Gemma4VisionSizes {
  std::int64_t width = 32, intermediate = 64, heads = 2, kvHeads = 1, headDim = 16, layers = 2;
  std::int64_t patch = 16, pooling = 3, positions = 32;
  // The processor's "max_soft_tokens" and the model's soft tokens per video
  // frame.
  std::int64_t maxSoftTokens = 4, softTokensPerFrame = 2;
  bool bidirectional = true;
  // Clipping bounds in the checkpoint, and "use_clipped_linears".
  bool clippingBounds = false, clippedLinears = false;
  bool standardize = false;
  // Without one the model refuses video.
  bool videoToken = true;
};
// Ids of "<|image|>", "<|video|>", "<|image>" (begin) and "<image|>" (end),
// just past the tiny tokenizer's own.
std::int64_t gemma4VisionTokenId(const std::string& token);
std::string gemma4VisionConfigJSON(const TinyModelOptions& options, const Gemma4VisionSizes& sizes = {});
void writeGemma4VisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                             const Gemma4VisionSizes& sizes = {});
// A unified Gemma 4 folder ("model_type" "gemma4_unified"): the text side,
// tokenizer and template of the vision-language folder, a patch embedder of
// these sizes under "model.vision_embedder." over patches of
// (patch × pooling)² pixels, its projection under "model.embed_vision.",
// an audio projection the model drops (no "audio_config"), and a
// "Gemma4UnifiedProcessor" configuration of `maxSoftTokens` patches.
struct Gemma4UnifiedSizes {
  std::int64_t width = 16, patch = 4, pooling = 2, positions = 8;
  std::int64_t maxSoftTokens = 4;
  bool bidirectional = true;
};
// Never produced by the tokenizer: the folder reads pictures only.
std::int64_t gemma4UnifiedAudioTokenId();
std::string gemma4UnifiedConfigJSON(const TinyModelOptions& options, const Gemma4UnifiedSizes& sizes = {});
void writeGemma4UnifiedFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                              const Gemma4UnifiedSizes& sizes = {});
// An LFM2-VL folder ("model_type" "lfm2_vl"): the lfm2 text stack of the
// options (always float32) under "model.language_model.", a tower of these
// sizes under "model.vision_tower.vision_model." (patch embedding as a
// linear layer over P·P·3 values), the projector under
// "model.multi_modal_projector.", a processor configuration with these
// tiles, and a tokenizer whose template writes "<image>" (lfm2VLImageTokenId)
// for each picture.
struct LFM2VLSizes {
  std::int64_t width = 32, intermediate = 64, heads = 2, layers = 2, patch = 4, tableSide = 4;
  std::int64_t projectorWidth = 48, downsample = 2;
  std::int64_t tile = 16, maxTiles = 4;
};
std::int64_t lfm2VLImageTokenId();
std::string lfm2VLConfigJSON(const TinyModelOptions& options, const LFM2VLSizes& sizes = {});
std::map<std::string, arrays::Array> lfm2VLWeights(const TinyModelOptions& options, const LFM2VLSizes& sizes = {});
void writeLFM2VLFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                       const LFM2VLSizes& sizes = {});

// A Pixtral ("pixtral") or Mistral3 ("mistral3") vision-language folder: the
// options' Llama-shaped text sizes (family ignored; untied head), a Pixtral
// tower stored under "vision_tower." without "vision_model." (the patch
// weight channels last), the projector (Mistral3: with its norm and patch
// merger), a processor_config.json naming "PixtralProcessor", and a
// tokenizer with "[IMG]" just past its own ids. Pixtral text weights lie
// under "language_model."; Mistral3 ones as published, under
// "model.language_model." with a bare "lm_head", in layers that alternate
// sliding and full attention, with the position-dependent query scale.
struct PixtralVisionSizes {
  std::int64_t width = 32, intermediate = 64, heads = 2, layers = 2, patch = 4, image = 32;
  bool mistral3 = false;
  std::int64_t mergeSize = 2;
  std::int64_t slidingWindow = 4;
  double scalingBeta = 0.5;
  std::int64_t scalingPeriod = 3;
  std::int64_t featureLayer = -1;
};
std::int64_t pixtralImageTokenId();
std::string pixtralVisionConfigJSON(const TinyModelOptions& options, const PixtralVisionSizes& sizes = {});
void writePixtralVisionFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                              const PixtralVisionSizes& sizes = {});

// A PaliGemma folder ("model_type" "paligemma"): the options' Gemma text
// sizes (family ignored; the embedding is the head) without the optional
// text and vision keys, a SigLIP tower of these sizes whose patch weight is
// stored channels first, the projector, a "PaliGemmaProcessor" configuration
// of image_seq_length (image / patch)², and a tokenizer with "<image>" and
// "<pad>" just past its own ids (that add the beginning-of-sequence token
// themselves when `addBosToken` is set).
struct PaliGemmaSizes {
  std::int64_t width = 32, intermediate = 64, heads = 2, layers = 2, patch = 4, image = 16;
  bool addBosToken = false;
};
std::int64_t paliGemmaImageTokenId();
std::int64_t paliGemmaPadTokenId();
std::string paliGemmaConfigJSON(const TinyModelOptions& options, const PaliGemmaSizes& sizes = {});
void writePaliGemmaFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                          const PaliGemmaSizes& sizes = {});

// A GLM-OCR ("glm_ocr") folder with checkpoint names as published, the
// convolutions channels first, a "Glm46VProcessor" preprocessor
// configuration (patch 14, merge 2) and a tokenizer with the picture markers
// "<|begin_of_image|>", "<|image|>" and "<|end_of_image|>" just past its own
// ids, whose template writes one picture block per image part.
std::int64_t glmOcrImageTokenId();
void writeGlmOcrFolder(const std::filesystem::path& folder, std::uint32_t seed = 7);

// A rotation-quantised ("paroquant") Qwen3.5 folder (family qwen35 or
// qwen35Moe; see TinyParoQuant.cpp): every projection of the layers with
// its own rotation and 4-bit weights, the experts one by one with the
// block's two rotations, one fused unrotated "in_proj_ba" per delta-net
// layer, and an embedding that 4-bit quantisation reproduces exactly.
struct ParoQuantFolderOptions {
  // The AutoAWQ packing, else mlx packing.
  bool autoAWQ = true;
  // The embedding stored quantised (mlx packing), else in float32.
  bool quantizedEmbedding = true;
  // Rounds in the tensors, and the "krot" config.json reports.
  std::int64_t krot = 2;
  std::int64_t configuredKrot = 8;
  int groupSize = 32;
};
// Sizes every rotated projection can take (inputs multiples of 256).
TinyModelOptions paroQuantModelOptions(Family family, std::uint64_t seed = 1);
std::map<std::string, arrays::Array> paroQuantWeights(const TinyModelOptions& options,
                                                      const ParoQuantFolderOptions& paro = {});
std::string paroQuantConfigJSON(const TinyModelOptions& options, const ParoQuantFolderOptions& paro = {});
void writeParoQuantFolder(const std::filesystem::path& folder, const TinyModelOptions& options,
                          const ParoQuantFolderOptions& paro = {});

// A FastVLM folder ("model_type" "llava_qwen2"), published key layout: a
// three-stage FastViTHD encoder (widths 16, 32, 64, the last an attention
// stage), the two-layer projector and a Qwen2-style decoder with a tied head;
// a "FastVLMProcessor" configuration cropping to fastVLMCropSize, and a
// template that writes "<image>" before a message's text for its picture.
inline constexpr std::int64_t fastVLMCropSize = 64;
std::int64_t fastVLMVocabularySize();
void writeFastVLMFolder(const std::filesystem::path& folder, std::uint32_t seed = 7);

// A MuseGlimmer folder ("muse_glimmer") with checkpoint names as published:
// four text layers (sliding, full, sliding, a full layer that rotates), a
// two-block tower (width 16, patch 4, temporal patch 2, a 4 x 4 position
// table, merge 2), a "MuseGlimmerProcessor" configuration with a budget of
// museGlimmerMaxImageTokens, and a tokenizer with "<|patch|>",
// "<|image_start|>", "<|image_end|>", "<|video|>", "to=self<|message|>" and
// "<|eom|>" (museGlimmerTokenId) whose template writes "<|patch|>" for each
// picture and ends the generation prompt with "to=self<|message|>", so a
// reply starts inside the reasoning.
inline constexpr std::int64_t museGlimmerMaxImageTokens = 16;
std::int64_t museGlimmerTokenId(const std::string& token);
std::int64_t museGlimmerVocabularySize();
void writeMuseGlimmerFolder(const std::filesystem::path& folder, std::uint32_t seed = 7);

}  // namespace tinymodel
