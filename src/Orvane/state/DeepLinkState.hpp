// The root state's deep-link and window state.
#pragma once

#include <optional>
#include <string>

#include <OrvaneCore/net/DeepLink.hpp>

#include <Orvane/state/Observed.hpp>

namespace Orvane {

struct DeepLinkState {
  explicit DeepLinkState(ObservationRegistrar& r) : registrar(r) {}
  // Must stay the first member: the properties below are initialised in declaration order and are
  // handed this reference.
  ObservationRegistrar& registrar;

  Observed<std::optional<OrvaneCore::DeepLinkRoute>> pendingDeepLink{registrar, "pendingDeepLink"};
  Observed<std::optional<OrvaneCore::DeepLinkTarget>> deepLinkTarget{registrar, "deepLinkTarget"};
  Observed<std::optional<std::string>> deepLinkNotice{registrar, "deepLinkNotice"};
  // The two properties from here on start with a real value, the general section and the "start"
  // topic, so neither has an unset state.
  Observed<OrvaneCore::SettingsSection> settingsTab{registrar, "settingsTab", OrvaneCore::SettingsSection::general};
  Observed<std::string> helpTopicID{registrar, "helpTopicID", "start"};
};

}  // namespace Orvane
