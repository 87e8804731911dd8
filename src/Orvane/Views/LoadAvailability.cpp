#include <Orvane/Views/LoadAvailability.hpp>

#include <Orvane/state/AppState.hpp>

namespace OrvaneViews {

QString loadUnavailableText(const Orvane::AppState& state) {
  // Without an engine build found at launch no load can start: the program
  // looked beside itself and in the engines folder, as its log says.
  if (!state.engine()) {
    return QStringLiteral(
        "Orvane found no engine to run models in this copy of the app, so nothing can be loaded. "
        "Reinstall Orvane to get it back.");
  }
  return {};
}

}  // namespace OrvaneViews
