/*
 * Turns a request with at most one picture into token ids, a mask and normalised pixels for the
 * Pixtral model. PixtralProcessor::prepare() encodes the text, has preparePixtralPicture() scale
 * and pad the picture, and derives the number of image tokens from the padded size, so both steps
 * must use the same patch size. checkModel() can lower the longest edge to suit a model and has to
 * run before prepare() to take effect. Decoding rejects patch sizes and deviations that would
 * later cause a division by zero.
 */
#include <LMVision/families/pixtral/PixtralProcessor.hpp>

#include <LMVision/PromptText.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/mistral3/Mistral3Model.hpp>
#include <LMVision/families/pixtral/PixtralModel.hpp>

#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// At least three values are required because mean() and deviation() index the first three
// directly. Further values are kept and written back by encode(), but take no part in
// normalisation.
std::vector<double> channels(const PlainValue& json, const std::string& key) {
  const decoding::Path path{"image_processor", key};
  const PlainValue& list = decoding::requireMember(json, key, {"image_processor"});
  std::vector<double> values;
  for (float v : readFloatList(list, path)) values.push_back(v);
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        path, key + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

// An absent key and an explicit null both give an empty optional; a present value of the wrong
// kind is left to `read` to judge.
template <class T, class Read>
std::optional<T> pixtralOptional(const PlainValue& json, const std::string& key, Read read) {
  const PlainValue* value = decoding::optionalMember(json, key);
  return value && !value->is_null() ? std::optional<T>(read(*value, decoding::Path{key})) : std::nullopt;
}

// Narrows the ids to 32 bits and adds the batch axis: {1, 10, 10} becomes an array of shape [1,
// 3].
arrays::Array pixtralTokenRow(const std::vector<LMCommon::TokenID>& ids) {
  return arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, static_cast<std::int64_t>(ids.size())});
}

// All ones, because a single prompt has no padding to hide.
arrays::Array pixtralMaskRow(std::size_t length) {
  return arrays::Array(std::vector<std::int32_t>(length, 1), {1, static_cast<std::int64_t>(length)});
}

// 614.5 becomes 615, where a bare cast would cut it to 614.
std::int64_t roundedAwayFromZero(double v) { return static_cast<std::int64_t>(std::round(v)); }

// The next multiple of p, or v itself if it already is one: with p = 16, 614 gives 624 and 624
// stays 624. Needs a positive p and a v that is not negative.
std::int64_t roundedUp(std::int64_t v, std::int64_t p) { return (v + p - 1) / p * p; }

}  // namespace

// "size" must be an object, but each of its members may be missing; the processor falls back to a
// longest edge of 1540.
PixtralImageProcessorConfiguration PixtralImageProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {"image_processor"});
  PixtralImageProcessorConfiguration c;
  c.imageMean = channels(json, "image_mean");
  c.imageStd = channels(json, "image_std");
  const PlainValue& size = decoding::requireMember(json, "size", {"image_processor"});
  decoding::requireObject(size, {"image_processor", "size"});
  c.size.width = pixtralOptional<std::int64_t>(size, "width", decoding::readInt);
  c.size.height = pixtralOptional<std::int64_t>(size, "height", decoding::readInt);
  c.size.longestEdge = pixtralOptional<std::int64_t>(size, "longest_edge", decoding::readInt);
  c.patchSize = decoding::readInt(decoding::requireMember(json, "patch_size", {"image_processor"}),
                                  {"image_processor", "patch_size"});
  c.doNormalize = pixtralOptional<bool>(json, "do_normalize", readBool);
  c.doRescale = pixtralOptional<bool>(json, "do_rescale", readBool);
  c.doResize = pixtralOptional<bool>(json, "do_resize", readBool);
  c.rescaleFactor = pixtralOptional<float>(json, "rescale_factor", readFloat);
  auto corrupted = [](const std::string& key, const std::string& message) {
    return LMCommon::DecodingError::dataCorrupted({"image_processor", key}, message);
  };
  // The patch size divides both in the padding and in the token count, so zero has to be stopped
  // here.
  if (c.patchSize < 1) throw corrupted("patch_size", "patch_size must be positive, got " + std::to_string(c.patchSize));
  if (c.size.longestEdge && *c.size.longestEdge < 1)
    throw corrupted("size", "longest_edge must be positive, got " + std::to_string(*c.size.longestEdge));
  // Checks the three deviations that are used as divisors; a zero beyond them does no harm.
  for (std::size_t i = 0; i < 3; ++i)
    if (c.imageStd[i] == 0) throw corrupted("image_std", "image_std must not be 0");
  return c;
}

