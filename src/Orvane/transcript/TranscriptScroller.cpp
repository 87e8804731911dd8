/*
 * Turns measurements and events into scroll requests sent through the hooks. A pin scrolls to the
 * end at once and starts a numbered pass of timed checks; height changes during the pass scroll
 * again straight away. A pending target holds off pins and their corrections, and scrolling to
 * that target ends the pass. The at-bottom flag, updated from the marker and viewport height,
 * decides whether a growing or finished stream is followed.
 */
#include <Orvane/transcript/TranscriptScroller.hpp>

namespace Orvane {

// `self_` is the sole strong owner of the pointer cell, so weak copies expire together with the
// scroller.
TranscriptScroller::TranscriptScroller(conc::Clock& clock, conc::Executor& main, Hooks hooks)
    : clock_(clock), main_(main), hooks_(std::move(hooks)), self_(std::make_shared<TranscriptScroller*>(this)) {}

TranscriptScroller::~TranscriptScroller() {
  for (const auto id : timers_) clock_.cancel(id);
}

void TranscriptScroller::setMarkerY(double y) {
  if (y == markerY_) return;
  markerY_ = y;
  updateAtBottom();
}

void TranscriptScroller::setViewportHeight(double height) {
  if (height == viewportHeight_) return;
  viewportHeight_ = height;
  updateAtBottom();
  // Corrects the position at once during a pass instead of waiting for the next check.
  if (pinPass_ && !targetPending()) scrollToBottom(false);
}

void TranscriptScroller::setContentHeight(double height) {
  if (height == contentHeight_) return;
  contentHeight_ = height;
  if (pinPass_ && !targetPending() && contentHeight_ != pinContentHeight_) scrollToBottom(false);
  pinContentHeight_ = contentHeight_;
}

void TranscriptScroller::updateAtBottom() {
  // Before a viewport height is known the list counts as at the bottom. With a height of 600, a
  // marker at 604 is still at the bottom and one at 605 is not.
  const bool atBottom = viewportHeight_ <= 0 || markerY_ <= viewportHeight_ + bottomSlack;
  if (atBottom == isAtBottom_) return;
  isAtBottom_ = atBottom;
  if (hooks_.atBottomChanged) hooks_.atBottomChanged(atBottom);
}

bool TranscriptScroller::targetPending() const { return hooks_.target && hooks_.target().has_value(); }

void TranscriptScroller::scrollToBottom(bool animated) {
  if (hooks_.scroll) hooks_.scroll({Scroll::Kind::bottom, animated, {}});
}

void TranscriptScroller::pinToBottom() {
  if (targetPending()) return;
  // A fresh number makes checks of an earlier pass recognisable: cancelling timers does not take
  // back jobs already posted to the main executor.
  const auto pass = nextPass_++;
  pinPass_ = pass;
  pinContentHeight_ = contentHeight_;
  scrollToBottom(false);
  for (const auto id : timers_) clock_.cancel(id);
  timers_.clear();
  // The delays are all added to this one start, so a late check does not push back those after it.
  const auto start = clock_.now();
  for (std::size_t i = 0; i < pinCheckDelays.size(); ++i) {
    std::weak_ptr<TranscriptScroller*> weak = self_;
    timers_.push_back(clock_.schedule(start + pinCheckDelays[i], [weak, pass, i, &main = main_] {
      // The clock's callback only posts; the weak pointer is locked inside the main job, where the
      // scroller is used.
      main.post([weak, pass, i] {
        if (const auto self = weak.lock()) (*self)->pinCheck(pass, i);
      });
    }));
  }
}

void TranscriptScroller::pinCheck(std::uint64_t pass, std::size_t index) {
  if (pinPass_ != pass || targetPending()) return;
  if (!isAtBottom_) scrollToBottom(false);
  // The last check ends the pass, after which height changes no longer cause a scroll.
  if (index + 1 == pinCheckDelays.size()) pinPass_.reset();
}

void TranscriptScroller::scrollToTarget() {
  if (!hooks_.target) return;
  const auto target = hooks_.target();
  // A target whose message is not loaded stays pending; firstMessageChanged tries again.
  if (!target || !hooks_.hasMessage || !hooks_.hasMessage(*target)) return;
  std::weak_ptr<TranscriptScroller*> weak = self_;
  main_.post([weak, id = *target] {
    const auto self = weak.lock();
    if (!self) return;
    auto& scroller = **self;
    const bool animated = !(scroller.hooks_.reducedMotion && scroller.hooks_.reducedMotion());
    // The message asked for is where the list stays: a pin pass still
    // running would take it back to the end.
    scroller.pinPass_.reset();
    if (scroller.hooks_.scroll) scroller.hooks_.scroll({Scroll::Kind::message, animated, id});
    if (scroller.hooks_.clearTarget) scroller.hooks_.clearTarget();
  });
}

void TranscriptScroller::shown() {
  // Does nothing when a target is pending, so the list goes to the message asked for instead.
  pinToBottom();
  scrollToTarget();
}

void TranscriptScroller::activeThreadChanged() {
  // Armed for one further pin when lastMessageChanged first reports that there are messages.
  pinsOnLoad_ = true;
  pinToBottom();
}

void TranscriptScroller::messageCountChanged() { pinToBottom(); }

void TranscriptScroller::lastMessageChanged(bool hasMessages) {
  if (!pinsOnLoad_ || !hasMessages) return;
  pinsOnLoad_ = false;
  pinToBottom();
}

void TranscriptScroller::firstMessageChanged() { scrollToTarget(); }

void TranscriptScroller::scrollTargetChanged() { scrollToTarget(); }

void TranscriptScroller::streamGrew() {
  if (isAtBottom_) scrollToBottom(false);
}

void TranscriptScroller::approvalRequestChanged() { scrollToBottom(false); }

void TranscriptScroller::streamEnded() {
  // The remembered position lets a reply that ends while the window is hidden pin even if the
  // at-bottom flag has since turned false.
  if (isAtBottom_ || atBottomWhenHidden_ == true) pinToBottom();
}

void TranscriptScroller::userTookHold() { pinPass_.reset(); }

void TranscriptScroller::windowVisibilityChanged(bool visible) {
  if (!visible) {
    // Only the first hidden report is kept; a repeated one must not overwrite the position from
    // before hiding.
    if (!atBottomWhenHidden_) atBottomWhenHidden_ = isAtBottom_;
    return;
  }
  const auto wasAtBottom = atBottomWhenHidden_;
  atBottomWhenHidden_.reset();
  if (wasAtBottom == true) pinToBottom();
}

void TranscriptScroller::jumpToLatest() { scrollToBottom(!(hooks_.reducedMotion && hooks_.reducedMotion())); }

}  // namespace Orvane
