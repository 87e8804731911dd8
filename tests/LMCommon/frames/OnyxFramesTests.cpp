/*
 * Checks the Onyx frame parser and the rule that finds tool frames in a prompt to decide how much
 * of a prompt cache can be kept. Parser tests feed a script token by token, drop the plain
 * "consumed" steps and compare the rest with an expected list of opened, payload, closed and error
 * steps. A parser starts inside a header that the prompt has begun, so only a fresh one accepts
 * output without "<|start|>". The restart rule works on whole prompts instead, and its results are
 * token positions, which the tests count by hand with one token per byte or control.
 */
#include "FrameScripts.hpp"

#include <LMCommon/frames/OnyxFrames.hpp>
#include <LMCommon/session/PromptCacheReuse.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

using OnyxStep = OnyxParseStep;
using Recipient = OnyxRecipient;

// Gives a fresh parser, still in the state where the first header continues the prompt's
// "<|start|>assistant".
OnyxFrameParser onyxParser() {
  auto parser = OnyxFrameParser::make(framedTokenizer(onyxControls()));
  EXPECT_TRUE(parser);
  return *parser;
}

// The steps of a script that are not plain "consumed".
std::vector<OnyxStep> reported(OnyxFrameParser& parser, const std::string& script, bool finish = false) {
  // The parser is taken by reference, so its state lives on after the call and a test can go on to
  // finish it or feed it more tokens.
  std::vector<OnyxStep> steps;
  for (auto token : onyxTokens(script)) {
    auto step = parser.consume(token);
    // Header characters and repeated stray tokens come back as "consumed" and are left out, which
    // keeps the expected lists down to steps that mean something to a caller.
    if (step.kind != OnyxStep::Kind::consumed) steps.push_back(std::move(step));
  }
  if (finish)
    if (auto step = parser.finish()) steps.push_back(std::move(*step));
  return steps;
}

OnyxHeader to(Recipient recipient) { return OnyxHeader{std::move(recipient)}; }

// Expects one payload step for each byte of the text. Reading through unsigned char keeps bytes
// above 127 from turning into negative token IDs.
std::vector<OnyxStep> payloads(const OnyxHeader& header, const std::string& text) {
  std::vector<OnyxStep> steps;
  for (unsigned char c : text) steps.push_back(OnyxStep::payload(header, c));
  return steps;
}

// Joins step lists in the order given. The parts must be real vectors, since a bare braced list
// cannot be deduced for a template parameter; this is why the callers write std::vector{...} even
// around a single step.
template <class... Parts>
std::vector<OnyxStep> concat(Parts&&... parts) {
  std::vector<OnyxStep> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

}  // namespace

