/*
 * Shows the tip switch and the setup list with its progress, and writes both switches back to the
 * settings. The counts depend on the current mode.
 */
#include <Orvane/Views/settings/ChatSettingsModel.hpp>

#include <Orvane/state/AppState.hpp>

namespace OrvaneViews {

ChatSettingsModel::ChatSettingsModel(Orvane::AppState& state, QObject* parent) : SettingsPageModel(state, parent) {
  startWatching();
}

QVariantMap ChatSettingsModel::compute() {
  const auto& s = state_.settings();
  const bool power = s.isPowerMode();
  const auto& checklist = s.setupChecklist();
  const bool complete = checklist.isComplete(power);
  // With 5 items of which 2 are pending this reads "2 of 5 things left to try."
  const QString progress = complete ? QStringLiteral("You've done everything on the list.")
                                    : QStringLiteral("%1 of %2 things left to try.")
                                          .arg(checklist.pending(power).size())
                                          .arg(checklist.items(power).size());
  return {
      {"discoveryCards", s.discoveryCards()},
      {"showSetupList", !checklist.dismissed},
      {"setupListEnabled", !complete},
      {"progress", progress},
  };
}

void ChatSettingsModel::setDiscoveryCards(bool on) { state_.settings().discoveryCards.set(on); }

void ChatSettingsModel::setShowSetupList(bool on) {
  // The checklist is stored as one value, so a copy is changed and written back whole; this keeps
  // its other contents.
  auto checklist = state_.settings().setupChecklist();
  checklist.dismissed = !on;
  state_.settings().setupChecklist.set(std::move(checklist));
}

}  // namespace OrvaneViews

#include "moc_ChatSettingsModel.cpp"
