/*
 * Turns a prompt and its pictures into model input: token ids, a mask of ones and, when there are
 * pictures, stacked patches with their grid positions. prepare sends each picture through
 * preprocessImage, which resizes it to targetSize, scales and normalises its pixels and hands them
 * to patchify. The count of real patches that comes back sets how many image tokens replace that
 * picture's placeholder, so the two must stay in step. The constructor validates the
 * configuration, and the arithmetic in the other methods relies on those limits. checkModel is a
 * separate call that compares the patch side with a given model's.
 */
#include <LMVision/families/gemma4/Gemma4UnifiedProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/gemma4/Gemma4Processor.hpp>
#include <LMVision/families/gemma4/Gemma4Unified.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using LMCommon::TokenID;
using namespace LMText::ConfigurationFields;

namespace {

// A bare number is refused, even where a list of one would do. An empty list passes here and is
// left for validate(), which checks the length.
std::vector<double> unifiedNumbers(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_array()) throw LMCommon::DecodingError::typeMismatch(path, "a list of numbers");
  std::vector<double> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_number()) throw LMCommon::DecodingError::typeMismatch(path, "a list of numbers");
    out.push_back(value[i].get<double>());
  }
  return out;
}

// Keeps double precision, because preprocessImage multiplies rescale_factor by 255 and skips the
// scaling when the result rounds to exactly 1.
double unifiedDouble(const PlainValue& value, const decoding::Path& path) {
  if (!value.is_number()) throw LMCommon::DecodingError::typeMismatch(path, "a number");
  return value.get<double>();
}

// Each side is read on its own, so an object that gives only a height leaves the width at its
// default.
Gemma4UnifiedProcessorConfiguration::Size unifiedSize(const PlainValue& value, const decoding::Path& path) {
  decoding::requireObject(value, path);
  Gemma4UnifiedProcessorConfiguration::Size size;
  if (const PlainValue* h = decoding::optionalMember(value, "height"))
    size.height = decoding::readInt(*h, decoding::appending(path, "height"));
  if (const PlainValue* w = decoding::optionalMember(value, "width"))
    size.width = decoding::readInt(*w, decoding::appending(path, "width"));
  return size;
}

[[noreturn]] void refuseUnifiedProcessor(const std::string& message) {
  throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4UnifiedProcessor: " + message);
}

}  // namespace

Gemma4UnifiedProcessorConfiguration Gemma4UnifiedProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  const PlainValue* nested = decoding::optionalMember(json, "image_processor");
  if (nested) decoding::requireObject(*nested, {"image_processor"});
  Gemma4UnifiedProcessorConfiguration c;
  // The three readers report whether they found the key, which lets callers chain alternatives
  // with || and stop at the first hit.
  auto top = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) {
      field = read(*value, decoding::Path{key});
      return true;
    }
    return false;
  };
  auto inner = [&](const char* key, auto& field, auto read) {
    if (const PlainValue* value = nested ? decoding::optionalMember(*nested, key) : nullptr) {
      field = read(*value, decoding::Path{"image_processor", key});
      return true;
    }
    return false;
  };
  // A top-level value wins over the one in image_processor, and the nested one is then neither
  // read nor type-checked.
  auto fallback = [&](const char* key, auto& field, auto read) {
    return top(key, field, read) || inner(key, field, read);
  };
  top("processor_class", c.processorClass, decoding::readString);
  fallback("do_resize", c.doResize, readBool);
  fallback("do_rescale", c.doRescale, readBool);
  fallback("rescale_factor", c.rescaleFactor, unifiedDouble);
  fallback("do_normalize", c.doNormalize, readBool);
  fallback("image_mean", c.imageMean, unifiedNumbers);
  fallback("image_std", c.imageStd, unifiedNumbers);
  fallback("patch_size", c.patchSize, decoding::readInt);
  fallback("pooling_kernel_size", c.poolingKernelSize, decoding::readInt);
  // Both factors come from the file: a product outside 64 bits is left at 0
  // for validate(), which refuses the factor by name.
  if (!fallback("model_patch_size", c.modelPatchSize, decoding::readInt) &&
      __builtin_mul_overflow(c.patchSize, c.poolingKernelSize, &c.modelPatchSize))
    c.modelPatchSize = 0;
  // The place counts before the name: a top-level num_soft_tokens beats a max_soft_tokens inside
  // image_processor. If none of the four is given, the default stands.
  if (!top("max_soft_tokens", c.maxSoftTokens, decoding::readInt) &&
      !top("num_soft_tokens", c.maxSoftTokens, decoding::readInt) &&
      !inner("max_soft_tokens", c.maxSoftTokens, decoding::readInt))
    inner("num_soft_tokens", c.maxSoftTokens, decoding::readInt);
  // Has to come after the soft-token limit is settled, since it copies that value when the key is
  // absent: a file with only max_soft_tokens 280 gets 280 here too.
  if (!top("image_seq_length", c.imageSeqLength, decoding::readInt)) c.imageSeqLength = c.maxSoftTokens;
  top("audio_seq_length", c.audioSeqLength, decoding::readInt);
  top("audio_ms_per_token", c.audioMsPerToken, decoding::readInt);
  fallback("size", c.size, unifiedSize);
  // The token ids are looked up at the top level only; the same keys inside image_processor have
  // no effect.
  top("image_token_id", c.imageTokenId, decoding::readInt);
  top("audio_token_id", c.audioTokenId, decoding::readInt);
  top("video_token_id", c.videoTokenId, decoding::readInt);
  top("boi_token_id", c.boiTokenId, decoding::readInt);
  top("eoi_token_id", c.eoiTokenId, decoding::readInt);
  return c;
}

