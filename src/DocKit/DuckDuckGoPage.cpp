/*
 * Reads search results out of an HTML page by plain text search, without building a document tree.
 * The page is cut into blocks, each running from one result marker to the next, and the link,
 * title and snippet are looked for only inside their own block, so a result with a missing piece
 * can't borrow it from its neighbour. Link addresses are unwrapped before they are filtered, and
 * titles and snippets are reduced to plain text.
 */
#include <DocKit/DuckDuckGoPage.hpp>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <textcoding/UTF8.hpp>

namespace DocKit {

namespace {

constexpr std::string_view resultMarker = "class=\"result__a\"";
constexpr std::string_view snippetMarker = "class=\"result__snippet\"";
constexpr std::string_view adScript = "duckduckgo.com/y.js";

// The first `href="…"` with a non-empty value.
std::optional<std::string_view> linkOf(std::string_view block) {
  constexpr std::string_view open = "href=\"";
  for (auto at = block.find(open); at != std::string_view::npos; at = block.find(open, at + 1)) {
    const auto start = at + open.size();
    const auto end = block.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    // An empty href="" is passed over and the search goes on from the next character; an unclosed
    // value ends it.
    if (end > start) return block.substr(start, end - start);
  }
  return std::nullopt;
}

// What lies between the first ">" at or after `from` and the first "</a>"
// after that.
std::optional<std::string_view> anchorText(std::string_view block, std::size_t from) {
  const auto gt = block.find('>', from);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto end = block.find("</a>", gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return block.substr(gt + 1, end - gt - 1);
}

// The result's address: the "uddg" target of the service's "/l/" redirect,
// else the link itself.
std::string targetOf(std::string link) {
  // "&amp;" has to be undone before parsing, or a parameter after the first would be read under
  // the name "amp;uddg" instead of "uddg".
  link = OrvaneCore::TextUnits::replacingAll(link, "&amp;", "&");
  // A link without a scheme gets "https:", as otherwise it would fail the caller's test for
  // "http".
  if (link.starts_with("//")) link = "https:" + link;
  const auto parts = OrvaneCore::URLParts::parse(link);
  if (!parts || parts->path != "/l/") return link;
  const auto items = parts->queryItems();
  if (!items) return link;
  for (const auto& [name, value] : *items) {
    if (name == "uddg") return value.empty() ? link : value;
  }
  return link;
}

}  // namespace

std::vector<WebSearchResult> scrapeDuckDuckGo(std::string_view bytes) {
  // The views below all point into this repaired copy, so it must outlive the loop; the results
  // own their strings.
  const std::string page = textcoding::toValidUTF8(bytes);
  const std::string_view text(page);
  std::vector<WebSearchResult> out;
  auto at = text.find(resultMarker);
  while (at != std::string_view::npos) {
    const auto start = at + resultMarker.size();
    // The next marker is found before any `continue`, so a rejected block still moves the loop on.
    at = text.find(resultMarker, start);
    const auto block = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const auto link = linkOf(block);
    // The block starts inside the result's opening tag, just after the class attribute, so the
    // first ">" ends that tag and the title follows it.
    const auto title = anchorText(block, 0);
    if (!link || !title) continue;
    const std::string url = targetOf(std::string(*link));
    if (!url.starts_with("http") || url.find(adScript) != std::string::npos) continue;
    std::string_view snippet;
    // The snippet is optional: with no marker, or no closing "</a>" after it, the result is kept
    // with an empty one.
    if (const auto marker = block.find(snippetMarker); marker != std::string_view::npos) {
      snippet = anchorText(block, marker + snippetMarker.size()).value_or(std::string_view());
    }
    out.push_back({WebSearchClient::plainText(*title), url, WebSearchClient::plainText(snippet)});
  }
  return out;
}

}  // namespace DocKit
