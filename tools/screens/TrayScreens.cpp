/*
 * Draws the tray menu and the tray icons without a real system tray. Fixed inputs go through the
 * same functions that turn tray state into a menu and a label into an icon, and the results are
 * grabbed or painted into images. The appearance is applied first in each pass, because the menu
 * and the icon colours follow the application's palette. Each picture is saved by one helper, and
 * a failed one is counted while the rest go on.
 */
#include "TrayScreens.hpp"

#include <iostream>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <DownloadKit/DownloadJob.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/tray/SystemTray.hpp>
#include <Orvane/Views/tray/TrayMenuModel.hpp>

namespace trayscreens {

namespace fs = std::filesystem;

namespace {

// Builds a job with one file whose size is also the expected total, so the share done follows from
// `received` and `size`.
DownloadKit::DownloadJob trayScreenJob(std::string id, DownloadKit::DownloadState state, std::string name,
                                       std::uint64_t size, std::uint64_t received) {
  DownloadKit::DownloadJob job;
  job.id = std::move(id);
  job.state = state;
  job.request.displayName = std::move(name);
  job.request.files = {{"http://127.0.0.1/model.gguf", "model.gguf", size, std::nullopt, false}};
  job.expectedBytes = size;
  job.receivedBytes = received;
  return job;
}

// A running server, one loaded model and two downloads, one running and one paused, so the menu
// has something to show for each.
OrvaneViews::TrayInputs trayScreenInputs() {
  OrvaneViews::TrayInputs inputs;
  inputs.server = {OrvaneViews::TrayServerStatus::Kind::running, "0.0.0.0", 1234, {}};
  inputs.apiServerEnabled = true;
  inputs.baseURL = "http://127.0.0.1:1234";
  inputs.requestsInLastMinute = 3;
  inputs.today = {41, 1, 18250};
  inputs.loadedModelNames = {"Qwen3 4B Instruct"};
  inputs.jobs = {trayScreenJob("A", DownloadKit::DownloadState::running, "Gemma 3 12B", 8'000'000'000, 3'400'000'000),
                 trayScreenJob("B", DownloadKit::DownloadState::paused, "Llama 3.2 3B", 2'000'000'000, 900'000'000)};
  // The key must equal the job's id. The figures match the job's own, 3.4 of 8 billion bytes or
  // 42.5 %; the paused job "B" has no live progress.
  inputs.progress["A"] = {"A", 3'400'000'000, 8'000'000'000, 12'500'000.0, std::nullopt};
  inputs.quickAskHotKeyEnabled = true;
  return inputs;
}

// Prints the path on success and the reason on failure. A null image is refused before saving, but
// a single-colour one is not looked for.
bool saveTrayScreen(const QImage& image, const fs::path& file) {
  if (image.isNull() || !image.save(QString::fromStdString(file.string()))) {
    std::cerr << file.filename().string() << ": could not be drawn or written\n";
    return false;
  }
  std::cout << file.string() << "\n";
  return true;
}

}  // namespace

int trayScreens(const fs::path& output) {
  int failures = 0;
  for (const bool dark : {false, true}) {
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    const auto inputs = trayScreenInputs();

    QMenu menu;
    // Choosing an item does nothing; the callback is only there because the menu needs one.
    OrvaneViews::fillTrayMenu(menu, OrvaneViews::trayMenu(inputs), [](const OrvaneViews::TrayMenuItem&) {});
    menu.adjustSize();
    menu.ensurePolished();
    // Gives Qt 100 ms for pending style and layout events before the menu is grabbed. The menu
    // itself is never opened.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!saveTrayScreen(menu.grab().toImage(), output / ("tray-menu" + suffix))) ++failures;

    // The icon in each kind at the panel's size and enlarged, on the panel's
    // colour.
    const QColor panel = QGuiApplication::palette().color(QPalette::Window);
    // Read after applyToApp(), so the ink and the panel belong to the look of this pass.
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    const OrvaneViews::TrayLabel labels[] = {{OrvaneViews::TrayLabel::Icon::downloads, 42},
                                             {OrvaneViews::TrayLabel::Icon::downloads, 100},
                                             {OrvaneViews::TrayLabel::Icon::server, std::nullopt},
                                             {OrvaneViews::TrayLabel::Icon::idle, std::nullopt}};
    // One column of 96 pixels for each of the four labels, 384 by 136 in all. A label added above
    // needs a wider strip.
    QImage strip(4 * 96, 96 + 40, QImage::Format_ARGB32);
    strip.fill(panel);
    {
      // The block ends the painter before the strip is saved, so that the drawing is complete.
      QPainter painter(&strip);
      int x = 0;
      for (const auto& label : labels) {
        // Both sizes are centred in the column: (96 - 64) / 2 = 16 and (96 - 22) / 2 = 37. The
        // large icon covers rows 8 to 71 and the small one starts at row 96, so they do not touch.
        painter.drawImage(x + 16, 8, OrvaneViews::trayIconImage(label, 64, ink));
        painter.drawImage(x + 37, 96, OrvaneViews::trayIconImage(label, 22, ink));
        x += 96;
      }
    }
    if (!saveTrayScreen(strip, output / ("tray-icons" + suffix))) ++failures;
  }
  return failures;
}

}  // namespace trayscreens
