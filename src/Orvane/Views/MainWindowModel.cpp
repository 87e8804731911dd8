/*
 * Derives a main window's model title and Load button from the root state, and carries the theme's
 * colours into Qt. The window model recomputes both properties in refresh(), which its StateBridge
 * calls, and the button's action relies on the flag stored there. The two free functions work in
 * sequence: applyPalette stores the palette in the application, and paintWindow reads it back from
 * there, so a window painted earlier does not get the new colours until it is painted again.
 */
#include <Orvane/Views/MainWindowModel.hpp>

#include <QGuiApplication>
#include <QPalette>
#include <QQmlProperty>

#include <Orvane/AppState.hpp>
#include <OrvaneCore/ThemePalette.hpp>

#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

MainWindowModel::MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent)
    : QObject(parent), state_(state), chatScreen_(state, std::move(actions)) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

MainWindowModel::~MainWindowModel() = default;

void MainWindowModel::openModel() { state_.chooseModelFile(); }

void MainWindowModel::loadModel() {
  // Checked here too, because QML can call this whatever state the button shows.
  if (canLoadModel_) state_.requestLoadInspected();
}

void MainWindowModel::refresh() {
  const auto inspected = state_.models.inspected();
  const auto loaded = state_.loadedChatModel();
  const bool loading = state_.tasks.loadTask().has_value();
  const auto inspectedName = inspected ? state_.inspectedName(*inspected) : std::string();
  std::string title = "No model loaded";
  // The order sets the precedence. With model A loaded and B opened, the title is A's file name;
  // once B starts loading it becomes "Loading B…". A load without an opened model falls through to
  // the cases below.
  if (loading && inspected) {
    title = "Loading " + inspectedName + "\u2026";
  } else if (loaded) {
    title = loaded->request.modelURL.filename().string();
  } else if (inspected) {
    title = inspectedName;
  }
  // Compared by model ID, not by title, since the loaded model's title is a file name and the
  // opened one's comes from inspectedName.
  const bool inspectedIsLoaded =
      loaded && inspected && loaded->request.modelID == OrvaneCore::OrvaneModelID(inspected->modelKey());
  const bool canLoad = inspected && !loading && !inspectedIsLoaded;
  const QString modelTitle = QString::fromStdString(title);
  // Both properties share one signal, so a change in either announces both, and an unchanged pair
  // announces nothing.
  if (modelTitle != modelTitle_ || canLoad != canLoadModel_) {
    modelTitle_ = modelTitle;
    canLoadModel_ = canLoad;
    Q_EMIT modelChanged();
  }
}

void applyPalette(bool dark, bool highContrast) {
  const auto& theme = OrvaneCore::ThemePalette::palette(highContrast);
  const auto colour = [dark](const OrvaneCore::ThemePalette::Tone& tone) {
    // fromRgb ignores any alpha in the value, so the colours come out opaque.
    return QColor::fromRgb(static_cast<QRgb>(dark ? tone.dark : tone.light));
  };
  QPalette palette;
  // Setting a role without naming a colour group covers active, inactive and disabled alike, so
  // disabled controls get no paler shade from here.
  palette.setColor(QPalette::Window, colour(theme.background));
  palette.setColor(QPalette::WindowText, colour(theme.foreground));
  palette.setColor(QPalette::Base, colour(theme.card));
  palette.setColor(QPalette::AlternateBase, colour(theme.muted));
  palette.setColor(QPalette::Text, colour(theme.foreground));
  palette.setColor(QPalette::Button, colour(theme.muted));
  palette.setColor(QPalette::ButtonText, colour(theme.foreground));
  // Selected text takes the card colour on the link colour; the two roles belong together and
  // should be changed as a pair.
  palette.setColor(QPalette::Highlight, colour(theme.link));
  palette.setColor(QPalette::HighlightedText, colour(theme.card));
  palette.setColor(QPalette::Mid, colour(theme.mutedForeground));
  palette.setColor(QPalette::PlaceholderText, colour(theme.mutedForeground));
  QGuiApplication::setPalette(palette);
}

void paintWindow(QObject* window) {
  const QPalette palette = QGuiApplication::palette();
  // Each QML property path is paired with the role it reads. A role added in applyPalette needs an
  // entry here as well to reach windows made from QML.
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
  // The result of write is not examined, so a property the window lacks is skipped and the others
  // are still set.
  for (const auto& [name, role] : roles) QQmlProperty::write(window, name, palette.color(role));
  // Text that sets no font of its own follows the interface scale.
  QQmlProperty::write(window, "font", interfaceTextFont());
}

}  // namespace OrvaneViews
