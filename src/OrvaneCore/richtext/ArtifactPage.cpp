/*
 * Chooses which code blocks get a preview and builds the page, policy and request rules for it.
 * kind sorts a block by its fence word and its opening text; document then turns the source into a
 * full HTML page, and documentWithPolicy puts the policy inside that page. responseHeaders and
 * documentWithPolicy take their policy from the same contentSecurityPolicy, so both ways of
 * serving agree. contentRules and passesContentRules state one blocking rule twice, as JSON and as
 * code, and must be changed together.
 */
#include "OrvaneCore/richtext/ArtifactPage.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "OrvaneCore/text/TextUnits.hpp"

namespace OrvaneCore::ArtifactPage {

namespace {

// A line feed that is a character of its own (not the end of a CR LF pair).
bool containsLineFeed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  return false;
}

const std::string_view metaCharset = "<meta charset=\"utf-8\">";

std::string svgWrapper() {
  return "<!doctype html><html><head>" + std::string(metaCharset) +
         "<style>\nhtml,body{margin:0;padding:0;background:#fff;color-scheme:light}\n"
         "body{padding:8px;text-align:center}\nsvg{max-width:100%;height:auto}\n</style></head><body>";
}

std::string htmlWrapper() {
  return "<!doctype html><html><head>" + std::string(metaCharset) +
         "<style>\nhtml{color-scheme:light}\n"
         "body{font:14px -apple-system,system-ui,sans-serif;margin:12px;color:#111;background:#fff}\n"
         "</style></head><body>\n";
}

// Where `lowerNeedle` first occurs in `text`, ASCII letters compared without
// case.
std::size_t findIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lowerNeedle.size() &&
           std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(lowerNeedle[k]))
      ++k;
    if (k == lowerNeedle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string contentSecurityPolicy(ArtifactKind kind) {
  std::string out = "default-src 'none'; ";
  // An SVG gets no script-src, so scripts fall back to default-src 'none' and do not run.
  if (kind == ArtifactKind::html) out += "script-src 'unsafe-inline'; ";
  // form-action and base-uri do not fall back to default-src, so they have to be named.
  out +=
      "style-src 'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src data:; form-action 'none'; "
      "base-uri 'none'";
  return out;
}

std::vector<std::pair<std::string, std::string>> responseHeaders(ArtifactKind kind) {
  return {{"Content-Type", "text/html; charset=utf-8"},
          {"Content-Security-Policy", contentSecurityPolicy(kind)},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"}};
}

std::string document(ArtifactKind kind, std::string_view source) {
  if (kind == ArtifactKind::svg) {
    // Anything ahead of the first "<svg", such as an XML declaration or a doctype, is dropped,
    // because the drawing is placed inside an HTML body. Without a match the whole source is used.
    const auto start = findIgnoringCase(source, "<svg");
    return svgWrapper() + std::string(start == std::string_view::npos ? source : source.substr(start)) +
           "</body></html>";
  }
  // Lower-cased only for the search; the source itself is returned unchanged. A page that already
  // has one of these tags near its start is not wrapped a second time.
  const std::string head = TextUnits::lowercased(TextUnits::leadingCharacters(source, 2000));
  for (std::string_view marker : {"<!doctype", "<html", "<body", "<head"})
    if (head.find(marker) != std::string::npos) return std::string(source);
  return htmlWrapper() + std::string(source) + "\n</body></html>";
}

std::string documentWithPolicy(ArtifactKind kind, std::string_view source) {
  std::string page = document(kind, source);
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + contentSecurityPolicy(kind) + "\">";
  // Right after the doctype, so that the meta element opens the head before
  // anything of the page runs; pages without one get it first of all.
  const auto head = std::string_view(page).substr(0, std::min<std::size_t>(page.size(), 2000));
  // Stays 0 when there is no doctype or it is never closed. The SVG wrapper starts with "<!doctype
  // html>", which is 15 characters, so there the policy goes in at 15.
  std::size_t at = 0;
  if (const auto doctype = findIgnoringCase(head, "<!doctype"); doctype != std::string_view::npos)
    if (const auto end = page.find('>', doctype); end != std::string::npos) at = end + 1;
  // `head` is a view into `page`, so all searching has to be finished before this insertion
  // changes the string.
  page.insert(at, meta);
  return page;
}

const std::string& contentRules() {
  // Order matters: "ignore-previous-rules" lifts only the rules listed before it, so the exception
  // for the preview address must come after the general block.
  static const std::string rules =
      "[{\"trigger\":{\"url-filter\":\"^[a-zA-Z][a-zA-Z0-9+.-]*://\"},\"action\":{\"type\":\"block\"}},\n "
      "{\"trigger\":{\"url-filter\":\"^" +
      std::string(scheme) + "://preview/$\"},\"action\":{\"type\":\"ignore-previous-rules\"}}]";
  return rules;
}

bool passesContentRules(std::string_view address, std::string_view alsoAllowed) {
  if (address == previewURL || (!alsoAllowed.empty() && address == alsoAllowed)) return true;
  // Blocked: a letter, then letters, digits, "+", "." or "-", then "://".
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return true;
  std::size_t i = 1;
  while (i < address.size() && (std::isalnum(static_cast<unsigned char>(address[i])) || address[i] == '+' ||
                                address[i] == '.' || address[i] == '-'))
    ++i;
  return !address.substr(i).starts_with("://");
}

// A missing address is refused, and so is everything in a subframe, even the preview address.
bool allowsNavigation(std::optional<std::string_view> address, bool typeIsNotOther, bool isMainFrame) {
  if (!isMainFrame || typeIsNotOther || !address) return false;
  return *address == previewURL;
}

std::optional<ArtifactKind> kind(std::string_view language, std::string_view source) {
  const auto trimmed = TextUnits::trimmed(source);
  // The limit applies to the source as given, including the blanks that trimming removes.
  if (trimmed.empty() || source.size() > maxSourceBytes) return std::nullopt;
  // Only the first 600 characters are searched, so a tag that first appears later does not count.
  const std::string head = TextUnits::lowercased(TextUnits::leadingCharacters(trimmed, 600));
  const std::string word = TextUnits::lowercased(language);
  const auto contains = [&](std::string_view part) { return head.find(part) != std::string::npos; };
  const auto begins = [&](std::string_view part) { return head.starts_with(part); };
  if (word == "svg") return contains("<svg") ? std::optional(ArtifactKind::svg) : std::nullopt;
  // XML is a preview only when the drawing opens the text or follows an XML declaration; an "<svg"
  // somewhere inside other XML is not enough.
  if (word == "xml") {
    if (begins("<svg")) return ArtifactKind::svg;
    if (begins("<?xml") && contains("<svg")) return ArtifactKind::svg;
    return std::nullopt;
  }
  if (word == "html" || word == "htm") {
    // Tested before the HTML rule, so a drawing fenced as HTML becomes an SVG preview even when it
    // is a single line.
    if (begins("<svg")) return ArtifactKind::svg;
    // A one-line snippet stays ordinary code.
    if (contains("<") && containsLineFeed(trimmed)) return ArtifactKind::html;
  }
  return std::nullopt;
}

}  // namespace OrvaneCore::ArtifactPage
