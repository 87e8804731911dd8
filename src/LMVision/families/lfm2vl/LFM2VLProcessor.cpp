/*
 * Turns a chat request with optional pictures into the token ids, pixel rows and patch grids that
 * the model takes. The configuration is decoded from JSON, and the processor's constructor
 * validates it and fixes the channel statistics. In prepare, the messages are rendered to ids
 * first; each picture then goes through preprocess, which yields its flattened patches and its
 * patch grid. That grid drives both the number of image tokens written into the prompt and the
 * frames handed over beside the pixels, so the two must stay in step with how the model folds
 * patches.
 */
#include <LMVision/families/lfm2vl/LFM2VLProcessor.hpp>

#include <LMVision/MediaProcessing.hpp>
#include <LMVision/families/qwenvl/Qwen2VLMessageGenerator.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMText/registry/ConfigurationFields.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>

namespace LMVision {

using arrays::Array;
using LMCommon::PlainValue;
using namespace LMText::ConfigurationFields;

namespace {

// Used when the tokenizer has no id for "<image>".
constexpr LMCommon::TokenID lfm2VLDefaultImageToken = 396;

// An absent key stays empty, so the constructor's default applies. A list longer than three is
// kept whole, but later code reads just its first three values.
std::optional<std::vector<float>> channelList(const PlainValue& json, const std::string& key) {
  auto values = optional<std::vector<float>>(json, key, readFloatList);
  if (values && values->size() < 3)
    throw LMCommon::DecodingError::dataCorrupted(
        {key}, key + " must hold a value for each of red, green and blue, got " + std::to_string(values->size()));
  return values;
}

}  // namespace

LFM2VLProcessorConfiguration LFM2VLProcessorConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  LFM2VLProcessorConfiguration c;
  c.imageMean = channelList(json, "image_mean");
  c.imageStd = channelList(json, "image_std");
  c.tileSize = optional<std::int64_t>(json, "tile_size", decoding::readInt);
  c.encoderPatchSize = optional<std::int64_t>(json, "encoder_patch_size", decoding::readInt);
  c.maxTiles = optional<std::int64_t>(json, "max_tiles", decoding::readInt);
  c.downsampleFactor = optional<std::int64_t>(json, "downsample_factor", decoding::readInt);
  return c;
}

// Checks the values after defaults are filled in, so a given tile_size of 8 with no
// encoder_patch_size is refused against the default patch of 16.
void LFM2VLProcessorConfiguration::validate() const {
  auto refuse = [](const std::string& what) {
    throw LMCommon::ModelFactoryError::invalidConfiguration("LFM2-VL processor: " + what);
  };
  const std::pair<const char*, std::int64_t> sizes[] = {{"tile_size", tile()},
                                                        {"encoder_patch_size", patch()},
                                                        {"max_tiles", tiles()},
                                                        {"downsample_factor", downsample()}};
  for (const auto& [key, value] : sizes)
    if (value < 1 || value > 65536)
      refuse(std::string(key) + " must lie between 1 and 65536 (got " + std::to_string(value) + ")");
  // A patch larger than the tile would make tile / patch zero in preprocess, leaving a picture
  // without a single patch.
  if (patch() > tile())
    refuse("encoder_patch_size (" + std::to_string(patch()) + ") must not exceed tile_size (" + std::to_string(tile()) +
           ")");
  if (imageStd)
    for (std::size_t i = 0; i < 3; ++i)
      if ((*imageStd)[i] == 0) refuse("image_std must not be 0");
}

LFM2VLProcessor::LFM2VLProcessor(const LFM2VLProcessorConfiguration& configuration,
                                 std::shared_ptr<const LMCommon::Tokenizer> tokenizer)
    : configuration_(configuration), tokenizer_(std::move(tokenizer)) {
  // Runs before any size is used as a divisor. A configuration filled by hand rather than through
  // decode needs at least three values in each list it sets, since both validate and the loop
  // below index the first three.
  configuration_.validate();
  for (std::size_t i = 0; i < 3; ++i) {
    mean_[i] = configuration_.imageMean ? (*configuration_.imageMean)[i] : 0.5f;
    std_[i] = configuration_.imageStd ? (*configuration_.imageStd)[i] : 0.5f;
  }
}

// Each side gets the number of tiles needed to cover it, held between 1 and max_tiles. With tile
// 512 and 10 tiles, a picture 1300 wide and 500 high gives 1 row and 3 columns; a width of 9000
// would need 18 and is held at 10.
std::pair<std::int64_t, std::int64_t> LFM2VLProcessor::tileGrid(double width, double height) const {
  const double T = static_cast<double>(configuration_.tile());
  const std::int64_t K = configuration_.tiles();
  auto count = [&](double side) {
    // Dropping the fraction first keeps a side of 512.4, as scaling can produce, from asking for a
    // second tile.
    const double whole = std::floor(side);
    return std::max<std::int64_t>(1, std::min<std::int64_t>(K, static_cast<std::int64_t>(std::ceil(whole / T))));
  };
  return {count(height), count(width)};
}

