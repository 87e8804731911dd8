/*
 * Turns a chat with at most one picture into the token and pixel arrays the model takes. The
 * configuration's decode checks the channel statistics and the crop size, and the processor's
 * constructor keeps the statistics as floats. prepare has FastVLMMessageGenerator shape the
 * messages and the tokenizer's chat template render them. With a picture it goes back from ids to
 * text, so that placeholder ids can stand between the separately encoded parts, and calls
 * preprocessImage for the pixels.
 */
#include <LMVision/families/fastvlm/FastVLMProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>

#include <LMCommon/json/DecodingError.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>
#include <string>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace fastvlmprocessor {

std::vector<double> channelValues(const PlainValue& json, const std::string& key) {
  // The list may hold more than three values; all are kept, though the constructor later reads
  // just the first three.
  const std::vector<float> read = readFloatList(decoding::requireMember(json, key, {}), {key});
  if (read.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(read.size()));
  return {read.begin(), read.end()};
}

// Every picture is resampled to the crop, so its sides and area are bounded:
// a crop read from the file must not size an allocation beyond reason.
constexpr std::int64_t maximumCropSide = 65536;
// 2^26 is the area of 8192 x 8192. Two sides can each pass the side limit and still fail here:
// 65536 x 65536 would be 2^32.
constexpr std::int64_t maximumCropArea = std::int64_t{1} << 26;

std::int64_t positiveSide(const PlainValue& size, const char* key) {
  const std::int64_t side = decoding::readInt(decoding::requireMember(size, key, {"crop_size"}), {"crop_size", key});
  if (side < 1 || side > maximumCropSide)
    throw LMCommon::DecodingError::dataCorrupted(
        {"crop_size", key},
        std::string("crop_size ") + key + " must lie between 1 and 65536, got " + std::to_string(side));
  return side;
}

}  // namespace fastvlmprocessor

FastVLMProcessorConfiguration FastVLMProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  FastVLMProcessorConfiguration c;
  c.imageMean = fastvlmprocessor::channelValues(json, "image_mean");
  c.imageStd = fastvlmprocessor::channelValues(json, "image_std");
  const PlainValue& size = decoding::requireMember(json, "crop_size", {});
  decoding::requireObject(size, {"crop_size"});
  c.cropSize.width = fastvlmprocessor::positiveSide(size, "width");
  c.cropSize.height = fastvlmprocessor::positiveSide(size, "height");
  // The product cannot overflow, because positiveSide has already held both factors to 65536,
  // which leaves at most 2^32 in a 64-bit integer.
  if (c.cropSize.width * c.cropSize.height > fastvlmprocessor::maximumCropArea)
    throw LMCommon::DecodingError::dataCorrupted({"crop_size"}, "crop_size " + std::to_string(c.cropSize.width) +
                                                                    " x " + std::to_string(c.cropSize.height) +
                                                                    " holds more than 2^26 pixels");
  return c;
}

std::vector<PlainValue> FastVLMMessageGenerator::generate(const std::vector<LMCommon::Chat::Message>& messages) const {
  std::vector<PlainValue> out;
  for (const auto& message : messages)
    if (!(message.role == LMCommon::Chat::Message::Role::system && message.content.empty()))
      out.push_back(generate(message));
  return out;
}

PlainValue FastVLMMessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  PlainValue out{{"role", std::string(LMCommon::Chat::rawValue(message.role))},
                 {"content", message.mediaContentParts(LMCommon::MessageContentLayout::imagesThenText)}};
  message.appendToolFields(out);
  return out;
}

FastVLMProcessor::FastVLMProcessor(const FastVLMProcessorConfiguration& configuration,
                                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // at() throws std::out_of_range when a configuration filled in by hand has fewer than three
  // values; one that came through decode has at least three.
  for (std::size_t c = 0; c < 3; ++c) {
    mean_[c] = static_cast<float>(configuration_.imageMean.at(c));
    std_[c] = static_cast<float>(configuration_.imageStd.at(c));
  }
}

arrays::Array FastVLMProcessor::preprocessImage(const VisionImage& image) const {
  // Padding comes before scaling so that a square crop keeps the picture's proportions: 200 x 100
  // becomes 200 x 200 and is then resampled to the crop.
  const VisionImage square = MediaProcessing::paddedToSquare(MediaProcessing::linearToSRGB(image));
  const ImageSize crop{static_cast<double>(configuration_.cropSize.width),
                       static_cast<double>(configuration_.cropSize.height)};
  const VisionImage scaled = MediaProcessing::resampleBicubic(square, crop);
  return MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(scaled, mean_, std_));
}

LMCommon::LMInput FastVLMProcessor::prepare(const LMCommon::UserInput& input) {
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  // Only the messages come from the sanitised copy; the images, the tools and the additional
  // context are read from the original input.
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(*tokenizer_);
  PlainValue messages = PlainValue::array();
  for (auto& message : FastVLMMessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  // Stays empty when the caller gave no tools, which the template call can tell apart from an
  // empty list.
  std::optional<PlainValue> tools;
  if (input.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }
  std::vector<LMCommon::TokenID> ids = tokenizer_->applyChatTemplate(messages, tools, input.additionalContext);
  std::vector<std::int32_t> tokens(ids.begin(), ids.end());
  std::optional<arrays::Array> pixels;
  if (!input.images.empty()) {
    // The rendered text, split at each marker; each part encoded on its own.
    const std::string text = tokenizer_->decode(ids, false);
    const std::string marker = "<image>";
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      const std::size_t at = text.find(marker, from);
      // A marker at the very end leaves from equal to text.size(), where substr returns an empty
      // string and does not throw.
      const std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
      if (!part.empty()) parts.push_back(part);
      if (at == std::string::npos) break;
      from = at + marker.size();
    }
    // The ids of the whole rendering served only to recover the text; the ids of the parts replace
    // them.
    tokens.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The placeholder goes before each part but the first, so k parts get k - 1 of them:
      // "A<image>B" gives the ids of A, then -200, then the ids of B.
      if (i > 0) tokens.push_back(imageTokenIndex);
      for (const auto id : tokenizer_->encode(parts[i], true)) tokens.push_back(static_cast<std::int32_t>(id));
    }
    pixels = preprocessImage(VisionImage::fromUserInput(input.images.front()));
  }
  const auto n = static_cast<std::int64_t>(tokens.size());
  // One prompt needs no padding, so the mask is ones throughout, placeholder included.
  LMCommon::LMInput::Text text(arrays::Array(tokens, {1, n}), arrays::ones({1, n}, arrays::Dtype::Int32));
  if (!pixels) return LMCommon::LMInput(std::move(text), std::nullopt);
  return LMCommon::LMInput(std::move(text),
                           LMCommon::LMInput::ProcessedImage{std::move(*pixels), std::nullopt, std::nullopt});
}

}  // namespace LMVision
