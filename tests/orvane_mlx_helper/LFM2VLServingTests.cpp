// The real orvane-mlx-helper serving the tiny LFM2-VL folder: a chat request
// whose user message carries a PNG data URL is answered with the greedy reply
// the runtime gives for the same prepared input, whose prompt holds the
// picture's image tokens.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedLFM2VL, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-lfm2-vl";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::lfm2;
  options.seed = 21;
  options.layers = 4;
  tinymodel::writeLFM2VLFolder(folder, options);
  const auto picture = HelperTests::gradientPicture(28, 28);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::lfm2VLImageTokenId()),
            16);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
