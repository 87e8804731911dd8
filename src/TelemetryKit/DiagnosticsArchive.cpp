/*
 * Gathers hardware text, settings, versions, model names and logs into a staging folder and packs
 * it with an external zip program. exportArchive makes a uniquely named root, has writeFolder fill
 * a subfolder of it, then runs the program from that root. In writeFolder those texts go through
 * the redactor before writeFile stores them. Settings must first pass isSafeSetting, and log files
 * are first cut to their end by tailLines.
 */
#include "TelemetryKit/DiagnosticsArchive.hpp"

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <OrvaneCore/ids/UUID.hpp>
#include <sys/FileDescriptor.hpp>
#include <sys/ProcessRunner.hpp>
#include <textcoding/UTF8.hpp>

#include "TelemetryKit/TextRules.hpp"

namespace TelemetryKit {

namespace fs = std::filesystem;

namespace {

// What is read from the end of one log file at most; the log rotates its
// files long before this.
constexpr std::size_t maxTailBytes = 16 * 1024 * 1024;

// No line feed follows the last line, so an empty last entry from tailLines gives back the line
// feed that ended the file.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// dump throws on a string that is not valid UTF-8. Redacted values meet this, because the redactor
// rebuilds them from ICU text.
std::string pretty(const nlohmann::json& j) { return j.dump(2) + "\n"; }

std::string nowISO8601() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Writes one file of the folder, its parent folders first, and records its
// name.
void writeFile(const fs::path& folder, const std::string& name, std::string_view bytes,
               std::vector<std::string>& written) {
  fs::path location = folder / name;
  fs::create_directories(location.parent_path());
  std::ofstream out(location, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, still throws and the name is not recorded.
  out.close();
  if (!out) throw fs::filesystem_error("cannot write the file", location, std::make_error_code(std::errc::io_error));
  written.push_back(name);
}

// "-42" matches; "3.5" and "1234567" do not, and so depend on the key list in isSafeSetting.
const icu::RegexPattern& numberShape() {
  static const auto pattern = compilePattern(u"-?[0-9]{1,6}");
  return *pattern;
}

// Spaces, slashes and "@" are outside this set, so a path or a mail address cannot pass as an
// identifier.
const icu::RegexPattern& identifierShape() {
  static const auto pattern = compilePattern(u"[A-Za-z0-9._\\-]{1,32}");
  return *pattern;
}

}  // namespace

const std::set<std::string, std::less<>>& DiagnosticsArchive::allowedSettingKeys() {
  static const std::set<std::string, std::less<>> keys{
      "orvane.mode",
      "orvane.ui.mode",
      "orvane.useCase",
      "orvane.telemetryConsent",
      "orvane.engine.channel",
      "orvane.web.provider",
      "orvane.models.sort",
      "orvane.defaults.kvQuant",
      "orvane.onboarding.step",
      "orvane.onboarding.pickVariant",
      "orvane.onboarding.upgradeVariant",
      "orvane.documents.recognitionLanguage",
  };
  return keys;
}

// The order matters: a suspicious key is refused before its value is looked at, so "maxTokens"
// with "4096" is left out because its lowercased form contains "token". Then plain booleans and
// short numbers pass under any other key. Other values need both a key in `allowed`, compared with
// its case, and the identifier shape.
bool DiagnosticsArchive::isSafeSetting(std::string_view key, std::string_view value,
                                       const std::set<std::string, std::less<>>& allowed) {
  std::string k = textcoding::asciiLowercased(key);
  for (std::string_view word : {"token", "secret", "apikey", "api_key", "password", "environment", "credential"})
    if (k.find(word) != std::string::npos) return false;
  if (k.ends_with(".key")) return false;
  std::string v = textcoding::asciiLowercased(value);
  for (std::string_view word : {"true", "false", "yes", "no"})
    if (v == word) return true;
  if (matchesWhole(numberShape(), value)) return true;
  return allowed.contains(key) && matchesWhole(identifierShape(), value);
}

std::string DiagnosticsArchive::sanitizedLogFileName(std::string_view name) {
  return replacingCharacters(
      name, [](UChar32 c) { return c == '.' || c == '_' || c == '-' || isLetterOrNumber(c); },
      [](std::string_view) { return std::string("_"); });
}

std::optional<std::vector<std::string>> DiagnosticsArchive::tailLines(const fs::path& file, std::size_t maxLines) {
  // Without this exit, `feeds`, raised before it is compared, would never equal zero, and the
  // whole bounded tail would be returned.
  if (maxLines == 0) return std::vector<std::string>{};
  sys::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The size is taken once. Bytes appended later are ignored, and a file cut shorter in the
  // meantime makes a read below come up short, which gives nothing.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return std::nullopt;

  // Scan blocks from the end for the line feed before the kept lines:
  // `maxLines` pieces follow the `maxLines`-th line feed from the end.
  constexpr off_t block = 64 * 1024;
  const off_t lowest = std::max<off_t>(0, end - static_cast<off_t>(maxTailBytes));
  std::string chunk;
  std::size_t feeds = 0;
  std::optional<off_t> from;  // where the kept text starts
  // For "a\nb\nc" and two lines, the scan meets the feeds at offsets 3 and 1, so `from` becomes 2
  // and "b\nc" is kept. Only one block is held at a time during the search.
  for (off_t position = end; position > lowest && !from;) {
    off_t start = std::max<off_t>(lowest, position - block);
    chunk.resize(static_cast<std::size_t>(position - start));
    if (::pread(fd.get(), chunk.data(), chunk.size(), start) != static_cast<ssize_t>(chunk.size())) return std::nullopt;
    for (std::size_t i = chunk.size(); i-- > 0;)
      if (chunk[i] == '\n' && ++feeds == maxLines) {
        from = start + static_cast<off_t>(i) + 1;
        break;
      }
    position = start;
  }

  // With too few line feeds the text starts at `lowest`, which is the beginning of the file unless
  // the byte bound cut it.
  std::string tail(static_cast<std::size_t>(end - from.value_or(lowest)), '\0');
  if (::pread(fd.get(), tail.data(), tail.size(), from.value_or(lowest)) != static_cast<ssize_t>(tail.size()))
    return std::nullopt;
  std::string_view kept(tail);
  if (!from && lowest > 0) {
    // The kept lines would pass the byte bound: start at the first whole
    // line of what was read, or at a character boundary when no line feed
    // came.
    std::size_t feed = kept.find('\n');
    if (feed != std::string_view::npos) {
      kept.remove_prefix(feed + 1);
    } else {
      while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) kept.remove_prefix(1);
    }
  }
  // This check has to follow the trimming above, because a start inside a multi-byte character
  // would make a good file look invalid.
  if (!textcoding::isValidUTF8(kept)) return std::nullopt;
  std::vector<std::string> lines;
  // The piece after the last feed is added even when empty, so an empty file gives one empty line,
  // not an empty list.
  for (std::size_t at = 0;;) {
    std::size_t feed = kept.find('\n', at);
    lines.emplace_back(kept.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at));
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return lines;
}

// The files are not written as a unit: when one throws, those before it stay in the folder, and
// exportArchive relies on its own cleanup to remove them.
std::vector<std::string> DiagnosticsArchive::writeFolder(const Inputs& inputs, const fs::path& folder) const {
  std::vector<std::string> written;
  fs::create_directories(folder);

  writeFile(folder, "hardware.json", redactor_.redact(textcoding::toValidUTF8(inputs.hardwareJSON)), written);

  nlohmann::json settings = nlohmann::json::object();
  // The filter judges the raw value; redaction still follows, because a value of a permitted shape
  // may contain a known secret.
  for (const auto& [key, value] : inputs.settings)
    if (isSafeSetting(key, value, allowedSettingKeys())) settings[key] = redactor_.redact(value);
  writeFile(folder, "settings.json", pretty(settings), written);

  nlohmann::json engines = nlohmann::json::object();
  for (const auto& [engine, version] : inputs.engineVersions) engines[engine] = redactor_.redact(version);
  writeFile(folder, "engines.json", pretty(engines), written);

  nlohmann::json models = nlohmann::json::array();
  for (const auto& model : inputs.loadedModels) models.push_back(redactor_.redact(model));
  writeFile(folder, "loaded-models.json", pretty(models), written);

  writeFile(folder, "app.log", joined(redactor_.redactTail(inputs.appLogLines, static_cast<int>(maxAppLogLines))),
            written);

  writeFile(folder, "README.txt",
            "Orvane " + inputs.appVersion + " diagnostics. Created " + nowISO8601() +
                ".\nPaths and secrets are removed. This file was saved locally and is never uploaded by Orvane.\n",
            written);

  if (!inputs.logsDirectory) return written;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error-code forms keep a missing or unreadable logs folder from throwing. If the listing
  // fails partway, no log file is added and the files written so far stand.
  for (fs::directory_iterator it(*inputs.logsDirectory, ec), last; !ec && it != last; it.increment(ec))
    entries.push_back(*it);
  if (ec) return written;
  // Directory order is unspecified; sorting by name makes the output order repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::error_code typeError;
    // ".log" may stand anywhere in the name, so a rotated "app.log.1" is taken too.
    if (name.find(".log") == std::string::npos || entry.is_directory(typeError)) continue;
    auto lines = tailLines(entry.path(), maxLogFileLines);
    // A log that cannot be read or is not UTF-8 is skipped without ending the export.
    if (!lines) continue;
    writeFile(folder, "logs/" + sanitizedLogFileName(name),
              joined(redactor_.redactTail(*lines, static_cast<int>(maxLogFileLines))), written);
  }
  return written;
}

