// The real orvane-mlx-helper serving tiny Qwen2-VL and Qwen2.5-VL folders end
// to end: a chat request whose user message carries a PNG or JPEG data URL
// is answered, whole and streamed, with the greedy reply the runtime gives
// for the same prepared input, whose prompt holds one placeholder per merged
// patch; a picture request is prepared afresh each time, never from the
// prompt cache; a damaged picture and one over the pixel cap are refused and
// the helper goes on serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <arrays/Arrays.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <images/ImageDecoding.hpp>
#include <textcoding/Base64.hpp>
#include <tinymodel/TinyModel.hpp>

#include "ChatKit/ImageFixtures.hpp"
#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "PictureReplies.hpp"
#include "support/PictureFiles.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <csignal>
#include <span>

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using namespace std::chrono_literals;

namespace {

// A 56 x 56 picture with a diagonal gradient, so its patches differ.
std::vector<std::uint8_t> qwenVLPicturePixels() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 56; ++y)
    for (int x = 0; x < 56; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4),
                               static_cast<std::uint8_t>((x + y) * 2), 255});
  return rgba;
}

std::string qwenVLDataURL(const std::vector<std::uint8_t>& bytes, const std::string& type = "image/png") {
  return "data:" + type + ";base64," + textcoding::base64Encode(std::span<const std::uint8_t>(bytes));
}

std::string qwenVLChatBody(const std::string& dataURL, bool stream) {
  nlohmann::json body = {{"messages",
                          {{{"role", "user"},
                            {"content",
                             {{{"type", "text"}, {"text", "what is in the picture?"}},
                              {{"type", "image_url"}, {"image_url", {{"url", dataURL}}}}}}}}},
                         {"temperature", 0},
                         {"max_tokens", 6}};
  if (stream) body["stream"] = true;
  return body.dump();
}

void writeQwenVLFolder(const std::filesystem::path& folder, tinymodel::Family family) {
  tinymodel::TinyModelOptions options;
  options.family = family;
  options.seed = 7;
  options.tieWordEmbeddings = false;
  options.successorHead = 64;
  tinymodel::writeFolder(folder, options);
}

// The greedy reply of the folder's model to the question with the picture,
// and the prepared prompt's token ids.
HelperTests::PictureReply qwenVLExpected(const std::filesystem::path& folder, LMCommon::RGBAPixelBuffer picture) {
  return HelperTests::greedyPictureReply(folder, std::move(picture), "what is in the picture?", 6);
}

