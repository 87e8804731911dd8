#include <Orvane/Views/tray/SystemTray.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include <QAction>
#include <QClipboard>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppNotifications.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/Views/design/SymbolIcons.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace OrvaneViews {

namespace {

// The task holds the state, which owns the server switch, while it stops.
conc::Task<void> stopServerFromTray([[maybe_unused]] std::shared_ptr<Orvane::AppState> state,
                                    Orvane::ServerSwitch& server) {
  co_await server.stop();
}

// The program's palette with its lines of text (disabled items) in the muted
// colour and without the etched shadow of disabled text.
QPalette trayMenuPalette(QPalette palette) {
  const QColor muted = palette.color(QPalette::Active, QPalette::Mid);
  for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, muted);
  palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
  return palette;
}

}  // namespace

bool sameTrayMenuShape(const TrayMenu& a, const TrayMenu& b) {
  return std::ranges::equal(a.sections, b.sections, [](const TrayMenuSection& x, const TrayMenuSection& y) {
    return x.header == y.header && std::ranges::equal(x.items, y.items, [](const auto& i, const auto& j) {
             return i.action == j.action && i.id == j.id;
           });
  });
}

std::vector<QAction*> fillTrayMenu(QMenu& menu, const TrayMenu& model,
                                   const std::function<void(const TrayMenuItem&)>& chosen) {
  // The old actions go at the next turn of the event loop, not here: this runs
  // while the menu opens and may run from an action's own signal.
  for (QAction* old : menu.actions()) {
    menu.removeAction(old);
    if (old->parent() == &menu) old->deleteLater();
  }
  menu.setPalette(trayMenuPalette(QGuiApplication::palette()));
  std::vector<QAction*> actions;
  for (std::size_t s = 0; s < model.sections.size(); ++s) {
    const auto& section = model.sections[s];
    if (s > 0) menu.addSeparator();
    if (!section.header.empty()) {
      // A header is a line of bold text, as every tray host shows it.
      auto* header = menu.addAction(qtText(section.header));
      QFont font = header->font();
      font.setBold(true);
      header->setFont(font);
      header->setEnabled(false);
    }
    for (const auto& item : section.items) {
      auto* action = menu.addAction(qtText(item.title));
      if (item.action == TrayAction::none) {
        action->setEnabled(false);
      } else {
        QObject::connect(action, &QAction::triggered, &menu, [chosen, item] { chosen(item); });
      }
      actions.push_back(action);
    }
  }
  return actions;
}

QImage trayIconImage(const TrayLabel& label, int size, const QColor& ink) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF whole(0, 0, size, size);
  QSvgRenderer renderer(QString::fromStdString(symbolFile(trayIconSymbol(label.icon))));
  if (renderer.isValid()) {
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(&painter, whole);
  } else {
    painter.setPen(QPen(ink, size / 10.0));
    painter.drawEllipse(whole.adjusted(size * 0.15, size * 0.15, -size * 0.15, -size * 0.15));
  }
  // The symbol's own colours give way to the ink.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(whole, ink);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (!label.percent) return image;
  // The number on a plate of the ink over the lower half, in the opposite
  // tone, as large as the icon's width allows.
  const QString number = QString::number(*label.percent);
  QFont font = QGuiApplication::font();
  font.setBold(true);
  int pixels = std::max(6, size / 2);
  for (; pixels > 6; --pixels) {
    font.setPixelSize(pixels);
    if (QFontMetricsF(font).horizontalAdvance(number) <= size * 0.92) break;
  }
  font.setPixelSize(pixels);
  const QFontMetricsF metrics(font);
  const qreal plateHeight = std::min<qreal>(size * 0.55, metrics.height() + size * 0.04);
  const qreal plateWidth = std::min<qreal>(size, metrics.horizontalAdvance(number) + size * 0.12);
  const QRectF plate((size - plateWidth) / 2, size - plateHeight, plateWidth, plateHeight);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawRoundedRect(plate, plateHeight * 0.3, plateHeight * 0.3);
  painter.setFont(font);
  painter.setPen(ink.lightnessF() > 0.5 ? QColor(Qt::black) : QColor(Qt::white));
  painter.drawText(plate, Qt::AlignCenter, number);
  return image;
}

