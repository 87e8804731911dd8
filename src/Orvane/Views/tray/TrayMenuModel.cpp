/*
 * Turns the application's state into the texts of the tray icon and its menu. trayInputs takes one
 * snapshot of settings, server, loaded models and downloads; trayLabel and trayMenu then work from
 * that snapshot alone, without touching the live state. The label picks an icon and perhaps a
 * percentage, from which symbol and tooltip follow. The menu is a list of sections whose rows
 * carry a title, an action and an id; a row with no action is plain text.
 */
#include <Orvane/Views/tray/TrayMenuModel.hpp>

#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include <APIServerKit/server/APIServer.hpp>
#include <OrvaneCore/desktop/HotKey.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/ShortcutText.hpp>
#include <Orvane/Views/developer/RequestLogTexts.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace OrvaneViews {

namespace {

using DownloadKit::DownloadState;
constexpr const char* trayMiddleDot = " \u00B7 ";

// A fraction of 0…1 as " 45%": capped at 1, fraction of a percent dropped.
std::string trayRowPercent(double fraction) {
  // NaN and infinity must go before the cast, because converting them to an integer is undefined.
  // Infinity therefore shows as 0%, not 100%. A fraction of 0.459 gives " 45%".
  if (!std::isfinite(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  return " " + std::to_string(static_cast<std::int64_t>(fraction * 100)) + "%";
}

// The row's percentage: the live entry's when it knows its size, else the
// job's own; empty when neither does.
std::string trayRowPercentage(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live) {
  // Received and expected bytes are taken from the same source, never mixed. An expected size of
  // zero counts as unknown, which also avoids dividing by zero.
  if (live && live->expectedBytes && *live->expectedBytes > 0)
    return trayRowPercent(static_cast<double>(live->receivedBytes) / static_cast<double>(*live->expectedBytes));
  if (job.expectedBytes && *job.expectedBytes > 0)
    return trayRowPercent(static_cast<double>(job.receivedBytes) / static_cast<double>(*job.expectedBytes));
  return {};
}

// " · 3m 20s left", only with a live entry that knows its size and speed.
std::string trayRowTimeLeft(const DownloadKit::DownloadProgress* live) {
  if (!live || !live->expectedBytes || !live->bytesPerSecond) return {};
  const double speed = *live->bytesPerSecond;
  // A stalled download has no finite time left, and one that received more than expected would
  // make the subtraction below go under zero; both show no time. With 1000 bytes expected, 400
  // received and 200 a second, 3 seconds are left.
  if (!std::isfinite(speed) || speed <= 0 || *live->expectedBytes < live->receivedBytes) return {};
  const double left = static_cast<double>(*live->expectedBytes - live->receivedBytes) / speed;
  return std::string(trayMiddleDot) + timeLeftText(left) + " left";
}

std::string trayServerStatusText(const TrayServerStatus& server) {
  switch (server.kind) {
    case TrayServerStatus::Kind::running:
      // The wildcard host means the server listens on all network interfaces, so the row says it
      // can be reached from the network.
      if (server.host == "0.0.0.0") return "Running on port " + std::to_string(server.port) + ", on your network";
      return "Running on 127.0.0.1:" + std::to_string(server.port);
    case TrayServerStatus::Kind::failed: return server.errorText;
    case TrayServerStatus::Kind::stopped: break;
  }
  return "Stopped";
}

std::string trayQuickAskTitle(const TrayInputs& inputs) {
  // The shortcut is named only when it is switched on and no problem is reported for it; otherwise
  // the row keeps its plain title and still works by click.
  if (!inputs.quickAskHotKeyEnabled || inputs.hotKeyProblem) return "Quick Ask";
  const auto preset = OrvaneCore::HotKey::preset(inputs.quickAskHotKeyID);
  // An id that matches no preset falls back to the default key.
  const auto& key = preset ? *preset : OrvaneCore::HotKey::defaultQuickAsk();
  return "Quick Ask (" + shortcutText(key.displayText()) + ")";
}

TrayMenuItem trayItem(std::string title, TrayAction action = TrayAction::none, std::string id = {}) {
  return {std::move(title), action, std::move(id)};
}

}  // namespace

// Collects everything the label and menu need. Parts whose source is absent, such as the server
// controller or Quick Ask, keep the defaults of TrayInputs. The request count and today's usage
// depend on the clock, so a snapshot goes stale even when no state changes.
TrayInputs trayInputs(const Orvane::AppState& state) {
  TrayInputs inputs;
  const auto& settings = state.settings();
  inputs.apiServerEnabled = settings.apiServerEnabled();
  inputs.quickAskHotKeyEnabled = settings.quickAskHotKeyEnabled();
  inputs.quickAskHotKeyID = settings.quickAskHotKeyID();
  if (const auto& server = state.server()) {
    // A local copy, so the pointers taken from it below stay valid while they are read.
    const auto serverState = server->state();
    if (const auto* running = std::get_if<APIServerKit::APIServer::Running>(&serverState)) {
      inputs.server = {TrayServerStatus::Kind::running, running->host, running->port, {}};
    } else if (const auto* failed = std::get_if<APIServerKit::APIServerError>(&serverState)) {
      inputs.server = {TrayServerStatus::Kind::failed, {}, 0, failed->description()};
    }
    inputs.baseURL = server->baseURL();
    inputs.requestsInLastMinute = static_cast<std::int64_t>(server->requestsInLastMinute());
    inputs.today = server->usage().totals(1, std::chrono::system_clock::now(), APIServerKit::UsageCalendar::current());
  }
  for (const auto& model : state.models.loadedModels())
    inputs.loadedModelNames.push_back(state.modelDisplayName(model.request.modelID));
  inputs.jobs = state.downloads.downloadJobs();
  inputs.progress = state.downloads.downloadProgress();
  if (const auto& quickAsk = state.services().quickAsk) inputs.hotKeyProblem = quickAsk->hotKeyProblem();
  return inputs;
}

// Running downloads with a known size win over the server, and the server wins over downloads that
// are only queued, being verified or of unknown size. A percentage is set only together with the
// downloads icon.
TrayLabel trayLabel(const TrayInputs& inputs) {
  std::uint64_t received = 0, total = 0;
  bool active = false;
  for (const auto& job : inputs.jobs) {
    if (job.state == DownloadState::queued || job.state == DownloadState::verifying) active = true;
    if (job.state != DownloadState::running) continue;
    active = true;
    const auto live = inputs.progress.find(job.id);
    // Live progress is preferred; a running job without an entry counts with its own received
    // bytes.
    received += live != inputs.progress.end() ? live->second.receivedBytes : job.receivedBytes;
    total += job.request.totalBytes();
  }
  if (total > 0) {
    // One figure for all running jobs, weighted by size: 30 of 100 bytes and 0 of 300 give 7.5,
    // shown as 7. Dividing as doubles keeps the fraction that integer division would lose.
    const double percent = static_cast<double>(received) / static_cast<double>(total) * 100;
    return {TrayLabel::Icon::downloads, static_cast<std::int64_t>(percent)};
  }
  if (inputs.server.kind == TrayServerStatus::Kind::running) return {TrayLabel::Icon::server, std::nullopt};
  return {active ? TrayLabel::Icon::downloads : TrayLabel::Icon::idle, std::nullopt};
}

std::string trayIconSymbol(TrayLabel::Icon icon) {
  switch (icon) {
    case TrayLabel::Icon::downloads: return "arrow.down.circle";
    case TrayLabel::Icon::server: return "server.rack";
    case TrayLabel::Icon::idle: break;
  }
  return "sparkle.magnifyingglass";
}

std::string trayToolTip(const TrayLabel& label) {
  if (!label.percent) return "Orvane";
  return "Orvane \u2014 " + std::to_string(*label.percent) + "%";
}

// Builds a download's row from its state. The percentage appears only while running or paused, as
// in "name 45% · Paused".
std::string trayDownloadRowText(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live) {
  std::string text = job.displayName();
  switch (job.state) {
    case DownloadState::queued: return text + trayMiddleDot + "Waiting";
    case DownloadState::running:
      // An error on a job that is still running means it is being retried, and that word takes the
      // place of the time left.
      return text + trayRowPercentage(job, live) +
             (job.error ? std::string(trayMiddleDot) + "Retrying" : trayRowTimeLeft(live));
    case DownloadState::paused: return text + trayRowPercentage(job, live) + trayMiddleDot + "Paused";
    case DownloadState::verifying: return text + trayMiddleDot + "Checking\u2026";
    case DownloadState::failed: return text + trayMiddleDot + "Failed";
    case DownloadState::done: break;
  }
  return text;
}

// Builds the sections in a fixed order: server, downloads, then the program's own actions. The
// first two appear only when they have something to tell; the last is always there, so the menu is
// never empty.
TrayMenu trayMenu(const TrayInputs& inputs) {
  TrayMenu menu;
  const bool running = inputs.server.kind == TrayServerStatus::Kind::running;
  // A server that is enabled but not running keeps its section, so that its error or "Stopped" can
  // be read.
  if (running || inputs.apiServerEnabled) {
    TrayMenuSection server{"API Server", {}};
    server.items.push_back(trayItem(trayServerStatusText(inputs.server)));
    if (running) {
      server.items.push_back(trayItem(std::to_string(inputs.requestsInLastMinute) + " requests in the last minute"));
      server.items.push_back(trayItem("Today: " + usageSummaryText(inputs.today)));
    }
    if (inputs.loadedModelNames.empty()) server.items.push_back(trayItem("No models loaded"));
    for (const auto& name : inputs.loadedModelNames) server.items.push_back(trayItem("\u00B7 " + name));
    if (inputs.baseURL) server.items.push_back(trayItem("Copy Base URL", TrayAction::copyBaseURL));
    server.items.push_back(trayItem("Stop Server", TrayAction::stopServer));
    menu.sections.push_back(std::move(server));
  }
  TrayMenuSection downloads{"Downloads", {}};
  for (const auto& job : inputs.jobs) {
    if (job.state == DownloadState::done) continue;
    const auto live = inputs.progress.find(job.id);
    // The job's id goes into the row although it has no action: the tray compares ids to decide
    // whether it can just retitle rows or must rebuild the menu when one job replaces another.
    downloads.items.push_back(trayItem(
        trayDownloadRowText(job, live != inputs.progress.end() ? &live->second : nullptr), TrayAction::none, job.id));
  }
  // Checked before "Show Downloads" is appended, since that row alone would make the section look
  // filled.
  if (!downloads.items.empty()) {
    downloads.items.push_back(trayItem("Show Downloads", TrayAction::showDownloads));
    menu.sections.push_back(std::move(downloads));
  }
  // The empty header makes the tray add only a separator, with no bold title line.
  menu.sections.push_back(
      {"",
       {trayItem(trayQuickAskTitle(inputs), TrayAction::quickAsk), trayItem("Open Orvane", TrayAction::openWindow),
        trayItem("Quit Orvane", TrayAction::quit)}});
  return menu;
}

}  // namespace OrvaneViews
