/*
 * Filters, logs and hands on session notifications, and turns a click back into its session.
 */
#include <Orvane/state/AppNotifications.hpp>

namespace Orvane {

void AppNotifications::notify(const OrvaneCore::UUID& session, std::string title, std::string body,
                              std::optional<NotificationKind> kind, bool isPrivate) {
  if (isPrivate) return;
  // A finished session has no kind and so skips both the setting and the background check.
  if (kind) {
    if (allows && !allows(*kind)) return;
    if (backgroundOnly && backgroundOnly() && applicationIsActive()) return;
  }
  // Copies, as title and body are moved to the poster below.
  posted_.push_back(PostedNotification{kind, title, body});
  while (posted_.size() > maxPosted) posted_.pop_front();
  if (!canPost()) return;
  poster->post(UserNotification{identifier(session), std::move(title), std::move(body), session.uuidString()});
}

void AppNotifications::clicked(std::string_view sessionID) const {
  const auto id = OrvaneCore::UUID::parse(sessionID);
  if (id && onOpenSession) onOpenSession(*id);
}

}  // namespace Orvane
