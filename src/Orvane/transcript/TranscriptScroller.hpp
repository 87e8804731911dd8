// How the transcript scrolls, as view logic over measurements: it opens at
// its end, follows a growing reply while the user stays at the bottom, keeps
// correcting the position for three seconds after a pin while late layout
// grows the content (row heights of a lazy list are estimates until the rows
// are built), stops as soon as the user takes hold of the list, and centres a
// message that a search result asks for. The view reports measurements and
// events and performs the scrolls this asks for. Main thread only; the pin
// checks run on the clock's deadlines and then on the main executor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <ChatKit/records/UUID.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>

namespace Orvane {

class TranscriptScroller {
 public:
  // The nine pin checks, counted from the start of a pass.
  static constexpr std::array<std::chrono::milliseconds, 9> pinCheckDelays{
      std::chrono::milliseconds(50),   std::chrono::milliseconds(150),  std::chrono::milliseconds(300),
      std::chrono::milliseconds(500),  std::chrono::milliseconds(800),  std::chrono::milliseconds(1200),
      std::chrono::milliseconds(1700), std::chrono::milliseconds(2300), std::chrono::milliseconds(3000)};
  // The end of the content within this many points below the visible area
  // counts as at the bottom.
  static constexpr double bottomSlack = 4;

  struct Scroll {
    enum class Kind { bottom, message };
    Kind kind = Kind::bottom;
    bool animated = false;
    OrvaneCore::UUID message;  // for `message`: centred
    bool operator==(const Scroll&) const = default;
  };

  // What the scroller reads of the root state and asks of the view.
  struct Hooks {
    std::function<void(const Scroll&)> scroll;
    // The pending scroll target, whether a loaded message has it, and clearing it.
    std::function<std::optional<OrvaneCore::UUID>()> target;
    std::function<bool(const OrvaneCore::UUID&)> hasMessage;
    std::function<void()> clearTarget;
    std::function<bool()> reducedMotion;
    std::function<void(bool)> atBottomChanged;
  };

  TranscriptScroller(conc::Clock& clock, conc::Executor& main, Hooks hooks);
  ~TranscriptScroller();
  TranscriptScroller(const TranscriptScroller&) = delete;
  TranscriptScroller& operator=(const TranscriptScroller&) = delete;

  // Measurements: how far below the top of the visible area the end of the
  // content lies, the visible height and the whole content's height.
  void setMarkerY(double y);
  void setViewportHeight(double height);
  void setContentHeight(double height);

  // Events of the list and the root state.
  void shown();
  void activeThreadChanged();
  void messageCountChanged();
  void lastMessageChanged(bool hasMessages);
  void firstMessageChanged();
  void scrollTargetChanged();
  void streamGrew();
  void approvalRequestChanged();
  void streamEnded();
  void userTookHold();
  void windowVisibilityChanged(bool visible);
  void jumpToLatest();

  bool isAtBottom() const { return isAtBottom_; }
  bool pinPassRunning() const { return pinPass_.has_value(); }
  std::optional<bool> atBottomWhenHidden() const { return atBottomWhenHidden_; }

 private:
  void updateAtBottom();
  void pinToBottom();
  void pinCheck(std::uint64_t pass, std::size_t index);
  void scrollToTarget();
  void scrollToBottom(bool animated);
  bool targetPending() const;

  conc::Clock& clock_;
  conc::Executor& main_;
  Hooks hooks_;
  // Timers and posted jobs hold this weakly: none runs after the scroller.
  std::shared_ptr<TranscriptScroller*> self_;

  bool isAtBottom_ = true;
  bool pinsOnLoad_ = true;
  std::optional<bool> atBottomWhenHidden_;
  double markerY_ = 0;
  double viewportHeight_ = 0;
  double contentHeight_ = 0;
  double pinContentHeight_ = 0;
  std::optional<std::uint64_t> pinPass_;
  std::uint64_t nextPass_ = 1;
  std::vector<conc::TimerId> timers_;
};

}  // namespace Orvane
