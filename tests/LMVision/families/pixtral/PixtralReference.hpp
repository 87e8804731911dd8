// An independent forward pass of a Pixtral or Mistral3 vision-language
// folder, written as plain loops in double precision over the folder's own
// tensors under their published keys: the Pixtral tower with its two-axis
// rotation, the projector (with the Mistral3 norm and patch merger), and the
// Llama-shaped text model (with the Mistral3 sliding layers and query scale)
// over a whole prompt from position 0 without any cache. It shares no code
// with the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VisionTesting {

using Matrix = std::vector<std::vector<double>>;

class PixtralReference {
 public:
  explicit PixtralReference(const std::filesystem::path& folder);

  // Pixels [3][H][W] (channels first, as the processors give them) -> every
  // hidden state of the tower: index 0 after "ln_pre", k after layer k.
  std::vector<Matrix> towerStates(const std::vector<double>& pixels, std::int64_t H, std::int64_t W) const;
  // The chosen hidden state projected (and, for Mistral3, merged) to the
  // text width.
  Matrix features(const std::vector<double>& pixels, std::int64_t H, std::int64_t W) const;
  // Logits [L][V]; the image token's positions take the feature rows in
  // order.
  Matrix logits(const std::vector<std::int32_t>& tokens, const Matrix& features) const;

 private:
  const std::vector<double>& w(const std::string& key) const;

  std::map<std::string, std::vector<double>> weights_;
  bool mistral3_ = false;
  std::string text_, head_;
  std::int64_t D_ = 0, layers_ = 0, I_ = 0, heads_ = 0, kvHeads_ = 0, headDim_ = 0, vocabulary_ = 0;
  double eps_ = 1e-5, theta_ = 0, beta_ = 0, period_ = 1;
  std::vector<bool> sliding_;
  std::int64_t window_ = 0, imageToken_ = 10;
  std::int64_t Dv_ = 0, visionLayers_ = 0, Iv_ = 0, visionHeads_ = 0, patch_ = 0, image_ = 0, merge_ = 2;
  double visionTheta_ = 10000, visionEps_ = 1e-5;
  std::int64_t featureLayer_ = -1;
};

}  // namespace VisionTesting
