/*
 * Turns a user's messages and pictures into the token ids, mask and pixels that the Gemma 3 model
 * takes. The configuration is decoded, then validated when the processor is built; checkModel
 * compares it with a loaded model. For a prompt with pictures, prepare renders the ids, checks
 * placeholders against pictures, makes the pixels, and widens each placeholder into a run of image
 * tokens. The length of that run must equal the soft tokens the model makes per picture, or the
 * later merge throws.
 */
#include <LMVision/families/gemma3/Gemma3Processor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/gemma3/Gemma3Model.hpp>
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Guarantees at least three entries, which validate and the constructor rely on when they index 0
// to 2. Longer lists are accepted and kept for encode, but the entries past the third are not used
// for pixels.
std::vector<float> requiredChannels(const PlainValue& json, const std::string& key) {
  std::vector<float> values = readFloatList(decoding::requireMember(json, key, {}), {key});
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

// An absent key gives nullopt. A key that is present goes through the reader with its path, so
// that an error can name it.
template <class T, class Read>
std::optional<T> optionalValue(const PlainValue& json, const std::string& key, Read read) {
  const PlainValue* value = decoding::optionalMember(json, key);
  return value ? std::optional<T>(read(*value, decoding::Path{key})) : std::nullopt;
}

// Builds a batch of one, [1, L], with the ids narrowed to 32 bits.
arrays::Array tokenRow(const std::vector<LMCommon::TokenID>& ids) {
  return arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, static_cast<std::int64_t>(ids.size())});
}

// All ones, because a single prompt has no padding to hide.
arrays::Array maskRow(std::size_t length) {
  return arrays::Array(std::vector<std::int8_t>(length, 1), {1, static_cast<std::int64_t>(length)});
}

}  // namespace

// Checks presence and type, while ranges are left to validate. A size.height of 0 therefore
// decodes and is refused when a processor is built from it.
Gemma3ProcessorConfiguration Gemma3ProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Gemma3ProcessorConfiguration c;
  c.processorClass = requiredText(json, "processor_class");
  c.imageProcessorType = requiredText(json, "image_processor_type");
  c.doNormalize = requiredBoolean(json, "do_normalize");
  c.doRescale = requiredBoolean(json, "do_rescale");
  c.doResize = requiredBoolean(json, "do_resize");
  c.imageMean = requiredChannels(json, "image_mean");
  c.imageStd = requiredChannels(json, "image_std");
  c.imageSeqLength = requiredInt(json, "image_seq_length");
  c.resample = requiredInt(json, "resample");
  c.rescaleFactor = requiredFloat(json, "rescale_factor");
  // The nested path lets an error point to size.height or size.width instead of a bare key.
  const PlainValue& size = decoding::requireMember(json, "size", {});
  decoding::requireObject(size, {"size"});
  c.size.height = decoding::readInt(decoding::requireMember(size, "height", {"size"}), {"size", "height"});
  c.size.width = decoding::readInt(decoding::requireMember(size, "width", {"size"}), {"size", "width"});
  c.doConvertRgb = optionalValue<bool>(json, "do_convert_rgb", readBool);
  c.doPanAndScan = optionalValue<bool>(json, "do_pan_and_scan", readBool);
  c.panAndScanMaxNumCrops = optionalValue<std::int64_t>(json, "pan_and_scan_max_num_crops", decoding::readInt);
  c.panAndScanMinCropSize = optionalValue<std::int64_t>(json, "pan_and_scan_min_crop_size", decoding::readInt);
  c.panAndScanMinRatioToActivate = optionalValue<float>(json, "pan_and_scan_min_ratio_to_activate", readFloat);
  return c;
}

// Optional keys are written only when they hold a value, so an absent key stays absent after a
// round trip.
PlainValue Gemma3ProcessorConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["processor_class"] = processorClass;
  json["image_processor_type"] = imageProcessorType;
  json["do_normalize"] = doNormalize;
  json["do_rescale"] = doRescale;
  json["do_resize"] = doResize;
  json["image_mean"] = imageMean;
  json["image_std"] = imageStd;
  json["image_seq_length"] = imageSeqLength;
  json["resample"] = resample;
  json["rescale_factor"] = rescaleFactor;
  json["size"] = PlainValue{{"height", size.height}, {"width", size.width}};
  if (doConvertRgb) json["do_convert_rgb"] = *doConvertRgb;
  if (doPanAndScan) json["do_pan_and_scan"] = *doPanAndScan;
  if (panAndScanMaxNumCrops) json["pan_and_scan_max_num_crops"] = *panAndScanMaxNumCrops;
  if (panAndScanMinCropSize) json["pan_and_scan_min_crop_size"] = *panAndScanMinCropSize;
  if (panAndScanMinRatioToActivate) json["pan_and_scan_min_ratio_to_activate"] = *panAndScanMinRatioToActivate;
  return json;
}

// Height alone is checked because it serves as the side of the square picture; width is just
// carried along. A deviation of 0 would make the normalization divide by zero. The lists must
// already hold three values, as decode ensures.
void Gemma3ProcessorConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma 3 processor: " + message);
  };
  if (size.height < 1) refuse("size.height must be positive, got " + std::to_string(size.height));
  if (imageSeqLength < 1) refuse("image_seq_length must be positive, got " + std::to_string(imageSeqLength));
  for (std::size_t i = 0; i < 3; ++i)
    if (imageStd[i] == 0) refuse("image_std must not be 0");
}

