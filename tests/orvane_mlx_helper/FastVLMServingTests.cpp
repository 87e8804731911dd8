// The real orvane-mlx-helper serving the tiny FastVLM folder: a chat request
// whose user message carries a PNG data URL is answered with the greedy reply
// the runtime gives for the same prepared input, whose prompt holds one
// picture placeholder where the template wrote "<image>".
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedFastVLM, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-fastvlm";
  tinymodel::writeFastVLMFolder(folder);
  // Padded to a 28 x 28 square, scaled to the 64-pixel crop: a 4 x 4 feature
  // map, 16 picture positions in place of the one placeholder.
  const auto picture = HelperTests::gradientPicture(28, 20);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), -200), 1);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