// The helper program serving one folder on 127.0.0.1, ready once its health
// route answers.
class QwenVLHelper {
 public:
  QwenVLHelper(const std::filesystem::path& folder, std::vector<std::string> extra = {})
      : port_(HelperTests::freePort()) {
    std::vector<std::string> arguments{"--model", folder.string(), "--port", std::to_string(port_)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process.emplace(ORVANE_HELPER_PROGRAM, arguments);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        http::ClientRequest health;
        health.url = url("/health");
        if (http::Client().send(health).status == 200) break;
      } catch (const http::ClientError&) {}
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(process->standardError());
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  http::ClientResponse post(const std::string& body) const {
    http::ClientRequest r;
    r.method = "POST";
    r.url = url("/v1/chat/completions");
    r.body = body;
    r.timeout = 60s;
    r.headers.set("Content-Type", "application/json");
    return http::Client().send(r);
  }

  // The content of a whole reply (the test fails on another status).
  nlohmann::json answer(const std::string& body) const {
    const auto reply = post(body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  void stop() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->standardError();
  }

  std::optional<ChildProcess> process;

 private:
  std::uint16_t port_;
};

}  // namespace

TEST(ServedQwenVL, AChatWithAPictureIsAnsweredWithTheGreedyReplyOfItsPreparedInput) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-qwen2-vl";
  writeQwenVLFolder(folder, tinymodel::Family::qwen2VL);
  const auto pixels = qwenVLPicturePixels();
  const auto expected = qwenVLExpected(folder, {56, 56, pixels});
  ASSERT_FALSE(expected.text.empty());
  // A 56 x 56 picture is 4 x 4 patches, merged 2 x 2 into 4 placeholders.
  EXPECT_EQ(
      std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::qwenVLTokenId("<|image_pad|>")),
      4);

  QwenVLHelper helper(folder);
  const std::string picture = qwenVLDataURL(TestSupport::pngFile(56, 56, pixels));
  const auto reply = helper.answer(qwenVLChatBody(picture, false));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  EXPECT_EQ(reply["usage"]["completion_tokens"], 6) << reply.dump();

  std::string streamed;
  std::vector<std::string> data;
  {
    http::ClientRequest r;
    r.method = "POST";
    r.url = helper.url("/v1/chat/completions");
    r.body = qwenVLChatBody(picture, true);
    r.timeout = 60s;
    r.headers.set("Content-Type", "application/json");
    http::Client().streamLines(r, [&](const http::ClientResponse&, std::string_view line) {
      if (line.starts_with("data: ")) data.emplace_back(line.substr(6));
      return true;
    });
  }
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected.text);

  // Refused before anything runs, each as an invalid request with its reason
  // (so that a client does not send it again); the helper serves on.
  const std::vector<std::uint8_t> damaged = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H'};
  const std::string jpeg = ChatKitTests::jpegFromRGB(84, 56, ChatKitTests::gradient(84, 56));
  const std::vector<std::uint8_t> truncatedJpeg(jpeg.begin(), jpeg.end() - 40);
  const std::tuple<std::vector<std::uint8_t>, std::string, std::string> refusals[] = {
      {damaged, "image/png", "image_url data could not be decoded as an image (image/png)"},
      {truncatedJpeg, "image/jpeg", "image_url data could not be decoded as an image (image/jpeg)"},
      {TestSupport::pngBomb(), "image/png", "image_url data is a picture of 100000 x 100000 pixels"},
      {TestSupport::pngFile(56, 10), "image/png",
       "Failed to process the image: Height: 10 must be larger than factor: 28"},
      {TestSupport::pngFile(5800, 28), "image/png",
       "Failed to process the image: Absolute aspect ratio must be smaller than 200"}};
  for (const auto& [bytes, type, reason] : refusals) {
    SCOPED_TRACE(reason);
    const auto refused = helper.post(qwenVLChatBody(qwenVLDataURL(bytes, type), false));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(reason), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("invalid_request_error"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(helper.answer(qwenVLChatBody(picture, false))["choices"][0]["message"]["content"], expected.text);
  helper.stop();
}

// The tiny Qwen3-VL folder: a 56 x 56 picture is sized to 64 x 64 (factor
// 32), 4 x 4 patches merged into 4 placeholders, and the helper answers with
// the greedy reply of the prepared input.
TEST(ServedQwenVL, TheQwen3VLFolderAnswersAChatWithAPicture) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-qwen3-vl";
  writeQwenVLFolder(folder, tinymodel::Family::qwen3VL);
  const auto pixels = qwenVLPicturePixels();
  const auto expected = qwenVLExpected(folder, {56, 56, pixels});
  ASSERT_FALSE(expected.text.empty());
  EXPECT_EQ(
      std::count(expected.promptTokens.begin(), expected.promptTokens.end(), tinymodel::qwenVLTokenId("<|image_pad|>")),
      4);

  QwenVLHelper helper(folder);
  const auto reply = helper.answer(qwenVLChatBody(qwenVLDataURL(TestSupport::pngFile(56, 56, pixels)), false));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
  EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
  const auto small = helper.post(qwenVLChatBody(qwenVLDataURL(TestSupport::pngFile(56, 20)), false));
  EXPECT_EQ(small.status, 400) << small.body;
  EXPECT_NE(small.body.find("Height: 20 must be larger than factor: 32"), std::string::npos) << small.body;
  helper.stop();
}

