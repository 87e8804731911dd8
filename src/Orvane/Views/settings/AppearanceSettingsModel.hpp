// The appearance page: light or dark, the accent swatches, higher contrast,
// the chat text and window text steppers with their resets, reduced motion.
// Every change writes the settings, which pass it to the appearance model.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace OrvaneViews {

class AppearanceSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  explicit AppearanceSettingsModel(Orvane::AppState& state, QObject* parent = nullptr);

  // "system", "light" or "dark".
  Q_INVOKABLE void setAppearance(const QString& choice);
  // An accent's raw value ("yellow" ...).
  Q_INVOKABLE void setAccent(const QString& accent);
  Q_INVOKABLE void setIncreaseContrast(bool on);
  Q_INVOKABLE void setReduceMotion(bool on);
  // One step up or down the fixed list; nothing at its end.
  Q_INVOKABLE void stepTextSize(bool up);
  Q_INVOKABLE void resetTextSize();
  Q_INVOKABLE void stepInterfaceScale(bool up);
  Q_INVOKABLE void resetInterfaceScale();

 protected:
  QVariantMap compute() override;
};

}  // namespace OrvaneViews
