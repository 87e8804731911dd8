// Splitting streamed text into reasoning and answer events, with the answer
// cut at the request's stop strings.
#include <MLXHelperEngine/TextSplitter.hpp>

#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MLXHelperEngine;
using MLXHelperCore::GenerationEvent;

namespace {

// "c:" for content and "r:" for reasoning, one entry per event.
std::vector<std::string> describe(const std::vector<GenerationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (auto* c = std::get_if<GenerationEvent::Content>(&event.payload))
      out.push_back("c:" + c->text);
    else if (auto* r = std::get_if<GenerationEvent::Reasoning>(&event.payload))
      out.push_back("r:" + r->text);
    else
      out.push_back("?");
  }
  return out;
}

// One call on the splitter and what must hold right after it. The stopped flag describes the
// splitter's state, not an event of this step, so it stays true in the steps that follow a stop.
struct Step {
  std::string chunk;  // fed; the end of generation when "<end>"
  std::vector<std::string> released;
  bool stopped = false;
};

// One splitter's whole life. The reasoning flag becomes the second argument of make; the third,
// for a prompt that already opened the block, is false in this table.
struct Case {
  const char* name;
  std::vector<std::string> stops;
  bool reasoning;
  std::vector<Step> steps;
};

}  // namespace

TEST(TextSplitter, ReleasesWhatEachChunkAllowsAndCutsAtTheEarliestStop) {
  // With the stop "END", "abcE" releases "abc" and holds back "E", which may begin the stop. "N"
  // makes that "EN", still undecided, so nothing comes out. "Dtail" completes "END": the held text
  // and "tail" are both dropped, and later chunks give nothing. If generation ends while only "E"
  // is held, finish releases it as answer text.
  const std::vector<Case> cases = {
      {"no stops and no emitter: each chunk as it is, an empty one gives nothing",
       {},
       false,
       {{"Hello", {"c:Hello"}}, {"", {}}, {" world", {"c: world"}}, {"<end>", {}}}},
      {"a stop cut across three chunks",
       {"END"},
       false,
       {{"abcE", {"c:abc"}}, {"N", {}}, {"Dtail", {}, true}, {"more", {}, true}, {"<end>", {}, true}}},
      {"a possible stop beginning released at the end", {"END"}, false, {{"abcE", {"c:abc"}}, {"<end>", {"c:E"}}}},
      {"the earliest occurrence wins, not the first stop string", {"XY", "ab"}, false, {{"1ab2XY", {"c:1"}, true}}},
      {"empty stop strings are ignored", {""}, false, {{"text", {"c:text"}}, {"<end>", {}}}},
      {"reasoning passes apart from the answer",
       {},
       true,
       {{"<think>plan", {"r:plan"}}, {"</think>The answer", {"c:The answer"}}, {"<end>", {}}}},
      {"a stop string inside reasoning does not stop the run",
       {"plan"},
       true,
       {{"<think>a plan here</think>", {"r:a plan here"}}, {"Answer", {"c:Answer"}}, {"<end>", {}}}},
      {"after a stop, reasoning of the same chunk is dropped too",
       {"STOP"},
       true,
       {{"Answer STOP<think>hidden</think>later", {"c:Answer "}, true}, {"<think>more", {}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a splitter of its own, since held text and the stopped state carry over from
    // one call to the next.
    auto splitter =
        TextSplitter::make(LMCommon::ReasoningConfig::thinkTagsWithEnableThinking(), c.reasoning, false, c.stops);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.chunk);
      // The marker is compared with the whole chunk, so a table entry cannot feed the literal text
      // "<end>" by itself.
      auto events = step.chunk == "<end>" ? splitter.finish() : splitter.feed(step.chunk);
      EXPECT_EQ(describe(events), step.released);
      // Asked after the feed, because a stop found in this chunk must already show here.
      EXPECT_EQ(splitter.hasStopped(), step.stopped);
    }
  }
}

// Splitting takes a reasoning convention and a request for it. Without either one, the tags pass
// through as ordinary answer text.
TEST(TextSplitter, ReasoningNeedsBothTheRequestAndTheModelAndMayStartInsideTheBlock) {
  const auto& config = LMCommon::ReasoningConfig::thinkTagsWithEnableThinking();
  // A plain completion of a reasoning model: everything is answer text.
  auto plain = TextSplitter::make(config, false, false, {});
  EXPECT_EQ(describe(plain.feed("<think>x</think>y")), std::vector<std::string>{"c:<think>x</think>y"});
  // A model without a reasoning convention.
  auto none = TextSplitter::make(std::nullopt, true, false, {});
  EXPECT_EQ(describe(none.feed("<think>x")), std::vector<std::string>{"c:<think>x"});
  // The prompt opened the block: text is reasoning until the end tag.
  auto primed = TextSplitter::make(config, true, true, {});
  // Events are gathered over the whole run, so the check fixes their order and that each text
  // comes in one piece, but not which call releases it.
  std::vector<std::string> all;
  for (const char* chunk : {"still thinking", "</think>", "done"})
    for (auto& e : describe(primed.feed(chunk))) all.push_back(e);
  // Adds whatever the splitter was still holding back when the text ended.
  for (auto& e : describe(primed.finish())) all.push_back(e);
  EXPECT_EQ(all, (std::vector<std::string>{"r:still thinking", "c:done"}));
}

TEST(TextSplitter, UnderAJSONConstraintAStopEndsTheAnswerOnlyAfterACompleteValue) {
  // Hides the outer Step: these steps have no end marker, as finish is checked once after the
  // loop.
  struct Step {
    const char* chunk;
    std::vector<std::string> released;
    bool stopped;
  };
  // Stop strings that JSON text is full of: inside the value they are text.
  auto constrained = TextSplitter::make(std::nullopt, false, false, {"\"", "}"}, true);
  // The third chunk closes the inner object and the array, yet the outer object is still open, so
  // its brace is text. The brace opening the fourth chunk completes the value and is released with
  // the space after it. Only the quote that follows counts as a stop, so "after" is dropped.
  const std::vector<Step> steps = {
      {"{\t\"", {"c:{\t\""}, false},
      {"a\": [1, {\"b\"", {"c:a\": [1, {\"b\""}, false},
      {": 2}]", {"c:: 2}]"}, false},
      {"} \"after", {"c:} "}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.chunk);
    EXPECT_EQ(describe(constrained.feed(step.chunk)), step.released);
    EXPECT_EQ(constrained.hasStopped(), step.stopped);
  }
  // The stop has already thrown away the rest, so the end of generation has nothing left to
  // release.
  EXPECT_TRUE(describe(constrained.finish()).empty());

  // Unconstrained, the first stop ends the answer wherever it is.
  auto plain = TextSplitter::make(std::nullopt, false, false, {"\"", "}"});
  // The quote at index 2 is the first stop found, which leaves the brace and the tab.
  EXPECT_EQ(describe(plain.feed("{\t\"a")), std::vector<std::string>{"c:{\t"});
  EXPECT_TRUE(plain.hasStopped());
}
