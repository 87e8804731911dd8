// What the Pixtral and Mistral3 models share besides the tower: the weight
// key rewriting of their checkpoints, the merge of picture features into the
// prompt's image positions and the image token id of their configurations.
#pragma once

#include <LMCommon/generation/PrefillParameters.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace LMVision::PixtralFamily {

// The key a checkpoint tensor is loaded under: the tower's own keys gain
// "vision_model.", "model.vision_encoder" becomes the tower,
// "model.language_model" the text model, a bare "lm_head" the text model's
// head, "model.vision_projection" the projector.
std::string rewrittenKey(const std::string& key);

// The checkpoint's weights under their rewritten keys: a tied head dropped
// first, rotary tables dropped, the first of two entries that land on one
// key kept. With `resolveInverseScales`, "activation_scale" entries are
// dropped and a weight that comes with a "weight_scale_inv" is replaced by
// their product whatever the visiting order (a scale without its weight is
// dropped; one that does not broadcast onto it fails with
// VLMError::processing).
LMCommon::WeightMap sanitizedWeights(LMCommon::WeightMap weights, bool tiedHead, bool resolveInverseScales);

// "image_token_index", else "image_token_id", else 10; an id outside 32
// bits fails as corrupted data.
std::int64_t imageTokenId(const LMCommon::PlainValue& json);

// Embeddings [1, L, D] with the k-th position holding `imageTokenId`
// replaced by feature row k of [1, N, D]. Another number of image positions
// than N fails with VLMError::processing naming both counts.
arrays::Array mergeImageFeatures(std::int64_t imageTokenId, const arrays::Array& features,
                                 const arrays::Array& embeddings, const arrays::Array& tokens);

}  // namespace LMVision::PixtralFamily
