/*
 * Prepares a chat with one picture, one video or neither for the model. prepare refuses
 * unsupported media counts, builds the messages and picks a road. imageRoad cuts the picture into
 * tiles plus a whole view, while videoRoad turns each sampled frame into one square. Both decode
 * the templated ids back to text, put in labels and runs of image tokens, and encode again.
 * Pictures must be stacked in the order of their runs in the text, because the model pairs run i
 * with picture i.
 */
#include <LMVision/families/idefics3/SmolVLMProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/families/idefics3/Idefics3Model.hpp>
#include <LMVision/families/idefics3/Idefics3Processor.hpp>
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <cstdio>

namespace LMVision {

using LMCommon::PlainValue;
using LMCommon::TokenID;
using namespace LMText::ConfigurationFields;

namespace smolvlmprocessor {

SmolVLMProcessorConfiguration::Size sizeAt(const PlainValue& json, const std::string& key) {
  const PlainValue& size = decoding::requireMember(json, key, {});
  decoding::requireObject(size, {key});
  return {decoding::readInt(decoding::requireMember(size, "longest_edge", {key}), {key, "longest_edge"})};
}

std::vector<float> channels(const PlainValue& json, const std::string& key) {
  std::vector<float> values = readFloatList(decoding::requireMember(json, key, {}), {key});
  if (values.size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(values.size()));
  return values;
}

// The shared last step of the text, picture and video roads: one row of 32-bit ids and a mask of
// ones of the same length, since nothing is padded.
LMCommon::LMInput tokenInput(const std::vector<TokenID>& ids, std::optional<LMCommon::LMInput::ProcessedImage> image) {
  const auto n = static_cast<std::int64_t>(ids.size());
  LMCommon::LMInput::Text text(arrays::Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}),
                               arrays::ones({1, n}, arrays::Dtype::Int8));
  return LMCommon::LMInput(std::move(text), std::move(image));
}

// count must not be negative, as it is cast to an unsigned size for the reservation; validate
// keeps the image sequence length at 1 or more.
std::string repeated(const std::string& text, std::int64_t count) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out += text;
  return out;
}

// Core Media style flags a time stamp may carry that make it no number.
constexpr std::uint32_t infiniteOrIndefinite = 4 | 8 | 16;

// A time scale of 0 or less yields NAN, which the finite test then refuses together with flagged
// and negative times. A value of 90 at a scale of 60 gives 1.5 seconds.
double finiteSeconds(const LMCommon::MediaTime& time) {
  const double seconds = time.timescale > 0 ? static_cast<double>(time.value) / time.timescale : NAN;
  if ((time.flags & infiniteOrIndefinite) != 0 || !std::isfinite(seconds) || seconds < 0)
    throw VLMError::processing("The video's duration or a frame's time is not a finite number of seconds");
  return seconds;
}

}  // namespace smolvlmprocessor

SmolVLMProcessorConfiguration SmolVLMProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  SmolVLMProcessorConfiguration c;
  c.imageMean = smolvlmprocessor::channels(json, "image_mean");
  c.imageStd = smolvlmprocessor::channels(json, "image_std");
  c.size = smolvlmprocessor::sizeAt(json, "size");
  c.maxImageSize = smolvlmprocessor::sizeAt(json, "max_image_size");
  // video_sampling and both its keys are required even if no video is ever given; image_seq_len
  // alone may be missing.
  const PlainValue& sampling = decoding::requireMember(json, "video_sampling", {});
  decoding::requireObject(sampling, {"video_sampling"});
  c.videoSampling.fps =
      decoding::readInt(decoding::requireMember(sampling, "fps", {"video_sampling"}), {"video_sampling", "fps"});
  c.videoSampling.maxFrames = decoding::readInt(decoding::requireMember(sampling, "max_frames", {"video_sampling"}),
                                                {"video_sampling", "max_frames"});
  if (const PlainValue* length = decoding::optionalMember(json, "image_seq_len"))
    c._imageSequenceLength = decoding::readInt(*length, {"image_seq_len"});
  return c;
}

PlainValue SmolVLMProcessorConfiguration::encode() const {
  PlainValue json = PlainValue::object();
  json["image_mean"] = imageMean;
  json["image_std"] = imageStd;
  json["size"] = PlainValue{{"longest_edge", size.longestEdge}};
  json["max_image_size"] = PlainValue{{"longest_edge", maxImageSize.longestEdge}};
  json["video_sampling"] = PlainValue{{"fps", videoSampling.fps}, {"max_frames", videoSampling.maxFrames}};
  if (_imageSequenceLength) json["image_seq_len"] = *_imageSequenceLength;
  return json;
}