Gemma3Processor::Gemma3Processor(const Gemma3ProcessorConfiguration& configuration,
                                 std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // Must come before the copy below, so that refused values do not reach the channel arrays.
  configuration_.validate();
  for (std::size_t i = 0; i < 3; ++i) {
    mean_[i] = configuration_.imageMean[i];
    std_[i] = configuration_.imageStd[i];
  }
}

// The area of the square handed to the model: a height of 896 gives 802,816 pixels.
std::optional<std::int64_t> Gemma3Processor::picturePixelBudget() const {
  return configuration_.size.height * configuration_.size.height;
}

// Catches a processor and model that do not belong together before a prompt is run. Models of
// other types pass unchecked.
void Gemma3Processor::checkModel(const LMCommon::LanguageModel& model) const {
  const auto* gemma = dynamic_cast<const Gemma3*>(&model);
  if (!gemma) return;
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma 3 processor: " + message);
  };
  const std::int64_t side = gemma->configuration().visionConfiguration.imageSize;
  if (configuration_.size.height != side)
    refuse("size.height " + std::to_string(configuration_.size.height) + " differs from the vision image_size " +
           std::to_string(side));
  // Asks the projector for the count its pooling yields, not the configured one, since that is how
  // many rows the merge has to place.
  const std::int64_t tokens = gemma->projector().tokensPerImage();
  if (configuration_.imageSeqLength != tokens)
    refuse("image_seq_length " + std::to_string(configuration_.imageSeqLength) + " differs from the " +
           std::to_string(tokens) + " soft tokens the model gives each picture");
}

// The smaller factor brings the longer side to S and keeps the proportions. With S = 896, a
// picture 2000 wide and 1000 tall gets min(0.896, 0.448) = 0.448 and becomes 896 by 448. Small
// pictures are enlarged by the same rule.
VisionImage Gemma3Processor::fittedImage(const VisionImage& image) const {
  const double S = static_cast<double>(configuration_.size.height);
  const ImageRect& extent = image.extent();
  const double f = std::min(S / extent.height, S / extent.width);
  return image.scaled(f, f);
}

// Tone conversion comes before normalization, so mean and deviation apply to sRGB values. The
// resampling targets the full square, so a picture fitted to 896 by 448 is stretched to 896 by
// 896.
arrays::Array Gemma3Processor::preprocessImage(const VisionImage& image) const {
  const double S = static_cast<double>(configuration_.size.height);
  const VisionImage toned = MediaProcessing::linearToSRGB(fittedImage(image));
  const VisionImage square = MediaProcessing::resampleBicubic(toned, ImageSize{S, S});
  return MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(square, mean_, std_));
}

LMCommon::LMInput Gemma3Processor::prepare(const LMCommon::UserInput& input) {
  const std::vector<LMCommon::TokenID> ids = renderQwen2VLMessages(input, *tokenizer_);
  // A prompt without pictures skips the placeholder check and leaves as rendered.
  if (input.images.empty()) return LMCommon::LMInput(tokenRow(ids), maskRow(ids.size()));

  // A picture the template wrote no placeholder for would be dropped without
  // a word, so the counts must agree before any pixel work.
  const auto placeholders = static_cast<std::size_t>(std::count(
      ids.begin(), ids.end(), static_cast<LMCommon::TokenID>(Gemma3ProcessorConfiguration::imagePlaceholderId)));
  if (placeholders != input.images.size())
    throw VLMError::processing("The prompt holds " + std::to_string(placeholders) + " image placeholders for " +
                               std::to_string(input.images.size()) + " pictures");

  // Pixels are gathered in the order of the input pictures. The merge hands out soft tokens in
  // that same order, so reordering here would swap pictures in the prompt.
  std::vector<arrays::Array> pixels;
  std::vector<LMCommon::THW> frames;
  const std::int64_t S = configuration_.size.height;
  for (const LMCommon::UserInputImage& source : input.images) {
    pixels.push_back(preprocessImage(VisionImage::fromUserInput(source)));
    frames.emplace_back(1, S, S);
  }

  std::vector<LMCommon::TokenID> expanded;
  // Slightly more than needed, as the placeholders themselves are replaced: 20 ids with 2
  // placeholders and runs of 256 end up as 18 + 512 = 530 entries, with room for 532.
  expanded.reserve(ids.size() + placeholders * static_cast<std::size_t>(configuration_.imageSeqLength));
  for (const LMCommon::TokenID id : ids) {
    // The written id has to be the one Gemma3 searches for when it merges; other ids keep their
    // order around the runs.
    if (id == Gemma3ProcessorConfiguration::imagePlaceholderId)
      expanded.insert(expanded.end(), static_cast<std::size_t>(configuration_.imageSeqLength),
                      static_cast<LMCommon::TokenID>(Gemma3ProcessorConfiguration::imageTokenId));
    else
      expanded.push_back(id);
  }
  // Joining on the first axis gives one batch with a row per picture, matching the [N, 3, S, S]
  // the model takes.
  LMCommon::LMInput::ProcessedImage image{arrays::concatenate(pixels, 0), std::nullopt, std::move(frames)};
  // The mask is made from the expanded length, so it stays in step with the widened ids.
  return LMCommon::LMInput(LMCommon::LMInput::Text(tokenRow(expanded), maskRow(expanded.size())), std::move(image));
}

}  // namespace LMVision
