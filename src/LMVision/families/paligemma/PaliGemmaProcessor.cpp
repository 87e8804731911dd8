/*
 * Prepares one picture and the last message as the tokens, mask and pixels that PaliGemma takes.
 * The model pairs features with positions, so the constructor encodes a probe prompt to prove that
 * the image tokens come first, and prepare builds its prompt through the same promptString.
 * checkModel then compares the settings with a given model, which catches a processor and model
 * that are each valid but do not fit together. After construction the settings, the narrowed means
 * and deviations and the image token id are only read.
 */
#include <LMVision/families/paligemma/PaliGemmaProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/PromptText.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/paligemma/PaliGemmaModel.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Lists longer than three are accepted and kept whole. An element of the wrong type is reported
// with its index in the path, such as image_mean then 1.
std::vector<double> paliGemmaChannels(const PlainValue& json, const std::string& key) {
  const PlainValue& list = decoding::requireMember(json, key, {});
  if (!list.is_array()) throw LMCommon::DecodingError::typeMismatch({key}, "a list of numbers");
  std::vector<double> values;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number()) throw LMCommon::DecodingError::typeMismatch({key, std::to_string(i)}, "a number");
    values.push_back(list[i].get<double>());
  }
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

// Throws on every call, so code after a guarded call may rely on the guard being false. The
// constructor does so when it dereferences the looked-up token id.
void refuseConfiguration(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("PaliGemma processor: " + message);
}

}  // namespace

PaliGemmaProcessorConfiguration PaliGemmaProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  PaliGemmaProcessorConfiguration c;
  c.imageMean = paliGemmaChannels(json, "image_mean");
  c.imageStd = paliGemmaChannels(json, "image_std");
  const PlainValue& size = decoding::requireMember(json, "size", {});
  decoding::requireObject(size, {"size"});
  // The path passed along names the nested key, so an error points at size and width rather than
  // at width alone. Ranges are left to validate.
  c.size.width = decoding::readInt(decoding::requireMember(size, "width", {"size"}), {"size", "width"});
  c.size.height = decoding::readInt(decoding::requireMember(size, "height", {"size"}), {"size", "height"});
  c.imageSequenceLength = requiredInt(json, "image_seq_length");
  return c;
}

void PaliGemmaProcessorConfiguration::validate() const {
  // The limit of 32768 a side also keeps width times height at or below 2^30, so
  // picturePixelBudget cannot overflow.
  const std::int64_t side = std::int64_t{1} << 15;
  if (size.width < 1 || size.height < 1 || size.width > side || size.height > side)
    refuseConfiguration("size must lie between 1 and 32768 a side, got " + std::to_string(size.width) + " x " +
                        std::to_string(size.height));
  if (imageSequenceLength < 1 || imageSequenceLength > (std::int64_t{1} << 20))
    refuseConfiguration("image_seq_length must lie between 1 and 2^20, got " + std::to_string(imageSequenceLength));
  // Reads three entries without a length test. decode guarantees them; a configuration filled in
  // by hand must hold them too.
  for (std::size_t i = 0; i < 3; ++i)
    if (imageStd[i] == 0) refuseConfiguration("image_std must not be 0");
}

PaliGemmaProcessor::PaliGemmaProcessor(const PaliGemmaProcessorConfiguration& configuration,
                                       std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // Must come before the probe, whose prompt length is set by the sequence length being checked
  // here.
  configuration_.validate();
  for (std::size_t i = 0; i < 3; ++i) {
    mean_[i] = static_cast<float>(configuration_.imageMean[i]);
    std_[i] = static_cast<float>(configuration_.imageStd[i]);
  }
  const auto image = tokenizer_->convertTokenToId(imagePlaceholder);
  if (!image) refuseConfiguration("the tokenizer has no \"<image>\" token");
  imageTokenId_ = *image;
  // The model matches features to positions, so the encoded prompt must
  // start with exactly the image tokens.
  const std::vector<LMCommon::TokenID> probe = tokenizer_->encode(promptString("probe"), true);
  const auto n = static_cast<std::size_t>(configuration_.imageSequenceLength);
  std::size_t leading = 0;
  while (leading < probe.size() && probe[leading] == imageTokenId_) ++leading;
  // The count must match exactly. With 256 placeholders, a tokenizer that puts its own token in
  // front gives 0 leading image tokens, and one that does not map each placeholder to one image
  // token gives some other count; both are refused.
  if (leading != n)
    refuseConfiguration("the tokenizer's encoding of a prompt does not start with its " + std::to_string(n) +
                        " image tokens (" + std::to_string(leading) + " lead it" +
                        (probe.empty() || probe[0] == imageTokenId_ ? "" : ", after another token") + ")");
}

