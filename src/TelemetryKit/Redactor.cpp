#include "TelemetryKit/Redactor.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <OrvaneCore/JSONSlashes.hpp>
#include <OrvaneCore/TextUnits.hpp>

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
      rule(u"-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|(?=\\n?\\z))",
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

std::vector<std::string> Redactor::redactTail(const std::vector<std::string>& lines, int maxLines) const {
  if (maxLines <= 0) return {};
  std::size_t keep = std::min(lines.size(), static_cast<std::size_t>(maxLines));
  std::vector<std::string> out;
  out.reserve(keep);
  for (auto it = lines.end() - static_cast<std::ptrdiff_t>(keep); it != lines.end(); ++it) out.push_back(redact(*it));
  return out;
}

}  // namespace TelemetryKit
