// The diagnostics export on the application's side: the proposed name, the
// inputs gathered from the root state (hardware, the "orvane." settings,
// engine versions, loaded models as catalogue ids or "local", the version),
// the recent lines of this process's application log, and the background
// step that writes the archive. The archive's layout and the redaction are
// TelemetryKit's.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <TelemetryKit/DiagnosticsArchive.hpp>

namespace Orvane {

class AppState;

// "Orvane-diagnostics-" and the local date and time as yyyy-MM-dd-HHmmss.
std::string diagnosticsBaseName(std::chrono::system_clock::time_point now);
// "<version> (<build id>)": "?" without a build id, "unknown" without a
// version.
std::string diagnosticsAppVersion(const std::optional<std::string>& version, const std::optional<std::string>& buildID);

// The lines process `pid` wrote to the application log's files (oldest file
// first) since `now` less 24 hours, as "<UTC time> [<category>] <message>",
// the newest `limit` of them, oldest first. Memory stays bounded: past
// 4 × limit + 1 lines only the newest `limit` are kept. Unreadable files and
// lines of another form count as none.
std::vector<std::string> recentAppLogLines(std::size_t limit, const std::vector<std::filesystem::path>& files, long pid,
                                           std::chrono::system_clock::time_point now);
// The application log's files in the logs folder, oldest first.
std::vector<std::filesystem::path> appLogFiles(const std::filesystem::path& logsFolder);

// Everything the archive is written from except the recent log lines.
TelemetryKit::DiagnosticsArchive::Inputs diagnosticsInputs(const AppState& state);

}  // namespace Orvane
