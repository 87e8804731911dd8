// The notifications of coding sessions tied to the settings (which kinds are
// allowed, only while the application is in the background) and to the
// thread list (a click opens its chat or session), and the setting that
// hides the application's icon.
#include <algorithm>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AppState::configureNotifications() {
  // The notifications object is the root state's own member: its hooks never
  // outlive the state they call.
  notifications.allows = [this](NotificationKind kind) { return notificationAllowed(kind); };
  notifications.backgroundOnly = [this] { return notifyOnlyInBackground(); };
  notifications.onOpenSession = [this](const UUID& thread) { openFromNotification(thread); };
  applyDockIconPolicy();
}

bool AppState::notificationAllowed(NotificationKind kind) const {
  return kind == NotificationKind::approval ? settings().notifyApprovals() : settings().notifyQuestions();
}

bool AppState::notifyOnlyInBackground() const { return settings().notifyBackgroundOnly(); }

void AppState::openFromNotification(const UUID& thread) {
  const auto& listed = chats.threads();
  const auto found = std::ranges::find_if(listed, [&](const ChatKit::ChatThread& t) { return t.id == thread; });
  // Deleted, archived or never loaded: nothing to open.
  if (found == listed.end()) return;
  if (found->projectID) {
    openSession(thread);
    return;
  }
  chats.screen.set(std::nullopt);
  chats.workMode.set(WorkMode::chat);
  chats.selectedChatID.set(thread);
}

void AppState::applyDockIconPolicy() {
  // The Linux desktop has no Dock: the "hide Dock icon" setting is kept for
  // the settings window and changes nothing here.
}

}  // namespace Orvane
