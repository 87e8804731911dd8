/*
 * Lets the deep-link navigator read and change the application through the root state, without
 * holding any data of its own. Link properties are passed straight to the state's observable
 * fields, while new chats and the usage report go through the chat, library and telemetry flows.
 * Every reference it holds must outlive it.
 */
#include <Orvane/launch/DeepLinkHost.hpp>

#include <conc/TaskHandle.hpp>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>

namespace Orvane {

std::shared_ptr<OrvaneCore::DeepLinkNavigating> DeepLinkHost::shared() {
  // The aliasing constructor shares the state's reference count while pointing at this host, so
  // whoever holds the result keeps the state alive. The state must already be owned by a
  // shared_ptr, otherwise shared_from_this throws.
  return std::shared_ptr<OrvaneCore::DeepLinkNavigating>(state_.shared_from_this(), this);
}

bool DeepLinkHost::isPowerUser() const { return state_.settings().mode() == AppMode::power; }

// An unset step compares unequal to "done", so a first launch is not ready either.
bool DeepLinkHost::isReadyForLinks() const { return state_.settings().onboardingStep() == "done"; }

std::optional<OrvaneCore::DeepLinkRoute> DeepLinkHost::pendingDeepLink() const {
  return state_.links.pendingDeepLink();
}

void DeepLinkHost::setPendingDeepLink(std::optional<OrvaneCore::DeepLinkRoute> route) {
  state_.links.pendingDeepLink.set(std::move(route));
}

std::optional<OrvaneCore::DeepLinkTarget> DeepLinkHost::deepLinkTarget() const { return state_.links.deepLinkTarget(); }

void DeepLinkHost::setDeepLinkTarget(std::optional<OrvaneCore::DeepLinkTarget> target) {
  state_.links.deepLinkTarget.set(std::move(target));
}

std::optional<std::string> DeepLinkHost::deepLinkNotice() const { return state_.links.deepLinkNotice(); }

void DeepLinkHost::setDeepLinkNotice(std::optional<std::string> notice) {
  state_.links.deepLinkNotice.set(std::move(notice));
}

OrvaneCore::SettingsSection DeepLinkHost::settingsTab() const { return state_.links.settingsTab(); }

void DeepLinkHost::setSettingsTab(OrvaneCore::SettingsSection section) { state_.links.settingsTab.set(section); }

void DeepLinkHost::showModelsArea() { state_.showModelsArea(); }

void DeepLinkHost::startNewChat(std::function<void()> then) {
  // The call does not wait for the new chat; work that depends on it belongs in `then`.
  conc::spawn(state_.mainExecutor(), chat_.newChat(false, std::nullopt, std::move(then)));
}

void DeepLinkHost::openSession(const OrvaneCore::UUID& id) { state_.openSession(id); }

void DeepLinkHost::showSettings() { state_.showSettings(); }

void DeepLinkHost::noteDeepLinkFollowed(const OrvaneCore::DeepLinkRoute& route) {
  // The id stays empty unless the catalogue knows it, so arbitrary text from a link is not
  // reported.
  std::optional<std::string> catalogueID;
  if (const auto* model = std::get_if<OrvaneCore::DeepLinkRoute::Model>(&route.value);
      model && library_.catalogueModel(model->id))
    catalogueID = model->id;
  telemetry_.reportDeepLink(route.kindName(), catalogueID);
}

}  // namespace Orvane
