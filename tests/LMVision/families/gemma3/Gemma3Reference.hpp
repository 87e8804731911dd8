// An independent forward pass of a Gemma 3 vision-language folder, written as
// plain loops in double precision over the folder's own tensors (float32 or
// bfloat16; the patch weight as stored, channels first): the SigLIP tower,
// the pooling projector and the Gemma 3 language model over a whole prompt
// from position 0 without any cache. It shares no code with the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VisionTesting {

using Matrix = std::vector<std::vector<double>>;

class Gemma3Reference {
 public:
  explicit Gemma3Reference(const std::filesystem::path& folder);

  // One picture's pixels [3][S][S] (channels first, as the processor gives
  // them) -> the tower's features after its final norm, [n][Dv].
  Matrix towerFeatures(const std::vector<double>& pixels) const;
  // [n][Dv] -> soft tokens [T][Dt].
  Matrix softTokens(const Matrix& features) const;
  // Logits [L][V] of the prompt; the pictures' soft tokens fill the
  // positions of token 262144 in order, padding tokens are zeroed when
  // there are pictures. Only the last `lastRows` rows are computed.
  Matrix logits(const std::vector<std::int32_t>& tokens, const std::vector<std::vector<double>>& pictures,
                std::size_t lastRows = SIZE_MAX) const;

  std::int64_t imageSide() const { return image_; }

 private:
  const std::vector<double>& w(const std::string& key) const;
  bool has(const std::string& key) const { return weights_.count(key) > 0; }

  std::map<std::string, std::vector<double>> weights_;
  std::int64_t D_ = 0, layers_ = 0, I_ = 0, heads_ = 0, kvHeads_ = 0, headDim_ = 0, window_ = 0;
  double queryScalar_ = 256, ropeFactor_ = 1, softcap_ = 0;
  std::int64_t padToken_ = 0;
  std::int64_t Dv_ = 0, visionLayers_ = 0, Iv_ = 0, visionHeads_ = 0, patch_ = 0, image_ = 0, tokens_ = 0;
};

}  // namespace VisionTesting
