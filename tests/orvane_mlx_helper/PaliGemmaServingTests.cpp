// The real orvane-mlx-helper serving the tiny PaliGemma folder: a chat
// request whose user message carries a PNG data URL is answered with the
// greedy reply the runtime gives for the same prepared input, whose prompt
// starts with the picture's image tokens.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedPaliGemma, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-paligemma";
  tinymodel::TinyModelOptions options;
  options.seed = 9;
  options.hiddenSize = 32;
  options.layers = 2;
  options.attentionHeads = 2;
  options.kvHeads = 1;
  options.headDimensions = 16;
  options.intermediateSize = 64;
  tinymodel::writePaliGemmaFolder(folder, options);
  const auto picture = HelperTests::gradientPicture(16, 16);
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  // The sixteen image tokens lead the prompt.
  ASSERT_GE(expected.promptTokens.size(), 16u);
  EXPECT_TRUE(std::all_of(expected.promptTokens.begin(), expected.promptTokens.begin() + 16,
                          [](std::int64_t id) { return id == tinymodel::paliGemmaImageTokenId(); }));
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::paliGemmaImageTokenId()),
            16);

  HelperTests::expectServedPictureReply(folder, picture, "what is in the picture?", 5, expected);
}
