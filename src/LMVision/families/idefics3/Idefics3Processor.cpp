/*
 * Turns a prompt and at most one picture into the token ids and pixels that Idefics3 takes. The
 * configuration is decoded from JSON, and the constructor refuses an unusable run length. prepare
 * encodes the text, has preprocessImage make the pixels and inserts one run of placeholder ids.
 * The length of that run and the model's features per picture must agree, which checkModel
 * enforces for an Idefics3 model.
 */
#include <LMVision/families/idefics3/Idefics3Processor.hpp>

#include <LMVision/PromptText.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/idefics3/Idefics3Model.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace idefics3processor {

// The key goes into the error path, so a failure names image_mean or image_std. Values past the
// third are kept and encode writes them back, though normalising uses the first three.
std::vector<float> channels(const PlainValue& json, const std::string& key) {
  std::vector<float> values = readFloatList(decoding::requireMember(json, key, {}), {key});
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

}  // namespace idefics3processor

// Repeats the length check because a configuration may be filled in without decode, and the
// indexing below needs three values.
std::array<float, 3> firstThreeChannels(const std::vector<float>& values) {
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {}, "a value is needed for each of red, green and blue, got " + std::to_string(values.size()));
  return {values[0], values[1], values[2]};
}

Idefics3ProcessorConfiguration Idefics3ProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  Idefics3ProcessorConfiguration c;
  c.imageMean = idefics3processor::channels(json, "image_mean");
  c.imageStd = idefics3processor::channels(json, "image_std");
  const PlainValue& size = decoding::requireMember(json, "size", {});
  decoding::requireObject(size, {"size"});
  c.size.longestEdge =
      decoding::readInt(decoding::requireMember(size, "longest_edge", {"size"}), {"size", "longest_edge"});
  // A missing image_seq_len stays unset instead of becoming 144 here, so encode can leave it out
  // again.
  if (const PlainValue* length = decoding::optionalMember(json, "image_seq_len"))
    c.imageSequenceLength = decoding::readInt(*length, {"image_seq_len"});
  return c;
}

PlainValue Idefics3ProcessorConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["image_mean"] = imageMean;
  json["image_std"] = imageStd;
  json["size"] = PlainValue{{"longest_edge", size.longestEdge}};
  if (imageSequenceLength) json["image_seq_len"] = *imageSequenceLength;
  return json;
}

Idefics3Processor::Idefics3Processor(const Idefics3ProcessorConfiguration& configuration,
                                     std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration),
      mean_(firstThreeChannels(configuration.imageMean)),
      std_(firstThreeChannels(configuration.imageStd)),
      tokenizer_(std::move(tokenizer)) {
  // The count is later cast to an unsigned size for the insertion, where a negative value would
  // become huge.
  if (imageSequenceLength() < 1)
    throw LMCommon::ModelFactoryError::invalidConfiguration("Idefics3 processor: image_seq_len must be positive, got " +
                                                            std::to_string(imageSequenceLength()));
}

std::int64_t Idefics3Processor::imageSequenceLength() const {
  return configuration_.imageSequenceLength.value_or(defaultImageSequenceLength);
}

void Idefics3Processor::checkModel(const LMCommon::LanguageModel& model) const {
  const auto* idefics = dynamic_cast<const Idefics3*>(&model);
  // A model of another type is accepted without a check.
  if (!idefics) return;
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Idefics3 processor: " + message);
  };
  const auto& c = idefics->configuration();
  if (c.visionConfig.imageSize != fixedImageSize)
    refuse("the vision image_size " + std::to_string(c.visionConfig.imageSize) + " is not the processor's " +
           std::to_string(fixedImageSize));
  // With a side of 384, patches of 16 and a shuffle by 2 the model gives (384 / 16)² / 2² = 144
  // features, equal to the default run length.
  if (c.featuresPerImage() != imageSequenceLength())
    refuse("the model gives " + std::to_string(c.featuresPerImage()) + " features a picture, the processor writes " +
           std::to_string(imageSequenceLength()) + " placeholders");
  if (c.imageTokenIndex != imageTokenId)
    refuse("the model's image_token_index " + std::to_string(c.imageTokenIndex) + " is not the processor's " +
           std::to_string(imageTokenId));
}

arrays::Array Idefics3Processor::preprocessImage(const VisionImage& image,
                                                 const LMCommon::UserInputProcessing& processing) const {
  const double S = static_cast<double>(fixedImageSize);
  // The tone curve and the input's own resize come before the stretch, so the side ends at 384
  // whatever resize was asked for. The aspect ratio is not kept.
  const VisionImage toned = MediaProcessing::applyResize(MediaProcessing::linearToSRGB(image), &processing);
  const VisionImage square = MediaProcessing::resampleBicubic(toned, ImageSize{S, S});
  const arrays::Array planes = MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(square, mean_, std_));
  // Moves the channels from axis 1 to the last axis, where inputEmbeddings checks for them.
  return arrays::transpose(planes, {0, 2, 3, 1});
}

LMCommon::LMInput Idefics3Processor::prepare(const LMCommon::UserInput& input) {
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::vector<LMCommon::TokenID> ids = tokenizer_->encode(lastMessageText(input.prompt()), true);
  std::optional<arrays::Array> pixels;
  if (!input.images.empty()) {
    pixels = preprocessImage(VisionImage::fromUserInput(input.images.front()), input.processing);
    // The run goes after the leading special tokens (the beginning of text),
    // before the prompt's own words, so the model sees one complete run.
    std::size_t at = 0;
    while (at < ids.size() && tokenizer_->decode({ids[at]}, true).empty()) ++at;
    // The loop above passes over leading tokens that decode to nothing once special tokens are
    // skipped. With one such token and two words of one token each, at is 1 and n becomes 1 + 144
    // + 2 = 147. If no other token follows, the run lands at the end.
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(imageSequenceLength()),
               static_cast<LMCommon::TokenID>(imageTokenId));
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  LMCommon::LMInput::Text text(arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}),
                               arrays::ones({1, n}, arrays::Dtype::Int8));
  if (!pixels) return LMCommon::LMInput(std::move(text), std::nullopt);
  LMCommon::LMInput::ProcessedImage image{std::move(*pixels), std::nullopt, std::nullopt};
  return LMCommon::LMInput(std::move(text), std::move(image));
}

}  // namespace LMVision
