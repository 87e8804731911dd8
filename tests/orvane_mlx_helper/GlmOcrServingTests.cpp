// The real orvane-mlx-helper serving the tiny GLM-OCR folder: a chat request
// whose user message carries a PNG data URL is answered with the greedy reply
// the runtime gives for the same prepared input, whose prompt holds the
// picture's image tokens (its text before the picture, as the template
// orders them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <textcoding/Base64.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "PictureReplies.hpp"
#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <csignal>
#include <span>

using namespace std::chrono_literals;

namespace {

// A 28 x 28 picture with a diagonal gradient, brought up to the
// configuration's 12,544-pixel minimum: 112 x 112, 8 x 8 patches of 14
// pixels, 16 image tokens.
std::vector<std::uint8_t> glmOcrPicturePixels() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 28; ++y)
    for (int x = 0; x < 28; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9),
                               static_cast<std::uint8_t>((x + y) * 4), 255});
  return rgba;
}

std::string glmOcrChatBody(const std::string& dataURL) {
  nlohmann::json body = {{"messages",
                          {{{"role", "user"},
                            {"content",
                             {{{"type", "text"}, {"text", "what is in the picture?"}},
                              {{"type", "image_url"}, {"image_url", {{"url", dataURL}}}}}}}}},
                         {"temperature", 0},
                         {"max_tokens", 5}};
  return body.dump();
}

}  // namespace

TEST(ServedGlmOcr, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TestSupport::TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-glm-ocr";
  tinymodel::writeGlmOcrFolder(folder);
  const auto pixels = glmOcrPicturePixels();
  const auto expected = HelperTests::greedyPictureReply(folder, {28, 28, pixels}, "what is in the picture?", 5);
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::glmOcrImageTokenId()),
            16);

  const std::uint16_t port = HelperTests::freePort();
  HelperTests::ChildProcess process(ORVANE_HELPER_PROGRAM,
                                    {"--model", folder.string(), "--port", std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    try {
      http::ClientRequest health;
      health.url = base + "/health";
      if (http::Client().send(health).status == 200) break;
    } catch (const http::ClientError&) {}
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << process.standardError();
    std::this_thread::sleep_for(20ms);
  }
  http::ClientRequest r;
  r.method = "POST";
  r.url = base + "/v1/chat/completions";
  r.body =
      glmOcrChatBody("data:image/png;base64," +
                     textcoding::base64Encode(std::span<const std::uint8_t>(TestSupport::pngFile(28, 28, pixels))));
  r.timeout = 60s;
  r.headers.set("Content-Type", "application/json");
  const auto response = http::Client().send(r);
  ASSERT_EQ(response.status, 200) << response.body;
  const auto reply = nlohmann::json::parse(response.body);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), 0) << process.standardError();
}
