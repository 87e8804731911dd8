#include "frames/FrameScripts.hpp"
#include "shared/TokenLoopSupport.hpp"

#include <LMCommon/generation/GenerationEntryPoints.hpp>

#include <LMCommon/reasoning/ThinkingBudget.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <limits>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

// Bytes, then "<think>" (256), "</think>" (257) and a token that decodes to
// nothing (258). Text is encoded byte by byte with the two tags as tokens.
constexpr std::int64_t vocabulary = 259;
constexpr TokenID thinkOpen = 256, thinkClose = 257, silent = 258;

class TagTokenizer : public PieceTokenizer {
 public:
  TagTokenizer() : PieceTokenizer(bytesThen({"<think>", "</think>", ""})) {}
  std::vector<TokenID> encode(const std::string& text, bool) const override {
    if (encoder) return encoder(text);
    return scriptTokens(text, {"<think>", "</think>"});
  }
  std::function<std::vector<TokenID>(const std::string&)> encoder;
};

std::shared_ptr<TagTokenizer> tagTokenizer() { return std::make_shared<TagTokenizer>(); }

ReasoningConfig thinkTags(std::optional<ReasoningBudgetTransition> transition = ReasoningBudgetTransition{" T", "\n"}) {
  ReasoningConfig config;
  config.startDelimiter = "<think>";
  config.endDelimiter = "</think>";
  config.budgetTransition = std::move(transition);
  return config;
}

std::vector<TokenID> ids(const std::string& script) { return scriptTokens(script, {"<think>", "</think>"}); }

arrays::Array tokenArray(const std::vector<TokenID>& tokens) {
  return arrays::Array(std::vector<std::int32_t>(tokens.begin(), tokens.end()),
                       arrays::Shape{static_cast<std::int64_t>(tokens.size())});
}

// A model that wants to write `wanted[i]` at step i: its logits favour that
// token; the processor may change them; the highest logit is sampled.
std::vector<TokenID> generate(LogitProcessor& processor, const std::vector<TokenID>& prompt,
                              const std::vector<TokenID>& wanted) {
  processor.prompt(tokenArray(prompt));
  std::vector<TokenID> out;
  for (auto want : wanted) {
    std::vector<float> logits(vocabulary, 0.0f);
    logits[static_cast<std::size_t>(want)] = 10.0f;
    logits[static_cast<std::size_t>((want + 1) % vocabulary)] = 5.0f;
    auto processed = processor.process(arrays::Array(logits, arrays::Shape{1, vocabulary})).toVector<float>();
    auto sampled = static_cast<TokenID>(std::max_element(processed.begin(), processed.end()) - processed.begin());
    processor.didSample(tokenArray({sampled}));
    out.push_back(sampled);
  }
  return out;
}

std::string text(const std::vector<TokenID>& tokens) { return tagTokenizer()->decode(tokens, false); }

struct Diagnostics {
  std::vector<ThinkingBudgetDiagnostic> seen;
  ThinkingBudgetDiagnosticHandler handler() {
    return [this](const ThinkingBudgetDiagnostic& d) { seen.push_back(d); };
  }
};

}  // namespace

TEST(ThinkingBudget, ForcesTheTransitionExactlyWhenTheBudgetRunsOut) {
  // Twelve tokens: far from the budget the processor reads tokens a step late.
  ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(12), thinkTags(), tagTokenizer());
  auto out = generate(processor, ids("Q<think>"), ids("abcdefghijklmnopqrst"));
  EXPECT_EQ(text(out), "abcdefghijkl T</think>\nqrst");
  EXPECT_EQ(processor.reasoningTokenCount(), 12);
  EXPECT_FALSE(processor.didStandDown());
}

