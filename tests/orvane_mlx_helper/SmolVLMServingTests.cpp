// The real orvane-mlx-helper serving the tiny SmolVLM folder (the Idefics3
// model with the SmolVLM processor): a chat request whose user message
// carries a PNG data URL is answered with the greedy reply the runtime gives
// for the same prepared input, whose prompt holds the image tokens of one
// tile and the global view.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedSmolVLM, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-smolvlm";
  tinymodel::TinyModelOptions options;
  options.seed = 7;
  options.hiddenSize = 32;
  options.layers = 2;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  options.intermediateSize = 64;
  const tinymodel::Idefics3VisionSizes sizes;
  tinymodel::writeIdefics3VisionFolder(folder, options, sizes);
  const auto picture = HelperTests::gradientPicture(28, 28);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  // One tile and the global view, 16 image tokens each.
  EXPECT_EQ(
      std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::idefics3ImageTokenId(sizes)),
      32);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
