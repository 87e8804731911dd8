#include "shared/PieceTokenizer.hpp"

#include <LMCommon/reasoning/ReasoningConfig.hpp>
#include <LMCommon/reasoning/ReasoningEventEmitter.hpp>
#include <LMCommon/reasoning/ReasoningTokenCollector.hpp>

#include <gtest/gtest.h>

#include <cctype>

using namespace LMCommon;
using Segment = ReasoningEventEmitter::Segment;
using Segments = std::vector<Segment>;

namespace LMCommon {
void PrintTo(const ReasoningEventEmitter::Segment& segment, std::ostream* out) {
  *out << (segment.kind == ReasoningEventEmitter::Segment::Kind::reasoning ? "reasoning(" : "response(")
       << testing::PrintToString(segment.text) << ")";
}
}  // namespace LMCommon

namespace {

Segment R(std::string text) { return Segment::reasoning(std::move(text)); }
Segment A(std::string text) { return Segment::response(std::move(text)); }

// Joins neighbouring segments of one kind, so splits can be compared.
Segments merged(const Segments& segments) {
  Segments out;
  for (const auto& segment : segments) {
    if (!out.empty() && out.back().kind == segment.kind)
      out.back().text += segment.text;
    else
      out.push_back(segment);
  }
  return out;
}

// Text that waits for no delimiter is passed on at once, so white space just
// before a delimiter survives when a chunk ends there and is trimmed when the
// delimiter comes in the same chunk; everything else must match.
Segments comparable(const Segments& segments) {
  Segments out;
  for (auto segment : merged(segments)) {
    while (!segment.text.empty() && std::isspace(static_cast<unsigned char>(segment.text.back())))
      segment.text.pop_back();
    if (!segment.text.empty()) out.push_back(segment);
  }
  return merged(out);
}

Segments runChunks(const ReasoningConfig& config, bool primed, const std::vector<std::string>& chunks) {
  ReasoningEventEmitter emitter(config, primed);
  Segments all;
  for (const auto& chunk : chunks) {
    auto segments = emitter.process(chunk);
    all.insert(all.end(), segments.begin(), segments.end());
  }
  auto last = emitter.finalize();
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

ReasoningConfig tags(std::string start, std::string end, std::vector<std::string> implicitEnds = {}) {
  ReasoningConfig config;
  config.startDelimiter = std::move(start);
  config.endDelimiter = std::move(end);
  config.implicitEndDelimiters = std::move(implicitEnds);
  return config;
}

TEST(ReasoningPresets, HoldTheirConventions) {
  const auto& qwen3 = QwenReasoningProtocol::qwen3();
  EXPECT_EQ(qwen3.startDelimiter, "<think>");
  EXPECT_EQ(qwen3.endDelimiter, "</think>");
  EXPECT_EQ(qwen3.implicitEndDelimiters, std::vector<std::string>{"<tool_call>"});
  EXPECT_TRUE(qwen3.isSpecialToken);
  ASSERT_TRUE(qwen3.budgetTransition);
  EXPECT_EQ(qwen3.budgetTransition->beforeEndDelimiter.size(), 109u);
  EXPECT_EQ(qwen3.budgetTransition->afterEndDelimiter, "\n\n");

  auto tagged = qwen3;
  tagged.budgetTransition.reset();
  EXPECT_EQ(QwenReasoningProtocol::tagged(), tagged);

  const auto& flag = ReasoningConfig::thinkTagsWithEnableThinking();
  EXPECT_EQ(flag.promptStrategy, ReasoningPromptStrategy::templateFlag("enable_thinking", true));
  EXPECT_TRUE(flag.implicitEndDelimiters.empty());
  EXPECT_TRUE(flag.isSpecialToken);
  EXPECT_EQ(ReasoningConfig::alwaysOnThinking().promptStrategy, ReasoningPromptStrategy::alwaysOn());
  EXPECT_FALSE(ReasoningConfig::alwaysOnThinking().isSpecialToken);
  EXPECT_EQ(ReasoningBudgetTransition::immediate(), (ReasoningBudgetTransition{"", ""}));
}

TEST(ReasoningPromptStrategy, GivesTemplateVariablesOrRefusesToDisableThinking) {
  auto flag = ReasoningPromptStrategy::templateFlag("enable_thinking", true);
  EXPECT_EQ(flag.additionalContext(false), (PlainValue{{"enable_thinking", false}}));
  EXPECT_EQ(flag.additionalContext(std::nullopt), (PlainValue{{"enable_thinking", true}}));
  EXPECT_EQ(ReasoningPromptStrategy::templateFlag("think", false).additionalContext(std::nullopt),
            (PlainValue{{"think", false}}));
  EXPECT_EQ(ReasoningPromptStrategy::none().additionalContext(std::nullopt), std::nullopt);
  EXPECT_EQ(ReasoningPromptStrategy::alwaysOn().additionalContext(true), std::nullopt);
  EXPECT_THROW(ReasoningPromptStrategy::alwaysOn().additionalContext(false), ReasoningError);
  EXPECT_THROW(ReasoningPromptStrategy::none().additionalContext(false), ReasoningError);
}

struct SplitCase {
  const char* name;
  ReasoningConfig config;
  bool primed;
  std::vector<std::string> chunks;
  // Segments each chunk yields (finalize's segments last).
  std::vector<Segments> expected;
};

TEST(ReasoningEventEmitter, SplitsChunksIntoReasoningAndResponse) {
  auto think = ReasoningConfig::alwaysOnThinking();
  auto qwen = QwenReasoningProtocol::tagged();
  std::vector<SplitCase> cases = {
      {"tags with blank lines",
       think,
       false,
       {"<think>\n\nPlan it", "\n</think>\n\nAnswer"},
       {{R("Plan it")}, {A("Answer")}, {}}},
      {"start delimiter cut in two", think, false, {"<th", "ink>abc"}, {{}, {R("abc")}, {}}},
      {"held-back bracket that is no delimiter", think, false, {"a<", "b"}, {{A("a")}, {A("<b")}, {}}},
      {"implicit end opens the response",
       qwen,
       false,
       {"<think>first", " steps\n<tool_call>{\"name\":1}"},
       {{R("first")}, {R(" steps"), A("<tool_call>{\"name\":1}")}, {}}},
      {"primed inside keeps a leading line break",
       think,
       true,
       {"\nLet me think</think>Answer"},
       {{R("\nLet me think"), A("Answer")}, {}}},
      {"whitespace after the start keeps the trim armed",
       think,
       false,
       {"<think>", " \n ", "  idea"},
       {{}, {}, {R("idea")}, {}}},
      {"finalize flushes a held-back end", think, true, {"deep</thi"}, {{R("deep")}, {R("</thi")}}},
      {"empty start delimiter: all response",
       tags("", "</think>"),
       false,
       {"<think>x</think>y"},
       {{A("<think>x</think>y")}, {}}},
      {"empty end delimiter never closes", tags("<think>", ""), false, {"<think>a</think>b"}, {{R("a</think>b")}, {}}},
      {"explicit end beats an implicit one at the same place",
       tags("<t>", "</t>", {"</"}),
       true,
       {"a</t>b"},
       {{R("a"), A("b")}, {}}},
      {"reasoning may open again",
       think,
       false,
       {"x<think>a</think>y<think>b</think>z"},
       {{A("x"), R("a"), A("y"), R("b"), A("z")}, {}}},
      {"arbitrary delimiter strings",
       tags("to=self<|message|>", "<|eom|>"),
       false,
       // "pre " is passed on before the delimiter arrives; the final "t" may
       // still begin one and waits for finalize.
       {"pre to=self<|mess", "age|>note<|eo", "m|>post"},
       {{A("pre ")}, {R("note")}, {A("pos")}, {A("t")}}},
  };
  for (const auto& c : cases) {
    ReasoningEventEmitter emitter(c.config, c.primed);
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(emitter.process(c.chunks[i]), c.expected[i]) << c.name << " chunk " << i;
    EXPECT_EQ(emitter.finalize(), c.expected.back()) << c.name;
  }
}

TEST(ReasoningEventEmitter, AnImplicitEndLatchesClosedReasoning) {
  ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), true);
  emitter.process("thinking");
  EXPECT_FALSE(emitter.hasClosedReasoning());
  emitter.process("<tool_call>");
  EXPECT_TRUE(emitter.hasClosedReasoning());
  EXPECT_FALSE(emitter.isInsideReasoning());
  emitter.process("<think>again");
  EXPECT_TRUE(emitter.isInsideReasoning());
  EXPECT_TRUE(emitter.hasClosedReasoning());
  EXPECT_EQ(emitter.endDelimiters(), (std::vector<std::string>{"</think>", "<tool_call>"}));
}