LFM2VLProcessor::Preprocessed LFM2VLProcessor::preprocess(const VisionImage& source,
                                                          const std::optional<LMCommon::MediaSize>& resize) const {
  VisionImage image = source;
  if (resize) {
    const ImageRect& e = image.extent();
    // The smaller ratio keeps the aspect ratio and fits both sides in the box. It is not capped at
    // 1, so a small picture is enlarged.
    const double s = std::min(resize->width / e.width, resize->height / e.height);
    image = image.scaled(s, s);
  }
  // The grid is taken after the resize, so the box can lower the tile count: 2000 × 1000 needs 2
  // rows of 4 tiles, but fitted into 1000 × 1000 it becomes 1000 × 500 and needs 1 row of 2.
  const auto [rows, cols] = tileGrid(image.extent().width, image.extent().height);
  const std::int64_t T = configuration_.tile(), P = configuration_.patch();
  // The tone curve comes before the resampling, so the bicubic filter blends sRGB values; swapping
  // the two steps would change the pixels.
  const VisionImage toned = MediaProcessing::linearToSRGB(image);
  const VisionImage tiled =
      MediaProcessing::resampleBicubic(toned, ImageSize{static_cast<double>(cols * T), static_cast<double>(rows * T)});
  const Array channelsFirst = MediaProcessing::asMLXArray(MediaProcessing::normalizeChannels(tiled, mean_, std_));
  const Array pixels = arrays::transpose(channelsFirst, {0, 2, 3, 1});  // [1, H, W, 3]
  // Patches are counted per tile and then multiplied. With tile 512 and patch 16 a tile is 32
  // patches a side, so 2 × 3 tiles give a 64 × 96 grid.
  const std::int64_t m = rows * (T / P), o = cols * (T / P);
  // A tile that is not a whole number of patches leaves its last pixels
  // out of every patch.
  Array whole = pixels;
  // With tile 500 and patch 16 a tile counts 31 patches, so two tiles use 992 of 1000 pixels. The
  // crop is needed for the reshape below to match the element count.
  if (m * P != pixels.dim(1) || o * P != pixels.dim(2))
    whole = arrays::sliceAxis(arrays::sliceAxis(pixels, 1, 0, m * P), 2, 0, o * P);
  Array patches = arrays::reshape(whole, {1, m, P, o, P, 3});
  // The transpose puts the two grid axes ahead of the two in-patch axes. Flattening without it
  // would mix pixels of neighbouring patches in one row.
  patches = arrays::reshape(arrays::transpose(patches, {0, 1, 3, 2, 4, 5}), {1, m * o, P * P * 3});
  return {patches, m, o};
}

// A run counts as one placeholder whatever its length. With image token 9 and counts {3}, the ids
// 5 9 9 7 become 5 9 9 9 7.
std::vector<LMCommon::TokenID> LFM2VLProcessor::expandPlaceholders(const std::vector<LMCommon::TokenID>& ids,
                                                                   LMCommon::TokenID imageToken,
                                                                   const std::vector<std::int64_t>& counts) {
  std::vector<LMCommon::TokenID> out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < ids.size();) {
    if (ids[i] != imageToken) {
      out.push_back(ids[i++]);
      continue;
    }
    while (i < ids.size() && ids[i] == imageToken) ++i;
    if (next < counts.size()) out.insert(out.end(), static_cast<std::size_t>(counts[next++]), imageToken);
  }
  return out;
}

LMCommon::LMInput LFM2VLProcessor::prepare(const LMCommon::UserInput& input) {
  const std::vector<LMCommon::TokenID> ids = renderQwen2VLMessages(input, *tokenizer_);
  // Without pictures the ids stay one-dimensional and carry no mask, unlike the [1, length] arrays
  // built below.
  if (input.images.empty()) {
    return LMCommon::LMInput(
        Array(std::vector<std::int32_t>(ids.begin(), ids.end()), {static_cast<std::int64_t>(ids.size())}));
  }
  const LMCommon::TokenID imageToken = tokenizer_->convertTokenToId("<image>").value_or(lfm2VLDefaultImageToken);
  const std::int64_t d = configuration_.downsample();
  std::vector<Preprocessed> pictures;
  std::vector<std::int64_t> counts;
  std::int64_t longest = 0;
  for (const LMCommon::UserInputImage& source : input.images) {
    pictures.push_back(preprocess(VisionImage::fromUserInput(source), input.processing.resize));
    // One token stands for each d × d block of patches: a 64 × 96 grid with d = 2 gives 32 · 48 =
    // 1536.
    counts.push_back((pictures.back().patchRows / d) * (pictures.back().patchColumns / d));
    longest = std::max(longest, pictures.back().pixels.dim(1));
  }
  // Pictures of different grids are joined with zero rows up to the longest;
  // the model reads only each picture's own rows.
  std::vector<Array> pixels;
  std::vector<LMCommon::THW> frames;
  for (const Preprocessed& p : pictures) {
    const std::int64_t rows = p.pixels.dim(1);
    pixels.push_back(rows == longest
                         ? p.pixels
                         : arrays::concatenate(
                               {p.pixels, arrays::zeros({1, longest - rows, p.pixels.dim(2)}, p.pixels.dtype())}, 1));
    // The frame holds the grid in patches, not pixels. Its product tells how many rows belong to
    // the picture and where the zero padding starts.
    frames.emplace_back(1, p.patchRows, p.patchColumns);
  }
  const std::vector<LMCommon::TokenID> expanded = expandPlaceholders(ids, imageToken, counts);
  const auto length = static_cast<std::int64_t>(expanded.size());
  LMCommon::LMInput::Text text(Array(std::vector<std::int32_t>(expanded.begin(), expanded.end()), {1, length}),
                               Array(std::vector<std::int8_t>(expanded.size(), 1), {1, length}));
  LMCommon::LMInput::ProcessedImage image{arrays::concatenate(pixels, 0), std::nullopt, std::move(frames)};
  return LMCommon::LMInput(std::move(text), std::move(image));
}

}  // namespace LMVision
