// Every opened "orvane://" link ends here: it is parsed, logged by its kind
// only (a link may carry a prompt the user wrote) in the "deeplink" category,
// and carried out on the root state, which holds it while the first-run
// setup is not finished. A link that does not parse (also "orvane://open",
// which only asks for a window) is logged as malformed and changes nothing.
#pragma once

#include <string_view>

#include <sys/Log.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneApp::DeepLinkRouter {

void handle(std::string_view url, Orvane::AppState& state, const sys::Logger& log);

}  // namespace OrvaneApp::DeepLinkRouter
