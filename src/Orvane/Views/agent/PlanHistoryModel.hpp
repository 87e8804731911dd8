// The plan history sheet of the active session: every plan version newest
// first, the picked (else the newest) version's text or its changes against
// the version before, Copy, Save All as Markdown, and putting an older
// version back as the plan that waits, after a confirmation.
#pragma once

#include <optional>

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

class PlanHistoryModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  static constexpr std::int64_t changesDiffCap = 400;

  PlanHistoryModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);

  // A row picked in the list; a negative number removes the selection.
  Q_INVOKABLE void select(qint64 number);
  Q_INVOKABLE void setShowsChanges(bool shows);
  // Replaces the clipboard with the shown version's text.
  Q_INVOKABLE void copy();
  Q_INVOKABLE void save();
  Q_INVOKABLE void beginUse();
  // Puts the version back (the sheet then closes) or closes the confirmation.
  Q_INVOKABLE void use();
  Q_INVOKABLE void cancelUse();
  // The sheet opens as new: newest version, no changes, no confirmation.
  Q_INVOKABLE void reset();

 private:
  QVariantMap read() const override;
  std::optional<std::int64_t> selected_;
  bool showsChanges_ = false;
  std::optional<std::int64_t> confirmingUse_;
};

}  // namespace OrvaneViews
