// The real orvane-mlx-helper serving the tiny Gemma 4 vision-language folder:
// a chat request whose user message carries a PNG data URL is answered with
// the greedy reply the runtime gives for the same prepared input, whose
// prompt holds the picture's run of soft tokens.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedGemma4Vision, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma4-vision";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::gemma4;
  options.seed = 7;
  options.layers = 8;
  tinymodel::writeGemma4VisionFolder(folder, options);
  // A 96 x 96 picture: four soft tokens.
  const auto picture = HelperTests::gradientPicture(96, 96);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(),
                       tinymodel::gemma4VisionTokenId("<|image|>")),
            4);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
