// The real orvane-mlx-helper serving the tiny Gemma 4 vision-language and
// unified folders: a chat request whose user message carries a PNG data URL
// is answered with the greedy reply the runtime gives for the same prepared
// input, whose prompt holds the picture's run of soft tokens.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <vector>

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

// The unified folder reads pictures as pre-cut patches: a 32 x 32 picture is
// sized to the four-patch budget (16 x 16 of 8-pixel patches), so the prompt
// holds begin-of-image, four image tokens and end-of-image.
TEST(ServedGemma4Unified, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma4-unified";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::gemma4;
  options.seed = 8;
  options.layers = 8;
  tinymodel::writeGemma4UnifiedFolder(folder, options);
  const auto picture = HelperTests::gradientPicture(32, 32);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  const auto& tokens = expected.promptTokens;
  const auto begin = std::find(tokens.begin(), tokens.end(), tinymodel::gemma4VisionTokenId("<|image>"));
  ASSERT_GE(std::distance(begin, tokens.end()), 6);
  const std::vector<std::int64_t> run(begin, begin + 6);
  const std::int64_t image = tinymodel::gemma4VisionTokenId("<|image|>");
  EXPECT_EQ(run, (std::vector<std::int64_t>{tinymodel::gemma4VisionTokenId("<|image>"), image, image, image, image,
                                            tinymodel::gemma4VisionTokenId("<image|>")}));
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), image), 4);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
