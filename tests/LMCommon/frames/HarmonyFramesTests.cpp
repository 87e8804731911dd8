#include "FrameScripts.hpp"

#include <LMCommon/frames/HarmonyFrames.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

using Step = HarmonyParseStep;
using Channel = HarmonyChannel;
using Terminator = HarmonyTerminator;

HarmonyHeader header(Channel channel, std::optional<std::string> rawChannel = std::nullopt,
                     std::optional<std::string> recipient = std::nullopt,
                     std::optional<std::string> constrain = std::nullopt) {
  return HarmonyHeader{channel, std::move(rawChannel), std::move(recipient), std::move(constrain)};
}

HarmonyFrameParser harmonyParser() {
  auto parser = HarmonyFrameParser::make(framedTokenizer(harmonyControls()));
  EXPECT_TRUE(parser);
  return *parser;
}

// One letter per step: "c" consumed, "p" payload (with its channel), "x" a
// closed frame (channel, terminator and payload size).
std::string summary(const std::vector<Step>& steps) {
  static const char* terminators[] = {"end", "call", "return", "incomplete"};
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += ' ';
    if (std::holds_alternative<Step::Consumed>(step.value)) {
      out += "c";
    } else if (const auto* p = std::get_if<Step::Payload>(&step.value)) {
      out += "p:" + std::string(rawValue(p->header.channel));
    } else {
      const auto& frame = std::get<Step::Closed>(step.value).frame;
      out += "x:" + std::string(rawValue(frame.header.channel)) + ":" +
             terminators[static_cast<int>(frame.terminator)] + ":" + std::to_string(frame.payloadTokenIds.size());
    }
  }
  return out;
}

std::string run(HarmonyFrameParser& parser, const std::string& script, bool finish) {
  std::vector<Step> steps;
  for (auto token : harmonyTokens(script))
    for (auto& step : parser.push(token)) steps.push_back(std::move(step));
  if (finish)
    for (auto& step : parser.finish()) steps.push_back(std::move(step));
  return summary(steps);
}

}  // namespace

TEST(HarmonyFrameParser, AnalysisFrameIsReasoningOnlyBetweenMessageAndEnd) {
  auto parser = harmonyParser();
  std::vector<Step> steps;
  std::vector<bool> inside;
  for (auto token : harmonyTokens("<|channel|>analysis<|message|>ok<|end|>")) {
    for (auto& step : parser.push(token)) steps.push_back(std::move(step));
    inside.push_back(parser.isInsideReasoning());
  }
  // "<|channel|>", 8 letters of the channel and "<|message|>" are consumed.
  std::vector<Step> expected(10, Step::consumed());
  auto analysis = header(Channel::analysis);
  expected.push_back(Step::payload(analysis, 'o'));
  expected.push_back(Step::payload(analysis, 'k'));
  expected.push_back(Step::closed(HarmonyFrame{analysis, {'o', 'k'}, Terminator::end}));
  EXPECT_EQ(steps, expected);
  std::vector<bool> expectedInside(13, false);
  expectedInside[9] = expectedInside[10] = expectedInside[11] = true;
  EXPECT_EQ(inside, expectedInside);
}

TEST(HarmonyFrameParser, ToolCallFrameCarriesRecipientAndContentType) {
  auto parser = harmonyParser();
  std::vector<Step> steps;
  for (auto token : harmonyTokens("<|start|>assistant<|channel|>commentary to=functions.get_weather "
                                  "<|constrain|>json<|message|>{}<|call|>"))
    for (auto& step : parser.push(token)) steps.push_back(std::move(step));
  auto call = header(Channel::commentary, std::nullopt, "functions.get_weather", "json");
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[steps.size() - 3], Step::payload(call, '{'));
  EXPECT_EQ(steps.back(), Step::closed(HarmonyFrame{call, {'{', '}'}, Terminator::call}));
}

