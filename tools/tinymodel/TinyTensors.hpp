// The tiny-model maker's tensor drawing and storing, shared by the files that
// lay out the families' checkpoints.
#pragma once

#include <tinymodel/TinyModel.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tinymodel::detail {

// Writes `text` as the whole file at `path`; throws naming the file when it
// cannot be written.
void writeFile(const std::filesystem::path& path, const std::string& text);

// `count` values uniform in [center - spread, center + spread), from the
// tensor's own random stream (keyed by the seed and `name`).
std::vector<float> drawValues(const TinyModelOptions& options, const std::string& name, std::size_t count, float center,
                              float spread);
// Float32 tensors of a folder laid out by hand, each drawn as drawValues
// draws it from one seed: uniform within ±1/√fan-in (the product of every
// axis but the first) around `center`, a vector within ±0.1.
class DrawnTensors {
 public:
  explicit DrawnTensors(std::uint64_t seed);
  void add(const std::string& name, arrays::Shape shape, float center = 0.0f);
  // prefix + ".weight" [out, in] and, with a bias, prefix + ".bias" [out].
  void linear(const std::string& prefix, std::int64_t in, std::int64_t out, bool bias);
  const std::map<std::string, arrays::Array>& weights() const { return weights_; }

 private:
  TinyModelOptions options_;
  std::map<std::string, arrays::Array> weights_;
};
// Stores `values` as prefix + suffix in the folder's format; only matrices
// marked quantizable are quantised (as ".weight", ".scales", ".biases"). A
// `columns` of 0 stores a vector of `rows`.
void storeValues(std::map<std::string, arrays::Array>& out, const TinyModelOptions& options, const std::string& prefix,
                 const std::vector<float>& values, std::int64_t rows, std::int64_t columns, bool quantizable,
                 const std::string& suffix = ".weight");

// Draws prefix + suffix (rows × columns values, as drawValues draws them
// within ±spread around `center`) and stores it unquantised in the
// options' format; a vector of `rows` when `columns` is 0.
void storeDrawn(std::map<std::string, arrays::Array>& out, const TinyModelOptions& options, const std::string& prefix,
                std::int64_t rows, std::int64_t columns, float center, float spread,
                const std::string& suffix = ".weight");
// A linear layer drawn so: ".weight" [rows, in] within ±√(3/in), ".bias"
// within ±0.1.
void storeDrawnLinear(std::map<std::string, arrays::Array>& out, const TinyModelOptions& options,
                      const std::string& prefix, std::int64_t rows, std::int64_t in);
// A layer norm drawn so: ".weight" within 1 ± 0.1, ".bias" within ±0.1.
void storeDrawnLayerNorm(std::map<std::string, arrays::Array>& out, const TinyModelOptions& options,
                         const std::string& prefix, std::int64_t size);

// Each expert's "gate_proj" and "up_proj" [width, hidden] and "down_proj"
// [hidden, width], drawn by `draw(expert, name, rows, in)` and stored in the
// folder's format, stacked in expert order as prefix + "switch_mlp." +
// name (".weight", and ".scales" and ".biases" when quantised).
void storeSwitchExperts(
    std::map<std::string, arrays::Array>& out, const TinyModelOptions& options, const std::string& prefix,
    std::int64_t experts, std::int64_t hidden, std::int64_t width,
    const std::function<std::vector<float>(std::int64_t, const char*, std::int64_t, std::int64_t)>& draw);

// Adds to row v of an untied head (`head`, vocabulary x hidden) the
// successor term of TinyModelOptions::successorHead, from the embedding rows.
void addSuccessorTerm(const TinyModelOptions& options, const std::vector<float>& embedding, std::vector<float>& head);

// The families laid out by TinyFamilies.cpp (Helium, Granite, InternLM2,
// Cohere, ERNIE 4.5, GLM-4, Hunyuan, Apertus).
// A SigLIP tower under `prefix` (such as "vision_tower.vision_model."),
// float32 whatever the options' format, its patch weight [D, 3, p, p], or
// channels last [D, p, p, 3] as the runtime's convolution takes it.
struct SigLIPTowerSizes {
  std::int64_t width = 0, intermediate = 0, layers = 0, patch = 0, image = 0;
  bool channelsLast = false;
};
void addSigLIPTower(std::map<std::string, arrays::Array>& out, const TinyModelOptions& options,
                    const std::string& prefix, const SigLIPTowerSizes& sizes);