TEST(ThinkingBudget, GenerationsThatMeetTheBoundaries) {
  ReasoningConfig bytesTags;  // delimiters written as several tokens
  bytesTags.startDelimiter = "<t>";
  bytesTags.endDelimiter = "</t>";
  bytesTags.budgetTransition = ReasoningBudgetTransition::immediate();
  struct Case {
    const char* name;
    std::int64_t budget;
    ReasoningConfig reasoning;
    std::vector<TokenID> prompt;
    std::vector<TokenID> wanted;
    std::vector<TokenID> expected;
  } cases[] = {
      {"zero budget after an opened prompt: the first token is forced", 0, thinkTags(), ids("Q<think>"), ids("abcdefg"),
       ids(" T</think>\nefg")},
      {"zero budget: the model opens reasoning itself, forcing follows", 0, thinkTags(), ids("Q"),
       ids("<think>abcdefg"), ids("<think> T</think>\nefg")},
      {"the model ends reasoning itself", 10, thinkTags(), ids("<think>"), ids("ab</think>cd"), ids("ab</think>cd")},
      {"no reasoning block: nothing changes", 2, thinkTags(), ids("Q"), ids("abcdef"), ids("abcdef")},
      {"only the first block is capped", 2, thinkTags(), ids("<think>"), ids("a</think><think>bcdef"),
       ids("a</think><think>bcdef")},
      // The budget runs out while the model writes "</t>": it may only go on with it.
      {"an end delimiter under way is completed", 2, bytesTags, ids("<t>"), ids("a<xxxyz"), ids("a</t>yz")},
      {"multi-token delimiters, budget reached on a whole character", 2, bytesTags, ids("<t>"), ids("abcdefg"),
       ids("ab</t>g")},
      // "é" is two byte tokens: the transition waits for the second.
      {"a character is completed before forcing",
       1,
       thinkTags(),
       ids("<think>"),
       {0xC3, 0xA9, 'x', 'x', 'x', 'x', 'y'},
       {0xC3, 0xA9, ' ', 'T', thinkClose, '\n', 'y'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diagnostics;
    ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(c.budget), c.reasoning, tagTokenizer(),
                                      diagnostics.handler());
    EXPECT_EQ(text(generate(processor, c.prompt, c.wanted)), text(c.expected));
    EXPECT_TRUE(diagnostics.seen.empty());
    EXPECT_FALSE(processor.didStandDown());
  }
}

TEST(ThinkingBudget, StandsDownOnceWhenTheModelDoesNotFollow) {
  {
    // Three tokens leave the character incomplete.
    Diagnostics diagnostics;
    ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(1), thinkTags(), tagTokenizer(),
                                      diagnostics.handler());
    auto out = generate(processor, ids("<think>"), {0xF0, silent, silent, silent, 'x', 'y'});
    EXPECT_EQ(out, (std::vector<TokenID>{0xF0, silent, silent, silent, 'x', 'y'}));
    EXPECT_EQ(diagnostics.seen,
              std::vector<ThinkingBudgetDiagnostic>{ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(3)});
    EXPECT_TRUE(processor.didStandDown());
  }
  {
    // Another processor masked the forced token.
    Diagnostics diagnostics;
    ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(0), thinkTags(), tagTokenizer(),
                                      diagnostics.handler());
    processor.prompt(tokenArray(ids("<think>")));
    processor.didSample(tokenArray({'z'}));
    EXPECT_EQ(diagnostics.seen,
              std::vector<ThinkingBudgetDiagnostic>{ThinkingBudgetDiagnostic::enforcementDisabled({' '}, 'z')});
    arrays::Array logits(std::vector<float>(vocabulary, 1.0f), arrays::Shape{1, vocabulary});
    EXPECT_EQ(processor.process(logits).toVector<float>(), logits.toVector<float>());
    processor.didSample(tokenArray({'z'}));
    EXPECT_EQ(diagnostics.seen.size(), 1u);
    // A new generation forces again; the stand-down stays on record.
    processor.prompt(tokenArray(ids("<think>")));
    EXPECT_EQ(text(generate(processor, ids("<think>"), ids("abcde"))), " T</think>\ne");
    EXPECT_TRUE(processor.didStandDown());
  }
  {
    // A token outside the allowed continuation of a begun end delimiter.
    ReasoningConfig bytesTags;
    bytesTags.startDelimiter = "<t>";
    bytesTags.endDelimiter = "</t>";
    bytesTags.implicitEndDelimiters = {"<x>"};
    bytesTags.budgetTransition = ReasoningBudgetTransition::immediate();
    Diagnostics diagnostics;
    ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(1), bytesTags, tagTokenizer(), diagnostics.handler());
    processor.prompt(tokenArray(ids("<t>")));
    processor.didSample(tokenArray({'<'}));
    processor.didSample(tokenArray({'q'}));
    EXPECT_EQ(diagnostics.seen,
              std::vector<ThinkingBudgetDiagnostic>{ThinkingBudgetDiagnostic::enforcementDisabled({'/', 'x'}, 'q')});
  }
}

