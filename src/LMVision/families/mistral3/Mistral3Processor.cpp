/*
 * Turns a chat with at most one picture into the token row, mask and pixels the model takes. The
 * rendered template is decoded back to text so that each image token's text can be widened to one
 * token per merged square, and that count comes from the same picture whose pixels are returned.
 * The constructor sets the largest picture side and checkModel may lower it, so checkModel has to
 * run before prepare for the model's limit to reach the sizing.
 */
#include <LMVision/families/mistral3/Mistral3Processor.hpp>

#include <LMVision/VLMError.hpp>

#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>

namespace LMVision {

using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

arrays::Array mistral3TokenRow(const std::vector<LMCommon::TokenID>& ids) {
  return arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, static_cast<std::int64_t>(ids.size())});
}

arrays::Array mistral3MaskRow(std::size_t length) {
  return arrays::Array(std::vector<std::int32_t>(length, 1), {1, static_cast<std::int64_t>(length)});
}

template <class T, class Read>
std::optional<T> mistral3Optional(const PlainValue& json, const std::string& key, Read read) {
  // An absent key and an explicit null both give nullopt, so the caller's default applies to
  // either.
  const PlainValue* value = decoding::optionalMember(json, key);
  return value && !value->is_null() ? std::optional<T>(read(*value, decoding::Path{key})) : std::nullopt;
}

}  // namespace

PlainValue Mistral3MessageGenerator::generate(const LMCommon::Chat::Message& message) const {
  PlainValue out{{"role", std::string(LMCommon::Chat::rawValue(message.role))},
                 {"content", message.mediaContentParts(LMCommon::MessageContentLayout::imagesThenText)}};
  message.appendToolFields(out);
  return out;
}

Mistral3VLMProcessorConfiguration Mistral3VLMProcessorConfiguration::decode(const PlainValue& json) {
  Mistral3VLMProcessorConfiguration c;
  // Assigns just the Pixtral base part of c, leaving spatialMergeSizeValue for the next line to
  // fill.
  static_cast<PixtralProcessorConfiguration&>(c) = PixtralProcessorConfiguration::decode(json);
  c.spatialMergeSizeValue = mistral3Optional<std::int64_t>(json, "spatial_merge_size", decoding::readInt);
  // The accessor yields 2 for an absent key, so only a stated value can fail here. preprocessImage
  // divides by this number, so zero must not get through.
  if (c.spatialMergeSize() < 1)
    throw LMCommon::DecodingError::dataCorrupted(
        {"spatial_merge_size"}, "spatial_merge_size must be positive, got " + std::to_string(c.spatialMergeSize()));
  return c;
}

PlainValue Mistral3VLMProcessorConfiguration::encode() const {
  PlainValue json = PixtralProcessorConfiguration::encode();
  // Written only when it was given, so a configuration that relied on the default does not gain
  // the key when it is encoded.
  if (spatialMergeSizeValue) json["spatial_merge_size"] = *spatialMergeSizeValue;
  return json;
}

Mistral3VLMProcessor::Mistral3VLMProcessor(const Mistral3VLMProcessorConfiguration& configuration,
                                           std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // The id falls back to 10 both without a tokenizer and when the tokenizer does not know the
  // image token. A null tokenizer is enough for preprocessImage, but prepare dereferences it.
  imageTokenId_ = tokenizer_ ? tokenizer_->convertTokenToId(configuration_.imageToken).value_or(10) : 10;
  const std::int64_t p = configuration_.imageProcessor.patchSize;
  // With 14-pixel patches the budget is 24 · 14 = 336 pixels. A longest edge of 1540 leaves that
  // at 336, while one of 224 lowers it to 224.
  maxSide_ = patchBudget * p;
  if (const auto& edge = configuration_.imageProcessor.size.longestEdge) maxSide_ = std::min(maxSide_, *edge);
}

// Const, yet it changes the mutable maxSide_, and with it the value of picturePixelBudget and the
// size of pictures prepared afterwards.
void Mistral3VLMProcessor::checkModel(const LMCommon::LanguageModel& model) const {
  capLongestEdge(maxSide_, model, "Mistral3 processor");
}

