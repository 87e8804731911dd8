#include <Orvane/Views/settings/SetupChecklistCardModel.hpp>

#include <QVariantList>

#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using Item = OrvaneCore::SetupChecklist::Item;

SetupChecklistCardModel::SetupChecklistCardModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent)
    : SettingsPageModel(state, parent), chat_(chat) {
  startWatching();
}

QVariantMap SetupChecklistCardModel::compute() {
  const auto& s = state_.settings();
  const bool power = s.isPowerMode();
  const auto& checklist = s.setupChecklist();
  QVariantList rows;
  for (const auto item : checklist.items(power)) {
    const bool done = checklist.done.contains(item);
    rows.append(QVariantMap{
        {"id", qtText(OrvaneCore::rawValue(item))},
        {"title", qtText(OrvaneCore::SetupChecklist::title(item))},
        {"symbol", done ? QStringLiteral("checkmark.circle.fill") : qtText(OrvaneCore::SetupChecklist::symbol(item))},
        {"done", done},
        {"accessibleValue", done ? QStringLiteral("Done") : QStringLiteral("Not done")},
    });
  }
  return {
      {"visible", checklist.shouldShow(power)},
      {"expanded", expanded_},
      {"chevron", expanded_ ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right")},
      {"chip", QStringLiteral("%1 left").arg(checklist.pending(power).size())},
      {"rows", expanded_ ? rows : QVariantList()},
  };
}

void SetupChecklistCardModel::toggleExpanded() {
  expanded_ = !expanded_;
  refresh();
}

void SetupChecklistCardModel::hide() {
  auto checklist = state_.settings().setupChecklist();
  checklist.dismissed = true;
  state_.settings().setupChecklist.set(std::move(checklist));
}

void SetupChecklistCardModel::perform(const QString& item) {
  const auto step = OrvaneCore::fromRawValue<Item>(item.toStdString());
  if (!step || state_.settings().setupChecklist().done.contains(*step)) return;
  chat_.performChecklistItem(*step);
}

}  // namespace OrvaneViews

#include "moc_SetupChecklistCardModel.cpp"