TEST(ThinkingBudget, MasksEveryRowAndLeavesUnknownIdsAlone) {
  ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(0), thinkTags(), tagTokenizer());
  processor.prompt(tokenArray(ids("<think>")));
  for (auto dtype : {arrays::Dtype::Float32, arrays::Dtype::BFloat16}) {
    arrays::Array logits =
        arrays::Array(std::vector<float>(2 * vocabulary, 3.0f), arrays::Shape{2, vocabulary}).astype(dtype);
    auto masked = processor.process(logits);
    EXPECT_EQ(masked.dtype(), dtype);
    auto values = masked.toVector<float>();
    for (std::int64_t row = 0; row < 2; ++row)
      for (std::int64_t id = 0; id < vocabulary; ++id) {
        auto value = values[static_cast<std::size_t>(row * vocabulary + id)];
        if (id == ' ')
          EXPECT_EQ(value, 0.0f);
        else
          EXPECT_TRUE(std::isfinite(value) && value < -3e38f) << value;
      }
  }
  // The forced id (32) equals the vocabulary size of these logits.
  arrays::Array small(std::vector<float>(32, 1.0f), arrays::Shape{1, 32});
  EXPECT_EQ(processor.process(small).toVector<float>(), small.toVector<float>());
}

TEST(ThinkingBudget, CopiesGoOnFromTheirOwnState) {
  ThinkingBudgetProcessor processor(ThinkingBudgetConfiguration(2), thinkTags(), tagTokenizer());
  processor.prompt(tokenArray(ids("<think>")));
  processor.didSample(tokenArray({'a'}));
  auto copy = processor.copy();
  processor.didSample(tokenArray({'b'}));
  arrays::Array logits(std::vector<float>(vocabulary, 1.0f), arrays::Shape{1, vocabulary});
  EXPECT_NE(processor.process(logits).toVector<float>(), logits.toVector<float>());  // forcing
  EXPECT_EQ(copy->process(logits).toVector<float>(), logits.toVector<float>());      // still observing
}

TEST(ThinkingBudget, PlansFromTheReasoningConfiguration) {
  auto tokenizer = tagTokenizer();
  auto qwen = ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(5), QwenReasoningProtocol::qwen3(), tokenizer);
  // The sentence of 109 characters, "</think>" and two line feeds.
  ASSERT_EQ(qwen.forcedTransitionTokenIDs.size(), 112u);
  EXPECT_EQ(qwen.forcedTransitionTokenIDs[109], thinkClose);
  EXPECT_EQ(qwen.startTokenIDs, std::vector<TokenID>{thinkOpen});

  auto reasoning = thinkTags();
  reasoning.implicitEndDelimiters = {"</think>", "<tool_call>", "<tool_call>"};
  auto plan = ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(5), reasoning, tokenizer);
  EXPECT_EQ(plan.endTokenSequences, (std::vector<std::vector<TokenID>>{{thinkClose}, ids("<tool_call>")}));
  EXPECT_EQ(plan.exactTrackingWindow, 15);

  auto immediate = ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(5, 0, ReasoningBudgetTransition::immediate()),
                                            ReasoningConfig::alwaysOnThinking(), tokenizer);
  EXPECT_EQ(immediate.forcedTransitionTokenIDs, std::vector<TokenID>{thinkClose});
}