TEST(HarmonyFrameParser, StateTable) {
  struct Case {
    const char* script;
    bool finish;
    const char* steps;
  } cases[] = {
      // Plain output opens an implicit final frame.
      {"Hi<|return|>", false, "p:final p:final x:final:return:2"},
      // A new header cuts off the open payload: two steps for that token.
      {"<|channel|>final<|message|>a<|channel|>x", false, "c c c c c c c p:final x:final:incomplete:1 c c"},
      // "<|message|>" inside a payload closes it and leaves the parser idle.
      {"<|channel|>final<|message|>a<|message|>b", false, "c c c c c c c p:final x:final:incomplete:1 p:final"},
      // "<|constrain|>" is special only inside a header.
      {"a<|constrain|>b<|end|>", false, "p:final p:final p:final x:final:end:3"},
      // A terminator drops a half-read header; the next plain token is the answer.
      {"<|channel|>x<|end|>y", false, "c c c p:final"},
      // Stray control tokens between frames.
      {"<|end|><|message|><|constrain|><|call|><|return|>", false, "c c c c c"},
      // Ending the generation: an open payload closes incomplete, a header is dropped.
      {"<|channel|>analysis<|message|>t", true, "c c c c c c c c c c p:analysis x:analysis:incomplete:1"},
      {"<|start|>assistant", true, "c c c c c c c c c c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto parser = harmonyParser();
    EXPECT_EQ(run(parser, c.script, c.finish), c.steps);
  }
  // After finish the parser is idle: plain text is a new answer frame.
  auto parser = harmonyParser();
  run(parser, "<|channel|>analysis<|message|>t", true);
  EXPECT_FALSE(parser.isInsideReasoning());
  EXPECT_EQ(run(parser, "z", false), "p:final");
}

TEST(HarmonyFrameParser, ReadsHeaders) {
  struct Case {
    const char* text;
    HarmonyHeader expected;
  } cases[] = {
      {"<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json",
       header(Channel::commentary, std::nullopt, "functions.get_weather", "json")},
      // The recipient found before the channel marker; no content type without "<|constrain|>".
      {"<|start|>assistant to=functions.lookup<|channel|>commentary json",
       header(Channel::commentary, std::nullopt, "functions.lookup", std::nullopt)},
      {"<|channel|>analysis", header(Channel::analysis)},
      {"  <|channel|>final\n", header(Channel::final)},
      {"<|channel|>Final", header(Channel::other, "Final")},
      {"<|channel|>thoughts<|constrain|>json", header(Channel::other, "thoughts", std::nullopt, "json")},
      {"<|start|>assistant", header(Channel::other)},
      // Only the text after the last channel marker names the channel.
      {"<|channel|>analysis<|channel|>final", header(Channel::final)},
      // "to=" counts at the start or after whitespace only.
      {"<|channel|>commentary xto=y", header(Channel::commentary)},
      {"<|channel|>commentary to=   ", header(Channel::commentary)},
      {"<|channel|>commentary\tto=<b>", header(Channel::commentary, std::nullopt, "b")},
      {"to=functions.a<|channel|>commentary", header(Channel::commentary, std::nullopt, "functions.a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HarmonyFrameParser::readHeader(c.text), c.expected);
  }
}

TEST(HarmonyFrameParser, NeedsSevenDistinctControlTokens) {
  auto controls = harmonyControls();
  auto parser = HarmonyFrameParser::make(framedTokenizer(controls));
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->semanticStopTokenIDs(), (std::set<TokenID>{260, 261}));
  EXPECT_EQ(HarmonyFrameParser::stopTokenIDs(*framedTokenizer(controls)), (std::set<TokenID>{260, 261}));
  EXPECT_EQ(HarmonyFrameParser::callTokenID(*framedTokenizer(controls)), 260);

  // "<|constrain|>" unknown: the byte tokenizer encodes it as many tokens.
  auto missing = controls;
  missing.pop_back();
  EXPECT_FALSE(HarmonyFrameParser::make(framedTokenizer(missing)));
  EXPECT_EQ(HarmonyFrameParser::stopTokenIDs(*framedTokenizer(missing)), std::nullopt);
  EXPECT_EQ(HarmonyFrameParser::callTokenID(*framedTokenizer(missing)), std::nullopt);

  struct Custom : PieceTokenizer {
    using PieceTokenizer::PieceTokenizer;
    std::function<std::optional<TokenID>(const std::string&)> lookUp;
    std::function<std::vector<TokenID>(const std::string&)> encoder;
    std::optional<std::string> unknown;
    std::optional<TokenID> convertTokenToId(const std::string& t) const override {
      return lookUp ? lookUp(t) : PieceTokenizer::convertTokenToId(t);
    }
    std::vector<TokenID> encode(const std::string& t, bool add) const override {
      return encoder ? encoder(t) : PieceTokenizer::encode(t, add);
    }
    std::optional<std::string> unknownToken() const override { return unknown; }
  };
  auto custom = [&] { return std::make_shared<Custom>(PieceTokenizer::bytesThen(controls)); };

  // "<|call|>" and "<|return|>" share an id.
  auto shared = custom();
  shared->lookUp = [&](const std::string& t) {
    return t == "<|return|>" ? std::optional<TokenID>(260) : shared->PieceTokenizer::convertTokenToId(t);
  };
  EXPECT_FALSE(HarmonyFrameParser::make(shared));

  // A control text that is not a vocabulary entry but encodes to one token counts.
  auto encoded = custom();
  encoded->lookUp = [&](const std::string& t) {
    return t == "<|constrain|>" ? std::nullopt : encoded->PieceTokenizer::convertTokenToId(t);
  };
  encoded->encoder = [](const std::string& t) {
    return t == "<|constrain|>" ? std::vector<TokenID>{262} : std::vector<TokenID>{1, 2};
  };
  ASSERT_TRUE(HarmonyFrameParser::make(encoded));
  EXPECT_EQ(HarmonyFrameParser::make(encoded)->controls().constrain, 262);

  // A control text that answers the unknown token's id is missing.
  auto unknown = custom();
  unknown->unknown = "<|end|>";
  EXPECT_FALSE(HarmonyFrameParser::make(unknown));
}

namespace {

// Prompt and cache of a conversation whose previous generation ended with a
// tool call: cache [1 2 C] (C = "<|call|>" = 260), prompt [1 2 C 7 8].
constexpr TokenID C = 260;

struct RestartCase {
  const char* name;
  PromptCacheTurn turn;
  PromptCacheState cache;
  std::optional<PromptCacheReuseDecision> expected;
};

PromptCacheReuseDecision extend(std::int64_t at, std::vector<TokenID> tokens, bool withoutDraft = false) {
  PromptCacheReuseDecision d;
  d.kind = withoutDraft ? PromptCacheReuseDecision::Kind::extendWithoutDraft : PromptCacheReuseDecision::Kind::extend;
  d.cachedCount = at;
  d.promptTokens = std::move(tokens);
  return d;
}

template <class F>
PromptCacheTurn with(PromptCacheTurn turn, F change) {
  change(turn);
  return turn;
}
template <class F>
PromptCacheState withCache(PromptCacheState cache, F change) {
  change(cache);
  return cache;
}

}  // namespace

TEST(HarmonyToolRestartRule, KeepsTheWholeCacheAfterACall) {
  auto base = toolTurn({1, 2, C, 7, 8}, 1);
  auto cache = heldCache({1, 2, C});
  auto uncommitted = with(base, [](auto& t) { t.previousGenerationUncommittedTokens = {C}; });
  auto uncommittedCache = heldCache({1, 2});
  RestartCase cases[] = {
      {"cache holds the call", base, cache, extend(3, {1, 2, C, 7, 8})},
      // The re-rendered prompt may differ from the cache before the call:
      // the cached tokens are kept as they are.
      {"history re-rendered", toolTurn({1, 5, 5, C, 7}, 1), cache, extend(4, {1, 2, C, 7})},
      {"call generated but never run", uncommitted, uncommittedCache, extend(2, {1, 2, C, 7, 8})},
      {"other uncommitted tokens",
       with(base,
            [](auto& t) {
              t.previousGenerationUncommittedTokens = {C, 9};
            }),
       uncommittedCache, std::nullopt},
      {"cache does not end with the call", base, heldCache({1, 2}), std::nullopt},
      {"two calls in the prompt, one reported", toolTurn({C, 1, C, 7}, 1), cache, std::nullopt},
      {"two calls, two reported", toolTurn({C, 1, C, 7}, 2), cache, extend(3, {1, 2, C, 7})},
      {"nothing after the call", toolTurn({1, 2, C}, 1), cache, std::nullopt},
      {"new media", with(base, [](auto& t) { t.carriesNewMedia = true; }), cache, std::nullopt},
      {"attention mask", with(base, [](auto& t) { t.carriesAttentionMask = true; }), cache, std::nullopt},
      {"not a tool continuation", with(base, [](auto& t) { t.isToolResultContinuation = false; }), cache, std::nullopt},
      {"no call count", with(base, [](auto& t) { t.structuredToolCallCount.reset(); }), cache, std::nullopt},
      {"call count zero", toolTurn({1, 2, 7}, 0), cache, std::nullopt},
      {"empty cache", base, heldCache({}), std::nullopt},
      {"cache out of step", base, withCache(cache, [](auto& c) { c.mainCacheInSync = false; }), std::nullopt},
      // Speculative turns: the marker is set unless a level draft cache exists.
      {"speculative without draft cache", with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }), cache,
       extend(3, {1, 2, C, 7, 8}, true)},
      {"speculative with a lagging draft cache", with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }),
       withCache(cache,
                 [](auto& c) {
                   c.hasDraftCache = true;
                   c.draftCacheInSync = false;
                 }),
       extend(3, {1, 2, C, 7, 8}, true)},
      {"speculative with a level draft cache", with(base, [](auto& t) { t.usesSpeculativeDecoding = true; }),
       withCache(cache, [](auto& c) { c.hasDraftCache = true; }), extend(3, {1, 2, C, 7, 8})},
  };
  HarmonyToolRestartRule rule(C);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.decision(c.turn, c.cache), c.expected);
  }
}
