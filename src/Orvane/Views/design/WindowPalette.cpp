#include <Orvane/Views/design/WindowPalette.hpp>

#include <utility>

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlProperty>

#include <OrvaneCore/desktop/ThemePalette.hpp>

#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

void applyPalette(bool dark, bool highContrast) {
  const auto& theme = OrvaneCore::ThemePalette::palette(highContrast);
  const auto colour = [dark](const OrvaneCore::ThemePalette::Tone& tone) {
    return QColor::fromRgb(static_cast<QRgb>(dark ? tone.dark : tone.light));
  };
  QPalette palette;
  palette.setColor(QPalette::Window, colour(theme.background));
  palette.setColor(QPalette::WindowText, colour(theme.foreground));
  palette.setColor(QPalette::Base, colour(theme.card));
  palette.setColor(QPalette::AlternateBase, colour(theme.muted));
  palette.setColor(QPalette::Text, colour(theme.foreground));
  palette.setColor(QPalette::Button, colour(theme.muted));
  palette.setColor(QPalette::ButtonText, colour(theme.foreground));
  // Selected text and rows (the file dialogs' too, which lay a pale blend
  // of the highlight over the light colour and write highlighted text on
  // it): dark ink on the yellow in the light appearance, light ink on deep
  // blue in the dark one, readable both as a full highlight and blended.
  palette.setColor(QPalette::Highlight, QColor::fromRgb(dark ? theme.link.light : 0xFCCF28u));
  palette.setColor(QPalette::HighlightedText, colour(theme.foreground));
  palette.setColor(QPalette::Light, colour(theme.card));
  palette.setColor(QPalette::Midlight, colour(theme.muted));
  palette.setColor(QPalette::Mid, colour(theme.mutedForeground));
  palette.setColor(QPalette::PlaceholderText, colour(theme.mutedForeground));
  // Disabled controls (a menu's unavailable commands among them) draw their
  // text faint: the muted foreground taken a third of the way to the
  // background, clearly apart from the enabled ones beside them.
  const QColor muted = colour(theme.mutedForeground);
  const QColor background = colour(theme.background);
  const auto toward = [](int from, int to) { return from + (to - from) / 3; };
  const QColor faint(toward(muted.red(), background.red()), toward(muted.green(), background.green()),
                     toward(muted.blue(), background.blue()));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, faint);
  QGuiApplication::setPalette(palette);
}

void paintWindow(QObject* window) {
  const QPalette palette = QGuiApplication::palette();
  const std::pair<const char*, QPalette::ColorRole> roles[] = {
      {"palette.window", QPalette::Window},
      {"palette.windowText", QPalette::WindowText},
      {"palette.base", QPalette::Base},
      {"palette.alternateBase", QPalette::AlternateBase},
      {"palette.text", QPalette::Text},
      {"palette.button", QPalette::Button},
      {"palette.buttonText", QPalette::ButtonText},
      {"palette.highlight", QPalette::Highlight},
      {"palette.highlightedText", QPalette::HighlightedText},
      {"palette.mid", QPalette::Mid},
      {"palette.light", QPalette::Light},
      {"palette.midlight", QPalette::Midlight},
      {"palette.placeholderText", QPalette::PlaceholderText},
  };
  for (const auto& [name, role] : roles) QQmlProperty::write(window, name, palette.color(role));
  const std::pair<const char*, QPalette::ColorRole> disabledRoles[] = {
      {"palette.disabled.windowText", QPalette::WindowText},
      {"palette.disabled.text", QPalette::Text},
      {"palette.disabled.buttonText", QPalette::ButtonText},
  };
  for (const auto& [name, role] : disabledRoles)
    QQmlProperty::write(window, name, palette.color(QPalette::Disabled, role));
  // Text that sets no font of its own follows the interface scale.
  QQmlProperty::write(window, "font", interfaceTextFont());
}

}  // namespace OrvaneViews
