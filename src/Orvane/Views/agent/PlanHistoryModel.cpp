/*
 * Turns the agent's plan versions into the property map of the history sheet and handles the
 * sheet's actions. Which version is shown is worked out anew from selected_ by shownPlanVersion(),
 * and read(), copy() and beginUse() share that rule, so they agree on the version. Putting a
 * version back takes two steps: beginUse() stores its number in confirmingUse_, then use() passes
 * that number to agentFlow_ or cancelUse() drops it. Methods that change the sheet's own state end
 * with refresh().
 */
#include <Orvane/Views/agent/PlanHistoryModel.hpp>

#include <QClipboard>
#include <QGuiApplication>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/agent/AgentDates.hpp>
#include <Orvane/Views/agent/DiffRows.hpp>
#include <Orvane/Views/agent/ShownDiffList.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>

namespace OrvaneViews {

namespace {

using AgentKit::PlanVersion;

// Gives the version with the selected number, else the last one, which is the newest. A selected
// number that is not in the list also falls back to the last. The result points into versions, so
// it must not outlive that vector or a change to it; it is null only when there are no versions.
const PlanVersion* shownPlanVersion(const std::vector<PlanVersion>& versions,
                                    const std::optional<std::int64_t>& selected) {
  if (versions.empty()) return nullptr;
  if (selected) {
    for (const auto& v : versions) {
      if (v.number == *selected) return &v;
    }
  }
  return &versions.back();
}

QString planSubtitle(const PlanVersion& v) {
  // A restored version is described by its source whoever its author is: one restored from version
  // 3 and later approved reads "Version 3 again · date · approved".
  QString text = v.restoredFrom ? QStringLiteral("Version %1 again").arg(static_cast<qlonglong>(*v.restoredFrom))
                 : v.author == PlanVersion::Author::user ? QStringLiteral("Your edit")
                                                         : QStringLiteral("From the agent");
  text += QStringLiteral(" \u00B7 ") + agentSheetDateText(v.createdAt);
  if (v.approvedAt) text += QStringLiteral(" \u00B7 approved");
  return text;
}

}  // namespace

PlanHistoryModel::PlanHistoryModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
  start();
}

QVariantMap PlanHistoryModel::read() const {
  QVariantMap face;
  face.insert(QStringLiteral("showsChanges"), showsChanges_);
  // Without an agent only "showsChanges" is set, and even an open confirmation is left out.
  if (!agent_) return face;
  const auto& versions = agent_->planVersions();
  const auto* shown = shownPlanVersion(versions, selected_);
  face.insert(QStringLiteral("empty"), shown == nullptr);
  face.insert(QStringLiteral("saveEnabled"), !versions.empty());
  QVariantList rows;
  // Walks backwards because the newest version is stored last.
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    rows.append(
        QVariantMap{{QStringLiteral("number"), static_cast<qlonglong>(v->number)},
                    {QStringLiteral("title"), QStringLiteral("Version %1").arg(static_cast<qlonglong>(v->number))},
                    {QStringLiteral("subtitle"), planSubtitle(*v)}});
  }
  face.insert(QStringLiteral("versions"), rows);
  if (shown) {
    face.insert(QStringLiteral("shownNumber"), static_cast<qlonglong>(shown->number));
    face.insert(QStringLiteral("heading"), qtText(shown->label()));
    face.insert(QStringLiteral("text"), qtText(shown->text));
    const auto changes = AgentKit::PlanHistory::diff(shown->number, versions);
    face.insert(QStringLiteral("hasChanges"), changes.has_value());
    // showsChanges_ is what the user asked for; this is whether it can be met. A version without a
    // diff shows its text while the wish is kept for the next one picked.
    const bool showing = showsChanges_ && changes;
    face.insert(QStringLiteral("showingChanges"), showing);
    if (showing) {
      const auto diff = shownDiff(*changes, changesDiffCap);
      face.insert(QStringLiteral("diffRows"), diffRowList(diff));
      face.insert(QStringLiteral("diffMore"), diffMoreText(diff));
    }
    // Only the newest version can be the waiting plan. With versions 1 to 4 and a plan ready,
    // version 4 cannot be used again but 1 to 3 can, as long as the agent is not running.
    const bool waiting = agent_->planReady() && versions.back().number == shown->number;
    face.insert(QStringLiteral("useEnabled"), !agent_->isRunning() && !waiting);
    face.insert(QStringLiteral("useHelp"),
                waiting ? QStringLiteral("This version is the plan that waits for your approval")
                        : QStringLiteral("Put this version back as the plan that waits for your approval"));
  }
  face.insert(QStringLiteral("confirming"), confirmingUse_.has_value());
  if (confirmingUse_) {
    face.insert(QStringLiteral("confirmTitle"),
                QStringLiteral("Use version %1 as the plan?").arg(static_cast<qlonglong>(*confirmingUse_)));
    face.insert(QStringLiteral("confirmButton"),
                QStringLiteral("Use Version %1").arg(static_cast<qlonglong>(*confirmingUse_)));
  }
  return face;
}

void PlanHistoryModel::select(qint64 number) {
  // Unset means "follow the newest", so a version added later becomes the shown one; a picked
  // number stays put.
  selected_ = number < 0 ? std::nullopt : std::optional<std::int64_t>(number);
  refresh();
}

void PlanHistoryModel::setShowsChanges(bool shows) {
  showsChanges_ = shows;
  refresh();
}

void PlanHistoryModel::copy() {
  // With no agent or no version there is no text to copy, and the clipboard is set to an empty
  // string.
  const auto* shown = agent_ ? shownPlanVersion(agent_->planVersions(), selected_) : nullptr;
  // setText replaces every format the clipboard held.
  QGuiApplication::clipboard()->setText(shown ? qtText(shown->text) : QString());
}

void PlanHistoryModel::save() {
  if (agent_) agentFlow_.savePlan(agent_);
}

void PlanHistoryModel::beginUse() {
  const auto* shown = agent_ ? shownPlanVersion(agent_->planVersions(), selected_) : nullptr;
  if (!shown) return;
  // Fixes the number now, so picking another row or a new version arriving does not change what
  // use() puts back.
  confirmingUse_ = shown->number;
  refresh();
}

void PlanHistoryModel::use() {
  if (!confirmingUse_) return;
  const auto number = *confirmingUse_;
  // Reset before the flow is called, so one confirmation restores at most once.
  confirmingUse_.reset();
  agentFlow_.restorePlanVersion(number);
  refresh();
}

void PlanHistoryModel::cancelUse() {
  confirmingUse_.reset();
  refresh();
}

void PlanHistoryModel::reset() {
  selected_.reset();
  showsChanges_ = false;
  confirmingUse_.reset();
  refresh();
}

}  // namespace OrvaneViews

#include "moc_PlanHistoryModel.cpp"