void SmolVLMProcessorConfiguration::validate() const {
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("SmolVLM processor: " + message);
  };
  // The tile side is a divisor in smolVLMTiling and the longest edge limits the scaled size there,
  // so neither may be 0.
  if (maxImageSize.longestEdge < 1) refuse("max_image_size.longest_edge must be positive");
  if (size.longestEdge < 1) refuse("size.longest_edge must be positive");
  if (imageSequenceLength() < 1) refuse("image_seq_len must be positive");
}

// Sizes the grid for a picture whose sides are both positive: shrink to the longest edge, then
// round up to whole tiles. For 1000 × 500 with an edge of 1536 and tiles of 384, nothing is
// shrunk, the width is 3 · 384 = 1152 and the height ceil(576 / 384) · 384 = 768, giving 2 rows
// and 3 columns.
SmolVLMTiling smolVLMTiling(double W, double H, std::int64_t longestEdge, std::int64_t tileSide) {
  const double m = static_cast<double>(tileSide);
  const double L = std::min(std::max(W, H), static_cast<double>(longestEdge));
  // L is at most the longer side, so this step does not enlarge: 3072 × 1024 with an edge of 1536
  // gives min(0.5, 1.5) = 0.5, hence 1536 × 512.
  const double s = std::min(L / W, L / H);
  // A sliver of a picture still keeps one pixel a side.
  const double w1 = std::max(1.0, std::round(W * s)), h1 = std::max(1.0, std::round(H * s));
  const double a = w1 / h1;
  SmolVLMTiling t;
  // The longer side is rounded first, and the shorter one follows from that rounded value and the
  // ratio, not from its own scaled size. A square takes the first branch.
  if (W >= H) {
    t.width = std::ceil(w1 / m) * m;
    t.height = std::ceil((t.width / a) / m) * m;
  } else {
    t.height = std::ceil(h1 / m) * m;
    t.width = std::ceil((a * t.height) / m) * m;
  }
  t.rows = static_cast<std::int64_t>(std::ceil(t.height / m));
  t.columns = static_cast<std::int64_t>(std::ceil(t.width / m));
  return t;
}

// Writes one run for each tile, row by row with labels from 1, and a last run for the whole
// picture; tilePixels stacks its pictures in this order. A 2 × 3 grid gives 7 runs, so 64 tokens a
// run make 448 image tokens.
std::string smolVLMImagePrompt(std::int64_t rows, std::int64_t columns, std::int64_t imageSequenceLength) {
  const std::string I = smolvlmprocessor::repeated(SmolVLMProcessor::imageToken, imageSequenceLength);
  const std::string F = SmolVLMProcessor::fakeImageToken;
  std::string out;
  for (std::int64_t r = 1; r <= rows; ++r) {
    for (std::int64_t c = 1; c <= columns; ++c)
      out += F + "<row_" + std::to_string(r) + "_col_" + std::to_string(c) + ">" + I;
    out += "\n";
  }
  return out + "\n" + F + SmolVLMProcessor::globalImageToken + I + F;
}

// The rate falls in a straight line with the length and stops at 1. With fps = 1, a clip of 5
// seconds gives 10 − 4.5 = 5.5, and one of 10 seconds or more gives 1.
double smolVLMVideoRate(double seconds, std::int64_t fps) {
  return std::max(1.0, (10.0 - 0.9 * seconds) * static_cast<double>(fps));
}

std::string smolVLMTimeText(const LMCommon::MediaTime& time) {
  // Part seconds round up: 3661.2 becomes 3662 and prints as 1:01:02. Hours are not padded.
  const auto S = static_cast<long long>(std::ceil(smolvlmprocessor::finiteSeconds(time)));
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", S / 3600, (S % 3600) / 60, S % 60);
  return text;
}

std::string smolVLMVideoPreamble(const std::vector<LMCommon::MediaTime>& timestamps,
                                 const LMCommon::MediaTime& duration, std::int64_t imageSequenceLength) {
  const std::string I = smolvlmprocessor::repeated(SmolVLMProcessor::imageToken, imageSequenceLength);
  const std::string F = SmolVLMProcessor::fakeImageToken, G = SmolVLMProcessor::globalImageToken;
  std::string out = "You are provided the following series of " + std::to_string(timestamps.size()) +
                    " frames from a " + smolVLMTimeText(duration) + " [H:MM:SS] video.\n";
  // Each frame gets one run and no tile label, since videoRoad stacks one square a frame. The
  // number of timestamps must therefore equal the number of stacked frames.
  for (const auto& time : timestamps) out += "\nFrame from " + smolVLMTimeText(time) + ":" + F + G + I + F;
  return out + "\n\n";
}

