// The real orvane-mlx-helper serving a tiny 4-bit Gemma 4 folder in the
// vision-language layout (model type "gemma4", settings under
// "text_config", a vision tower beside the text weights, no processor
// files): it loads as its text model, and the greedy reply, whole and
// streamed, is the text of the runtime's own greedy tokens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "ServingSupport.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;

TEST(ServedGemma4, AVisionLanguageFolderIsServedAsItsTextModel) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-gemma4";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::gemma4;
  options.format = tinymodel::WeightFormat::affine4;
  options.layers = 8;
  options.seed = 7;
  options.gemma4VisionLanguageLayout = true;
  tinymodel::writeFolder(folder, options);

  const auto runtime = HelperTests::runtimeGreedyReply(folder, 8);
  EXPECT_FALSE(runtime.supportsImages);
  const std::string expected = runtime.text;
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);

  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body + "}", false).at(0));
  EXPECT_EQ(reply["choices"][0]["message"].value("content", ""), expected) << reply.dump();

  std::string streamed;
  const auto data = HelperTests::postChat(port, body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected);

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
