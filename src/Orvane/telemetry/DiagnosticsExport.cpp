/*
 * Builds a diagnostics archive from the app state and this process's log lines, in three stages.
 * Once the user has picked a target, the save callback collects what has to come from the state,
 * together with the redactor and the list of log files. A background job then parses those files
 * and writes the archive from these copies. The outcome returns to the main executor, which shows
 * an alert or reveals the file. Each stage holds the state weakly and skips its work on the state
 * when that is gone.
 */
#include <Orvane/telemetry/DiagnosticsExport.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>

#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/ids/AppVersion.hpp>
#include <StorageKit/LocalModel.hpp>
#include <TelemetryKit/Redactor.hpp>
#include <conc/Executor.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The time to the second in the local time zone or in UTC.
std::string diagnosticsTimeText(Clock::time_point when, const char* pattern, bool utc) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm parts{};
  if (utc)
    gmtime_r(&t, &parts);
  else
    localtime_r(&t, &parts);
  // The two patterns in use give 17 and 20 characters. A longer one needs a larger buffer, because
  // `strftime` leaves the contents unspecified when the text does not fit.
  char text[40];
  std::strftime(text, sizeof text, pattern, &parts);
  return text;
}

}  // namespace

std::string diagnosticsBaseName(Clock::time_point now) {
  return "Orvane-diagnostics-" + diagnosticsTimeText(now, "%Y-%m-%d-%H%M%S", false);
}

std::string diagnosticsAppVersion(const std::optional<std::string>& version,
                                  const std::optional<std::string>& buildID) {
  return version.value_or("unknown") + " (" + buildID.value_or("?") + ")";
}

namespace {

// "2026-12-19T11:58:00.123Z com.brisvale.orvane[42] category level: message".
struct DiagnosticsLogLine {
  Clock::time_point when;
  long pid = 0;
  std::string category;
  // Points into the line that was parsed, so it is valid only until that line is changed or read
  // over; the category is a copy.
  std::string_view message;
};

std::optional<DiagnosticsLogLine> parseDiagnosticsLogLine(std::string_view line) {
  // The length test comes first because it makes the fixed positions readable: 24 characters of
  // timestamp, then a space.
  if (line.size() < 25 || line[4] != '-' || line[10] != 'T' || line[23] != 'Z' || line[24] != ' ') return std::nullopt;
  std::tm tm{};
  int millis = 0;
  // All seven fields must convert. The count does not cover the final Z, which the test above has
  // already checked.
  if (std::sscanf(std::string(line.substr(0, 24)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7)
    return std::nullopt;
  // `tm` counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. `timegm` then
  // reads the fields as UTC, where `mktime` would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  DiagnosticsLogLine parsed;
  parsed.when = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
  std::string_view rest = line.substr(25);
  const std::string_view subsystem = sys::Log::subsystem;
  // The size test guards the index of the bracket, for a line that ends right after the subsystem.
  if (!rest.starts_with(subsystem) || rest.size() <= subsystem.size() || rest[subsystem.size()] != '[')
    return std::nullopt;
  rest.remove_prefix(subsystem.size() + 1);
  const auto close = rest.find("] ");
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  for (char c : rest.substr(0, close)) {
    if (c < '0' || c > '9') return std::nullopt;
    parsed.pid = parsed.pid * 10 + (c - '0');
    // The cap stops a long run of digits before it can overflow a 64-bit `long`: 1000000000
    // passes, 1000000001 is refused.
    if (parsed.pid > 1'000'000'000) return std::nullopt;
  }
  rest.remove_prefix(close + 2);
  const auto space = rest.find(' ');
  const auto colon = rest.find(": ");
  // The first space ends the category and the first ": " ends the level, so the message may hold
  // further colons: "net info: a: b" gives category "net" and message "a: b". A colon before the
  // space, as in "net: info", is refused. The level is not passed on.
  if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) return std::nullopt;
  parsed.category = std::string(rest.substr(0, space));
  parsed.message = rest.substr(colon + 2);
  return parsed;
}

}  // namespace

std::vector<fs::path> appLogFiles(const fs::path& logsFolder) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path live = logsFolder / "orvane.log";
  // The rotated copies, oldest (highest number) first, then the live file.
  for (int i = 9; i >= 1; --i) {
    fs::path rotated = live;
    rotated += "." + std::to_string(i);
    // With the error code overload, a missing or unreadable file gives false instead of throwing,
    // so gaps in the numbering do no harm.
    if (fs::is_regular_file(rotated, ec)) files.push_back(rotated);
  }
  if (fs::is_regular_file(live, ec)) files.push_back(live);
  return files;
}

std::vector<std::string> recentAppLogLines(std::size_t limit, const std::vector<fs::path>& files, long pid,
                                           Clock::time_point now) {
  std::deque<std::string> kept;
  // With nothing to keep, the files are not opened at all.
  if (limit == 0) return {};
  const Clock::time_point since = now - std::chrono::hours(24);
  // Lines longer than this are cut: one line cannot hold the memory.
  constexpr std::size_t maxLineBytes = 64 * 1024;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > maxLineBytes) line.resize(maxLineBytes);
      const auto parsed = parseDiagnosticsLogLine(line);
      // A line exactly 24 hours old still counts. The process id drops what other runs wrote to
      // the same files.
      if (!parsed || parsed->pid != pid || parsed->when < since) continue;
      // The time is written again without its milliseconds: 11:58:00.123Z becomes 11:58:00Z. The
      // message view is copied here, before the next `getline` reuses the buffer.
      kept.push_back(diagnosticsTimeText(parsed->when, "%Y-%m-%dT%H:%M:%SZ", true) + " [" + parsed->category + "] " +
                     std::string(parsed->message));
      // Trimming in batches spreads its cost over many lines: with a limit of 100, the 401st line
      // triggers the removal of the oldest 301. "Newest" means last in file order, as nothing is
      // sorted, so callers have to pass the oldest file first.
      if (kept.size() >= 4 * limit + 1) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
    }
  }
  // Between two batches up to four times the limit can remain, so the final cut happens here.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  return {kept.begin(), kept.end()};
}

