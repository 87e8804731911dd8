/*
 * Turns the appearance settings into one map for the page and writes the user's choices back to
 * them. Nothing is cached in this class: compute reads the settings afresh, and the setters only
 * write. Choices arrive as text and are parsed before they are stored, while the two steppers test
 * for the end of their list before moving.
 */
#include <Orvane/Views/settings/AppearanceSettingsModel.hpp>

#include <QColor>
#include <QVariantList>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using OrvaneCore::AccentChoice;
using OrvaneCore::AppearanceChoice;

AppearanceSettingsModel::AppearanceSettingsModel(Orvane::AppState& state, QObject* parent)
    : SettingsPageModel(state, parent) {
  // Called from this constructor because, while the base class is being constructed, a virtual
  // call could not yet reach this class's compute.
  startWatching();
}

// The CanGrow and CanShrink flags use the same end tests as the step methods, so a button is
// disabled exactly when its step would do nothing. Keep the two in agreement.
QVariantMap AppearanceSettingsModel::compute() {
  const auto& s = state_.settings();
  const auto size = s.textSize();
  const auto scale = s.interfaceScale();
  QVariantList swatches;
  for (const auto accent : OrvaneCore::allAccentChoices()) {
    const bool selected = accent == s.accent();
    const QString name = qtText(OrvaneCore::title(accent));
    swatches.append(QVariantMap{
        {"id", qtText(OrvaneCore::rawValue(accent))},
        {"name", name},
        {"colour", QColor(QRgb(OrvaneCore::colour(accent)))},
        {"selected", selected},
        {"accessibleName", QStringLiteral("Accent colour ") + name},
        {"accessibleValue", selected ? QStringLiteral("Selected") : QString()},
    });
  }
  return {
      {"appearance", qtText(OrvaneCore::rawValue(s.appearance()))},
      {"swatches", swatches},
      {"increaseContrast", s.increaseContrast()},
      {"reduceMotion", s.reduceMotion()},
      {"textSizeLabel", qtText(size.displayText())},
      {"textSizePoints", size.points},
      {"textSizeCanGrow", !size.isLargest()},
      {"textSizeCanShrink", !size.isSmallest()},
      {"textSizeResettable", !size.isStandard()},
      {"scaleLabel", qtText(scale.displayText())},
      {"scaleCanGrow", !scale.isLargest()},
      {"scaleCanShrink", !scale.isSmallest()},
      {"scaleResettable", !scale.isStandard()},
  };
}

void AppearanceSettingsModel::setAppearance(const QString& choice) {
  // Text that names no known choice is dropped and the stored value stays.
  if (const auto value = OrvaneCore::fromRawValue<AppearanceChoice>(choice.toStdString()))
    state_.settings().appearance.set(*value);
}

void AppearanceSettingsModel::setAccent(const QString& accent) {
  const auto value = OrvaneCore::fromRawValue<AccentChoice>(accent.toStdString());
  // Choosing the selected swatch again changes nothing.
  if (value && *value != state_.settings().accent()) state_.settings().accent.set(*value);
}

void AppearanceSettingsModel::setIncreaseContrast(bool on) { state_.settings().increaseContrast.set(on); }
void AppearanceSettingsModel::setReduceMotion(bool on) { state_.settings().reduceMotion.set(on); }

void AppearanceSettingsModel::stepTextSize(bool up) {
  const auto size = state_.settings().textSize();
  // Only the end in the direction of travel matters: at the largest size a step up returns without
  // a write, while a step down still works.
  if (up ? size.isLargest() : size.isSmallest()) return;
  state_.settings().textSize.set(up ? size.larger() : size.smaller());
}

void AppearanceSettingsModel::resetTextSize() { state_.settings().textSize.set(OrvaneCore::TextSize::standard()); }

void AppearanceSettingsModel::stepInterfaceScale(bool up) {
  const auto scale = state_.settings().interfaceScale();
  // Same rule as for the text size, on the separate interface scale.
  if (up ? scale.isLargest() : scale.isSmallest()) return;
  state_.settings().interfaceScale.set(up ? scale.larger() : scale.smaller());
}

void AppearanceSettingsModel::resetInterfaceScale() {
  state_.settings().interfaceScale.set(OrvaneCore::InterfaceScale::standard());
}

}  // namespace OrvaneViews

#include "moc_AppearanceSettingsModel.cpp"
