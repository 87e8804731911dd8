// The real orvane-mlx-helper serving the tiny Gemma 4 vision-language folder:
// a chat request whose user message carries a PNG data URL is answered with
// the greedy reply the runtime gives for the same prepared input, whose
// prompt holds the picture's run of soft tokens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <textcoding/Base64.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "PictureReplies.hpp"
#include "ServingSupport.hpp"
#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <csignal>
#include <span>

TEST(ServedGemma4Vision, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma4-vision";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::gemma4;
  options.seed = 7;
  options.layers = 8;
  tinymodel::writeGemma4VisionFolder(folder, options);
  // A 96 x 96 picture with a diagonal gradient: four soft tokens.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x)
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2),
                                   static_cast<std::uint8_t>(x + y), 255});
  const auto expected = HelperTests::greedyPictureReply(folder, {96, 96, pixels}, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(),
                       tinymodel::gemma4VisionTokenId("<|image|>")),
            4);

  const std::uint16_t port = HelperTests::freePort();
  HelperTests::ChildProcess helper(ORVANE_HELPER_PROGRAM, {"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);
  const std::string url = "data:image/png;base64," +
                          textcoding::base64Encode(std::span<const std::uint8_t>(TestSupport::pngFile(96, 96, pixels)));
  const nlohmann::json body = {{"messages",
                                {{{"role", "user"},
                                  {"content",
                                   {{{"type", "text"}, {"text", "what is in the picture?"}},
                                    {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}}},
                               {"temperature", 0},
                               {"max_tokens", 5}};
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body.dump(), false).at(0));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