TEST(ReasoningEventEmitter, AnySplitIntoChunksGivesTheSameSegments) {
  const std::string text =
      "Intro <think>\n step one <thin and two </think>\n\nThe answer is <b>42</b>.<think>again</think> end "
      "<tool_call>{}";
  for (const auto* config : {&ReasoningConfig::alwaysOnThinking(), &QwenReasoningProtocol::tagged()}) {
    for (bool primed : {false, true}) {
      auto whole = comparable(runChunks(*config, primed, {text}));
      // Every cut into two chunks, and every cut into single characters.
      for (std::size_t cut = 0; cut <= text.size(); ++cut)
        ASSERT_EQ(comparable(runChunks(*config, primed, {text.substr(0, cut), text.substr(cut)})), whole) << cut;
      std::vector<std::string> characters;
      for (char c : text) characters.emplace_back(1, c);
      EXPECT_EQ(comparable(runChunks(*config, primed, characters)), whole);
    }
  }
}

TEST(ReasoningEventEmitter, PromptEndsInsideReasoning) {
  struct Case {
    std::string prompt;
    ReasoningConfig config;
    bool expected;
  };
  std::vector<Case> cases = {
      {"<|im_start|>assistant\n<think>\n", ReasoningConfig::alwaysOnThinking(), true},
      {"<|im_start|>assistant\n<think>\n\n</think>\n\n", ReasoningConfig::alwaysOnThinking(), false},
      {"assistant\n", ReasoningConfig::alwaysOnThinking(), false},
      {"<think>", tags("", "</think>"), false},
      {"<think>a</think> <think> b", ReasoningConfig::alwaysOnThinking(), true},
      {"<think>\n<tool_call>", QwenReasoningProtocol::tagged(), false},
      {"<think>\n<tool_call>", ReasoningConfig::alwaysOnThinking(), true},
      {"<think>\n", tags("<think>", ""), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReasoningEventEmitter::promptEndsInsideReasoning(c.prompt, c.config), c.expected) << c.prompt;
}

TEST(ReasoningTokenCollector, SplitsTokensAndKeepsEveryTokenID) {
  // Byte tokens plus the two tags as single special tokens; "é" is split
  // over two byte tokens.
  auto tokenizer = std::make_shared<LMCommonTesting::PieceTokenizer>(
      LMCommonTesting::PieceTokenizer::bytesThen({"<think>", "</think>"}), std::set<TokenID>{256, 257});
  ReasoningTokenCollector collector(ReasoningConfig::alwaysOnThinking(), false, tokenizer);
  std::vector<TokenID> tokens = {256, 'h', 'm', 0xC3, 0xA9, 257, '\n', 'O', 'K'};
  Segments all;
  for (auto token : tokens) {
    auto segments = collector.ingest(token);
    if (token == 0xC3) {
      EXPECT_TRUE(segments.empty());
    }
    all.insert(all.end(), segments.begin(), segments.end());
    if (token == 256) {
      EXPECT_TRUE(collector.isInsideReasoning());
    }
  }
  auto last = collector.finalize();
  all.insert(all.end(), last.begin(), last.end());
  EXPECT_EQ(merged(all), (Segments{R("hmé"), A("OK")}));
  EXPECT_EQ(collector.reasoningTokenIDs(), tokens);
  EXPECT_TRUE(collector.shouldStopAfterReasoning());
  EXPECT_FALSE(collector.isInsideReasoning());
}

TEST(ReasoningHeuristics, RecognisesReasoningModelNames) {
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("mlx-community/Qwen3-4B-4bit"));
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("DeepSeek-R1-Distill-Llama-8B"));
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("some-R1-distill"));
  EXPECT_FALSE(ReasoningHeuristics::isLikelyReasoningModel("Llama-3.2-1B-Instruct"));
}

}  // namespace
