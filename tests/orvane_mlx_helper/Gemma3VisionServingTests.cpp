// The real orvane-mlx-helper serving the tiny Gemma 3 vision-language folder:
// a chat request whose user message carries a PNG data URL is answered with
// the greedy reply the runtime gives for the same prepared input, whose
// prompt holds the picture's soft tokens.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedGemma3Vision, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma3-vision";
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  options.hiddenSize = 32;
  options.layers = 7;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  options.headDimensions = 16;
  options.intermediateSize = 64;
  tinymodel::writeGemma3VisionFolder(folder, options);
  const auto picture = HelperTests::gradientPicture(28, 28);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), 262144), 4);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