TelemetryKit::DiagnosticsArchive::Inputs diagnosticsInputs(const AppState& state) {
  TelemetryKit::DiagnosticsArchive::Inputs inputs;
  inputs.logsDirectory = state.locations().logsFolder();
  try {
    OrvaneCore::JSONEncoder encoder;
    encoder.sortedKeys = true;
    encoder.prettyPrinted = true;
    inputs.hardwareJSON =
        state.hardware() ? encoder.encode(*state.hardware()) : encoder.encode(HardwareKit::HardwareSnapshot{});
  } catch (...) {
    // A failed encoding costs only the hardware summary; the export goes on with an empty object.
    inputs.hardwareJSON = "{}";
  }
  for (const auto& [key, value] : state.defaults().dictionaryRepresentation()) {
    if (!key.starts_with("orvane.")) continue;
    const std::string* text = value.asString();
    // Text goes in bare and other types as JSON, so a string dark stays dark without the quotes
    // that `dump` would add.
    inputs.settings[key] = text ? *text : value.toJSON().dump();
  }
  for (const auto& [engine, install] : state.models.engineInstalls()) {
    // Every engine other than `mlx` is filed under "llama.cpp", so a further engine needs a name
    // of its own here or it would share that key.
    inputs.engineVersions[engine == OrvaneCore::EngineID::mlx ? "mlx" : "llama.cpp"] =
        install.version.versionText() + " (" + std::string(EngineKit::EngineInstall::text(install.source)) + ")";
  }
  const auto library = state.models.libraryModels();
  for (const auto& loaded : state.models.loadedModels()) {
    const auto model = std::ranges::find(library, loaded.request.modelID.rawValue(), &StorageKit::LocalModel::id);
    // Only a catalogue id is passed on. A model that is not in the library, or has no catalogue
    // id, becomes "local", so its own id does not enter this list.
    inputs.loadedModels.push_back(model != library.end() && model->catalogueModelID ? *model->catalogueModelID
                                                                                    : "local");
  }
  inputs.appVersion = diagnosticsAppVersion(OrvaneCore::AppVersion::buildText(), OrvaneCore::AppVersion::buildID());
  return inputs;
}

void TelemetryFlow::exportDiagnostics(std::filesystem::path zipProgram) {
  if (!state_.filePanel) return;
  // Taken once, so the proposed file name and the name given to the archive carry the same time,
  // even when the user waits or saves under another name.
  const std::string baseName = diagnosticsBaseName(Clock::now());
  SavePanelRequest request{"Export Diagnostics", baseName + ".zip", {PanelFileType{"application/zip", {"zip"}}}, true};
  request.message = "Logs, a hardware summary and settings, with paths and secrets removed. Nothing is uploaded.";
  state_.filePanel->save(
      request, [this, weak = state_.weak_from_this(), baseName,
                zipProgram = std::move(zipProgram)](std::optional<fs::path> chosen) {
        // The flow lives as long as the state it belongs to.
        auto self = weak.lock();
        if (!self || !chosen) return;  // cancelled: nothing is written
        // Gathered here, before the job is posted, so that the background thread does not read the
        // state while the main thread may change it.
        auto inputs = diagnosticsInputs(*self);
        const char* home = std::getenv("HOME");
        std::vector<std::optional<std::string>> secrets;
        for (auto& secret : knownSecrets()) secrets.emplace_back(std::move(secret));
        auto redactor =
            TelemetryKit::Redactor::withKnownSecrets(home ? home : "", self->modelsRoot().url().string(), secrets);
        const auto logs = appLogFiles(self->locations().logsFolder());
        // The log and the archive are read and written away from the main
        // executor; only the outcome comes back.
        conc::globalExecutor().post([weak, inputs = std::move(inputs), redactor = std::move(redactor), logs,
                                     url = *chosen, baseName, zipProgram]() mutable {
          // Stays empty on success. The exception's text is copied because the exception itself
          // ends with the handler, before the main executor runs.
          std::optional<std::string> failure;
          try {
            // The one input filled in on the background thread, since reading the logs can be
            // slow; the 24 hours count back from this moment.
            inputs.appLogLines =
                recentAppLogLines(TelemetryKit::DiagnosticsArchive::maxAppLogLines, logs, ::getpid(), Clock::now());
            TelemetryKit::DiagnosticsArchive(std::move(redactor)).exportArchive(inputs, url, baseName, zipProgram);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          // The archive is already written or has failed by now; without the state, only the
          // report to the user is dropped.
          auto self = weak.lock();
          if (!self) return;
          self->mainExecutor().post([weak, url, failure] {
            // Locked once more because the state can go away between the post and this turn of the
            // main executor.
            auto self = weak.lock();
            if (!self) return;
            if (failure) {
              self->showAlert("Diagnostics couldn't be saved", *failure);
            } else if (self->folderRevealer) {
              self->folderRevealer->reveal(url);
            }
          });
        });
      });
}

}  // namespace Orvane
