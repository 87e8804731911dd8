// An independent forward pass of a PaliGemma folder, written as plain loops
// in double precision over the folder's own float32 tensors (the patch
// weight as stored, channels first): the SigLIP tower, the projector, the
// merge of the picture's features over the first positions, and the Gemma
// language model without any cache. Positions before `bidirectionalPrefix`
// see each other both ways; every later position sees those and the ones
// before it. It shares no code with the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VisionTesting {

class PaliGemmaReference {
 public:
  using Rows = std::vector<std::vector<double>>;

  explicit PaliGemmaReference(const std::filesystem::path& folder);

  // Pixels [3][S][S] -> the tower's features after its final norm, [N][Dv].
  Rows towerFeatures(const std::vector<double>& pixels) const;
  // Logits [L][V] of `tokens` with the picture's projected features on the
  // image-token positions below N.
  Rows logits(const std::vector<std::int32_t>& tokens, const std::vector<double>& pixels,
              std::size_t bidirectionalPrefix) const;

  std::int64_t imageSide() const { return image_; }
  std::int64_t patchCount() const { return (image_ / patch_) * (image_ / patch_); }

 private:
  const std::vector<double>& w(const std::string& key) const;

  std::map<std::string, std::vector<double>> weights_;
  std::int64_t H_ = 0, layers_ = 0, I_ = 0, heads_ = 0, kvHeads_ = 0, V_ = 0, topHidden_ = 0;
  std::int64_t imageToken_ = 0, padToken_ = 0;
  std::int64_t Dv_ = 0, visionLayers_ = 0, Iv_ = 0, visionHeads_ = 0, patch_ = 0, image_ = 0;
};

}  // namespace VisionTesting
