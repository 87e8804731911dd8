/*
 * Turns a chat request into the token ids and pixel batches that the Gemma 4 vision model reads.
 * The configuration is decoded from JSON and validated when the processor is built, so the size
 * arithmetic can rely on its ranges. Preparing a request renders the chat to ids first, then
 * handles the pictures, then the video clips; both passes rewrite the ids, replacing placeholders
 * with runs of soft tokens. Picture runs take their length from the resampled size and video runs
 * from a fixed setting, and both must agree with the number of soft tokens the model later merges.
 */
#include <LMVision/families/gemma4/Gemma4Processor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/families/gemma4/Gemma4MessageGenerator.hpp>
#include <LMVision/families/gemma4/Gemma4Model.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using LMCommon::PlainValue;
using LMCommon::TokenID;
using namespace LMText::ConfigurationFields;

namespace {

// Values past the third are accepted here and not read later. The path must not be empty, since
// its last part names the key in the error.
std::vector<float> gemma4Channels(const PlainValue& value, const decoding::Path& path) {
  std::vector<float> values = readFloatList(value, path);
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        path, path.back() + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

}  // namespace

std::vector<TokenID> gemma4PromptTokens(const LMCommon::UserInput& input, const LMCommon::Tokenizer& tokenizer) {
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(tokenizer);
  PlainValue messages = PlainValue::array();
  for (auto& message : Gemma4MessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  // Stays nullopt when the request has no tools, while an empty tool list becomes an empty array,
  // so the two reach the template as different values.
  std::optional<PlainValue> tools;
  if (input.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }
  return tokenizer.applyChatTemplate(messages, tools, input.additionalContext);
}

Gemma4ProcessorConfiguration Gemma4ProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  const PlainValue* nested = decoding::optionalMember(json, "image_processor");
  if (nested) decoding::requireObject(*nested, {"image_processor"});
  Gemma4ProcessorConfiguration c;
  c.processorClass = requiredText(json, "processor_class");
  // The top level first, then the nested object.
  auto fallback = [&](const char* key, auto& field, auto read) {
    // A key at the top level wins even when the nested object has it too: patch_size 14 outside
    // and 16 inside gives 14. The path handed to the reader names the object the value came from,
    // so a decoding error points at the right place.
    if (const PlainValue* value = decoding::optionalMember(json, key))
      field = read(*value, decoding::Path{key});
    else if (const PlainValue* inner = nested ? decoding::optionalMember(*nested, key) : nullptr)
      field = read(*inner, decoding::Path{"image_processor", key});
  };
  // Keys read this way are not looked up under "image_processor". An absent key keeps the struct's
  // default, so leaving out eoi_token_id still closes the runs with 258882.
  auto topLevel = [&](const char* key, auto& field) {
    if (const PlainValue* value = decoding::optionalMember(json, key)) field = decoding::readInt(*value, {key});
  };
  fallback("do_normalize", c.doNormalize, readBool);
  fallback("image_mean", c.imageMean, gemma4Channels);
  fallback("image_std", c.imageStd, gemma4Channels);
  fallback("image_seq_length", c.imageSeqLength, decoding::readInt);
  fallback("max_soft_tokens", c.maxSoftTokens, decoding::readInt);
  fallback("patch_size", c.patchSize, decoding::readInt);
  fallback("pooling_kernel_size", c.poolingKernelSize, decoding::readInt);
  topLevel("image_token_id", c.imageTokenId);
  topLevel("boi_token_id", c.boiTokenId);
  topLevel("eoi_token_id", c.eoiTokenId);
  topLevel("video_token_id", c.videoTokenId);
  topLevel("video_soft_tokens_per_frame", c.videoSoftTokensPerFrame);
  topLevel("video_max_frames", c.videoMaxFrames);
  return c;
}

void Gemma4ProcessorConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("Gemma4Processor: " + message);
  };
  // The upper bound keeps later products in range: poolingKernelSize × patchSize is then at most
  // 2^40, which fits std::int64_t.
  const std::pair<const char*, std::int64_t> sizes[] = {{"max_soft_tokens", maxSoftTokens},
                                                        {"patch_size", patchSize},
                                                        {"pooling_kernel_size", poolingKernelSize},
                                                        {"video_soft_tokens_per_frame", videoSoftTokensPerFrame},
                                                        {"video_max_frames", videoMaxFrames}};
  for (const auto& [key, value] : sizes)
    if (value < 1 || value > (std::int64_t{1} << 20))
      refuse(std::string(key) + " must lie between 1 and 2^20, got " + std::to_string(value));
  // Computed in double because the factors may reach 2^20 × 2^40 × 2^40 = 2^100, far past
  // std::int64_t. Once this check holds, picturePixelBudget and targetSize can form the same
  // product in integers; the defaults give 280 × 48 × 48 = 645120.
  const double budget = static_cast<double>(maxSoftTokens) * static_cast<double>(poolingKernelSize * patchSize) *
                        static_cast<double>(poolingKernelSize * patchSize);
  if (budget > std::ldexp(1.0, 40)) refuse("max_soft_tokens × (pooling_kernel_size × patch_size)² is too large");
  // Reads three entries, so the list must hold at least that many; gemma4Channels ensures it for
  // decoded configurations. A zero is refused even when doNormalize is off.
  for (std::size_t i = 0; i < 3; ++i)
    if (imageStd[i] == 0) refuse("image_std must not be 0");
}

