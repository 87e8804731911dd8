// Pictures prepared for a vision model: upright, at most 1568 pixels on the
// longer side and never enlarged, JPEG without APP1 metadata; the APP1
// stripping on damaged and foreign bytes; the data URL; refusals.
#include <ChatKit/attachments/ImagePreprocessor.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "../ImageFixtures.hpp"
#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"

#include <OrvaneCore/UserFacingError.hpp>

namespace ChatKitTests {
namespace {

using ChatKit::ImagePreprocessor;
using OrvaneCore::UserFacingError;

UserFacingError::Case preparationFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const UserFacingError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "prepared";
  return UserFacingError::Case::unknown;
}

TEST(ImagePreparation, UprightScaledAndWithoutMetadata) {
  // A camera held on its side: 4032 × 3024 pixels stored, orientation 6.
  auto photo = ImagePreprocessor::prepare(std::string_view(jpegBytes(4032, 3024, 6)));
  EXPECT_EQ(photo.width, 1176);
  EXPECT_EQ(photo.height, 1568);
  auto facts = readJpegFacts(photo.jpeg);
  EXPECT_EQ(facts.width, 1176);
  EXPECT_EQ(facts.height, 1568);
  EXPECT_FALSE(facts.hasAPP1);

  TestSupport::TempDirectory dir;
  writePNG(dir.path() / "small.png", 300, 200);
  auto small = ImagePreprocessor::prepare(dir.path() / "small.png");
  EXPECT_EQ(small.width, 300);
  EXPECT_EQ(small.height, 200);
  EXPECT_EQ(readJpegFacts(small.jpeg).width, 300);
  EXPECT_EQ(small.dataURL().substr(0, 27), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(small.dataURL().find('\n'), std::string::npos);
  EXPECT_EQ(small.dataURL().size(), 23 + (small.jpeg.size() + 2) / 3 * 4);
}

TEST(ImagePreparation, StrippingAPP1KeepsEverythingElse) {
  const std::string head("\xFF\xD8", 2);
  const std::string exif(
      "\xFF\xE1\x00\x06"
      "Exif",
      8);
  const std::string tables("\xFF\xDB\x00\x04\x01\x02", 6);
  const std::string scan("\xFF\xDA\x00\x02\x11\xFF\xE1\x22\xFF\xD9", 10);
  EXPECT_EQ(ImagePreprocessor::strippingAPP1(head + exif + tables + exif + scan), head + tables + scan);
  // Foreign, short and damaged bytes come back as they are.
  const auto png = TestSupport::pngFile(2, 2);
  const std::string pngBytes(png.begin(), png.end());
  const std::string pastTheEnd = head + tables +
                                 std::string(
                                     "\xFF\xE1\x40\x00"
                                     "Exif",
                                     8) +
                                 scan;
  for (const std::string& bytes : {pngBytes, pastTheEnd, std::string("\xFF\xD8\xFF\xE1", 4), std::string()})
    EXPECT_EQ(ImagePreprocessor::strippingAPP1(bytes), bytes);
}

TEST(ImagePreparation, WhatIsNoPictureIsUnreadable) {
  TestSupport::TempDirectory dir;
  writeFile(dir.path() / "empty.jpg", "");
  const auto bomb = TestSupport::pngBomb();
  EXPECT_EQ(preparationFailure([&] { ImagePreprocessor::prepare(dir.path() / "empty.jpg"); }),
            UserFacingError::Case::imageUnreadable);
  EXPECT_EQ(preparationFailure([&] { ImagePreprocessor::prepare(std::string_view("plain words, no picture")); }),
            UserFacingError::Case::imageUnreadable);
  // 100,000 × 100,000 pixels announced: refused from the header alone.
  EXPECT_EQ(preparationFailure([&] {
              ImagePreprocessor::prepare(std::string_view(reinterpret_cast<const char*>(bomb.data()), bomb.size()));
            }),
            UserFacingError::Case::imageUnreadable);
}

}  // namespace
}  // namespace ChatKitTests
