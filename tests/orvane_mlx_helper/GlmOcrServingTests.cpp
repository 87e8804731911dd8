// The real orvane-mlx-helper serving the tiny GLM-OCR folder: a chat request
// whose user message carries a PNG data URL is answered with the greedy reply
// the runtime gives for the same prepared input, whose prompt holds the
// picture's image tokens (its text before the picture, as the template
// orders them).
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedGlmOcr, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-glm-ocr";
  tinymodel::writeGlmOcrFolder(folder);
  // Brought up to the configuration's 12,544-pixel minimum: 112 x 112, 8 x 8
  // patches of 14 pixels, 16 image tokens.
  const auto picture = HelperTests::gradientPicture(28, 28);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::glmOcrImageTokenId()),
            16);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
