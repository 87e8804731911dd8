/*
 * Fits checkpoint weights to the module names used here, reads the image token id from a
 * configuration and puts picture features into prompt embeddings. sanitizedWeights sends each key
 * through rewrittenKey, then drops it, folds an inverse scale into its weight or copies it. The id
 * from imageTokenId is range-checked so that mergeImageFeatures can compare it as a 32-bit value.
 * The functions share no state.
 */
#include <LMVision/families/pixtral/PixtralFamily.hpp>

#include <LMVision/FeatureRows.hpp>

#include <LMVision/VLMError.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

#include <arrays/Arrays.hpp>

#include <limits>
#include <set>

namespace LMVision::PixtralFamily {

using arrays::Array;
namespace decoding = LMCommon::ConfigurationDecoding;

namespace {

bool keyContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. This matters because "vision_tower" is replaced
  // by a string that contains it, and searching from the same place would never end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool towerPart(const std::string& key) {
  return keyContains(key, "transformer") || keyContains(key, "patch_conv") || keyContains(key, "ln_pre");
}

std::string pixtralShapeText(const Array& a) {
  std::string text = "[";
  for (int i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.dim(i));
  return text + "]";
}

// Whether `scale` broadcasts onto `weight` without changing its shape.
bool broadcastsOnto(const Array& scale, const Array& weight) {
  if (scale.ndim() > weight.ndim()) return false;
  // Sizes are compared from the last axis backwards. A scale of [1024, 1] fits a weight of [1024,
  // 4096], but one of [1024] does not, because 1024 meets 4096.
  for (int i = 1; i <= scale.ndim(); ++i) {
    const std::int64_t s = scale.dim(scale.ndim() - i), w = weight.dim(weight.ndim() - i);
    if (s != 1 && s != w) return false;
  }
  return true;
}

// Turns a name ending in "weight_scale_inv" into the one ending in "weight", which is the tensor
// the scale belongs to.
std::string withoutScaleSuffix(std::string key) {
  const std::string suffix = "_scale_inv";
  for (std::size_t at = key.find(suffix); at != std::string::npos; at = key.find(suffix)) key.erase(at, suffix.size());
  return key;
}

}  // namespace

LMCommon::WeightMap sanitizedWeights(LMCommon::WeightMap weights, bool tiedHead, bool resolveInverseScales) {
  if (tiedHead) weights = LMCommon::filterLMHeadWeights(std::move(weights), true);
  LMCommon::WeightMap out;
  std::set<std::string> dequantised;
  for (const auto& [key, value] : weights) {
    const std::string target = rewrittenKey(key);
    if (keyContains(target, "self_attn.rotary_emb.inv_freq")) continue;
    if (resolveInverseScales && keyContains(target, "weight_scale_inv")) {
      // Looked up by the original key, because the input map still has its old names; the product
      // is stored under the rewritten one. A scale whose weight is absent is dropped.
      const auto source = weights.find(withoutScaleSuffix(key));
      if (source == weights.end()) continue;
      if (!broadcastsOnto(value, source->second))
        throw VLMError::processing("The scale " + key + " of shape " + pixtralShapeText(value) +
                                   " does not broadcast against its weight of shape " +
                                   pixtralShapeText(source->second));
      const std::string product = withoutScaleSuffix(target);
      // The result does not depend on which entry is visited first. A raw weight already copied is
      // overwritten here, and one met later is skipped because its name is in the dequantised set.
      out.insert_or_assign(product, arrays::multiply(source->second, value));
      dequantised.insert(product);
      continue;
    }
    if (resolveInverseScales && keyContains(target, "activation_scale")) continue;
    if (dequantised.count(target)) continue;
    // If two keys are rewritten to the same name, the first one visited is kept.
    out.emplace(target, value);
  }
  return out;
}

// The first matching branch decides, and the guards leave names already in the target form alone.
// So "vision_tower.patch_conv.weight" becomes "vision_tower.vision_model.patch_conv.weight", and a
// second pass returns it unchanged.
std::string rewrittenKey(const std::string& key) {
  if (keyContains(key, "vision_tower") && !keyContains(key, "vision_model"))
    return towerPart(key) ? replacedAll(key, "vision_tower", "vision_tower.vision_model") : key;
  // Only the form with the "model." prefix is replaced; for example,
  // "model.vision_encoder.ln_pre.weight" becomes "vision_tower.vision_model.ln_pre.weight".
  if (keyContains(key, "vision_encoder") && !keyContains(key, "vision_tower"))
    return towerPart(key) ? replacedAll(key, "model.vision_encoder", "vision_tower.vision_model") : key;
  if (keyContains(key, "model.language_model") && !keyContains(key, "language_model.model"))
    return replacedAll(key, "model.language_model", "language_model.model");
  if (keyContains(key, "lm_head") && !keyContains(key, "language_model"))
    return replacedAll(key, "lm_head", "language_model.lm_head");
  if (keyContains(key, "model.vision_projection"))
    return replacedAll(key, "model.vision_projection", "multi_modal_projector");
  return key;
}

std::int64_t imageTokenId(const LMCommon::PlainValue& json) {
  // The order sets the priority: image_token_index wins when both keys are present, and 10 is the
  // result when neither is.
  for (const char* key : {"image_token_index", "image_token_id"})
    if (const LMCommon::PlainValue* value = decoding::optionalMember(json, key)) {
      const std::int64_t id = decoding::readInt(*value, {key});
      if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
        throw LMCommon::DecodingError::dataCorrupted(
            {key}, std::string(key) + " " + std::to_string(id) + " does not fit a 32-bit token id");
      return id;
    }
  return 10;
}

Array mergeImageFeatures(std::int64_t imageTokenId, const Array& features, const Array& embeddings,
                         const Array& tokens) {
  // Only the first prompt of a batch is read, and a one-dimensional token list counts as a batch
  // of one.
  const std::vector<std::int32_t> ids =
      arrays::contiguous(
          arrays::astype(
              arrays::sliceAxis(arrays::reshape(tokens, {tokens.ndim() == 1 ? 1 : tokens.dim(0), -1}), 0, 0, 1),
              arrays::Dtype::Int32))
          .toVector<std::int32_t>();
  std::vector<std::int32_t> positions;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == static_cast<std::int32_t>(imageTokenId)) positions.push_back(static_cast<std::int32_t>(i));
  const std::int64_t n = features.dim(1);
  // Every image token needs exactly one feature row. For id 10, the tokens [10, 10, 7] give
  // positions 0 and 1, so the features must hold two rows.
  if (static_cast<std::int64_t>(positions.size()) != n)
    throw VLMError::processing("Image token count (" + std::to_string(positions.size()) +
                               ") does not match image patches (" + std::to_string(n) +
                               "). Ensure the processor adds exactly numImagePatches image tokens.");
  // Reached only when there are no feature rows either, so the embeddings can be returned
  // untouched.
  if (positions.empty()) return embeddings;
  // Gather every row from the prompt rows followed by the feature rows.
  const std::int64_t rows = static_cast<std::int64_t>(ids.size()), D = embeddings.dim(-1);
  // Both inputs are flattened to rows of width D, with the features cast to the embeddings'
  // element type, and the batch axis is put back afterwards.
  return arrays::reshape(
      placeFeatureRows(arrays::reshape(arrays::sliceAxis(embeddings, 0, 0, 1), {rows, D}),
                       arrays::astype(arrays::reshape(features, {n, D}), embeddings.dtype()), positions),
      {1, rows, D});
}

}  // namespace LMVision::PixtralFamily
