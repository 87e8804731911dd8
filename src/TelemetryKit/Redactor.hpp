// Removes secrets and personal paths from text before it leaves the user's
// control: the log lines of an engine-crash report and every file of the
// diagnostics archive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TelemetryKit {

struct Redactor {
  std::string homeDirectory;              // its occurrences become "~"
  std::optional<std::string> modelsRoot;  // its occurrences become "<models>"
  std::vector<std::string> secrets;       // replaced wherever they occur
  bool strict = true;                     // encoded secrets too, and every path below "~" and "<models>"

  // Secrets trimmed, absent and empty ones dropped, repeats dropped in order
  // of first occurrence; strict.
  static Redactor withKnownSecrets(std::string homeDirectory, std::optional<std::string> modelsRoot,
                                   const std::vector<std::optional<std::string>>& knownSecrets);

  std::string redact(std::string_view text) const;
  // The last `maxLines` lines (none for zero or less), each redacted alone,
  // after every secret block (a private key's BEGIN and END markers and the
  // lines between) has been taken out whole across the lines.
  std::vector<std::string> redactTail(const std::vector<std::string>& lines, int maxLines) const;

  // The forms of the secrets that are searched, longest first: each secret of
  // four characters or more, and in strict mode its percent-encoded and
  // JSON-escaped forms.
  static std::vector<std::string> secretForms(const std::vector<std::string>& secrets, bool strict);
  static std::string trimmingTrailingSlashes(std::string path);

  bool operator==(const Redactor&) const = default;
};

// The process-wide table of compiled directory patterns, emptied whole when
// it grows past 16 entries.
namespace DirectoryCache {
std::size_t count();
}

}  // namespace TelemetryKit
