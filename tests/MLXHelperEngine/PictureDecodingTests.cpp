// The backend's picture decoding: a picture comes out at about the area the
// model's processor brings it to, one over the pixel cap is refused from its
// header without holding any of the budget, and the byte budget makes large
// pictures decoded together wait for one another.
#include <MLXHelperEngine/PictureDecoding.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include "support/PictureFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace MLXHelperEngine;

namespace {

MLXHelperCore::RequestImage png(int width, int height) { return {TestSupport::pngFile(width, height), "image/png"}; }

std::string refusal(const MLXHelperCore::RequestImage& image, const PictureDecoding& decoding) {
  try {
    decodePicture(image, decoding);
  } catch (const MLXHelperCore::RequestError& error) {
    return error.message();
  }
  return "decoded";
}

}  // namespace

TEST(PictureDecoding, APictureIsDecodedAtAboutTheProcessorsAreaAndNeverBelowIt) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> targetPixels;
    std::int64_t width, height;
  };
  const Case cases[] = {
      {"no processor area: the full picture", std::nullopt, 400, 300},
      {"a third of each side still holds the area", 10'000, 133, 100},
      {"a picture within the area", 200'000, 400, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PictureDecoding decoding{c.targetPixels, std::make_shared<PictureBudget>(1 << 20)};
    const auto picture = decodePicture(png(400, 300), decoding);
    const auto& pixels = std::get<LMCommon::RGBAPixelBuffer>(picture.source);
    EXPECT_EQ(pixels.width, c.width);
    EXPECT_EQ(pixels.height, c.height);
    EXPECT_EQ(decoding.budget->held(), 0);
  }
}

TEST(PictureDecoding, AFileThatIsNoPictureOrOverTheCapIsRefusedWithoutHoldingTheBudget) {
  PictureDecoding decoding{1'000'000, std::make_shared<PictureBudget>(1)};
  // The one byte of budget is held elsewhere: a refusal must not wait for it.
  auto elsewhere = decoding.budget->hold(1);
  EXPECT_EQ(refusal({TestSupport::pngBomb(), "image/png"}, decoding),
            "image_url data is a picture of 100000 x 100000 pixels, more than the 64000000 pixels that can be read "
            "(image/png)");
  EXPECT_EQ(refusal({{'h', 'i'}, std::nullopt}, decoding),
            "image_url data could not be decoded as an image (unknown type)");
}

TEST(PictureBudget, HoldsPastTheBudgetWaitForTheEarlierOnesAndAHoldAloneMayExceedIt) {
  PictureBudget budget(100);
  std::atomic<bool> firstReleased{false};
  std::atomic<bool> secondHeld{false};
  std::optional<PictureBudget::Hold> first(budget.hold(60));
  std::thread second([&] {
    auto held = budget.hold(60);
    // Only once the first hold is gone do both not fit beside each other.
    EXPECT_TRUE(firstReleased.load());
    secondHeld = true;
  });
  firstReleased = true;
  first.reset();
  second.join();
  EXPECT_TRUE(secondHeld.load());
  EXPECT_EQ(budget.held(), 0);
  {
    auto alone = budget.hold(500);
    EXPECT_EQ(budget.held(), 500);
  }
  EXPECT_EQ(budget.held(), 0);
}
