// The one check every differentiable operation makes first: is a gradient
// scope active on this thread (and not paused while a recorded operation
// computes its own value)? Outside a scope this is a thread-local load and a
// branch; nothing else is paid.
#pragma once

namespace arrays::autodiff {

namespace detail {
extern constinit thread_local bool recordingNow;
}

inline bool recording() { return detail::recordingNow; }

}  // namespace arrays::autodiff
