// The SmolVLM2 input processor (on the Idefics3 model). The chat is rendered
// with the model's template. A picture is brought down to size.longest_edge,
// resampled (Lanczos) to whole tiles of the tile side m, cut into a grid of
// m × m tiles plus one global view, and every "<image>" the template wrote
// becomes the grid's prompt: each tile's row and column marker and its run of
// image tokens, then the global view's. A video is sampled at a rate that
// falls with its length, each frame resampled to m × m, and a preamble that
// lists every frame with its time is written after the first "User: ".
#pragma once

#include <LMVision/VisionImage.hpp>
#include <LMVision/registry/ModelMatchedProcessor.hpp>

#include <LMCommon/input/UserInputProcessor.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct SmolVLMProcessorConfiguration {
  struct Size {
    std::int64_t longestEdge = 0;
  };
  struct VideoSampling {
    std::int64_t fps = 0;
    std::int64_t maxFrames = 0;
  };
  std::vector<float> imageMean;
  std::vector<float> imageStd;
  Size size;
  Size maxImageSize;
  VideoSampling videoSampling;
  std::optional<std::int64_t> _imageSequenceLength;

  // Image tokens per tile, global view and frame: "image_seq_len", else 64.
  std::int64_t imageSequenceLength() const { return _imageSequenceLength.value_or(64); }

  // Means or deviations with fewer than three values fail as corrupted data.
  static SmolVLMProcessorConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for a tile side, longest edge or
  // image_seq_len below 1.
  void validate() const;
};

// Tiles of a picture: its resampled size and the grid.
struct SmolVLMTiling {
  double width = 0, height = 0;
  std::int64_t rows = 0, columns = 0;
};
// The tiling of a W × H picture, at most `longestEdge` on its longer side
// (never enlarged), in whole tiles of `tileSide`.
SmolVLMTiling smolVLMTiling(double width, double height, std::int64_t longestEdge, std::int64_t tileSide);
// The text every "<image>" becomes for a rows × columns grid.
std::string smolVLMImagePrompt(std::int64_t rows, std::int64_t columns, std::int64_t imageSequenceLength);
// Frames per second for a clip of `seconds`: max(1, (10 - 0.9 · d) · fps).
double smolVLMVideoRate(double seconds, std::int64_t fps);
// "H:MM:SS" of the seconds rounded up; VLMError::processing for a time that
// is not a finite, non-negative number of seconds.
std::string smolVLMTimeText(const LMCommon::MediaTime& time);
// The preamble for frames at `timestamps` of a clip of `duration`.
std::string smolVLMVideoPreamble(const std::vector<LMCommon::MediaTime>& timestamps,
                                 const LMCommon::MediaTime& duration, std::int64_t imageSequenceLength);

class SmolVLMProcessor : public LMCommon::UserInputProcessor, public ModelMatchedProcessor {
 public:
  static constexpr std::int64_t imageTokenId = 49190;
  static constexpr const char* imageToken = "<image>";
  static constexpr const char* fakeImageToken = "<fake_token_around_image>";
  static constexpr const char* globalImageToken = "<global-img>";
  static constexpr const char* defaultVideoSystemMessage =
      "You are a helpful assistant that can understand videos. Describe what type of video this is and what's "
      "happening in it.";

  SmolVLMProcessor(const SmolVLMProcessorConfiguration& configuration,
                   std::shared_ptr<const LMCommon::Tokenizer> tokenizer);

  // Tokens [1, T] with an int8 mask of ones; a picture gives pixels
  // [rows · columns + 1, m, m, 3], a video [frames, m, m, 3] with one THW
  // each. Throws VLMError singleMediaTypeAllowed, singleImageAllowed or
  // singleVideoAllowed before any work; VLMError::processing for a picture
  // prompt the template wrote no "<image>" into and for a clip time that is
  // not a finite number of seconds; the template's, picture's and video's
  // errors.
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override;
  // size.longest_edge squared: a picture decoded to that area keeps a longer
  // side of at least longest_edge, which tiling brings down to it anyway.
  std::optional<std::int64_t> picturePixelBudget() const override;
  // Refuses an Idefics3 model whose picture side is not the tile side or
  // whose features per picture differ from image_seq_len.
  void checkModel(const LMCommon::LanguageModel& model) const override;

  // [N, m, m, 3] of one tone-curved picture: its tiles in grid order, then
  // the global view.
  arrays::Array tilePixels(const VisionImage& toned, const SmolVLMTiling& tiling) const;
  // [1, m, m, 3] of one frame or view, resampled to m × m and normalised
  // (channels first before the transpose).
  arrays::Array squarePlanes(const VisionImage& toned) const;

 private:
  LMCommon::LMInput imageRoad(const LMCommon::UserInput& input, const LMCommon::PlainValue& messages,
                              const std::optional<LMCommon::PlainValue>& tools) const;
  LMCommon::LMInput videoRoad(const LMCommon::UserInput& input, LMCommon::PlainValue messages,
                              const std::optional<LMCommon::PlainValue>& tools) const;

  SmolVLMProcessorConfiguration configuration_;
  std::array<float, 3> mean_{}, std_{};
  std::shared_ptr<const LMCommon::Tokenizer> tokenizer_;
};

}  // namespace LMVision