SmolVLMProcessor::SmolVLMProcessor(const SmolVLMProcessorConfiguration& configuration,
                                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration),
      mean_(firstThreeChannels(configuration.imageMean)),
      std_(firstThreeChannels(configuration.imageStd)),
      tokenizer_(std::move(tokenizer)) {
  configuration_.validate();
}

std::optional<std::int64_t> SmolVLMProcessor::picturePixelBudget() const {
  return configuration_.size.longestEdge * configuration_.size.longestEdge;
}

void SmolVLMProcessor::checkModel(const LMCommon::LanguageModel& model) const {
  const auto* idefics = dynamic_cast<const Idefics3*>(&model);
  if (!idefics) return;
  auto refuse = [](const std::string& message) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("SmolVLM processor: " + message);
  };
  const auto& c = idefics->configuration();
  // Tiles are cut at max_image_size, so that side must be the tower's input side, or
  // inputEmbeddings would refuse the pixels later.
  if (c.visionConfig.imageSize != configuration_.maxImageSize.longestEdge)
    refuse("the vision image_size " + std::to_string(c.visionConfig.imageSize) + " is not the tile side " +
           std::to_string(configuration_.maxImageSize.longestEdge));
  if (c.featuresPerImage() != configuration_.imageSequenceLength())
    refuse("the model gives " + std::to_string(c.featuresPerImage()) + " features a picture, image_seq_len is " +
           std::to_string(configuration_.imageSequenceLength()));
}

// Stretches the whole picture to one tile without keeping the aspect ratio. The planes stay
// channels first; the callers stack them and move the channels last in one step.
arrays::Array SmolVLMProcessor::squarePlanes(const VisionImage& toned) const {
  const double m = static_cast<double>(configuration_.maxImageSize.longestEdge);
  const VisionImage square = MediaProcessing::resampleLanczos(toned, ImageSize{m, m});
  return MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(square, mean_, std_));
}

arrays::Array SmolVLMProcessor::tilePixels(const VisionImage& toned, const SmolVLMTiling& tiling) const {
  const double m = static_cast<double>(configuration_.maxImageSize.longestEdge);
  const VisionImage resized = MediaProcessing::resampleLanczos(toned, ImageSize{tiling.width, tiling.height});
  std::vector<arrays::Array> pictures;
  for (std::int64_t r = 0; r < tiling.rows; ++r)
    for (std::int64_t c = 0; c < tiling.columns; ++c) {
      const double x = static_cast<double>(c) * m, y = static_cast<double>(r) * m;
      // For an 1152 × 768 picture and tiles of 384, r = 1 and c = 2 cut at x = 768, y = 384. The
      // crop is then moved back to the origin.
      const ImageRect rect{x, y, std::min(x + m, tiling.width) - x, std::min(y + m, tiling.height) - y};
      const VisionImage tile = resized.cropped(rect).translated(-x, -y);
      pictures.push_back(MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(tile, mean_, std_)));
    }
  // The whole view is made from the toned picture, not the resized one, so it is resampled once.
  // It comes last, as in the prompt.
  pictures.push_back(squarePlanes(toned));
  return arrays::transpose(arrays::concatenate(pictures, 0), {0, 2, 3, 1});
}

LMCommon::LMInput SmolVLMProcessor::prepare(const LMCommon::UserInput& input) {
  const std::size_t images = input.images.size(), videos = input.videos.size();
  if (images > 0 && videos > 0) throw VLMError::singleMediaTypeAllowed();
  if (images > 1) throw VLMError::singleImageAllowed();
  if (images == 0 && videos > 1) throw VLMError::singleVideoAllowed();

  // Messages come from the sanitized copy; pictures, videos and tools are still read from input.
  const LMCommon::UserInput sanitized = input.removingSpecialTokenLabels(*tokenizer_);
  PlainValue messages = PlainValue::array();
  for (auto& message : Qwen2VLMessageGenerator().generate(sanitized)) messages.push_back(std::move(message));
  std::optional<PlainValue> tools;
  if (input.tools) {
    tools = PlainValue::array();
    for (const auto& tool : *input.tools) tools->push_back(tool);
  }
  if (images == 1) return imageRoad(input, messages, tools);
  if (videos == 1) return videoRoad(input, std::move(messages), tools);
  return smolvlmprocessor::tokenInput(tokenizer_->applyChatTemplate(messages, tools, input.additionalContext),
                                      std::nullopt);
}

