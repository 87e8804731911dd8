// The unified Gemma 4 processor over the tokenizer and chat template of a
// tiny Gemma 4 folder: the patch grids and positions of two picture sizes,
// the placeholder runs, the rescale rule, pictures kept at their size, and
// the configuration's fallbacks.
#include "VisionTestSupport.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/gemma4/Gemma4UnifiedProcessor.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Holds a scratch model folder and the tokenizer read from it. The folder is declared first, so it
// exists before the constructor body writes to it and is destroyed after the tokenizer.
struct UnifiedProcessorFixture {
  VisionTesting::ScratchFolder folder;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  // The three token texts differ only in where the bars stand: the placeholder has two, the begin
  // token one on the left and the end token one on the right.
  std::int64_t image = tinymodel::gemma4VisionTokenId("<|image|>"), begin = tinymodel::gemma4VisionTokenId("<|image>"),
               end = tinymodel::gemma4VisionTokenId("<image|>");

  UnifiedProcessorFixture() {
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::gemma4;
    options.layers = 4;
    // The folder has to be written before the tokenizer is built from its path.
    tinymodel::writeGemma4VisionFolder(folder.path(), options);
    tokenizer = std::make_shared<LMTextTesting::FolderTokenizer>(folder.path());
  }

  // The processor of `json` with the folder's picture tokens.
  std::shared_ptr<Gemma4UnifiedProcessor> processor(PlainValue json = PlainValue::object()) const {
    // json is taken by value, so adding the ids leaves the caller's object alone. They replace ids
    // given by the caller, because the runs are later looked up by the tokenizer's ids.
    json["image_token_id"] = image;
    json["boi_token_id"] = begin;
    json["eoi_token_id"] = end;
    return std::dynamic_pointer_cast<Gemma4UnifiedProcessor>(VisionTesting::run(
        VLMProcessorTypeRegistry::shared().createModel(json.dump(), "Gemma4UnifiedProcessor", tokenizer)));
  }
};

// Makes a picture of one flat colour, with alpha set to the same value as the colour channels. The
// result then does not depend on which pixel a patch value came from.
LMCommon::UserInputImage unifiedPicture(std::int64_t width, std::int64_t height, std::uint8_t value = 200) {
  LMCommon::RGBAPixelBuffer buffer{width, height, {}};
  buffer.pixels.assign(static_cast<std::size_t>(width * height * 4), value);
  return LMCommon::UserInputImage::pixels(std::move(buffer));
}

std::vector<std::int64_t> unifiedInts(const arrays::Array& a) {
  return arrays::contiguous(arrays::astype(arrays::reshape(a, {-1}), arrays::Dtype::Int64)).toVector<std::int64_t>();
}

// The lengths of the runs of `token` between begin and end, in order.
std::vector<std::int64_t> unifiedRuns(const std::vector<std::int64_t>& ids, std::int64_t begin, std::int64_t token,
                                      std::int64_t end) {
  // For begin, seven image tokens and end starting at index 0, j stops at 8 and the run is 8 - 0 -
  // 1 = 7. A begin followed directly by end counts as a run of 0.
  std::vector<std::int64_t> runs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != begin) continue;
    std::size_t j = i + 1;
    while (j < ids.size() && ids[j] == token) ++j;
    EXPECT_LT(j, ids.size());
    // The expectation above does not stop the function, so this check is what keeps a run cut off
    // by the end of the ids from reading past them.
    if (j < ids.size()) EXPECT_EQ(ids[j], end);
    runs.push_back(static_cast<std::int64_t>(j - i - 1));
  }
  return runs;
}

}  // namespace