void Gemma4UnifiedProcessorConfiguration::validate() const {
  const std::pair<const char*, std::int64_t> sizes[] = {{"max_soft_tokens", maxSoftTokens},
                                                        {"image_seq_length", imageSeqLength},
                                                        {"patch_size", patchSize},
                                                        {"pooling_kernel_size", poolingKernelSize},
                                                        {"model_patch_size", modelPatchSize}};
  // With each size at most 2^20, patchSize × poolingKernelSize is at most 2^40, so the integer
  // product below cannot overflow.
  for (const auto& [key, value] : sizes)
    if (value < 1 || value > (std::int64_t{1} << 20))
      refuseUnifiedProcessor(std::string(key) + " must lie between 1 and 2^20, got " + std::to_string(value));
  // The squares are taken in double because a side of 2^40 squared would not fit 64 bits.
  const double u = static_cast<double>(patchSize * poolingKernelSize);
  const double p = static_cast<double>(modelPatchSize);
  // Bounds the pixels behind one picture by both the resize unit and the patch side, which keeps
  // picturePixelBudget() within 64 bits. 280 tokens at a side of 48 come to 645120, far below
  // 2^40.
  if (static_cast<double>(maxSoftTokens) * std::max(u * u, p * p) > std::ldexp(1.0, 40))
    refuseUnifiedProcessor("max_soft_tokens × (patch_size × pooling_kernel_size)² is too large");
  for (const auto* list : {&imageMean, &imageStd})
    if (list->size() != 1 && list->size() != 3)
      refuseUnifiedProcessor(std::string(list == &imageMean ? "image_mean" : "image_std") +
                             " must hold one value or one per channel, got " + std::to_string(list->size()));
  // preprocessImage divides by these values. The check applies even when do_normalize is off.
  for (const double s : imageStd)
    if (s == 0) refuseUnifiedProcessor("image_std must not be 0");
}

// Validation runs on the stored copy, so a processor that exists has passed it. The tokenizer must
// not be null, as prepare dereferences it.
Gemma4UnifiedProcessor::Gemma4UnifiedProcessor(const Gemma4UnifiedProcessorConfiguration& configuration,
                                               std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  configuration_.validate();
}

// One soft token covers a square of u × u pixels: 280 tokens with patch size 16 and pooling 3
// allow 280 × 48 × 48 = 645120 pixels.
std::optional<std::int64_t> Gemma4UnifiedProcessor::picturePixelBudget() const {
  const std::int64_t u = configuration_.patchSize * configuration_.poolingKernelSize;
  return configuration_.maxSoftTokens * u * u;
}

// A model of another type, or one without vision settings, passes without a check. Otherwise the
// sides must agree, because the side fixes the length of a flattened patch.
void Gemma4UnifiedProcessor::checkModel(const LMCommon::LanguageModel& model) const {
  const auto* unified = dynamic_cast<const Gemma4Unified*>(&model);
  if (!unified || !unified->configuration().visionConfiguration) return;
  const std::int64_t side = unified->configuration().visionConfiguration->modelPatchSize();
  if (side != configuration_.modelPatchSize)
    refuseUnifiedProcessor("model_patch_size " + std::to_string(configuration_.modelPatchSize) +
                           " differs from the model's " + std::to_string(side));
}