SystemTray::SystemTray(Orvane::AppState& state, Orvane::ServerSwitch& server, Shell shell,
                       std::function<bool()> trayAvailable, QObject* parent)
    : QObject(parent),
      state_(state),
      server_(server),
      shell_(std::move(shell)),
      trayAvailable_(trayAvailable ? std::move(trayAvailable)
                                   : [] { return QSystemTrayIcon::isSystemTrayAvailable(); }),
      menu_(std::make_unique<QMenu>()),
      icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setContextMenu(menu_.get());
  // A click on the icon itself opens the window, as the menu's "Open Orvane".
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && shell_.openWindow) shell_.openWindow();
  });
  // The requests of the last minute and today's count age with the clock:
  // read afresh whenever the menu opens.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { refresh(); });
  others_ = std::make_unique<FollowedBridges>([this] { refresh(); });
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()}, [this] {
        follow();
        refresh();
      });
}

SystemTray::~SystemTray() {
  bridge_.reset();
  others_.reset();
  icon_->hide();
  icon_->setContextMenu(nullptr);
}

void SystemTray::follow() {
  std::vector<Orvane::ObservationRegistrar*> registrars;
  if (const auto& server = state_.server()) registrars.push_back(&server->registrar());
  if (const auto& quickAsk = state_.services().quickAsk) registrars.push_back(&quickAsk->registrar());
  others_->follow(registrars);
}

bool SystemTray::isShown() const { return icon_->isVisible(); }

void SystemTray::refresh() {
  const auto inputs = trayInputs(state_);
  const bool wanted = server_.keepsRunningWithoutWindows();
  label_ = trayLabel(inputs);
  if (label_ != shownLabel_) {
    shownLabel_ = label_;
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    QIcon image;
    for (const int size : {16, 22, 24, 32, 48, 64})
      image.addPixmap(QPixmap::fromImage(trayIconImage(label_, size, ink)));
    icon_->setIcon(image);
    icon_->setToolTip(qtText(trayToolTip(label_)));
  }
  auto menu = trayMenu(inputs);
  if (menu != shownMenu_) {
    // Progress only retitles the rows, so an open menu stays as it is.
    if (shownMenu_ && sameTrayMenuShape(menu, *shownMenu_)) {
      std::size_t index = 0;
      for (const auto& section : menu.sections)
        for (const auto& item : section.items) itemActions_[index++]->setText(qtText(item.title));
    } else {
      itemActions_ = fillTrayMenu(*menu_, menu, [this](const TrayMenuItem& item) { choose(item); });
    }
    shownMenu_ = std::move(menu);
  }
  // The desktop is asked whether it has a tray only when the icon is to come
  // or go, not at each progress report.
  if (wanted != wanted_) {
    wanted_ = wanted;
    icon_->setVisible(wanted && trayAvailable_());
  }
}

void SystemTray::keptRunningWithoutWindows() {
  if (toldNoTray_ || trayAvailable_()) return;
  const auto& poster = state_.notifications.poster;
  if (!poster) return;
  toldNoTray_ = true;
  poster->post({noTrayIdentifier, "Orvane", noTrayBody, ""});
}

void SystemTray::choose(const TrayMenuItem& item) {
  switch (item.action) {
    case TrayAction::copyBaseURL:
      if (const auto& server = state_.server()) {
        if (const auto url = server->baseURL(); url && QGuiApplication::clipboard()) {
          QGuiApplication::clipboard()->clear();
          QGuiApplication::clipboard()->setText(qtText(*url));
        }
      }
      break;
    case TrayAction::stopServer:
      conc::spawn(state_.mainExecutor(), stopServerFromTray(state_.shared_from_this(), server_));
      break;
    case TrayAction::showDownloads:
      state_.chats.screen.set(Orvane::SidebarItem::downloads());
      if (shell_.openWindow) shell_.openWindow();
      break;
    case TrayAction::quickAsk:
      if (const auto& quickAsk = state_.services().quickAsk) quickAsk->show(std::nullopt);
      break;
    case TrayAction::openWindow:
      if (shell_.openWindow) shell_.openWindow();
      break;
    case TrayAction::quit:
      if (shell_.quit) shell_.quit();
      break;
    case TrayAction::none: break;
  }
}

}  // namespace OrvaneViews

#include "moc_SystemTray.cpp"
