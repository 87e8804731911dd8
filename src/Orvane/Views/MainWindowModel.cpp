#include <Orvane/Views/MainWindowModel.hpp>

#include <QGuiApplication>
#include <QPalette>
#include <QQmlProperty>

#include <Orvane/AppState.hpp>
#include <OrvaneCore/ThemePalette.hpp>

#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

MainWindowModel::MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent)
    : QObject(parent), state_(state), chatScreen_(state, std::move(actions)) {}

void MainWindowModel::openModel() { state_.chooseModelFile(); }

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
  palette.setColor(QPalette::Highlight, colour(theme.link));
  palette.setColor(QPalette::HighlightedText, colour(theme.card));
  palette.setColor(QPalette::Mid, colour(theme.mutedForeground));
  palette.setColor(QPalette::PlaceholderText, colour(theme.mutedForeground));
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
      {"palette.placeholderText", QPalette::PlaceholderText},
  };
  for (const auto& [name, role] : roles) QQmlProperty::write(window, name, palette.color(role));
  // Text that sets no font of its own follows the interface scale.
  QQmlProperty::write(window, "font", interfaceTextFont());
}

}  // namespace OrvaneViews