void DiagnosticsArchive::exportArchive(const Inputs& inputs, const fs::path& destination, const std::string& folderName,
                                       const fs::path& zipProgram) const {
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  // The random part keeps simultaneous exports out of each other's staging folders.
  const fs::path root = temporary / ("orvane-diagnostics-" + OrvaneCore::UUID::random().uuidString());
  // Declared before writeFolder runs, so that its destructor clears the root on a throw as well as
  // on return. Removal errors are swallowed because a destructor must not throw.
  struct RemoveRoot {
    fs::path root;
    ~RemoveRoot() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } removeRoot{root};

  writeFolder(inputs, root / folderName);
  // The zip program runs inside `root`, where a relative destination would point to another place.
  const fs::path target = fs::absolute(destination, ec);
  // zip adds to an archive that already exists, so an old file at the target would keep its former
  // entries.
  fs::remove(target, ec);

  // No shell: the folder's name is one argument. "-X" leaves out extra file
  // attributes (owners, times beyond the standard ones).
  sys::ProcessRequest request;
  // Naming the folder relative to `root` keeps the staging path out of the archive's entry names.
  request.arguments = {zipProgram.string(), "-q", "-r", "-X", target.string(), folderName};
  request.directory = root.string();
  request.timeout = std::chrono::hours(1);
  sys::ProcessResult result = sys::runProcess(request, sys::ProcessControl{});
  // Only a normal exit with status 0 counts as success; an ending of a kind not named below
  // reaches the last throw.
  const auto& ending = result.ending;
  using Kind = sys::ProcessEnding::Kind;
  if (ending.kind == Kind::failedToStart) throw ArchiveError(ending.message);
  if (ending.kind == Kind::exited && ending.code == 0) return;
  if (ending.kind == Kind::exited) throw ArchiveError("zip exited with " + std::to_string(ending.code));
  if (ending.kind == Kind::signalled) throw ArchiveError("zip ended by signal " + std::to_string(ending.code));
  throw ArchiveError("zip did not finish");
}

}  // namespace TelemetryKit