std::pair<PixtralPicture, std::int64_t> Mistral3VLMProcessor::preprocessImage(
    const VisionImage& image, const LMCommon::UserInputProcessing* processing) const {
  const auto& ip = configuration_.imageProcessor;
  const std::int64_t p = ip.patchSize, m = configuration_.spatialMergeSize();
  PixtralPicture picture =
      preparePixtralPicture(image, processing, p, static_cast<double>(maxSide_), false, ip.mean(), ip.deviation());
  // Both divisions round down, matching the merger, which drops rows and columns past the last
  // whole window. For p = 14 and m = 2, a padded 336 × 224 picture has 24 × 16 patches and gives
  // 12 · 8 = 96 tokens; a side of 5 patches counts as 2 squares.
  const std::int64_t n = (picture.paddedHeight / p / m) * (picture.paddedWidth / p / m);
  return {std::move(picture), n};
}

LMCommon::LMInput Mistral3VLMProcessor::prepare(const LMCommon::UserInput& input) {
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(*tokenizer_);
  if (sanitized.images.size() > 1) throw VLMError::singleImageAllowed();
  PlainValue messages = PlainValue::array();
  for (auto& message : Mistral3MessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  std::optional<PlainValue> tools;
  if (sanitized.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *sanitized.tools) tools->push_back(tool);
  }
  const std::vector<LMCommon::TokenID> templated =
      tokenizer_->applyChatTemplate(messages, tools, sanitized.additionalContext);
  // Without a picture the template's ids are returned as they are, with no trip through text.
  if (sanitized.images.empty())
    return LMCommon::LMInput(mistral3TokenRow(templated), mistral3MaskRow(templated.size()));

  const auto [picture, n] =
      preprocessImage(VisionImage::fromUserInput(sanitized.images.front()), &sanitized.processing);
  // A grid one patch high with m = 2 gives 0 · (width / 2) = 0 tokens, which would leave the
  // picture's features no position in the prompt.
  if (n < 1)
    throw VLMError::processing("The picture's padded grid of " +
                               std::to_string(picture.paddedHeight / configuration_.imageProcessor.patchSize) + " × " +
                               std::to_string(picture.paddedWidth / configuration_.imageProcessor.patchSize) +
                               " patches has no whole square of " + std::to_string(configuration_.spatialMergeSize()) +
                               " × " + std::to_string(configuration_.spatialMergeSize()) + " patches");
  const auto copies = static_cast<std::size_t>(n);
  std::vector<LMCommon::TokenID> tokens;
  const std::string text = tokenizer_->decode(templated, false);
  if (text.find(configuration_.imageToken) != std::string::npos) {
    // Each image token text becomes n image tokens between separately
    // encoded pieces; the template's text already holds the leading
    // special tokens, so the pieces are encoded without adding more.
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find(configuration_.imageToken, from);
      const std::string piece = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
      // Two adjacent image tokens, or one at either end of the text, leave an empty piece that
      // adds nothing.
      if (!piece.empty()) {
        const auto encoded = tokenizer_->encode(piece, false);
        tokens.insert(tokens.end(), encoded.begin(), encoded.end());
      }
      // The break comes after the piece is encoded, so the text behind the last image token is
      // kept.
      if (at == std::string::npos) break;
      tokens.insert(tokens.end(), copies, imageTokenId_);
      from = at + configuration_.imageToken.size();
    }
  } else {
    tokens = templated;
    const auto first = std::find(tokens.begin(), tokens.end(), imageTokenId_);
    // The decoded text may lack the token's spelling although its id is present. The first such id
    // is replaced: with id 10 and n = 3, [1, 5, 10, 7] becomes [1, 5, 10, 10, 10, 7].
    if (first != tokens.end()) {
      const auto at = tokens.erase(first);
      tokens.insert(at, copies, imageTokenId_);
    } else {
      // With no image position in the prompt, the run goes to the front, but behind a leading id
      // 1: [1, 5] becomes [1, 10, 10, 10, 5] for n = 3.
      const std::size_t at = !tokens.empty() && tokens.front() == 1 ? 1 : 0;
      tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), copies, imageTokenId_);
    }
  }
  // The size is given in padded pixels, not patches, because the merger derives the patch grid
  // from it.
  LMCommon::LMInput::ProcessedImage image{
      picture.pixels, std::nullopt,
      std::vector<LMCommon::THW>{LMCommon::THW(1, picture.paddedHeight, picture.paddedWidth)}};
  return LMCommon::LMInput(LMCommon::LMInput::Text(mistral3TokenRow(tokens), mistral3MaskRow(tokens.size())),
                           std::move(image));
}

}  // namespace LMVision