// "size" is written even when it has no members, because decode() requires the key.
PlainValue PixtralImageProcessorConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["image_mean"] = imageMean;
  json["image_std"] = imageStd;
  PlainValue s = PlainValue::object();
  if (size.width) s["width"] = *size.width;
  if (size.height) s["height"] = *size.height;
  if (size.longestEdge) s["longest_edge"] = *size.longestEdge;
  json["size"] = s;
  json["patch_size"] = patchSize;
  if (doNormalize) json["do_normalize"] = *doNormalize;
  if (doRescale) json["do_rescale"] = *doRescale;
  if (doResize) json["do_resize"] = *doResize;
  if (rescaleFactor) json["rescale_factor"] = *rescaleFactor;
  return json;
}

// Relies on at least three entries, which decode() guarantees; a configuration filled in by hand
// must provide them too. The same holds for deviation().
std::array<float, 3> PixtralImageProcessorConfiguration::mean() const {
  return {static_cast<float>(imageMean[0]), static_cast<float>(imageMean[1]), static_cast<float>(imageMean[2])};
}

std::array<float, 3> PixtralImageProcessorConfiguration::deviation() const {
  return {static_cast<float>(imageStd[0]), static_cast<float>(imageStd[1]), static_cast<float>(imageStd[2])};
}

// Example with maxSide 1024 and p = 16: a 1000 x 600 picture has ratio 1.024 and is resampled to
// 1024 x 614, then padded to 1024 x 624. The returned sizes are the padded ones, since the caller
// counts patches from them.
PixtralPicture preparePixtralPicture(const VisionImage& image, const LMCommon::UserInputProcessing* processing,
                                     std::int64_t p, double maxSide, bool enlarge, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& deviation) {
  // The request's own resize comes first, so the ratio below is taken from its result and the
  // final size still follows maxSide.
  const VisionImage toned = MediaProcessing::applyResize(MediaProcessing::linearToSRGB(image), processing);
  const ImageRect& extent = toned.extent();
  double ratio = maxSide / std::max(extent.width, extent.height);
  // With `enlarge` off, a 500-pixel side under a limit of 1024 keeps its size instead of growing
  // by 2.048.
  if (!enlarge) ratio = std::min(ratio, 1.0);
  // The floor of 1 matters for thin strips: 4000 x 1 at maxSide 1024 has ratio 0.256, and its
  // height would round to 0.
  const std::int64_t newW = std::max<std::int64_t>(1, roundedAwayFromZero(extent.width * ratio));
  const std::int64_t newH = std::max<std::int64_t>(1, roundedAwayFromZero(extent.height * ratio));
  const std::int64_t Wp = roundedUp(newW, p), Hp = roundedUp(newH, p);
  VisionImage resized =
      MediaProcessing::resampleBicubic(toned, ImageSize{static_cast<double>(newW), static_cast<double>(newH)});
  // Padding precedes normalisation, so the black border is shifted and scaled like the picture's
  // own black pixels. Sides that are already whole patches skip this step.
  if (Wp != newW || Hp != newH)
    resized = resized.compositedOver({0, 0, 0, 1}, ImageRect{0, 0, static_cast<double>(Wp), static_cast<double>(Hp)});
  return {MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(resized, mean, deviation)), Wp, Hp};
}

// The pointer form of dynamic_cast gives null on a mismatch, so another kind of model falls
// through to the empty result.
std::optional<std::int64_t> pixtralTowerImageSize(const LMCommon::LanguageModel& model) {
  if (const auto* pixtral = dynamic_cast<const PixtralVLM*>(&model))
    return pixtral->configuration().visionConfig.imageSize;
  if (const auto* mistral3 = dynamic_cast<const Mistral3VLM*>(&model))
    return mistral3->configuration().visionConfig.imageSize;
  return std::nullopt;
}

