// The real orvane-mlx-helper serving tiny 4-bit MiMo, MiniCPM, Mistral3,
// Nanbeige, NanoChat, OLMo 2, OLMo 3 and OpenELM folders: the greedy reply, whole and streamed, is the
// text of the runtime's own greedy tokens for the same prompt. Nanbeige's
// template opens a thinking block, so its whole reply is split out as the
// reasoning.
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

namespace {

class ServedDenseFamily : public testing::TestWithParam<tinymodel::Family> {};

}  // namespace

TEST_P(ServedDenseFamily, StreamsTheRuntimesGreedyReply) {
  const tinymodel::Family family = GetParam();
  const bool thinking = family == tinymodel::Family::nanbeige;
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny";
  tinymodel::TinyModelOptions options;
  options.family = family;
  options.format = tinymodel::WeightFormat::affine4;
  options.seed = 7;
  options.tieWordEmbeddings = false;
  tinymodel::writeFolder(folder, options);
  if (thinking) HelperTests::openThinkingBlock(folder);

  // The same folder in this process, for the expected greedy reply.
  const auto runtime = HelperTests::runtimeGreedyReply(folder, 8);
  EXPECT_EQ(runtime.primedInsideReasoning, thinking);
  const std::string expected = runtime.text;
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);

  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body + "}", false).at(0));
  const auto& message = reply["choices"][0]["message"];
  const std::string replyContent =
      message.contains("content") && message["content"].is_string() ? message["content"].get<std::string>() : "";
  if (thinking) {
    EXPECT_EQ(message.value("reasoning_content", ""), expected) << reply.dump();
    EXPECT_EQ(replyContent, "") << reply.dump();
  } else {
    EXPECT_EQ(replyContent, expected) << reply.dump();
  }

  const auto data = HelperTests::postChat(port, body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  const auto [reasoning, content] = HelperTests::joinedDeltas(data);
  EXPECT_EQ(thinking ? reasoning : content, expected);
  EXPECT_EQ(thinking ? content : reasoning, "");

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}

INSTANTIATE_TEST_SUITE_P(Families, ServedDenseFamily,
                         testing::Values(tinymodel::Family::mimo, tinymodel::Family::minicpm,
                                         tinymodel::Family::mistral3, tinymodel::Family::nanbeige,
                                         tinymodel::Family::nanochat, tinymodel::Family::olmo2,
                                         tinymodel::Family::olmo3, tinymodel::Family::openelm),
                         [](const testing::TestParamInfo<tinymodel::Family>& info) {
                           return tinymodel::familyName(info.param);
                         });
