#include <Orvane/App/DesktopIntegration.hpp>

namespace Orvane {

DesktopIntegration::DesktopIntegration(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

}  // namespace Orvane