LMCommon::LMInput SmolVLMProcessor::imageRoad(const LMCommon::UserInput& input, const PlainValue& messages,
                                              const std::optional<PlainValue>& tools) const {
  // The ids are turned back into text with special tokens kept, because the marker has to be found
  // as text and replaced by a longer prompt before the final encoding.
  std::string text = tokenizer_->decode(tokenizer_->applyChatTemplate(messages, tools, input.additionalContext), false);
  // Without the marker the picture's tokens would never reach the prompt and
  // the reply would ignore the picture.
  const std::string marker = imageToken;
  if (text.find(marker) == std::string::npos)
    throw VLMError::processing("The chat template wrote no " + marker + " for the picture");

  const VisionImage toned = MediaProcessing::linearToSRGB(VisionImage::fromUserInput(input.images.front()));
  const ImageRect& extent = toned.extent();
  const SmolVLMTiling tiling = smolVLMTiling(extent.width, extent.height, configuration_.size.longestEdge,
                                             configuration_.maxImageSize.longestEdge);
  arrays::Array pixels = tilePixels(toned, tiling);

  // Text and pixels use the same tiling, so each inserted prompt has as many runs as there are
  // stacked pictures.
  const std::string prompt = smolVLMImagePrompt(tiling.rows, tiling.columns, configuration_.imageSequenceLength());
  std::string expanded;
  std::size_t from = 0;
  // The search resumes in text after the marker, not in expanded, because the inserted prompt
  // holds the marker many times itself.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
    expanded.append(text, from, at - from);
    expanded += prompt;
    from = at + marker.size();
  }
  expanded.append(text, from, std::string::npos);
  return smolvlmprocessor::tokenInput(tokenizer_->encode(expanded, true),
                                      LMCommon::LMInput::ProcessedImage{std::move(pixels), std::nullopt, std::nullopt});
}

LMCommon::LMInput SmolVLMProcessor::videoRoad(const LMCommon::UserInput& input, PlainValue messages,
                                              const std::optional<PlainValue>& tools) const {
  bool hasSystem = false;
  for (const PlainValue& message : messages)
    if (message.is_object() && message.contains("role") && message["role"].is_string() &&
        message["role"].get<std::string>() == "system")
      hasSystem = true;
  // The default system message goes in only if no message has that role, and it must be there
  // before the template is applied.
  if (!hasSystem)
    messages.insert(
        messages.begin(),
        PlainValue{
            {"role", "system"},
            {"content", PlainValue::array({PlainValue{{"type", "text"}, {"text", defaultVideoSystemMessage}}})}});
  const std::string text =
      tokenizer_->decode(tokenizer_->applyChatTemplate(messages, tools, input.additionalContext), false);

  const std::int64_t fps = configuration_.videoSampling.fps;
  const MediaProcessing::DefaultRateFunction rate = [fps](LMCommon::MediaTime duration) {
    return smolVLMVideoRate(smolvlmprocessor::finiteSeconds(duration), fps);
  };
  std::vector<arrays::Array> frames;
  const auto perFrame = [&](LMCommon::UserInputVideoFrame frame) {
    frames.push_back(squarePlanes(MediaProcessing::linearToSRGB(VisionImage::fromUserInput(frame.image))));
    // The converted frame is kept here; the sampler gets a one-pixel stand-in
    // so it holds no second copy of the clip.
    return LMCommon::UserInputVideoFrame::fromPixels({1, 1, {0, 0, 0, 255}}, frame.timeStamp);
  };
  // perFrame fills frames as a side effect, so the pictures are taken from there and only the
  // timestamps and the total duration from the result.
  const ProcessedFrames sampled = MediaProcessing::sampleVideo(input.videos.front(), &input.processing, rate,
                                                               MediaProcessing::unlimitedFrames, perFrame);
  if (frames.empty()) throw VLMError::processing("The video gave no frames");
  const std::string preamble =
      smolVLMVideoPreamble(sampled.timestamps, sampled.totalDuration, configuration_.imageSequenceLength());

  const std::string user = "User: ";
  const std::size_t at = text.find(user);
  // The preamble goes right after the first "User: ", so "User: Hi" keeps its label in front and
  // Hi behind the frames. A text without that label gets the preamble on a new line at its end.
  const std::string prompt = at == std::string::npos
                                 ? text + "\n" + preamble
                                 : text.substr(0, at + user.size()) + preamble + text.substr(at + user.size());
  const std::int64_t m = configuration_.maxImageSize.longestEdge;
  std::vector<LMCommon::THW> grid;
  // Each frame adds its index and the tile side twice, so the fourth frame with tiles of 384 gives
  // (3, 384, 384).
  for (std::size_t k = 0; k < frames.size(); ++k) grid.emplace_back(static_cast<std::int64_t>(k), m, m);
  arrays::Array pixels = arrays::transpose(arrays::concatenate(frames, 0), {0, 2, 3, 1});
  return smolvlmprocessor::tokenInput(
      tokenizer_->encode(prompt, true),
      LMCommon::LMInput::ProcessedImage{std::move(pixels), std::nullopt, std::move(grid)});
}

}  // namespace LMVision