// Scales the picture, up or down, to fill the budget of T squares while roughly keeping its shape,
// then rounds each side down to a multiple of u. With u = 48 and T = 280, 800 x 600 gives s ≈
// 1.159 and 19 by 14 squares, so 912 x 672 and 266 patches.
std::pair<std::int64_t, std::int64_t> Gemma4UnifiedProcessor::targetSize(double width, double height) const {
  const std::int64_t u = std::max<std::int64_t>(configuration_.patchSize * configuration_.poolingKernelSize, 1);
  const std::int64_t T = std::max<std::int64_t>(configuration_.maxSoftTokens, 1);
  // At least 1 on each side, so the division for the scale never meets a zero area.
  const auto W = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(width)), 1);
  const auto H = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(height)), 1);
  const double s = std::sqrt(static_cast<double>(T) * static_cast<double>(u) * static_cast<double>(u) /
                             (static_cast<double>(W) * static_cast<double>(H)));
  const double ud = static_cast<double>(u);
  // Rounding down rather than to nearest keeps the number of squares within T.
  const std::int64_t w = u * static_cast<std::int64_t>(std::floor(s * static_cast<double>(W) / ud));
  const std::int64_t h = u * static_cast<std::int64_t>(std::floor(s * static_cast<double>(H) / ud));
  if (w != 0 && h != 0) return {w, h};
  // The height rounds to 0 only when the picture is more than T times as wide as it is high. It
  // then becomes a strip one square high, capped at T squares: 10000 x 20 with u = 48 and T = 280
  // gives 13440 x 48. The next line does the same for tall pictures.
  if (w != 0) return {std::max(u, std::min(u * (W / H), T * u)), u};
  if (h != 0) return {u, std::max(u, std::min(u * (H / W), T * u))};
  throw VLMError::processing("Image is too small to resize for Gemma4 unified vision.");
}

