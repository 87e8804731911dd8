// The transcript's scrolling rules on a manual clock: pin passes and their
// checks, following a stream, the user taking hold, scroll targets, window
// visibility and approval requests.
#include <gtest/gtest.h>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>

#include <Orvane/transcript/TranscriptScroller.hpp>

namespace {

using namespace std::chrono_literals;
using Orvane::TranscriptScroller;
using OrvaneCore::UUID;
using Scroll = TranscriptScroller::Scroll;

// A list 400 points tall whose end lies `below` points under the visible area.
struct ScrollerTest : ::testing::Test {
  conc::ManualClock clock;
  conc::MainExecutor main;
  std::vector<Scroll> scrolls;
  std::optional<UUID> target;
  std::vector<UUID> loaded;
  bool reduced = false;
  std::unique_ptr<TranscriptScroller> scroller = std::make_unique<TranscriptScroller>(
      clock, main,
      TranscriptScroller::Hooks{
          .scroll = [this](const Scroll& s) { scrolls.push_back(s); },
          .target = [this] { return target; },
          .hasMessage = [this](const UUID& id) { return std::find(loaded.begin(), loaded.end(), id) != loaded.end(); },
          .clearTarget = [this] { target.reset(); },
          .reducedMotion = [this] { return reduced; },
          .atBottomChanged = {},
      });

  void place(double below) {
    scroller->setViewportHeight(400);
    scroller->setMarkerY(400 + below);
  }
  void advance(conc::Duration by) {
    clock.advance(by);
    main.runUntilIdle();
  }
  std::size_t bottomScrolls() const {
    return std::count_if(scrolls.begin(), scrolls.end(),
                         [](const Scroll& s) { return s.kind == Scroll::Kind::bottom; });
  }
};

TEST_F(ScrollerTest, AtBottomWithinFourPoints) {
  EXPECT_TRUE(scroller->isAtBottom());  // nothing laid out yet
  place(4);
  EXPECT_TRUE(scroller->isAtBottom());
  place(4.5);
  EXPECT_FALSE(scroller->isAtBottom());
  place(0);
  EXPECT_TRUE(scroller->isAtBottom());
}

TEST_F(ScrollerTest, PinPassCorrectsLateGrowthForThreeSecondsThenEnds) {
  place(0);
  scroller->shown();
  EXPECT_EQ(scrolls, (std::vector<Scroll>{{Scroll::Kind::bottom, false, {}}}));
  // Rows measured late push the end down: each check brings it back.
  place(300);
  advance(60ms);
  EXPECT_EQ(bottomScrolls(), 2u);
  scroller->setContentHeight(1200);  // growth while the pass runs
  EXPECT_EQ(bottomScrolls(), 3u);
  advance(3s);
  EXPECT_FALSE(scroller->pinPassRunning());
  const auto after = bottomScrolls();
  scroller->setContentHeight(1500);
  advance(1s);
  EXPECT_EQ(bottomScrolls(), after) << "no corrections once the pass ended";
}

TEST_F(ScrollerTest, UserTakingHoldEndsThePassAtOnce) {
  place(0);
  scroller->messageCountChanged();
  scroller->userTookHold();
  place(200);
  scroller->setContentHeight(900);
  advance(3s);
  EXPECT_EQ(bottomScrolls(), 1u);
}

TEST_F(ScrollerTest, StreamIsFollowedOnlyAtTheBottom) {
  place(0);
  scroller->streamGrew();
  EXPECT_EQ(bottomScrolls(), 1u);
  place(120);
  scroller->streamGrew();
  EXPECT_EQ(bottomScrolls(), 1u);
  // An approval request scrolls to the end from anywhere.
  scroller->approvalRequestChanged();
  EXPECT_EQ(bottomScrolls(), 2u);
  // Jumping is animated unless motion is reduced; it starts no pass.
  scroller->jumpToLatest();
  EXPECT_TRUE(scrolls.back().animated);
  reduced = true;
  scroller->jumpToLatest();
  EXPECT_FALSE(scrolls.back().animated);
  EXPECT_FALSE(scroller->pinPassRunning());
}

TEST_F(ScrollerTest, ScrollTargetWaitsForItsMessageAndHoldsPinsOff) {
  const UUID wanted = UUID::random();
  target = wanted;
  scroller->activeThreadChanged();
  scroller->scrollTargetChanged();
  main.runUntilIdle();
  EXPECT_TRUE(scrolls.empty()) << "an unknown target keeps pin passes idle";
  EXPECT_FALSE(scroller->pinPassRunning());
  loaded = {UUID::random(), wanted};
  scroller->lastMessageChanged(true);
  scroller->firstMessageChanged();
  EXPECT_TRUE(scrolls.empty()) << "the target scroll waits one turn of the main queue";
  main.runUntilIdle();
  EXPECT_EQ(scrolls, (std::vector<Scroll>{{Scroll::Kind::message, true, wanted}}));
  EXPECT_FALSE(target);
}

TEST_F(ScrollerTest, WindowVisibility) {
  // Hidden at the bottom, then shown: pins.
  place(0);
  scroller->windowVisibilityChanged(false);
  place(50);  // a reply grew while hidden
  scroller->windowVisibilityChanged(false);
  scroller->windowVisibilityChanged(true);
  EXPECT_EQ(bottomScrolls(), 1u);
  EXPECT_FALSE(scroller->atBottomWhenHidden());
  // Hidden scrolled up, then shown: nothing moves.
  place(0);
  advance(4s);  // the pass ends
  place(300);
  const auto before = bottomScrolls();
  scroller->windowVisibilityChanged(false);
  scroller->streamEnded();
  scroller->windowVisibilityChanged(true);
  EXPECT_EQ(bottomScrolls(), before);
  // A reply that ends while hidden at the bottom pins.
  place(0);
  scroller->windowVisibilityChanged(false);
  place(80);
  scroller->streamEnded();
  EXPECT_EQ(bottomScrolls(), before + 1);
}

TEST_F(ScrollerTest, NoCheckRunsAfterTheScrollerIsGone) {
  place(0);
  scroller->shown();
  scroller.reset();
  advance(4s);
  EXPECT_EQ(bottomScrolls(), 1u);
}

}  // namespace