Gemma4Processor::Gemma4Processor(const Gemma4ProcessorConfiguration& configuration,
                                 std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // Must come before any use of the sizes: targetSize and softTokens divide by them.
  configuration_.validate();
  for (std::size_t i = 0; i < 3; ++i) {
    mean_[i] = configuration_.imageMean[i];
    std_[i] = configuration_.imageStd[i];
  }
}

std::optional<std::int64_t> Gemma4Processor::picturePixelBudget() const {
  const std::int64_t u = configuration_.poolingKernelSize * configuration_.patchSize;
  return configuration_.maxSoftTokens * u * u;
}

// Scales the picture to fill a budget of T cells of u × u pixels, then rounds both sides down to
// whole cells, which keeps the count at or below T. With the defaults (T = 280, u = 48) a 1000 ×
// 500 picture gets s ≈ 1.136; 1135.9 / 48 and 567.9 / 48 round down to 23 × 11 cells, or 1104 ×
// 528 pixels.
std::pair<std::int64_t, std::int64_t> Gemma4Processor::targetSize(std::int64_t W, std::int64_t H) const {
  const std::int64_t T = configuration_.maxSoftTokens, u = configuration_.poolingKernelSize * configuration_.patchSize;
  const std::int64_t budget = T * u * u;
  const double s = std::sqrt(static_cast<double>(budget) / static_cast<double>(std::max<std::int64_t>(W * H, 1)));
  std::int64_t wu = static_cast<std::int64_t>(std::floor(static_cast<double>(W) * s / static_cast<double>(u)));
  std::int64_t hu = static_cast<std::int64_t>(std::floor(static_cast<double>(H) * s / static_cast<double>(u)));
  // A long, thin picture can round one side down to zero cells. That side then gets one cell and
  // the other the aspect ratio, capped at T: 10000 × 10 gives hu = 0, so hu becomes 1 and wu
  // min(1000, 280) = 280, or 13440 × 48 pixels.
  if (hu == 0) {
    hu = 1;
    wu = std::clamp<std::int64_t>(W / std::max<std::int64_t>(H, 1), 1, T);
  } else if (wu == 0) {
    wu = 1;
    hu = std::clamp<std::int64_t>(H / std::max<std::int64_t>(W, 1), 1, T);
  }
  return {wu * u, hu * u};
}

// Expects sides from targetSize, which are multiples of k × p and so divide without remainder:
// 1104 × 528 gives 33 × 69 patches, and 2277 / 9 = 253 soft tokens, the same as 23 × 11 cells.
std::int64_t Gemma4Processor::softTokens(std::int64_t width, std::int64_t height) const {
  const std::int64_t p = configuration_.patchSize, k = configuration_.poolingKernelSize;
  return (height / p) * (width / p) / (k * k);
}

arrays::Array Gemma4Processor::preprocessImage(const VisionImage& image) const {
  const VisionImage toned = MediaProcessing::linearToSRGB(image);
  const ImageRect& extent = toned.extent();
  const auto [w, h] = targetSize(std::llround(extent.width), std::llround(extent.height));
  // Compares the unrounded extent, so a fractional size such as 1103.6 is still resampled to whole
  // pixels.
  const bool sized = extent.width == static_cast<double>(w) && extent.height == static_cast<double>(h);
  VisionImage resized =
      sized ? toned
            : MediaProcessing::resampleBicubic(toned, ImageSize{static_cast<double>(w), static_cast<double>(h)});
  if (configuration_.doNormalize) resized = MediaProcessing::normalizeChannels(resized, mean_, std_);
  return MediaProcessing::asMLXArray(resized);
}