// Each case lists the full sequence of reported steps, so a missing, extra or misplaced step fails
// it.
TEST(OnyxFrameParser, FramesAndRecipients) {
  // A header without "to=" and one with "to=user" both give the user recipient, and "to=self"
  // gives reasoning. Only the tool frame's closed step carries the payload tokens again; user,
  // reasoning and unknown frames close with an empty list.
  auto user = to(Recipient::user()), self = to(Recipient::reasoning());
  auto weather = to(Recipient::tool("functions.get_weather"));
  // The refused-header case also shows the error state being reset: after "x" is reported, "y",
  // "z" and "<|eot|>" stay silent, but the next "<|start|>" begins a new header and the stray "b"
  // after it is reported again. An empty header is an error there, because only the first one is
  // completed by the prompt.
  struct Case {
    const char* name;
    std::string script;
    std::vector<OnyxStep> steps;
  } cases[] = {
      // The first header continues "<|start|>assistant" from the prompt.
      {"output begins with the message", "<|message|>Hi<|eot|>",
       concat(std::vector{OnyxStep::opened(user)}, payloads(user, "Hi"), std::vector{OnyxStep::closed(user, {})})},
      {"reasoning first", " to=self<|message|>ok<|eom|>",
       concat(std::vector{OnyxStep::opened(self)}, payloads(self, "ok"), std::vector{OnyxStep::closed(self, {})})},
      {"later frames name assistant themselves",
       "<|message|>a<|eom|><|start|>assistant<|message|>b<|eom|>"
       "<|start|>assistant to=user<|message|>c<|eot|>",
       concat(std::vector{OnyxStep::opened(user)}, payloads(user, "a"), std::vector{OnyxStep::closed(user, {})},
              std::vector{OnyxStep::opened(user)}, payloads(user, "b"), std::vector{OnyxStep::closed(user, {})},
              std::vector{OnyxStep::opened(user)}, payloads(user, "c"), std::vector{OnyxStep::closed(user, {})})},
      // Tool frames keep their payload; "<|message|>" inside a payload is payload.
      {"tool frame", "<|message|>x<|eom|><|start|>assistant to=functions.get_weather<|message|>a<|message|>b<|eot|>",
       concat(std::vector{OnyxStep::opened(user)}, payloads(user, "x"), std::vector{OnyxStep::closed(user, {})},
              std::vector{OnyxStep::opened(weather), OnyxStep::payload(weather, 'a'), OnyxStep::payload(weather, 257),
                          OnyxStep::payload(weather, 'b'), OnyxStep::closed(weather, {'a', 257, 'b'})})},
      {"to= alone",
       " to=<|message|>q<|eot|>",
       {OnyxStep::opened(to(Recipient::unknown())), OnyxStep::payload(to(Recipient::unknown()), 'q'),
        OnyxStep::closed(to(Recipient::unknown()), {})}},
      // A header of another author is refused; only the first stray token is reported.
      {"header of another author", "<|message|>a<|eom|><|start|>user<|message|>xyz<|eot|><|start|><|message|>b<|eot|>",
       concat(std::vector{OnyxStep::opened(user)}, payloads(user, "a"), std::vector{OnyxStep::closed(user, {})},
              std::vector{OnyxStep::protocolError("Invalid Onyx frame header: user"),
                          OnyxStep::protocolError("Unexpected token between Onyx frames: x")},
              std::vector{OnyxStep::protocolError("Invalid Onyx frame header: "),
                          OnyxStep::protocolError("Unexpected token between Onyx frames: b")})},
      {"start inside a reply", "<|message|>a<|start|>assistant<|message|>b<|eot|>",
       concat(
           std::vector{OnyxStep::opened(user)}, payloads(user, "a"),
           std::vector{OnyxStep::protocolError("Onyx user frame was interrupted by <|start|>"), OnyxStep::opened(user)},
           payloads(user, "b"), std::vector{OnyxStep::closed(user, {})})},
      {"start inside a header", " to=x<|start|>assistant<|message|>b<|eot|>",
       concat(std::vector{OnyxStep::protocolError("Onyx frame header was interrupted by <|start|>:  to=x"),
                          OnyxStep::opened(user)},
              payloads(user, "b"), std::vector{OnyxStep::closed(user, {})})},
      {"end inside a header",
       " to=x<|eom|>y",
       {OnyxStep::protocolError("Onyx frame header ended before <|message|>"),
        OnyxStep::protocolError("Unexpected token between Onyx frames: y")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A parser cannot be shared between cases: after the first frame, output that begins with
    // "<|message|>" or " to=self" would be a stray token.
    auto parser = onyxParser();
    EXPECT_EQ(reported(parser, c.script), c.steps);
  }
}

TEST(OnyxFrameParser, HeaderLimitAndEndOfGeneration) {
  {
    auto parser = onyxParser();
    // One space and 63 letters make 64 tokens, the longest header accepted. The word has no "to=",
    // so it is passed over and the recipient falls back to the user.
    auto steps = reported(parser, " " + std::string(63, 'a') + "<|message|>");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0], OnyxStep::opened(to(Recipient::user())));
  }
  {
    auto parser = onyxParser();
    // The 65th letter breaks the limit and ends the header at once. The "<|message|>" that follows
    // then belongs to no frame and is reported as a stray token instead of opening one.
    EXPECT_EQ(reported(parser, std::string(65, 'a') + "<|message|>"),
              (std::vector<OnyxStep>{OnyxStep::protocolError("Onyx frame header exceeded 64 tokens"),
                                     OnyxStep::protocolError("Unexpected token between Onyx frames: <|message|>")}));
  }
  // Generation may end between frames, or in a header that has no tokens yet, without an error. An
  // open payload or a header already begun gives one error that names what was cut off.
  struct Case {
    const char* script;
    std::optional<std::string> error;
  } cases[] = {
      {"<|message|>a<|eot|>", std::nullopt},
      {"<|message|>a<|eom|><|start|>assistant to=get_weather<|message|>x",
       "Incomplete Onyx tool get_weather frame at generation end"},
      {" to=self<|message|>x", "Incomplete Onyx reasoning frame at generation end"},
      {"<|message|>a<|eom|><|start|>assist", "Incomplete Onyx frame header at generation end: assist"},
      {"", std::nullopt},
      {"<|message|>a<|eom|><|start|>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto parser = onyxParser();
    // Only the state left behind matters here, so the reported steps are discarded and finish is
    // called separately to see its own result.
    reported(parser, c.script);
    auto step = parser.finish();
    // For the empty script this also shows that finish changes state: before it, 'z' would have
    // been taken as header text, afterwards it is a stray token.
    EXPECT_EQ(step, c.error ? std::optional(OnyxStep::protocolError(*c.error)) : std::nullopt);
    // Afterwards the parser is between frames.
    EXPECT_EQ(parser.consume('z').kind, OnyxStep::Kind::protocolError);
  }
}

// Calls parseHeader directly with header tokens, apart from the framing. The primed flag says that
// "assistant" was already written by the prompt; without it the header must start with that word
// itself.
TEST(OnyxFrameParser, ParsesHeaderWords) {
  auto parser = onyxParser();
  struct Case {
    std::string header;
    bool primed;
    std::optional<Recipient> recipient;
  } cases[] = {
      {"", true, Recipient::user()},
      {"", false, std::nullopt},
      {"assistant", false, Recipient::user()},
      {"assistant\nto=self", false, Recipient::reasoning()},
      {"assistant commentary to=Functions.Get_Weather to=self", false, Recipient::tool("Functions.Get_Weather")},
      {"assistantto=x", false, std::nullopt},
      {" to=user", true, Recipient::user()},
      {"user to=x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<TokenID> tokens;
    for (unsigned char ch : c.header) tokens.push_back(ch);
    EXPECT_EQ(parser.parseHeader(tokens, c.primed), c.recipient);
  }
}

// Both factories must refuse a tokenizer in which the control tokens cannot be told apart or one
// of them is absent.
TEST(OnyxFrameParser, NeedsFourDistinctControlTokens) {
  auto controls = onyxControls();
  EXPECT_TRUE(OnyxFrameParser::make(framedTokenizer(controls)));
  EXPECT_TRUE(OnyxToolRestartRule::make(framedTokenizer(controls)));
  struct SameID : PieceTokenizer {
    using PieceTokenizer::PieceTokenizer;
    // "<|eot|>" normally has the ID 259. Giving it 258 makes two control names share one ID while
    // each name still resolves, so a check for presence alone would not notice.
    std::optional<TokenID> convertTokenToId(const std::string& t) const override {
      return t == "<|eot|>" ? std::optional<TokenID>(258) : PieceTokenizer::convertTokenToId(t);
    }
  };
  auto shared = std::make_shared<SameID>(PieceTokenizer::bytesThen(controls));
  EXPECT_FALSE(OnyxFrameParser::make(shared));
  EXPECT_FALSE(OnyxToolRestartRule::make(shared));
  // Here "<|eot|>" is absent altogether, which must fail just as a shared ID does.
  EXPECT_FALSE(OnyxFrameParser::make(framedTokenizer({"<|start|>", "<|message|>", "<|eom|>"})));
}

namespace {

// Prompt tokens of whole frames, as the chat template writes them.
std::vector<TokenID> frames(const std::string& script) { return onyxTokens(script); }

}  // namespace

// Each result is the index of the end token itself, not the position after it. In the first script
// "<|start|>" is 0, "assistant" 1 to 9, " to=f" 10 to 14, "<|message|>" 15, "a" 16 and "<|eom|>"
// 17.
TEST(OnyxToolRestartRule, FindsToolFramesByTheirHeaders) {
  auto rule = *OnyxToolRestartRule::make(framedTokenizer(onyxControls()));
  // Only frames written by the assistant to a named tool count: "self", "user", an empty "to=" and
  // the author "tool" give no position. In the interrupted case the second "<|start|>" does not
  // begin a new frame, so two headers yield the single end 34.
  struct Case {
    const char* script;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"<|start|>assistant to=f<|message|>a<|eom|>", {17}},
      {"<|start|>assistant to=f<|message|>a<|eot|><|start|>assistant to=g<|message|>b<|eom|>", {17, 35}},
      {"<|start|>assistant to=self<|message|>a<|eom|><|start|>assistant to=user<|message|>b<|eom|>", {}},
      {"<|start|>assistant<|message|>a<|eom|><|start|>assistant to=<|message|>b<|eom|>", {}},
      {"<|start|>tool to=f<|message|>a<|eom|>", {}},
      // A frame cut off by a new start ends at the next end token.
      {"<|start|>assistant to=f<|message|>a<|start|>assistant to=g<|message|>b<|eom|>", {34}},
      // A frame without an end stops the scan.
      {"<|start|>assistant to=f<|message|>ab", {}},
      {"<|start|>assistant to=f<|message|>", {}},
      {"<|start|>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(rule.toolFrameEnds(frames(c.script)), c.ends);
  }
}

// After a tool result is added, the cached tokens of the generation that wrote the calls can be
// extended instead of computed again. The turn built by toolTurn must fit the frames found in the
// prompt, otherwise there is no decision.
TEST(OnyxToolRestartRule, KeepsTheCacheOfTheGenerationThatWroteTheCalls) {
  auto rule = *OnyxToolRestartRule::make(framedTokenizer(onyxControls()));
  constexpr TokenID eot = 259;
  // Two tool frames; the second ends at position 35 with "<|eot|>".
  auto written = frames("<|start|>assistant to=f<|message|>a<|eom|><|start|>assistant to=g<|message|>b<|eot|>");
  auto prompt = written;
  for (auto t : frames("<|start|>tool<|message|>r<|eom|>")) prompt.push_back(t);
  // The written frames fill positions 0 to 35, so the tool result starts at 36. It is "<|start|>",
  // four letters, "<|message|>", "r" and "<|eom|>", which leaves 8 tokens to run.
  auto rest = std::vector<TokenID>(prompt.begin() + 36, prompt.end());

  auto cache = heldCache(written);
  auto decision = rule.decision(toolTurn(prompt, 2), cache);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->kind, PromptCacheReuseDecision::Kind::extend);
  EXPECT_EQ(decision->cachedCount, 36);
  auto expected = written;
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(decision->promptTokens, expected);

  // The "<|eot|>" was generated but never run through the model.
  auto uncommittedTurn = toolTurn(prompt, 2);
  uncommittedTurn.previousGenerationUncommittedTokens = {eot};
  // The cache holds 35 tokens here, one short of the written frames. The decision keeps those 35,
  // so the final "<|eot|>" is run together with the tool result.
  auto uncommittedCache = heldCache(std::vector<TokenID>(written.begin(), written.end() - 1));
  decision = rule.decision(uncommittedTurn, uncommittedCache);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->cachedCount, 35);

  uncommittedTurn.previousGenerationUncommittedTokens = {eot, eot};
  // The 35 cached tokens and two uncommitted ones make 37, which no longer fits the 36 tokens up
  // to the end of the second frame, so nothing is reused.
  EXPECT_FALSE(rule.decision(uncommittedTurn, uncommittedCache));
  // The prompt holds two tool frames, so a turn built with 1 instead of 2 gets no decision.
  EXPECT_FALSE(rule.decision(toolTurn(prompt, 1), cache));
  EXPECT_FALSE(rule.decision(toolTurn(written, 2), cache));  // nothing after the last frame

  auto speculative = toolTurn(prompt, 2);
  speculative.usesSpeculativeDecoding = true;
  // The main cache can still be extended when the draft model has none of its own; the kind of
  // decision tells the caller that the draft cannot be continued. With a draft cache present it is
  // a plain extend again.
  EXPECT_EQ(rule.decision(speculative, cache)->kind, PromptCacheReuseDecision::Kind::extendWithoutDraft);
  auto withDraft = cache;
  withDraft.hasDraftCache = true;
  EXPECT_EQ(rule.decision(speculative, withDraft)->kind, PromptCacheReuseDecision::Kind::extend);
}
