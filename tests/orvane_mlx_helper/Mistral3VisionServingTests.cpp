// The real orvane-mlx-helper serving the tiny Mistral3 vision-language
// folder: a chat request whose user message carries a PNG data URL is
// answered with the greedy reply the runtime gives for the same prepared
// input, whose prompt holds one image token per merged square of patches.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedMistral3Vision, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-mistral3-vision";
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  options.hiddenSize = 32;
  options.layers = 3;
  options.attentionHeads = 4;
  options.kvHeads = 2;
  options.headDimensions = 8;
  options.intermediateSize = 64;
  tinymodel::PixtralVisionSizes sizes;
  sizes.mistral3 = true;
  sizes.featureLayer = -2;
  tinymodel::writePixtralVisionFolder(folder, options, sizes);
  const auto picture = HelperTests::gradientPicture(32, 24);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::pixtralImageTokenId()),
            12);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