TEST(Gemma4UnifiedProcessor, PicturesBecomeFixedLengthPatchSequencesWithGridPositions) {
  const UnifiedProcessorFixture fixture;
  const auto processor = fixture.processor();
  ASSERT_TRUE(processor);
  struct Case {
    std::int64_t width, height, columns, rows;
  };
  // 768 / 48 = 16 gives 16 × 16 = 256 patches. The 1000 by 750 picture gives 19 × 14 = 266. Both
  // stay below 280, so each case has padding to check, 24 rows and 14 rows.
  for (const Case& c : {Case{768, 768, 16, 16}, Case{1000, 750, 19, 14}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const LMCommon::LMInput input =
        processor->prepare(LMCommon::UserInput("what is this?", {unifiedPicture(c.width, c.height)}));
    ASSERT_TRUE(input.image);
    const std::int64_t n = c.columns * c.rows;
    // The shape is the same for both pictures: 280 rows whatever the grid, and 48 × 48 × 3 = 6912
    // values per row.
    EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{1, 280, 6912}));
    ASSERT_TRUE(input.image->positionIds);
    EXPECT_EQ(input.image->positionIds->shape(), (arrays::Shape{1, 280, 2}));
    ASSERT_TRUE(input.image->frames);
    // The frame size is in pixels after resizing, height before width: 672 by 912 for the
    // 19-column grid.
    EXPECT_EQ(input.image->frames->front(), LMCommon::THW(1, c.rows * 48, c.columns * 48));
    const auto positions = unifiedInts(*input.image->positionIds);
    for (std::int64_t r = 0; r < 280; ++r) {
      const std::int64_t x = r < n ? r % c.columns : -1, y = r < n ? r / c.columns : -1;
      ASSERT_EQ(positions[static_cast<std::size_t>(2 * r)], x) << "patch " << r;
      ASSERT_EQ(positions[static_cast<std::size_t>(2 * r + 1)], y) << "patch " << r;
    }
    // Padding rows are zero; real rows hold the picture.
    const arrays::Array padding = arrays::sliceAxis(input.image->pixels, 1, n, 280);
    // The maximum is taken over absolute values, so a negative leftover would be caught as well.
    EXPECT_EQ(arrays::contiguous(arrays::max(arrays::abs(padding))).toVector<float>()[0], 0.0f);
    // A value of 200 is about 0.78 of 255, while a single zero among the real rows would pull the
    // minimum down to 0.
    EXPECT_GT(arrays::contiguous(arrays::min(arrays::sliceAxis(input.image->pixels, 1, 0, n))).toVector<float>()[0],
              0.5f);
    // The run is as long as the real patches, 256 or 266, not the padded 280. The model compares
    // its placeholders with the soft tokens left after padding, so padding must not add any.
    EXPECT_EQ(unifiedRuns(unifiedInts(input.text.tokens), fixture.begin, fixture.image, fixture.end),
              std::vector<std::int64_t>{n});
  }
  // Patch 19 of the 19-column grid starts the second row.
  const auto wide = processor->prepare(LMCommon::UserInput("x", {unifiedPicture(1000, 750)}));
  const auto positions = unifiedInts(*wide.image->positionIds);
  // Positions are flattened in pairs, so patch 19 has its x at 2 × 19 = 38 and its y at 39.
  EXPECT_EQ(positions[38], 0);
  EXPECT_EQ(positions[39], 1);
}

TEST(Gemma4UnifiedProcessor, PlaceholdersPastThePicturesTakeTheConfiguredRunAndOtherMediaAreNotRead) {
  const UnifiedProcessorFixture fixture;
  const auto processor = fixture.processor(LMCommon::JSON5Reader::parse("{image_seq_length: 7}"));
  // Two pictures in the message, one in the request: the first placeholder
  // gets the picture's patches (96 x 96 is sized up to 768 x 768, 256
  // patches), the second image_seq_length tokens.
  LMCommon::UserInput input("two", {unifiedPicture(96, 96), unifiedPicture(96, 96)},
                            {LMCommon::UserInputVideo::url("/nonexistent/clip.mp4")});
  // Shrinking the list after construction is what makes the message and the request disagree; the
  // message keeps the two pictures it was built with.
  input.images.resize(1);
  const auto prepared = processor->prepare(input);
  EXPECT_EQ(unifiedRuns(unifiedInts(prepared.text.tokens), fixture.begin, fixture.image, fixture.end),
            (std::vector<std::int64_t>{256, 7}));
  EXPECT_EQ(prepared.image->pixels.dim(0), 1);
  // The clip's path does not exist, so a prepare that succeeds and returns no video shows that the
  // request's video was left unopened.
  EXPECT_FALSE(prepared.video);
  EXPECT_FALSE(prepared.audio);
  ASSERT_TRUE(prepared.text.mask);
  EXPECT_EQ(prepared.text.mask->dtype(), arrays::Dtype::Int8);
}