LMCommon::LMInput Gemma4Processor::prepare(const LMCommon::UserInput& input) {
  const Gemma4ProcessorConfiguration& c = configuration_;
  std::vector<TokenID> ids = gemma4PromptTokens(input, *tokenizer_);

  // Appends one soft-token run; 253 soft tokens take 255 ids, or 254 when there is no end token.
  auto run = [&](std::vector<TokenID>& out, std::int64_t token, std::int64_t count) {
    out.push_back(static_cast<TokenID>(c.boiTokenId));
    out.insert(out.end(), static_cast<std::size_t>(count), static_cast<TokenID>(token));
    if (c.eoiTokenId) out.push_back(static_cast<TokenID>(*c.eoiTokenId));
  };

  std::optional<LMCommon::LMInput::ProcessedImage> image;
  if (!input.images.empty()) {
    std::vector<arrays::Array> pixels;
    std::vector<LMCommon::THW> frames;
    std::int64_t Hmax = 0, Wmax = 0;
    for (const LMCommon::UserInputImage& source : input.images) {
      const VisionImage picture = MediaProcessing::applyResize(VisionImage::fromUserInput(source), &input.processing);
      pixels.push_back(preprocessImage(picture));
      frames.emplace_back(1, pixels.back().dim(2), pixels.back().dim(3));
      Hmax = std::max(Hmax, frames.back().h);
      Wmax = std::max(Wmax, frames.back().w);
    }
    // Concatenation needs equal sides, so smaller pictures are padded up to the largest height and
    // width. The frames keep the unpadded sizes, which the soft-token counts below and the model's
    // cropping depend on.
    for (std::size_t i = 0; i < pixels.size(); ++i)
      if (frames[i].h != Hmax || frames[i].w != Wmax)
        pixels[i] = arrays::pad(pixels[i], {{0, 0}, {0, 0}, {0, Hmax - frames[i].h}, {0, Wmax - frames[i].w}});

    std::vector<TokenID> expanded;
    std::size_t m = 0;
    for (const TokenID id : ids) {
      if (id != c.imageTokenId) {
        expanded.push_back(id);
        continue;
      }
      // Placeholders are paired with pictures in order. The error reports the first placeholder
      // without a picture, not the total: two pictures and four placeholders give 2 and 3.
      if (m >= frames.size())
        throw Gemma4Error::imagePlaceholderMismatch(static_cast<std::int64_t>(frames.size()),
                                                    static_cast<std::int64_t>(m + 1));
      run(expanded, c.imageTokenId, softTokens(frames[m].w, frames[m].h));
      ++m;
    }
    ids = std::move(expanded);
    image = LMCommon::LMInput::ProcessedImage{arrays::concatenate(pixels, 0), std::nullopt, std::move(frames)};
  }

  std::optional<LMCommon::LMInput::ProcessedVideo> video;
  if (!input.videos.empty() && c.videoTokenId) {
    const MediaProcessing::DefaultRateFunction rate = [](LMCommon::MediaTime) { return 1.0; };
    const double side = static_cast<double>(videoFrameSide);
    std::vector<arrays::Array> pixels;
    std::vector<std::int64_t> counts;
    for (const LMCommon::UserInputVideo& clip : input.videos) {
      const std::size_t before = pixels.size();
      // Fits the frame inside 432 × 432 with its aspect ratio kept, then stretches it to the
      // square: 1920 × 1080 gets f = 0.225 and becomes 432 × 243 before the resampling.
      const auto perFrame = [&](LMCommon::UserInputVideoFrame frame) {
        const VisionImage picture = VisionImage::fromUserInput(frame.image);
        const ImageRect& extent = picture.extent();
        const double f = std::min(side / extent.width, side / extent.height);
        VisionImage square = MediaProcessing::resampleBicubic(MediaProcessing::linearToSRGB(picture.scaled(f, f)),
                                                              ImageSize{side, side});
        if (c.doNormalize) square = MediaProcessing::normalizeChannels(square, mean_, std_);
        pixels.push_back(MediaProcessing::asMLXArray(square));
        // The converted frame is kept here; the sampler gets a one-pixel
        // stand-in so it holds no second copy of the clip.
        return LMCommon::UserInputVideoFrame::fromPixels({1, 1, {0, 0, 0, 255}}, frame.timeStamp);
      };
      (void)MediaProcessing::sampleVideo(clip, input.processing.video.sampling, rate, c.videoMaxFrames, perFrame);
      counts.push_back(static_cast<std::int64_t>(pixels.size() - before));
    }
    std::vector<TokenID> expanded;
    std::size_t v = 0;
    for (const TokenID id : ids) {
      if (id != *c.videoTokenId) {
        expanded.push_back(id);
        continue;
      }
      // A run has videoSoftTokensPerFrame tokens, not softTokens(432, 432), which is 81 with the
      // default patch and kernel. The Gemma4 model keeps a configured number of soft tokens per
      // frame, so the two settings must match. A clip without frames, or a placeholder past the
      // last clip, leaves no ids.
      if (v < counts.size())
        for (std::int64_t frame = 0; frame < counts[v]; ++frame)
          run(expanded, *c.videoTokenId, c.videoSoftTokensPerFrame);
      ++v;
    }
    ids = std::move(expanded);
    if (!pixels.empty())
      video = LMCommon::LMInput::ProcessedVideo{arrays::concatenate(pixels, 0), std::nullopt, std::nullopt};
  }

  // Taken only after both expansions, since they change the length. The single row has no padding,
  // hence a mask of ones.
  const auto length = static_cast<std::int64_t>(ids.size());
  LMCommon::LMInput::Text text(arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, length}),
                               arrays::ones({1, length}, arrays::Dtype::Int8));
  return LMCommon::LMInput(std::move(text), std::move(image), std::move(video));
}

}  // namespace LMVision
