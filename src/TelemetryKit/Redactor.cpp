#include "TelemetryKit/Redactor.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <OrvaneCore/coding/JSONSlashes.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include "TelemetryKit/TextRules.hpp"

namespace TelemetryKit {

namespace {

// Every character other than a letter, mark or number as "%XX" per UTF-8 byte.
std::string percentEncoded(std::string_view s) {
  return replacingCharacters(
      s, [](UChar32 c) { return isLetterOrNumber(c, true); },
      [](std::string_view bytes) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        for (char ch : bytes) {
          auto byte = static_cast<unsigned char>(ch);
          out += '%';
          out += hex[byte >> 4];
          out += hex[byte & 15];
        }
        return out;
      });
}

// The text as the JSON encoder writes a string, "/" as "\/", without the
// quotes; nothing when the text does not encode (it is not UTF-8).
std::optional<std::string> jsonEscaped(std::string_view s) {
  try {
    std::string encoded = OrvaneCore::escapingSlashes(nlohmann::json(std::string(s)).dump());
    if (encoded.size() <= 2) return std::nullopt;
    return encoded.substr(1, encoded.size() - 2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::size_t characterCount(std::string_view s) { return OrvaneCore::TextUnits::codePoints(s).size(); }

// A "-----BEGIN <label>-----" or "-----END <label>-----" marker of a secret
// block (a label naming a private or secret key: "RSA PRIVATE KEY", "PGP
// PRIVATE KEY BLOCK", "OPENSSH PRIVATE KEY") in a line; for an end marker,
// of the label given when one is.
struct Marker {
  std::size_t start = 0, end = 0;
  std::string label;
};

std::optional<Marker> secretMarker(std::string_view line, std::string_view kind,
                                   std::optional<std::string_view> label = std::nullopt) {
  const std::string opening = "-----" + std::string(kind) + " ";
  for (std::size_t at = line.find(opening); at != std::string_view::npos; at = line.find(opening, at + 1)) {
    const std::size_t from = at + opening.size();
    const std::size_t close = line.find("-----", from);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view found = line.substr(from, close - from);
    const bool secret =
        found.find("PRIVATE") != std::string_view::npos || found.find("SECRET") != std::string_view::npos;
    if (label ? found == *label : secret) return Marker{at, close + 5, std::string(found)};
  }
  return std::nullopt;
}

// A line of a key's Base64 body.
bool looksLikeKeyBody(std::string_view line) {
  if (line.size() < 4) return false;
  return std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The lines with every secret block taken out whole, markers and body, one
// "<redacted>" line in its place: a block that the lines end inside is cut to
// their end, and one they begin inside (its end marker without its begin)
// loses the body lines before that marker.
std::vector<std::string> withoutSecretBlocks(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::optional<std::string> open;  // the label of the block being skipped
  for (const std::string& line : lines) {
    std::string_view rest = line;
    std::string kept;
    bool touched = open.has_value();  // a block or a marker in this line
    while (!rest.empty()) {
      if (open) {
        const auto end = secretMarker(rest, "END", *open);
        if (!end) break;
        rest.remove_prefix(end->end);
        open.reset();
      } else if (const auto begin = secretMarker(rest, "BEGIN")) {
        kept += rest.substr(0, begin->start);
        kept += "<redacted>";
        touched = true;
        open = begin->label;
        rest.remove_prefix(begin->end);
      } else if (const auto end = secretMarker(rest, "END")) {
        while (!out.empty() && looksLikeKeyBody(out.back())) out.pop_back();
        kept = "<redacted>";
        touched = true;
        rest.remove_prefix(end->end);
      } else {
        kept += rest;
        break;
      }
    }
    if (!touched || !kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

struct Rule {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
};

Rule rule(const char16_t* pattern, const char16_t* replacement) {
  return {compilePattern(pattern), icu::UnicodeString(replacement)};
}

// The fixed rules, compiled once per process.
struct Rules {
  std::array<Rule, 9> early{{
      // Private-key blocks, to the end marker or to the end of the text.
      rule(u"-----BEGIN ([A-Z0-9 ]*(?:PRIVATE|SECRET)[A-Z0-9 ]*)-----[\\s\\S]*?(?:-----END \\1-----|(?=\\n?\\z))",
           u"<redacted>"),
      // Credentials inside links.
      rule(u"([A-Za-z][A-Za-z0-9+.\\-]*://)[^\\s/@:]+:[^\\s/@]+@", u"$1<redacted>@"),
      // Web tokens.
      rule(u"\\beyJ[A-Za-z0-9_\\-]{5,}\\.[A-Za-z0-9_\\-]{5,}\\.[A-Za-z0-9_\\-]{5,}", u"<redacted>"),
      // The local API server's keys.
      rule(u"\\borvane-[0-9a-f]{32,}\\b", u"<redacted>"),
      // Webhook signing secrets.
      rule(u"\\bwhsec_[A-Za-z0-9+/=]{16,}", u"<redacted>"),
      // Cloud access-key identifiers.
      rule(u"\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b", u"<redacted>"),
      // Model-hub tokens keep their prefix.
      rule(u"\\bhf_[A-Za-z0-9]{10,}", u"hf_<redacted>"),
      // Hosted model services' secret keys.
      rule(u"\\bsk-[A-Za-z0-9_\\-]{8,}", u"<redacted>"),
      // Bearer credentials.
      rule(u"(?i)\\bbearer\\s+[A-Za-z0-9._~+/=\\-]+", u"Bearer <redacted>"),
  }};
  // Other users' home folders, in both the "/Users" and the "/home" form.
  Rule otherHomes = rule(u"/(?:Users|home)/[^/\\s'\"]+(?=/|$|[\\s'\"),;:\\]])", u"~");
  // Absolute paths.
  Rule absolutePaths = rule(u"(?<![^\\s(\\[{'\"=:,])/(?!/)[^\\s'\"()\\[\\]{},:;]+", u"<path>");
  // Strict: paths below the home and models folders.
  Rule belowFolders = rule(u"(~|<models>)/[^\\s'\"()\\[\\]{},:;]+", u"$1/<path>");
};

const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

icu::UnicodeString apply(const Rule& r, const icu::UnicodeString& text) {
  return replaceAll(*r.pattern, text, r.replacement);
}

// The directory as a literal, matched only where a separator or the end
// follows it.
std::string directoryPatternText(std::string_view directory) {
  std::string out;
  for (char c : directory) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (!plain) out += '\\';
    out += c;
  }
  return out + "(?=/|$|[\\s'\"),;:\\]])";
}

struct DirectoryTable {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const icu::RegexPattern>, std::less<>> patterns;
};

DirectoryTable& directoryTable() {
  static DirectoryTable table;
  return table;
}

std::shared_ptr<const icu::RegexPattern> directoryPattern(const std::string& directory) {
  auto& table = directoryTable();
  std::lock_guard guard(table.lock);
  if (auto it = table.patterns.find(directory); it != table.patterns.end()) return it->second;
  std::shared_ptr<const icu::RegexPattern> compiled = compilePattern(unicode(directoryPatternText(directory)));
  if (table.patterns.size() > 16) table.patterns.clear();
  table.patterns.emplace(directory, compiled);
  return compiled;
}

icu::UnicodeString replaceDirectory(const icu::UnicodeString& text, const std::string& directory,
                                    const char16_t* word) {
  auto pattern = directoryPattern(directory);
  // "$" and "\" of the replacement word are literal.
  return replaceAll(*pattern, text, icu::UnicodeString(word));
}

}  // namespace

std::size_t DirectoryCache::count() {
  auto& table = directoryTable();
  std::lock_guard guard(table.lock);
  return table.patterns.size();
}

Redactor Redactor::withKnownSecrets(std::string homeDirectory, std::optional<std::string> modelsRoot,
                                    const std::vector<std::optional<std::string>>& knownSecrets) {
  Redactor r{std::move(homeDirectory), std::move(modelsRoot), {}, true};
  for (const auto& secret : knownSecrets) {
    if (!secret) continue;
    std::string t(OrvaneCore::TextUnits::trimmed(*secret));
    if (t.empty() || std::find(r.secrets.begin(), r.secrets.end(), t) != r.secrets.end()) continue;
    r.secrets.push_back(std::move(t));
  }
  return r;
}

std::vector<std::string> Redactor::secretForms(const std::vector<std::string>& secrets, bool strict) {
  std::set<std::string> forms;
  for (const auto& secret : secrets) {
    if (characterCount(secret) < 4) continue;
    forms.insert(secret);
    if (strict) {
      forms.insert(percentEncoded(secret));
      if (auto json = jsonEscaped(secret)) forms.insert(*json);
    }
  }
  std::vector<std::string> out(forms.begin(), forms.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return characterCount(a) > characterCount(b); });
  return out;
}

std::string Redactor::trimmingTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Redactor::redact(std::string_view input) const {
  icu::UnicodeString text = unicode(input);
  for (const auto& form : secretForms(secrets, strict)) text.findAndReplace(unicode(form), u"<redacted>");
  const Rules& r = rules();
  for (const Rule& early : r.early) text = apply(early, text);
  if (modelsRoot) {
    std::string root = trimmingTrailingSlashes(*modelsRoot);
    if (characterCount(root) >= 2) text = replaceDirectory(text, root, u"<models>");
  }
  std::string home = trimmingTrailingSlashes(homeDirectory);
  if (characterCount(home) >= 2) text = replaceDirectory(text, home, u"~");
  text = apply(r.otherHomes, text);
  text = apply(r.absolutePaths, text);
  if (strict) text = apply(r.belowFolders, text);
  return utf8(text);
}

std::vector<std::string> Redactor::redactTail(const std::vector<std::string>& given, int maxLines) const {
  if (maxLines <= 0) return {};
  // Secret blocks span lines: they go whole before any line is taken alone.
  const std::vector<std::string> lines = withoutSecretBlocks(given);
  std::size_t keep = std::min(lines.size(), static_cast<std::size_t>(maxLines));
  std::vector<std::string> out;
  out.reserve(keep);
  for (auto it = lines.end() - static_cast<std::ptrdiff_t>(keep); it != lines.end(); ++it) out.push_back(redact(*it));
  return out;
}

}  // namespace TelemetryKit
