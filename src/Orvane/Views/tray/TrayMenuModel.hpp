// What the system-tray icon shows and what its menu holds, as plain values
// built from the root state: the icon (download arrow with the combined
// percentage, the server, or idle), the "API Server" and "Downloads"
// sections, and the ways back into the program. The Qt tray turns these into
// a QSystemTrayIcon and a QMenu; the rules are here so they are tested as
// tables without a desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <APIServerKit/core/UsageHistory.hpp>
#include <DownloadKit/DownloadJob.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

// The local server as the tray reads it.
struct TrayServerStatus {
  enum class Kind { stopped, running, failed };
  Kind kind = Kind::stopped;
  std::string host;       // running
  std::int64_t port = 0;  // running
  std::string errorText;  // failed: the error's text, unchanged
};

// Everything the icon and the menu read.
struct TrayInputs {
  TrayServerStatus server;
  bool apiServerEnabled = false;
  std::optional<std::string> baseURL;
  std::int64_t requestsInLastMinute = 0;
  APIServerKit::UsageHistory::Totals today;
  std::vector<std::string> loadedModelNames;  // in the loaded models' order
  std::vector<DownloadKit::DownloadJob> jobs;
  std::unordered_map<std::string, DownloadKit::DownloadProgress> progress;  // by job id
  bool quickAskHotKeyEnabled = false;
  std::string quickAskHotKeyID;
  std::optional<std::string> hotKeyProblem;
};

// Reads the inputs from the root state (registering each observed read).
TrayInputs trayInputs(const Orvane::AppState& state);

struct TrayLabel {
  enum class Icon { downloads, server, idle };
  Icon icon = Icon::idle;
  // The combined percentage of the running downloads: truncated, not capped.
  std::optional<std::int64_t> percent;
  bool operator==(const TrayLabel&) const = default;
};

TrayLabel trayLabel(const TrayInputs& inputs);
// The symbol name of the label's icon ("arrow.down.circle", …).
std::string trayIconSymbol(TrayLabel::Icon icon);
// "Orvane", or "Orvane — 42%" while downloads run.
std::string trayToolTip(const TrayLabel& label);

enum class TrayAction { none, copyBaseURL, stopServer, showDownloads, quickAsk, openWindow, quit };

struct TrayMenuItem {
  std::string title;
  TrayAction action = TrayAction::none;  // none: a line of text, not chosen
  std::string id;                        // a download's job id
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenuSection {
  std::string header;  // empty: no header
  std::vector<TrayMenuItem> items;
  bool operator==(const TrayMenuSection&) const = default;
};

// The sections top to bottom; a separator goes before the last one (Quick
// Ask, Open Orvane, Quit Orvane), which has no header.
struct TrayMenu {
  std::vector<TrayMenuSection> sections;
  bool operator==(const TrayMenu&) const = default;
};

TrayMenu trayMenu(const TrayInputs& inputs);

// A download's row: its name and a suffix for its state (" · Waiting",
// " 45% · 3m 20s left", " 45% · Retrying", " 45% · Paused", " · Checking…",
// " · Failed").
std::string trayDownloadRowText(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live);

}  // namespace OrvaneViews