TEST(ThinkingBudget, ErrorsAndTheirMessages) {
  auto message = [](auto&& action) -> std::string {
    try {
      action();
    } catch (const ThinkingBudgetError& error) {
      return error.what();
    }
    return "no error";
  };
  EXPECT_EQ(message([] { ThinkingBudgetConfiguration(-1); }),
            "Thinking budget maximumTokenCount must be non-negative; received -1.");
  EXPECT_EQ(message([] { ThinkingBudgetConfiguration(0, -2); }),
            "Thinking budget minimumAnswerTokenCount must be non-negative; received -2.");
  EXPECT_EQ(message([] {
              ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(1), ReasoningConfig::alwaysOnThinking(),
                                       tagTokenizer());
            }),
            "This model's reasoning protocol does not declare a safe budget transition. Supply "
            "ThinkingBudgetConfiguration.transitionOverride to opt in explicitly.");

  struct Case {
    std::function<std::vector<TokenID>(const std::string&)> encoder;
    ReasoningBudgetTransition transition;
    std::string message;
  } cases[] = {
      {[](const std::string& t) { return t == "<think>" ? std::vector<TokenID>{} : ids(t); },
       {"", ""},
       "The tokenizer could not encode reasoning boundary \"<think>\"."},
      {[](const std::string& t) { return t == "</think>" ? std::vector<TokenID>{-1} : ids(t); },
       {"", ""},
       "The tokenizer produced invalid thinking-budget token ID -1."},
      {[](const std::string& t) { return t == "<think>" ? std::vector<TokenID>{TokenID{1} << 31} : ids(t); },
       {"", ""},
       "The tokenizer produced invalid thinking-budget token ID 2147483648."},
      {[](const std::string& t) { return t.size() > 8 ? std::vector<TokenID>{} : ids(t); },
       {"a\"\\\n", ""},
       "The tokenizer could not encode thinking-budget transition \"a\\\"\\\\\\n</think>\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto tokenizer = tagTokenizer();
    tokenizer->encoder = c.encoder;
    EXPECT_EQ(
        message([&] { ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(1), thinkTags(c.transition), tokenizer); }),
        c.message);
  }
}

