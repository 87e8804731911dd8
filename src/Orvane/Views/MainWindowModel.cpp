#include <Orvane/Views/MainWindowModel.hpp>

#include <QGuiApplication>
#include <QPalette>
#include <QQmlProperty>

#include <Orvane/AppState.hpp>

namespace OrvaneViews {

MainWindowModel::MainWindowModel(Orvane::AppState& state, ComposerModel::Actions actions, QObject* parent)
    : QObject(parent), state_(state), chatScreen_(state, std::move(actions)) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

MainWindowModel::~MainWindowModel() = default;

void MainWindowModel::openModel() { state_.chooseModelFile(); }

void MainWindowModel::loadModel() {
  if (canLoadModel_) state_.requestLoadInspected();
}

void MainWindowModel::refresh() {
  const auto inspected = state_.models.inspected();
  const auto loaded = state_.loadedChatModel();
  const bool loading = state_.tasks.loadTask().has_value();
  const auto inspectedName = inspected ? state_.inspectedName(*inspected) : std::string();
  std::string title = "No model loaded";
  if (loading && inspected) {
    title = "Loading " + inspectedName + "\u2026";
  } else if (loaded) {
    title = loaded->request.modelURL.filename().string();
  } else if (inspected) {
    title = inspectedName;
  }
  const bool inspectedIsLoaded =
      loaded && inspected && loaded->request.modelID == OrvaneCore::OrvaneModelID(inspected->modelKey());
  const bool canLoad = inspected && !loading && !inspectedIsLoaded;
  const QString modelTitle = QString::fromStdString(title);
  if (modelTitle != modelTitle_ || canLoad != canLoadModel_) {
    modelTitle_ = modelTitle;
    canLoadModel_ = canLoad;
    Q_EMIT modelChanged();
  }
}

void applyPalette(bool dark) {
  if (!dark) {
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xf6, 0xf4, 0xef));
    light.setColor(QPalette::WindowText, QColor(0x1a, 0x1a, 0x1a));
    light.setColor(QPalette::Base, QColor(0xff, 0xff, 0xff));
    light.setColor(QPalette::AlternateBase, QColor(0xee, 0xeb, 0xe4));
    light.setColor(QPalette::Text, QColor(0x1a, 0x1a, 0x1a));
    light.setColor(QPalette::Button, QColor(0xee, 0xeb, 0xe4));
    light.setColor(QPalette::ButtonText, QColor(0x1a, 0x1a, 0x1a));
    light.setColor(QPalette::Highlight, QColor(0x2f, 0x5b, 0xd6));
    light.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    light.setColor(QPalette::Mid, QColor(0x9a, 0x96, 0x8c));
    light.setColor(QPalette::PlaceholderText, QColor(0x80, 0x7c, 0x74));
    QGuiApplication::setPalette(light);
    return;
  }
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(0x1c, 0x1c, 0x1e));
  palette.setColor(QPalette::WindowText, QColor(0xec, 0xec, 0xec));
  palette.setColor(QPalette::Base, QColor(0x12, 0x12, 0x14));
  palette.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2e));
  palette.setColor(QPalette::Text, QColor(0xec, 0xec, 0xec));
  palette.setColor(QPalette::Button, QColor(0x2a, 0x2a, 0x2e));
  palette.setColor(QPalette::ButtonText, QColor(0xec, 0xec, 0xec));
  palette.setColor(QPalette::Highlight, QColor(0x5a, 0x82, 0xf0));
  palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
  palette.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5a));
  palette.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x90));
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
}

}  // namespace OrvaneViews