bool isVariantFamily(Family family);
std::map<std::string, arrays::Array> variantFamilyWeights(const TinyModelOptions& options);
// The architecture name and the family's own config.json keys, added to the
// common ones.
std::string variantArchitecture(Family family);
void addVariantFamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);

// The Gemma, Gemma 2, Gemma 3 and Gemma 3n folders, laid out by TinyGemma.cpp.
bool isGemmaFamily(Family family);
std::map<std::string, arrays::Array> gemmaFamilyWeights(const TinyModelOptions& options);
std::string gemmaArchitecture(Family family);
// "head_dim" (32 unless set) and each family's own keys.
void addGemmaFamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
std::int64_t gemmaHeadDimensions(const TinyModelOptions& options);
// The Gemma 4 text folders, laid out by TinyGemma4.cpp.
std::map<std::string, arrays::Array> gemma4Weights(const TinyModelOptions& options);
void addGemma4Keys(const TinyModelOptions& options, nlohmann::ordered_json& json);
inline constexpr std::int64_t gemma3nStreams = 3;
inline constexpr std::int64_t gemma3nPerLayerWidth = 16;
inline constexpr std::int64_t gemma3nPerLayerVocabulary = 256;
inline constexpr std::int64_t gemma3nLaurelRank = 16;
// The mixture-of-experts families laid out by TinyMoEFamilies.cpp.
bool isMoEFamily(Family family);
std::map<std::string, arrays::Array> moeFamilyWeights(const TinyModelOptions& options);
std::string moeArchitecture(Family family);
void addMoEFamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
// The Qwen3.5 folders laid out by TinyQwen35.cpp; their keys replace the
// common text keys (moved under "text_config" for the nested layout).
bool isQwen35Family(Family family);
std::string qwen35ModelType(const TinyModelOptions& options);
std::map<std::string, arrays::Array> qwen35FamilyWeights(const TinyModelOptions& options);
std::string qwen35Architecture(Family family);
void addQwen35FamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
// The Qwen3-Next folders laid out by TinyQwen3Next.cpp.
std::map<std::string, arrays::Array> qwen3NextWeights(const TinyModelOptions& options);
void addQwen3NextKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
// The Qwen2-VL and Qwen2.5-VL folders laid out by TinyQwenVL.cpp.
bool isQwenVLFamily(Family family);
std::map<std::string, arrays::Array> qwenVLFamilyWeights(const TinyModelOptions& options);
std::string qwenVLArchitecture(Family family);
void addQwenVLFamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
std::string qwenVLPreprocessorJSON(const TinyModelOptions& options);
// The tower of the qwen3_vl folders under "model.visual." (drawn under those
// names) and its "vision_config", its rows as wide as the options' hidden
// size; the top-level vision token ids.
void addQwen3VLTower(const TinyModelOptions& options, std::map<std::string, arrays::Array>& out);
nlohmann::ordered_json qwen3VLVisionConfig(const TinyModelOptions& options);
void addQwenVLTokenIds(nlohmann::ordered_json& json);
std::string qwenVLTokenizerJSON();
std::string qwenVLTokenizerConfigJSON();

// The state-space folders (Mamba2, FalconH1, GraniteMoeHybrid) laid out by
// TinySSM.cpp; their keys join the common ones, and a converted FalconH1
// checkpoint carries its marker in the file's metadata.
bool isSSMFamily(Family family);
std::map<std::string, arrays::Array> ssmFamilyWeights(const TinyModelOptions& options);
std::string ssmArchitecture(Family family);
void addSSMFamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);
std::map<std::string, std::string> ssmMetadata(const TinyModelOptions& options);

// The LFM2 and LFM2 MoE folders laid out by TinyLFM2.cpp.
bool isLFM2Family(Family family);
std::map<std::string, arrays::Array> lfm2FamilyWeights(const TinyModelOptions& options);
std::string lfm2Architecture(Family family);
void addLFM2FamilyKeys(const TinyModelOptions& options, nlohmann::ordered_json& json);

}  // namespace tinymodel::detail
