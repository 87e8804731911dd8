// The one check every differentiable operation makes first: is a gradient
// scope active on this thread (and not paused while a recorded operation
// computes its own value)? Outside a scope this is a thread-local load and a
// branch; nothing else is paid.
#pragma once

namespace arrays::autodiff {

namespace detail {
extern constinit thread_local bool recordingNow;
}

#ifdef ORVANE_NO_GRADIENT_RECORDING
// Built without recording (to measure what the check costs inference).
inline constexpr bool recording() { return false; }
#else
inline bool recording() { return detail::recordingNow; }
#endif

}  // namespace arrays::autodiff