TEST(ThinkingBudget, ComponentsChainTheProcessorAndCheckTheTokenLimit) {
  struct Marker : ValueLogitProcessor<Marker> {
    void prompt(const arrays::Array&) override {}
    arrays::Array process(const arrays::Array& logits) const override { return logits; }
    void didSample(const arrays::Array&) override {}
  };
  GenerationComponents base;
  base.logitProcessorFactory = [] { return std::make_unique<Marker>(); };
  base.parameterValidator = [](const GenerateParameters& p) {
    if (p.maxTokens == 7) throw std::invalid_argument("base refuses 7");
  };
  // Budget 10, answer reserve 5, transition " T</think>\n" of 4 tokens:
  // 10 + 3 + 4 + 5 = 22.
  auto components = applyingThinkingBudget(base, ThinkingBudgetConfiguration(10, 5), thinkTags(), tagTokenizer());
  auto parameters = [](std::optional<std::int64_t> maxTokens) {
    GenerateParameters p;
    p.maxTokens = maxTokens;
    return p;
  };
  EXPECT_NO_THROW(components.validate(parameters(std::nullopt)));
  EXPECT_NO_THROW(components.validate(parameters(22)));
  try {
    components.validate(parameters(21));
    ADD_FAILURE() << "21 tokens passed";
  } catch (const ThinkingBudgetError& error) {
    EXPECT_EQ(error, ThinkingBudgetError::insufficientGenerationTokenLimit(22, 21));
    EXPECT_STREQ(error.what(),
                 "Thinking budget requires maxTokens >= 22 to leave room for the budget, Unicode/protocol headroom "
                 "and answer reserve; received 21.");
  }
  EXPECT_THROW(components.validate(parameters(7)), std::invalid_argument);

  auto first = components.logitProcessorFactory();
  auto second = components.logitProcessorFactory();
  auto* chain = dynamic_cast<ChainedLogitProcessor*>(first.get());
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->processors().size(), 2u);
  EXPECT_NE(dynamic_cast<Marker*>(chain->processors()[0].get()), nullptr);
  auto* budget = dynamic_cast<ThinkingBudgetProcessor*>(chain->processors()[1].get());
  ASSERT_NE(budget, nullptr);
  EXPECT_NE(budget, dynamic_cast<ChainedLogitProcessor&>(*second).processors()[1].get());

  auto alone = applyingThinkingBudget({}, ThinkingBudgetConfiguration(1), thinkTags(), tagTokenizer());
  EXPECT_NE(dynamic_cast<ThinkingBudgetProcessor*>(alone.logitProcessorFactory().get()), nullptr);

  // A longer end delimiter than the transition sets the protocol headroom.
  auto reasoning = thinkTags(ReasoningBudgetTransition::immediate());
  reasoning.implicitEndDelimiters = {"<done-thinking>"};
  auto headroom = applyingThinkingBudget({}, ThinkingBudgetConfiguration(0), reasoning, tagTokenizer());
  EXPECT_THROW(headroom.validate(parameters(16)), ThinkingBudgetError);
  EXPECT_NO_THROW(headroom.validate(parameters(17)));

  try {
    applyingThinkingBudget({}, ThinkingBudgetConfiguration(std::numeric_limits<std::int64_t>::max() - 2), thinkTags(),
                           tagTokenizer());
    ADD_FAILURE() << "no overflow";
  } catch (const ThinkingBudgetError& error) {
    EXPECT_EQ(error.kind(), ThinkingBudgetError::Kind::generationTokenRequirementOverflow);
    EXPECT_STREQ(error.what(),
                 "Thinking budget, protocol headroom and answer reserve exceed the supported token count.");
  }
}

namespace {

// A model that always wants to write "x": left alone it never ends its reasoning.
class EndlessThinker : public LanguageModel {
 public:
  Caches newCache(const GenerateParameters*) override { return {}; }
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, Caches& cache, std::optional<LMOutput::State> state,
                        const PrefillParameters&) override {
    return PrepareResult::logits(callAsFunction(LMInput::Text(input.text.tokens.expandDims(0)), &cache, state));
  }
  using LanguageModel::callAsFunction;
  LMOutput callAsFunction(const LMInput::Text& input, Caches*, const std::optional<LMOutput::State>&) override {
    auto count = static_cast<std::int64_t>(input.tokens.size());
    std::vector<float> logits;
    for (std::int64_t i = 0; i < count; ++i)
      for (std::int64_t v = 0; v < vocabulary; ++v) logits.push_back(v == 'x' ? 1.0f : 0.0f);
    return LMOutput(arrays::Array(logits, {1, count, vocabulary}));
  }
};

}  // namespace

TEST(ThinkingBudget, CapsAGenerationOfTheRuntime) {
  auto tokenizer = std::make_shared<TagTokenizer>();
  ModelContext context(ModelConfiguration("test/thinker"), std::make_shared<EndlessThinker>(), nullptr, tokenizer);
  auto components = applyingThinkingBudget({}, ThinkingBudgetConfiguration(5), thinkTags(), tokenizer);
  const LMInput input(arrays::Array(ids("Q<think>")));
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 15;  // at least 5 + 3 + 4
  std::vector<TokenID> tokens;
  for (const auto& event :
       drain(generateTokens(input, std::nullopt, std::nullopt, parameters, context, false, components)))
    if (auto token = event.token()) tokens.push_back(*token);
  EXPECT_EQ(text(tokens), "xxxxx T</think>\nxxxxxx");

  parameters.maxTokens = 11;
  EXPECT_THROW(generateTokens(input, std::nullopt, std::nullopt, parameters, context, false, components),
               ThinkingBudgetError);
}