// Expects pixels of shape [1, C, h, w] and returns exactly T patch rows, whatever the picture's
// shape.
Gemma4UnifiedPatches Gemma4UnifiedProcessor::patchify(const Array& pixels) const {
  const std::int64_t P = configuration_.modelPatchSize, T = configuration_.maxSoftTokens;
  const std::int64_t C = pixels.dim(1), h = pixels.dim(2), w = pixels.dim(3);
  if (h % P != 0 || w % P != 0)
    throw VLMError::processing("A " + std::to_string(w) + " x " + std::to_string(h) +
                               " picture is not a whole number of " + std::to_string(P) + "-pixel patches");
  const std::int64_t rows = h / P, columns = w / P, count = rows * columns;
  Array patches = arrays::reshape(pixels, {1, C, rows, P, columns, P});
  // Brings the two grid axes to the front before flattening, so that each output row holds one
  // patch, its pixels row by row with the channels last. Flattening without the transpose would
  // mix pixels of different patches.
  patches = arrays::reshape(arrays::transpose(patches, {0, 2, 4, 3, 5, 1}), {count, P * P * C});
  const std::int64_t n = std::min(count, T);
  // Patches beyond T are dropped from the end of the row-by-row order, that is from the bottom of
  // the picture. This can happen when do_resize is off or the patch side is smaller than the
  // resize unit.
  if (count > T) patches = arrays::sliceAxis(patches, 0, 0, T);
  if (count < T) patches = arrays::pad(patches, {{0, T - count}, {0, 0}});
  std::vector<std::int32_t> positions;
  positions.reserve(static_cast<std::size_t>(2 * T));
  // Walks the grid in the same order as the patches, writing x before y. Each patch takes two
  // entries, hence the stop at 2 × n.
  for (std::int64_t j = 0; j < rows && static_cast<std::int64_t>(positions.size()) < 2 * n; ++j)
    for (std::int64_t i = 0; i < columns && static_cast<std::int64_t>(positions.size()) < 2 * n; ++i)
      positions.insert(positions.end(), {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
  // Marks the padding rows with -1 in both coordinates; 0 would read as the top-left patch. With
  // 266 patches and T = 280, 532 entries are real and 28 are -1.
  positions.resize(static_cast<std::size_t>(2 * T), -1);
  return {patches, Array(positions, {T, 2}), n, h, w};
}

Gemma4UnifiedPatches Gemma4UnifiedProcessor::preprocessImage(const VisionImage& image) const {
  const Gemma4UnifiedProcessorConfiguration& c = configuration_;
  VisionImage toned = MediaProcessing::linearToSRGB(image);
  // With do_resize off, the picture's sides must already be multiples of the patch side, or
  // patchify throws.
  if (c.doResize) {
    const ImageRect& extent = toned.extent();
    const auto [w, h] = targetSize(extent.width, extent.height);
    toned = MediaProcessing::resampleBicubic(toned, ImageSize{static_cast<double>(w), static_cast<double>(h)});
  }
  Array pixels = MediaProcessing::asMLXArray(toned);
  // The pixels are treated as running from 0 to 1, so 255 is folded into the factor: a
  // rescale_factor of 1/255 cancels to 1 and needs no multiplication, while do_rescale off brings
  // them to a 0 to 255 scale.
  const float factor = c.doRescale ? static_cast<float>(c.rescaleFactor * 255.0) : 255.0f;
  if (!(c.doRescale && factor == 1.0f)) pixels = arrays::multiply(pixels, Array::scalar(factor, pixels.dtype()));
  if (c.doNormalize) {
    // Shapes the list as [1, n, 1, 1] so that it broadcasts along the channel axis, as one value
    // for all channels or one for each.
    auto channels = [&](const std::vector<double>& values) {
      std::vector<float> v(values.begin(), values.end());
      return arrays::astype(Array(v, {1, static_cast<std::int64_t>(v.size()), 1, 1}), pixels.dtype());
    };
    // Comes after the scaling, so image_mean and image_std apply to the rescaled values.
    pixels = arrays::divide(arrays::subtract(pixels, channels(c.imageMean)), channels(c.imageStd));
  }
  return patchify(pixels);
}

LMCommon::LMInput Gemma4UnifiedProcessor::prepare(const LMCommon::UserInput& input) {
  const Gemma4UnifiedProcessorConfiguration& c = configuration_;
  std::vector<TokenID> ids = gemma4PromptTokens(input, *tokenizer_);
  std::optional<LMCommon::LMInput::ProcessedImage> image;
  // Without pictures the ids go through unchanged, including any image placeholder among them.
  if (!input.images.empty()) {
    std::vector<Array> patches, positions;
    std::vector<std::int64_t> valid;
    std::vector<LMCommon::THW> frames;
    for (const LMCommon::UserInputImage& source : input.images) {
      const VisionImage picture = MediaProcessing::applyResize(VisionImage::fromUserInput(source), &input.processing);
      Gemma4UnifiedPatches one = preprocessImage(picture);
      patches.push_back(std::move(one.patches));
      positions.push_back(std::move(one.positions));
      // Keeps the real count rather than the padded one, because padding rows yield no soft tokens
      // and must get no image tokens.
      valid.push_back(one.validPatches);
      frames.emplace_back(1, one.height, one.width);
    }
    // A placeholder past the pictures gets the configured run, so the
    // model reports the count mismatch in its own words.
    std::vector<TokenID> expanded;
    std::size_t j = 0;
    // Pairs the j-th placeholder with the j-th picture. A picture with 266 real patches turns its
    // one id into the start token, 266 image tokens and, if configured, the end token: 268 ids.
    // The result goes to a new list so that the inserted image tokens are not expanded again.
    for (const TokenID id : ids) {
      if (id != c.imageTokenId) {
        expanded.push_back(id);
        continue;
      }
      const std::int64_t count = j < valid.size() ? valid[j] : c.imageSeqLength;
      expanded.push_back(static_cast<TokenID>(c.boiTokenId));
      expanded.insert(expanded.end(), static_cast<std::size_t>(count), static_cast<TokenID>(c.imageTokenId));
      if (c.eoiTokenId) expanded.push_back(static_cast<TokenID>(*c.eoiTokenId));
      ++j;
    }
    ids = std::move(expanded);
    // Stacking needs equal shapes, which holds because patchify cuts or pads each picture to T
    // rows.
    image =
        LMCommon::LMInput::ProcessedImage{arrays::stack(patches, 0), arrays::stack(positions, 0), std::move(frames)};
  }
  // Measured after the expansion, so that the ids and the mask both cover the inserted image
  // tokens. The batch holds one unpadded prompt, hence a mask of ones.
  const auto length = static_cast<std::int64_t>(ids.size());
  LMCommon::LMInput::Text text(Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, length}),
                               arrays::ones({1, length}, arrays::Dtype::Int8));
  return LMCommon::LMInput(std::move(text), std::move(image));
}

}  // namespace LMVision
