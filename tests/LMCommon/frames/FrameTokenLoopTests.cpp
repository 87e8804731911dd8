/*
 * Runs the text token loop over scripted model output in two framed formats and checks that
 * generation ends at the right control token with the tool call reported. A script becomes token
 * ids, a scripted iterator hands them to the loop, and the format's handler turns them into events
 * on a stream, which is drained into one result. Tokenizer and script must share one control list,
 * because a control token's id is 256 plus its position in it.
 */
#include "FrameScripts.hpp"
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>
#include <LMCommon/generation/TokenLoop.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

ToolDeclarations weatherTool() {
  return std::vector<ToolDeclaration>{PlainValue::parse(R"({"type": "function", "function": {
      "name": "get_weather",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}})")};
}

// If no completion event arrives, info keeps its default value.
struct LoopResult {
  std::string text;
  std::vector<ToolCall> calls;
  GenerateCompletionInfo info;
};

// Runs the text token loop of `format` over the scripted tokens.
LoopResult runLoop(ToolCallFormat format, const std::vector<std::string>& controls, const std::string& script) {
  auto tokenizer = framedTokenizer(controls);
  ModelConfiguration configuration("test/frames");
  // Above every control id of both formats (at most 262) and never in a script, so the stop can't
  // come from this setting.
  configuration.eosTokenIds = {300};
  IteratorBox iterator(std::make_unique<ScriptedIterator>(scriptTokens(script, controls), 1000));
  SendableBox<TextToolTokenLoopHandler> handler(
      TextToolTokenLoopHandler::make(tokenizer, format, weatherTool(), {}, ToolCallPolicy{}));
  auto [stream, continuation] = conc::AsyncStream<Generation>::make();
  runTokenLoop(iterator, handler, configuration, *tokenizer, false, continuation, 0, IgnoringGeneratedTokens{}, {});
  LoopResult result;
  for (const auto& event : drain(std::move(stream))) {
    if (auto chunk = event.chunk()) result.text += *chunk;
    if (auto call = event.toolCall()) result.calls.push_back(*call);
    if (auto info = event.info()) result.info = *info;
  }
  return result;
}

}  // namespace

// Plain text after a closed frame would count as answer text, so "never read" would show up in the
// result if the loop ran past the call token.
TEST(FrameTokenLoop, HarmonyGenerationEndsAtTheCallWithTheCall) {
  auto result = runLoop(ToolCallFormat::gptOSS, harmonyControls(),
                        "<|channel|>analysis<|message|>plan<|end|><|start|>assistant<|channel|>final<|message|>Hi"
                        "<|end|><|start|>assistant<|channel|>commentary to=functions.get_weather<|message|>"
                        "{\"city\": \"Oslo\"}<|call|>never read");
  EXPECT_EQ(result.text, "Hi");  // the text loop leaves reasoning out
  ASSERT_EQ(result.calls.size(), 1u);
  // The recipient's "functions." prefix is not part of the reported name.
  EXPECT_EQ(result.calls[0].function.name, "get_weather");
  EXPECT_EQ(result.info.stopReason, GenerateStopReason::stop);
  EXPECT_EQ(result.info.rejectedToolCallCount, 0);
}

// The script begins inside a header, with the recipient. The end-of-message token only closes a
// frame and generation goes on to the next; the end-of-turn token stops it.
TEST(FrameTokenLoop, OnyxGenerationEndsAtEndOfTurnWithTheCall) {
  auto result = runLoop(ToolCallFormat::atem, onyxControls(),
                        " to=self<|message|>plan<|eom|><|start|>assistant<|message|>Hi<|eom|>"
                        "<|start|>assistant to=get_weather<|message|><atem:function_calls><atem:invoke "
                        "name=\"get_weather\"><atem:parameter name=\"city\">Oslo</atem:parameter></atem:invoke>"
                        "</atem:function_calls><|eot|>never read");
  EXPECT_EQ(result.text, "Hi");
  ASSERT_EQ(result.calls.size(), 1u);
  EXPECT_EQ(result.calls[0].function.arguments.at("city"), JSONValue("Oslo"));
  EXPECT_EQ(result.info.stopReason, GenerateStopReason::stop);
}