// Each family, a JPEG data URL, the same request twice: the picture road
// prepares the whole conversation each time (the helper keeps no prompt cache
// for pictures, whichever family), so both answers equal the greedy reply and
// neither reports cached tokens, and nothing goes to the disk prompt cache.
TEST(ServedQwenVL, AJPEGPictureSentTwiceIsPreparedAfreshByEveryFamily) {
  for (const auto family : {tinymodel::Family::qwen2VL, tinymodel::Family::qwen25VL, tinymodel::Family::qwen3VL}) {
    SCOPED_TRACE(tinymodel::familyName(family));
    TempDirectory dir;
    const std::filesystem::path folder = dir.path() / tinymodel::familyName(family);
    writeQwenVLFolder(folder, family);
    const std::string jpeg = ChatKitTests::jpegFromRGB(84, 56, ChatKitTests::gradient(84, 56));
    const std::vector<std::uint8_t> jpegBytes(jpeg.begin(), jpeg.end());
    // The helper decodes the data URL with the same decoder.
    auto bitmap = images::decode(jpegBytes);
    ASSERT_EQ(bitmap.width, 84);
    const auto expected = qwenVLExpected(folder, {bitmap.width, bitmap.height, std::move(bitmap.rgba)});
    ASSERT_FALSE(expected.text.empty());
    // 84 x 56 is 6 x 4 patches, merged into 6 placeholders.
    EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(),
                         tinymodel::qwenVLTokenId("<|image_pad|>")),
              6);

    const auto cacheFolder = dir.path() / "prompt-cache";
    QwenVLHelper helper(folder, {"--prompt-cache-dir", cacheFolder.string()});
    const std::string body = qwenVLChatBody(qwenVLDataURL(jpegBytes, "image/jpeg"), false);
    for (int turn = 0; turn < 2; ++turn) {
      const auto reply = helper.answer(body);
      EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << "turn " << turn << ": " << reply.dump();
      EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
      EXPECT_FALSE(reply["usage"].contains("prompt_tokens_details")) << "turn " << turn << ": " << reply.dump();
    }
    helper.stop();
    EXPECT_EQ(helper.process->standardError().find("prompt cache: saved"), std::string::npos)
        << helper.process->standardError();
  }
}

// A tiny Qwen3.5 folder (hybrid decoder, Qwen3-VL tower) with its processor
// file is served as a vision model: a chat with a picture gets the greedy
// reply of the prepared input, whose 64 x 64 picture stands behind 4
// placeholders. The same folder without a processor file is served as a
// text model: it answers text and refuses the picture.
TEST(ServedQwenVL, AQwen35FolderWithAProcessorFileAnswersAPictureAndOneWithoutIsATextModel) {
  TempDirectory dir;
  for (const bool processorFile : {true, false}) {
    const std::filesystem::path folder = dir.path() / (processorFile ? "tiny-qwen35-vl" : "tiny-qwen35-text");
    tinymodel::TinyModelOptions options;
    options.family = tinymodel::Family::qwen35;
    options.seed = 7;
    options.layers = 4;
    options.tieWordEmbeddings = false;
    options.successorHead = 64;
    options.qwen35VisionTower = true;
    options.qwen35ProcessorFile = processorFile;
    tinymodel::writeFolder(folder, options);
    const auto pixels = qwenVLPicturePixels();
    const std::string picture = qwenVLDataURL(TestSupport::pngFile(56, 56, pixels));
    if (processorFile) {
      const auto expected = qwenVLExpected(folder, {56, 56, pixels});
      ASSERT_FALSE(expected.text.empty());
      EXPECT_EQ(std::count(expected.promptTokens.begin(), expected.promptTokens.end(),
                           tinymodel::qwenVLTokenId("<|image_pad|>")),
                4);
      QwenVLHelper helper(folder);
      const auto reply = helper.answer(qwenVLChatBody(picture, false));
      EXPECT_EQ(reply["choices"][0]["message"]["content"], expected.text) << reply.dump();
      EXPECT_EQ(reply["usage"]["prompt_tokens"], expected.promptTokens.size()) << reply.dump();
      // Text turns on the vision model are answered, a second one after the
      // first.
      nlohmann::json first = {
          {"messages", {{{"role", "user"}, {"content", "hello there"}}}}, {"temperature", 0}, {"max_tokens", 4}};
      const auto one = helper.answer(first.dump());
      const std::string said = one["choices"][0]["message"]["content"];
      nlohmann::json second = first;
      second["messages"].push_back({{"role", "assistant"}, {"content", said}});
      second["messages"].push_back({{"role", "user"}, {"content", "and then?"}});
      const auto two = helper.answer(second.dump());
      EXPECT_EQ(two["usage"]["completion_tokens"], 4) << two.dump();
      helper.stop();
      continue;
    }
    QwenVLHelper helper(folder);
    nlohmann::json text = {
        {"messages", {{{"role", "user"}, {"content", "hello there"}}}}, {"temperature", 0}, {"max_tokens", 4}};
    const auto reply = helper.answer(text.dump());
    EXPECT_EQ(reply["choices"][0]["finish_reason"].is_string(), true) << reply.dump();
    const auto withPicture = helper.post(qwenVLChatBody(picture, false));
    EXPECT_EQ(withPicture.status, 400) << withPicture.body;
    EXPECT_NE(withPicture.body.find("This model does not support images."), std::string::npos) << withPicture.body;
    helper.stop();
  }
}