// Can only lower the edge: 1540 with a tower side of 1024 becomes 1024, while a side of 1540 or
// more changes nothing and logs nothing. A model without a known tower side also leaves it alone.
void capLongestEdge(std::int64_t& edge, const LMCommon::LanguageModel& model, const std::string& who) {
  const std::optional<std::int64_t> side = pixtralTowerImageSize(model);
  if (!side || edge <= *side) return;
  LMCommon::runtimeLog(LMCommon::LogLevel::info, "vision",
                       who + ": longest edge " + std::to_string(edge) + " lowered to the vision tower's image_size " +
                           std::to_string(*side));
  edge = *side;
}

PixtralProcessorConfiguration PixtralProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  PixtralProcessorConfiguration c;
  c.imageProcessor = PixtralImageProcessorConfiguration::decode(decoding::requireMember(json, "image_processor", {}));
  c.imageToken = requiredText(json, "image_token");
  c.imageBreakToken = pixtralOptional<std::string>(json, "image_break_token", decoding::readString);
  c.imageEndToken = pixtralOptional<std::string>(json, "image_end_token", decoding::readString);
  // Separate from the image processor's own patch_size, which is the one prepare() uses for
  // padding and counting.
  c.patchSize = requiredInt(json, "patch_size");
  return c;
}

PlainValue PixtralProcessorConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["image_processor"] = imageProcessor.encode();
  json["image_token"] = imageToken;
  if (imageBreakToken) json["image_break_token"] = *imageBreakToken;
  if (imageEndToken) json["image_end_token"] = *imageEndToken;
  json["patch_size"] = patchSize;
  return json;
}

PixtralProcessor::PixtralProcessor(const PixtralProcessorConfiguration& configuration,
                                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration),
      tokenizer_(std::move(tokenizer)),
      longestEdge_(configuration.imageProcessor.size.longestEdge.value_or(1540)) {
  // A token the tokenizer does not know falls back to 10, the same default as the model's
  // configuration. The ids on both sides must agree, or the model will not find the positions to
  // fill.
  imageTokenId_ = tokenizer_->convertTokenToId(configuration_.imageToken).value_or(10);
}

// Works on a const processor because the edge is mutable. picturePixelBudget() is computed from
// the same field, so it shrinks as well.
void PixtralProcessor::checkModel(const LMCommon::LanguageModel& model) const {
  capLongestEdge(longestEdge_, model, "Pixtral processor");
}

LMCommon::LMInput PixtralProcessor::prepare(const LMCommon::UserInput& input) {
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::vector<LMCommon::TokenID> tokens = tokenizer_->encode(lastMessageText(input.prompt()), true);
  if (input.images.empty()) return LMCommon::LMInput(pixtralTokenRow(tokens), pixtralMaskRow(tokens.size()));

  const auto& ip = configuration_.imageProcessor;
  // Enlarging is on, so a small picture is scaled up to the longest edge and costs as many tokens
  // as a large one of the same shape.
  const PixtralPicture picture =
      preparePixtralPicture(VisionImage::fromUserInput(input.images.front()), &input.processing, ip.patchSize,
                            static_cast<double>(longestEdge_), true, ip.mean(), ip.deviation());
  // One token per patch: 1024 x 624 at patch size 16 gives 39 * 64 = 2496. Both divisions are
  // exact because the sides were padded to whole patches.
  const std::int64_t n = (picture.paddedHeight / ip.patchSize) * (picture.paddedWidth / ip.patchSize);
  // Tokens {1, 50, 60} with n = 2 and image id 10 become {1, 10, 10, 50, 60}; without the leading
  // 1, the image tokens go to the very front.
  const std::size_t at = !tokens.empty() && tokens.front() == 1 ? 1 : 0;
  tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(n), imageTokenId_);
  LMCommon::LMInput::ProcessedImage image{
      picture.pixels, std::nullopt,
      std::vector<LMCommon::THW>{LMCommon::THW(1, picture.paddedHeight, picture.paddedWidth)}};
  // Both rows are built after the insertion, so the mask covers the image tokens too.
  return LMCommon::LMInput(LMCommon::LMInput::Text(pixtralTokenRow(tokens), pixtralMaskRow(tokens.size())),
                           std::move(image));
}

}  // namespace LMVision
