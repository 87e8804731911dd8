// The real orvane-mlx-helper serving the tiny MuseGlimmer folder: a chat
// request whose user message carries a PNG data URL is answered with the
// greedy reply the runtime gives for the same prepared input (the picture's
// block of image tokens in its prompt). The template opens the reasoning
// with its "to=self<|message|>" marker, so the whole reply is split out as
// the reasoning, whole and streamed, and nothing is left as content.
#include <gtest/gtest.h>

#include <tinymodel/TinyModel.hpp>

#include "PictureReplies.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>

TEST(ServedMuseGlimmer, AChatWithAPictureIsAnsweredInsideTheReasoningTheTemplateOpens) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-muse-glimmer";
  tinymodel::writeMuseGlimmerFolder(folder);
  // 28 x 20 within a 16-token budget: 32 x 24 pixels, 8 x 6 patches of 4
  // (windows of the 4 x 4 table), 12 merged image tokens.
  const auto picture = HelperTests::gradientPicture(28, 20);
  const int maxTokens = 6;
  const auto expected = HelperTests::greedyPictureReply(folder, picture, "what is in the picture?", maxTokens);
  ASSERT_FALSE(expected.text.empty());
  const auto& prompt = expected.promptTokens;
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), tinymodel::museGlimmerTokenId("<|patch|>")), 12);
  ASSERT_EQ(prompt.back(), tinymodel::museGlimmerTokenId("to=self<|message|>"));
  ASSERT_EQ(expected.text.find("<|eom|>"), std::string::npos);

  const std::uint16_t port = HelperTests::freePort();
  HelperTests::ChildProcess helper(ORVANE_HELPER_PROGRAM, {"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);
  nlohmann::json body = HelperTests::pictureChatBody(picture, "what is in the picture?", maxTokens);
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body.dump(), false).at(0));
  const auto& message = reply["choices"][0]["message"];
  EXPECT_EQ(message.value("reasoning_content", ""), expected.text) << reply.dump();
  EXPECT_TRUE(!message.contains("content") || message["content"].is_null() || message["content"] == "") << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], prompt.size()) << reply.dump();

  body["stream"] = true;
  const auto data = HelperTests::postChat(port, body.dump(), true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  const auto [reasoning, content] = HelperTests::joinedDeltas(data);
  EXPECT_EQ(reasoning, expected.text);
  EXPECT_EQ(content, "");

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
