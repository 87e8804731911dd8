// The real orvane-mlx-helper serving a tiny Qwen3.5 folder (the published
// vision-language layout without processor files, so it is served as a text
// model) whose chat template opens a thinking block: the whole greedy reply
// is the reasoning, split out by the Qwen convention, whole and streamed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "ServingSupport.hpp"
#include "FreePort.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using namespace std::chrono_literals;

TEST(ServedQwen35, ReasoningOfAThinkingPromptIsSplitOutWholeAndStreamed) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny-qwen35";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::qwen35;
  options.layers = 4;
  options.seed = 7;
  options.tieWordEmbeddings = false;
  tinymodel::writeFolder(folder, options);
  HelperTests::openThinkingBlock(folder);

  // The same folder in this process, for the expected greedy reply.
  const auto runtime = HelperTests::runtimeGreedyReply(folder, 8);
  EXPECT_FALSE(runtime.supportsImages);
  EXPECT_TRUE(runtime.primedInsideReasoning);
  const std::string expected = runtime.text;
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(expected.find("</think>"), std::string::npos);

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);

  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body + "}", false).at(0));
  const auto& message = reply["choices"][0]["message"];
  EXPECT_EQ(message.value("reasoning_content", ""), expected) << reply.dump();
  EXPECT_TRUE(!message.contains("content") || message["content"].is_null() || message["content"] == "") << reply.dump();

  const auto data = HelperTests::postChat(port, body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  const auto [reasoning, content] = HelperTests::joinedDeltas(data);
  EXPECT_EQ(reasoning, expected);
  EXPECT_EQ(content, "");

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
