// What an "orvane://" link drives: the deep-link properties of the root
// state, the models area and the settings window, a new chat for a prompt
// link, a coding session, and the usage report of a followed link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <OrvaneCore/net/DeepLink.hpp>

namespace Orvane {

class AppState;
class ChatFlow;
class LibraryFlow;
class TelemetryFlow;

class DeepLinkHost final : public OrvaneCore::DeepLinkNavigating {
 public:
  DeepLinkHost(AppState& state, ChatFlow& chat, LibraryFlow& library, TelemetryFlow& telemetry)
      : state_(state), chat_(chat), library_(library), telemetry_(telemetry) {}
  DeepLinkHost(const DeepLinkHost&) = delete;
  DeepLinkHost& operator=(const DeepLinkHost&) = delete;

  // The host as the navigator keeps it: it lives as long as the state does.
  std::shared_ptr<OrvaneCore::DeepLinkNavigating> shared();

  bool isPowerUser() const override;
  bool isReadyForLinks() const override;
  std::optional<OrvaneCore::DeepLinkRoute> pendingDeepLink() const override;
  void setPendingDeepLink(std::optional<OrvaneCore::DeepLinkRoute> route) override;
  std::optional<OrvaneCore::DeepLinkTarget> deepLinkTarget() const override;
  void setDeepLinkTarget(std::optional<OrvaneCore::DeepLinkTarget> target) override;
  std::optional<std::string> deepLinkNotice() const override;
  void setDeepLinkNotice(std::optional<std::string> notice) override;
  OrvaneCore::SettingsSection settingsTab() const override;
  void setSettingsTab(OrvaneCore::SettingsSection section) override;
  void showModelsArea() override;
  void startNewChat(std::function<void()> then) override;
  void openSession(const OrvaneCore::UUID& id) override;
  void showSettings() override;
  void noteDeepLinkFollowed(const OrvaneCore::DeepLinkRoute& route) override;

 private:
  AppState& state_;
  ChatFlow& chat_;
  LibraryFlow& library_;
  TelemetryFlow& telemetry_;
};

}  // namespace Orvane