std::string PaliGemmaProcessor::promptString(const std::string& text) const {
  std::string prompt;
  // The placeholder has 7 characters, so 256 of them reserve 1792. The extra 8 leave room for the
  // newline and a short beginning text; a longer one merely makes the string grow.
  prompt.reserve(static_cast<std::size_t>(configuration_.imageSequenceLength) * 7 + text.size() + 8);
  for (std::int64_t i = 0; i < configuration_.imageSequenceLength; ++i) prompt += imagePlaceholder;
  // Placed after the placeholders, since in front it would shift the image tokens away from
  // position 0. A tokenizer without such a token adds nothing.
  prompt += tokenizer_->bosToken().value_or("");
  prompt += text;
  prompt += "\n";
  return prompt;
}

std::optional<std::int64_t> PaliGemmaProcessor::picturePixelBudget() const {
  return configuration_.size.width * configuration_.size.height;
}

void PaliGemmaProcessor::checkModel(const LMCommon::LanguageModel& model) const {
  const auto* pali = dynamic_cast<const PaliGemma*>(&model);
  // Models of other types are accepted without any comparison.
  if (!pali) return;
  const auto& c = pali->configuration();
  // The model derives its count from its own sizes: an image of 224 with patches of 14 gives 16 a
  // side and 256 features.
  if (configuration_.imageSequenceLength != c.patchCount())
    refuseConfiguration("image_seq_length " + std::to_string(configuration_.imageSequenceLength) +
                        " differs from the model's " + std::to_string(c.patchCount()) + " image features");
  const std::int64_t side = c.visionConfiguration.imageSize;
  if (configuration_.size.width != side || configuration_.size.height != side)
    refuseConfiguration("size " + std::to_string(configuration_.size.width) + " x " +
                        std::to_string(configuration_.size.height) + " differs from the vision image_size " +
                        std::to_string(side));
  // The model locates picture positions by its own id. With a different one, the placeholders
  // would count as text and the features would be discarded.
  if (c.imageTokenIndex != imageTokenId_)
    refuseConfiguration("the model's image_token_index " + std::to_string(c.imageTokenIndex) +
                        " is not the tokenizer's \"<image>\" (" + std::to_string(imageTokenId_) + ")");
}

arrays::Array PaliGemmaProcessor::preprocessImage(const VisionImage& image,
                                                  const LMCommon::UserInputProcessing* processing) const {
  const VisionImage toned = MediaProcessing::linearToSRGB(image);
  const VisionImage resized = MediaProcessing::applyResize(toned, processing);
  // Runs whatever the request's resize produced, so the output always has the configured size, at
  // the cost of the picture's proportions.
  const VisionImage exact = MediaProcessing::resampleBicubic(
      resized,
      ImageSize{static_cast<double>(configuration_.size.width), static_cast<double>(configuration_.size.height)});
  return MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(exact, mean_, std_));
}

LMCommon::LMInput PaliGemmaProcessor::prepare(const LMCommon::UserInput& input) {
  // Both picture checks come before encoding, so a refused request costs no tokenising.
  if (input.images.empty()) throw VLMError::imageRequired();
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  // Encoded with the same flag as the constructor's probe, which is what lets the probe's result
  // stand for this prompt.
  const std::vector<LMCommon::TokenID> ids = tokenizer_->encode(promptString(lastMessageText(input.prompt())), true);
  const auto L = static_cast<std::int64_t>(ids.size());
  arrays::Array tokens(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, L});
  arrays::Array mask(std::vector<std::int8_t>(ids.size(), 1), {1, L});
  const arrays::Array pixels = preprocessImage(VisionImage::fromUserInput(input.images.front()), &input.processing);
  const std::int64_t W = configuration_.size.width, H = configuration_.size.height;
  // The frame entry is one frame, then height, then width, in pixels and not in patches.
  LMCommon::LMInput::ProcessedImage image{pixels, std::nullopt, std::vector<LMCommon::THW>{LMCommon::THW(1, H, W)}};
  return LMCommon::LMInput(LMCommon::LMInput::Text(std::move(tokens), std::move(mask)), std::move(image));
}

}  // namespace LMVision
