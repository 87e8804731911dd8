// Tool calls that a model writes in its tool-call format, scripted as the
// token ids of a tiny Llama's tokenizer, go through the runtime's token loop
// and the run's driver and come out as the Engine API's calls; rejected
// calls are only logged.
#include <MLXHelperEngine/GenerationRun.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>

#include "EngineTestSupport.hpp"

#include <LMCommon/generation/GenerationEntryPoints.hpp>
#include <LMText/registry/LLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using MLXHelperCore::GenerationEvent;
using TestSupport::TempDirectory;

namespace {

// Hands out a fixed list of token ids, then nothing.
class ScriptedTokens : public LMCommon::TokenIteratorProtocol {
 public:
  explicit ScriptedTokens(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {}
  std::optional<std::int64_t> next() override {
    // Once the list is used up, each further call returns nothing again, which is how the token
    // loop learns that generation is over.
    if (next_ >= ids_.size()) return std::nullopt;
    return ids_[next_++];
  }
  std::optional<std::int64_t> maxTokens() const override { return std::nullopt; }
  // next_ is both the read position and the number of ids handed out, so the count needs no field
  // of its own.
  std::int64_t tokenCount() const override { return static_cast<std::int64_t>(next_); }
  double promptPrefillTime() const override { return 0; }

 private:
  std::vector<std::int64_t> ids_;
  std::size_t next_ = 0;
};

// This is the only tool declared to the run. The call to "launch" in the scripted output therefore
// has no declaration to match.
LMCommon::ToolDeclaration weatherTool() {
  return LMCommon::PlainValue::parse(R"({"type":"function","function":{"name":"get_weather",
        "description":"The weather of a city",
        "parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},
                      "required":["city"]}}})");
}

}  // namespace

TEST(ToolCallStream, CallsInTheJSONFormatBecomeEngineCallsAndUndeclaredOnesAreLogged) {
  LMText::registerTrampolineModelFactory();
  TempDirectory dir;
  tinymodel::writeFolder(dir.path() / "tiny-llama", tinymodel::TinyModelOptions{});
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = dir.path() / "tiny-llama";
  request.contextLength = 512;
  request.modelID = "tiny-llama";
  auto backend = run(MLXBackend::load(request, ModelFamilies::installed(), [](std::string_view) {}));
  auto configuration = run(backend->container()->configuration());
  // The format is set on this copy of the configuration, which is then passed to generateTask, so
  // the scripted tags are read as JSON calls.
  configuration.toolCallFormat = LMCommon::ToolCallFormat::json;
  auto tokenizer = run(backend->container()->tokenizer());

  // The word "Wow" is cut in two by the first call, which puts a possible start of a stop string
  // directly before a tool call.
  const std::string output =
      "Let me check W<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}\n"
      "</tool_call>ow<tool_call>\n{\"name\": \"launch\", \"arguments\": {}}\n</tool_call>";
  // The text is encoded with the loaded model's own tokenizer, so decoding in the token loop gives
  // the same text back. No special tokens are added, as they would become part of the output.
  const auto ids = tokenizer->encode(output, false);
  auto generation = LMCommon::generateTask(5, configuration, tokenizer, std::make_unique<ScriptedTokens>(ids),
                                           std::vector<LMCommon::ToolDeclaration>{weatherTool()},
                                           makeGenerateParameters(MLXPrepared{}).toolCallPolicy);

  auto [events, sink] = MLXHelperCore::makeGenerationEventStream();
  // "W" could be the start of the stop "Wx", so the splitter cannot release it at once. The "o"
  // that comes after the call rules the stop out, and "W" goes out as ordinary text.
  TextSplitter splitter(std::nullopt, {"Wx"});
  std::vector<std::string> log;
  const auto stats = run(streamGeneration(generation.stream, splitter, sink, 5, 0,
                                          [&](std::string_view line) { log.emplace_back(line); }));
  // Waits for the generation task itself to end, after its stream has been read, and lets an error
  // from it fail the test.
  generation.task.get();
  // The sink is closed before the events are read: that is what makes next() come back empty and
  // ends the loop below.
  sink.finish();

  std::vector<std::string> kinds;
  std::string content;
  std::string beforeCall;
  std::vector<MLXHelperCore::GeneratedToolCall> calls;
  while (auto event = events.next()) {
    if (auto* c = std::get_if<GenerationEvent::Content>(&event->payload)) {
      // Neighbouring content events are entered once, so the expected order does not depend on how
      // the text was divided into pieces.
      if (kinds.empty() || kinds.back() != "content") kinds.push_back("content");
      content += c->text;
    } else if (auto* call = std::get_if<MLXHelperCore::GeneratedToolCall>(&event->payload)) {
      kinds.push_back("call");
      // Keeps the text that had arrived before the first call. This shows that "W" was still held
      // back at that moment, which the joined text alone would not reveal.
      if (calls.empty()) beforeCall = content;
      calls.push_back(*call);
    }
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "get_weather");
  const MLXHelperCore::JSON::Object arguments{{"city", MLXHelperCore::JSON("Paris")},
                                              {"days", MLXHelperCore::JSON(std::int64_t{3})}};
  EXPECT_EQ(calls[0].arguments, arguments);
  EXPECT_TRUE(calls[0].id.starts_with("call_")) << calls[0].id;
  // The "W" held back as a possible stop follows the call (runs of content
  // events counted once).
  EXPECT_EQ(kinds, (std::vector<std::string>{"content", "call", "content"}));
  EXPECT_EQ(beforeCall, "Let me check ");
  EXPECT_EQ(content, "Let me check Wow");
  // The rejected call leaves one log line and no event, so the run goes on and still returns its
  // statistics.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("rejected tool call (undeclared_tool): ")) << log[0];
  ASSERT_TRUE(stats);
}
