// After the event loop: the root state's background work ends before the
// state and its executor go, so that no task resumes onto either.
#pragma once

namespace Orvane {
class AppLaunch;
}

namespace OrvaneApp {

// Waits (running the Qt event loop, about ten seconds per step at most) for
// the start-up tasks, the launch listeners and the log clean-up, then stops
// every engine and the local server.
void windDown(Orvane::AppLaunch& launch);

}  // namespace OrvaneApp
