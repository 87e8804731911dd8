// The tiny Pixtral and Mistral3 folders of these tests, loaded through the
// vision model factory as the helper loads them, random pictures, and the
// comparisons of model outputs with the reference.
#pragma once

#include "PixtralReference.hpp"
#include "VisionTestSupport.hpp"

#include <LMVision/registry/VLMModelFactory.hpp>

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace VisionTesting {

// The head sizes must agree with each other: 4 heads of 8 dimensions fill the hidden size of 32,
// and 2 key heads mean that each one serves two query heads.
inline tinymodel::TinyModelOptions pixtralTextOptions(std::uint64_t seed = 11) {
  tinymodel::TinyModelOptions o;
  o.seed = seed;
  o.hiddenSize = 32;
  o.layers = 3;
  o.attentionHeads = 4;
  o.kvHeads = 2;
  o.headDimensions = 8;
  o.intermediateSize = 64;
  o.ropeTheta = 1000.0f;
  return o;
}

// The folder must be declared before the context. Members are initialised in this order, and the
// context is built by writing to and loading from the folder.
struct PixtralFolder {
  ScratchFolder folder;
  LMCommon::ModelContext context;

  explicit PixtralFolder(const tinymodel::PixtralVisionSizes& sizes = {},
                         const tinymodel::TinyModelOptions& options = pixtralTextOptions())
      : context(load(folder, sizes, options)) {}

  // Static, so it can run inside the initialiser list without relying on members that are not
  // built yet.
  static LMCommon::ModelContext load(const ScratchFolder& folder, const tinymodel::PixtralVisionSizes& sizes,
                                     const tinymodel::TinyModelOptions& options) {
    tinymodel::writePixtralVisionFolder(folder.path(), options, sizes);
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  }
};

// Values in [-1, 1] of one picture [3][H][W].
inline std::vector<double> pixtralRandomPicture(std::int64_t H, std::int64_t W, std::uint32_t seed = 3) {
  // The fixed seed gives repeated calls the same picture; pass another seed for a different one.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> picture(static_cast<std::size_t>(3 * H * W));
  for (auto& v : picture) v = uniform(random);
  return picture;
}

// An opaque picture of one grey value.
inline LMCommon::RGBAPixelBuffer pixtralSolid(std::int64_t width, std::int64_t height, std::uint8_t value) {
  LMCommon::RGBAPixelBuffer buffer{width, height, {}};
  // All four channels are first filled with the grey value, then every fourth byte, starting at
  // index 3, is set to 255 as alpha.
  buffer.pixels.assign(static_cast<std::size_t>(width * height * 4), value);
  for (std::size_t i = 3; i < buffer.pixels.size(); i += 4) buffer.pixels[i] = 255;
  return buffer;
}

// Rounds the doubles to float while the reference keeps them unrounded. For values in [-1, 1] that
// is off by roughly 3e-8 at most, far below the tolerances used. The picture must hold 3 * H * W
// values, channels first.
inline arrays::Array pixtralPixels(const std::vector<double>& picture, std::int64_t H, std::int64_t W) {
  return arrays::Array(std::vector<float>(picture.begin(), picture.end()), {1, 3, H, W});
}

// Folds all leading axes into one, so [1, 48, 32] becomes 48 rows of 32 values. The last axis must
// not be empty, since the row count is found by dividing by it.
inline Matrix pixtralRows(const arrays::Array& a) {
  const arrays::Array flat = arrays::contiguous(arrays::astype(a, arrays::Dtype::Float32));
  const std::int64_t width = a.dim(-1), count = a.size() / width;
  const auto values = flat.toVector<float>();
  Matrix out(static_cast<std::size_t>(count));
  for (std::int64_t r = 0; r < count; ++r)
    out[static_cast<std::size_t>(r)].assign(values.begin() + r * width, values.begin() + (r + 1) * width);
  return out;
}

// The largest difference relative to the reference's largest magnitude.
inline double pixtralRelativeError(const Matrix& actual, const Matrix& expected) {
  // EXPECT is used because ASSERT cannot return from a function with a result. The loops therefore
  // run to the shorter length, so a size mismatch is reported without reading past an end.
  EXPECT_EQ(actual.size(), expected.size());
  // The small starting scale keeps an all-zero reference from causing a division by zero.
  double worst = 0, scale = 1e-9;
  for (std::size_t r = 0; r < std::min(actual.size(), expected.size()); ++r) {
    EXPECT_EQ(actual[r].size(), expected[r].size());
    for (std::size_t c = 0; c < std::min(actual[r].size(), expected[r].size()); ++c) {
      worst = std::max(worst, std::fabs(actual[r][c] - expected[r][c]));
      scale = std::max(scale, std::fabs(expected[r][c]));
    }
  }
  return worst / scale;
}

// A result that holds something other than finished logits records a failure and yields a default
// array, so no null pointer is followed.
inline arrays::Array pixtralLogitsOf(const LMCommon::PrepareResult& result) {
  const auto* output = std::get_if<LMCommon::LMOutput>(&result.value);
  EXPECT_NE(output, nullptr);
  return output ? output->logits : arrays::Array();
}

// Flattens its input before the search, so it must be given the logits of a single position; with
// more, the index would no longer be a token id.
inline std::int32_t pixtralArgmaxOf(const arrays::Array& lastLogits) {
  return static_cast<std::int32_t>(
      arrays::contiguous(arrays::astype(arrays::argmax(arrays::reshape(lastLogits, {-1}), 0), arrays::Dtype::Int64))
          .toVector<std::int64_t>()[0]);
}

// The recorded size is one frame by height by width, read from axes 2 and 3, so the pixels must be
// channels first.
inline LMCommon::LMInput pixtralPictureInput(const std::vector<std::int32_t>& ids, const arrays::Array& pixels) {
  const auto L = static_cast<std::int64_t>(ids.size());
  return LMCommon::LMInput(
      LMCommon::LMInput::Text(arrays::Array(ids, {1, L})),
      LMCommon::LMInput::ProcessedImage{pixels, std::nullopt,
                                        std::vector<LMCommon::THW>{LMCommon::THW(1, pixels.dim(2), pixels.dim(3))}});
}

// A prompt of text ids around `images` image tokens.
inline std::vector<std::int32_t> pixtralPrompt(std::int64_t images) {
  // Text stands on both sides of the image tokens, so features placed by position alone would land
  // on the wrong rows. With 48 image tokens the prompt has 3 + 48 + 4 = 55 ids.
  std::vector<std::int32_t> ids{40, 41, 42};
  ids.insert(ids.end(), static_cast<std::size_t>(images), static_cast<std::int32_t>(tinymodel::pixtralImageTokenId()));
  ids.insert(ids.end(), {43, 44, 45, 46});
  return ids;
}

// Prepares the prompt in chunks of 3, then takes six greedy steps; every
// step's logits must equal a full reference pass over the ids so far.
template <class Model>
void expectCachedDecodingFollowsTheReference(Model& model, const PixtralReference& reference,
                                             std::vector<std::int32_t> ids, const arrays::Array& pixels,
                                             const Matrix& features) {
  auto caches = model.newCache(nullptr);
  LMCommon::PrefillParameters prefill;
  prefill.stepSize = 3;
  arrays::Array last = pixtralLogitsOf(model.prepare(pixtralPictureInput(ids, pixels), caches, std::nullopt, prefill));
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    // The prefill may return several positions and a single step returns one; taking the last row
    // handles both.
    const arrays::Array row = arrays::sliceAxis(last, 1, last.dim(1) - 1, last.dim(1));
    const Matrix expected = reference.logits(ids, features);
    EXPECT_LT(pixtralRelativeError(pixtralRows(row), {expected.back()}), 2e-4);
    // The next token is the model's own choice, and the reference is then rerun over the same
    // extended list, so both always judge the same ids.
    ids.push_back(pixtralArgmaxOf(row));
    // Only the new token is passed in. Everything before it has to come from the caches, which is
    // what the next comparison tests.
    last = model.callAsFunction(arrays::Array(std::vector<std::int32_t>{ids.back()}, {1, 1}), &caches);
  }
}

}  // namespace VisionTesting
