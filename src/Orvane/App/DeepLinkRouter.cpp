/*
 * Parses a link and hands its route to the navigator with the root state's shared links; without a
 * route it returns before the state is touched.
 */
#include <Orvane/App/DeepLinkRouter.hpp>

#include <OrvaneCore/net/DeepLink.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

namespace OrvaneApp::DeepLinkRouter {

void handle(std::string_view url, Orvane::AppState& state, const sys::Logger& log) {
  const auto route = OrvaneCore::DeepLinkRoute::parse(url);
  if (!route) {
    log.info("ignored malformed link");
    return;
  }
  log.info("link kind=" + std::string(route->kindName()));
  OrvaneCore::DeepLinkNavigator::handle(*route, state.flows().links.shared());
}

}  // namespace OrvaneApp::DeepLinkRouter
