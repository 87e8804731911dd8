// The real orvane-mlx-helper serving a tiny Nemotron diffusion folder: the
// engine drives the model causally, and the greedy reply, whole and
// streamed, is the text of the model's own autoregressive procedure over the
// same prompt tokens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>

#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "ServingSupport.hpp"
#include "support/TempDirectory.hpp"

#include <algorithm>
#include <set>

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;

TEST(ServedDiffusionModel, StreamsTheAutoregressiveProceduresGreedyTokens) {
  TempDirectory dir;
  const std::filesystem::path folder = dir.path() / "tiny";
  tinymodel::TinyModelOptions options;
  options.family = tinymodel::Family::nemotronDiffusion;
  options.format = tinymodel::WeightFormat::affine4;
  options.seed = 6;
  options.successorHead = 64;
  tinymodel::writeFolder(folder, options);

  // The prompt the helper makes of the request, and the procedure's tokens
  // over it, cut at the first end token the engine stops on.
  auto engine = HelperTests::loadRuntimeEngine(folder);
  const auto prepared = HelperTests::preparedHello(engine);
  const std::vector<std::int64_t> prompt(prepared.promptTokens.begin(), prepared.promptTokens.end());
  const std::string expected =
      HelperTests::runOnExecutor(engine->container()->perform([&](LMCommon::ModelContext& context) {
        // A cast to a reference throws std::bad_cast when the folder loads as another model type,
        // so the test fails instead of using the wrong model.
        auto& model = dynamic_cast<LMText::NemotronLabsDiffusionModel&>(*context.model);
        // The 8 must match max_tokens in the request body below, or the replies could differ in
        // length.
        const auto result = model.generateAutoregressive(prompt, 8);
        // The result starts with the prompt, so after a prompt of 5 tokens the reply begins at
        // index 5.
        std::vector<LMCommon::TokenID> reply(result.tokens.begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                                             result.tokens.end());
        // End tokens come from both the configuration and the tokenizer; the set merges any they
        // share.
        std::set<LMCommon::TokenID> ends(context.configuration.eosTokenIds.begin(),
                                         context.configuration.eosTokenIds.end());
        if (const auto eos = context.tokenizer->eosTokenId()) ends.insert(*eos);
        // Drops the first end token and all after it; when there is none, find_if returns the end
        // and nothing is erased.
        reply.erase(std::find_if(reply.begin(), reply.end(), [&](auto id) { return ends.count(id) > 0; }), reply.end());
        return context.tokenizer->decode(reply, true);
      }));
  // With an empty expectation, a helper that replied with nothing would pass.
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = HelperTests::freePort();
  ChildProcess helper(ORVANE_HELPER_PROGRAM,
                      std::vector<std::string>{"--model", folder.string(), "--port", std::to_string(port)});
  HelperTests::waitUntilHealthy(port, helper);
  // The closing brace is left off so that each request can finish the object, the second after
  // adding the stream flag.
  const std::string body = R"({"messages":[{"role":"user","content":"hello"}],"temperature":0,"max_tokens":8)";
  const auto reply = nlohmann::json::parse(HelperTests::postChat(port, body + "}", false).at(0));
  EXPECT_EQ(reply["choices"][0]["message"].value("content", ""), expected) << reply.dump();

  std::string streamed;
  const auto data = HelperTests::postChat(port, body + R"(,"stream":true})", true);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), "[DONE]");
  // The final entry is [DONE], which is not JSON, so the loop stops one short of it.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = nlohmann::json::parse(data[i]);
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) streamed += delta["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected);

  helper.signal(SIGTERM);
  // The helper must handle SIGTERM and exit with 0: wait gives -1 if the signal itself killed it
  // and nothing if it is still running after 20 seconds, and both fail here.
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
}
