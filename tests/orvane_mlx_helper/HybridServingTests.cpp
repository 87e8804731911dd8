// The real orvane-mlx-helper serving tiny 4-bit NemotronH (all four block
// kinds), Jamba (Mamba, attention and expert layers), LFM2 and LFM2 MoE
// (short convolutions and attention) and Qwen3-Next (gated delta-net and
// gated attention layers with experts) folders: the greedy reply, whole and
// then streamed (the second request meets the first one's state-space or
// convolution caches), is the text of the runtime's own greedy tokens for
// the same prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "ServingSupport.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;

namespace {

class ServedHybridFamily : public testing::TestWithParam<tinymodel::Family> {};

}  // namespace

TEST_P(ServedHybridFamily, ServesTheRuntimesGreedyReplyWholeAndStreamed) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny";
  tinymodel::TinyModelOptions options;
  options.family = GetParam();
  options.format = tinymodel::WeightFormat::affine4;
  options.seed = 7;
  options.layers = 4;
  options.experts = options.family == tinymodel::Family::nemotronH ? 8 : 4;
  options.tieWordEmbeddings = false;
  tinymodel::writeFolder(folder, options);

  const std::string expected = HelperTests::runtimeGreedyReply(folder, 8).text;
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);

  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body + "}", false).at(0));
  EXPECT_EQ(reply["choices"][0]["message"].value("content", ""), expected) << reply.dump();

  std::string content;
  const auto data = HelperTests::postChat(port, body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) content += delta["content"].get<std::string>();
  }
  EXPECT_EQ(content, expected);

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}

INSTANTIATE_TEST_SUITE_P(Families, ServedHybridFamily,
                         testing::Values(tinymodel::Family::nemotronH, tinymodel::Family::jamba,
                                         tinymodel::Family::lfm2, tinymodel::Family::lfm2Moe,
                                         tinymodel::Family::qwen3Next),
                         [](const testing::TestParamInfo<tinymodel::Family>& info) {
                           return tinymodel::familyName(info.param);
                         });