TEST(Gemma4UnifiedProcessor, TheRescaleRuleAndPicturesKeptAtTheirSize) {
  const UnifiedProcessorFixture fixture;
  // Returns the first value of the first patch of an all-255 picture, enough to see the scaling
  // because the picture is uniform.
  auto firstValue = [&](const char* json, std::int64_t side) {
    const auto input = fixture.processor(LMCommon::JSON5Reader::parse(json))
                           ->prepare(LMCommon::UserInput("x", {unifiedPicture(side, side, 255)}));
    return arrays::contiguous(input.image->pixels).toVector<float>()[0];
  };
  // The default factor (1/255 × 255) leaves the rendered values alone.
  EXPECT_NEAR(firstValue("{}", 96), 1.0f, 1e-5);
  // Rendered values run up to 1, so switching the rescale off brings back the 0 to 255 range.
  EXPECT_NEAR(firstValue("{do_rescale: false}", 96), 255.0f, 1e-3);
  // The factor applies to the 0 to 255 range: 255 × 0.5 = 127.5.
  EXPECT_NEAR(firstValue("{do_rescale: true, rescale_factor: 0.5}", 96), 127.5f, 1e-3);
  // (1 - 0.25) / 0.5 = 1.5. Lists of one entry are accepted for mean and deviation, whereas a list
  // of two is refused in the configuration test.
  EXPECT_NEAR(firstValue("{do_normalize: true, image_mean: [0.25], image_std: [0.5]}", 96), 1.5f, 1e-5);

  // Without resizing: a picture larger than the budget gives its first
  // max_soft_tokens patches; one that is not whole patches is refused.
  const auto kept = fixture.processor(LMCommon::JSON5Reader::parse("{do_resize: false, max_soft_tokens: 3}"))
                        ->prepare(LMCommon::UserInput("x", {unifiedPicture(96, 96)}));
  EXPECT_EQ(kept.image->pixels.shape(), (arrays::Shape{1, 3, 6912}));
  // A 96 by 96 picture has four patches in a 2 by 2 grid. The limit of 3 keeps (0, 0), (1, 0) and
  // (0, 1) and drops (1, 1).
  EXPECT_EQ(unifiedInts(*kept.image->positionIds), (std::vector<std::int64_t>{0, 0, 1, 0, 0, 1}));
  try {
    (void)fixture.processor(LMCommon::JSON5Reader::parse("{do_resize: false}"))
        ->prepare(LMCommon::UserInput("x", {unifiedPicture(100, 96)}));
    ADD_FAILURE() << "prepared";
  } catch (const VLMError& e) {
    // The width of 100 leaves 4 pixels after two patches of 48, while the height of 96 fits
    // exactly, so one bad side is enough to be refused.
    EXPECT_NE(std::string(e.what()).find("not a whole number of 48-pixel patches"), std::string::npos) << e.what();
  }
}

TEST(Gemma4UnifiedProcessorConfiguration, KeysFallBackToTheNestedObjectThenToTheirDefaults) {
  using C = Gemma4UnifiedProcessorConfiguration;
  const C defaults = C::decode(PlainValue::object());
  EXPECT_EQ(defaults.modelPatchSize, 48);
  EXPECT_EQ(defaults.maxSoftTokens, 280);
  EXPECT_EQ(defaults.imageSeqLength, 280);
  // 42 = 14 × 3, so the patch side is multiplied by a pooling size that defaults to 3; the default
  // 48 is then 16 × 3.
  EXPECT_EQ(C::decode(LMCommon::JSON5Reader::parse("{patch_size: 14}")).modelPatchSize, 42);
  // The outer do_rescale is null and must count as absent, or the nested false would not be
  // reached.
  const C nested = C::decode(LMCommon::JSON5Reader::parse(
      "{do_rescale: null, image_processor: {do_rescale: false, num_soft_tokens: 70, pooling_kernel_size: 2}}"));
  EXPECT_FALSE(nested.doRescale);
  EXPECT_EQ(nested.maxSoftTokens, 70);
  // image_seq_length appears in neither object, so it follows the soft token limit of 70 instead
  // of staying at 280.
  EXPECT_EQ(nested.imageSeqLength, 70);
  // The nested pooling size of 2 combines with the default patch size: 16 × 2 = 32.
  EXPECT_EQ(nested.modelPatchSize, 32);
  // The outer object wins even when the nested one uses the other spelling of the key, so both
  // names are tried outside before looking inside.
  EXPECT_EQ(C::decode(LMCommon::JSON5Reader::parse("{num_soft_tokens: 9, image_processor: {max_soft_tokens: 5}}"))
                .maxSoftTokens,
            9);
  // A number written as a string is refused, not converted.
  EXPECT_ANY_THROW(C::decode(LMCommon::JSON5Reader::parse("{patch_size: \"16\"}")));
  const UnifiedProcessorFixture fixture;
  // No picture is prepared here: the two-entry mean is already refused when the processor is
  // created.
  EXPECT_ANY_THROW((void)fixture.processor(LMCommon::JSON5Reader::parse("{image_mean: [0.5, 0.5]}")));
  // Patch sides whose product leaves 64 bits are refused by name.
  try {
    (void)fixture.processor(
        LMCommon::JSON5Reader::parse("{patch_size: 1099511627776, pooling_kernel_size: 1099511627776}"));
    ADD_FAILURE() << "accepted";
  } catch (const LMCommon::ModelFactoryError& error) {
    // Both sides are 2^40, so their product would be 2^80. The message names the key and its
    // range, which shows that the value was refused for its size and not used in the
    // multiplication.
    EXPECT_NE(std::string(error.what()).find("patch_size must lie between 1 and 2^20"), std::string::npos)
        << error.what();
  }
}
