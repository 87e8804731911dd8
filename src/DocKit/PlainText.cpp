// HTML to plain text in single forward passes, so that a page full of
// unclosed "<script" openings costs no more than its length: each pass finds
// what its pattern would match, leftmost first, without rescanning the rest
// of the page for every opening that never closes.
#include <DocKit/WebSearchClient.hpp>

#include <OrvaneCore/text/TextEdits.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace DocKit {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters compared without regard to case; `pattern` is lower case.
bool matchesAt(std::string_view text, std::size_t at, std::string_view pattern) {
  if (text.size() - at < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (lower(text[at + i]) != pattern[i]) return false;
  return true;
}

std::size_t findNoCase(std::string_view text, std::string_view pattern, std::size_t from) {
  for (auto at = text.find(pattern[0], from); at != std::string_view::npos; at = text.find(pattern[0], at + 1))
    if (matchesAt(text, at, pattern)) return at;
  return std::string_view::npos;
}

// Every "<name…>…</name>" (shortest) becomes one space. Once an opening has
// no ">" or no closing after it, no later opening has one either.
std::string withoutElements(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto start = findNoCase(text, open, pos);
    if (start == std::string_view::npos) break;
    const auto gt = text.find('>', start + open.size());
    if (gt == std::string_view::npos) break;
    const auto end = findNoCase(text, close, gt + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    out += ' ';
    pos = end + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The length of a line-breaking tag name at `at` ("br", "p", "div", "li",
// "tr", "h1" to "h6"), or 0.
std::size_t breakingTagAt(std::string_view text, std::size_t at) {
  for (std::string_view name : {"br", "p", "div", "li", "tr"})
    if (matchesAt(text, at, name)) return name.size();
  if (matchesAt(text, at, "h") && at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '6') return 2;
  return 0;
}

// Every tag ("<" up to the first ">" after it) that `matches` accepts by
// its position and the position of its ">" becomes `replacement`. `gt` is
// the first ">" after the current "<", found again only once the scan has
// passed it; without one no later tag can close either.
template <class Matches>
std::string replacingTags(std::string_view text, Matches matches, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0, at = 0, gt = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    if (gt < at + 1) gt = text.find('>', at + 1);
    if (gt == std::string_view::npos) break;
    if (!matches(at, gt)) {
      ++at;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out.append(replacement);
    pos = at = gt + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Opening tags that break a line become a line feed.
std::string withLineBreaks(std::string_view text) {
  return replacingTags(
      text, [&](std::size_t at, std::size_t) { return breakingTagAt(text, at + 1) > 0; }, "\n");
}

// Every other tag goes; "<>" holds no tag.
std::string withoutTags(std::string_view text) {
  return replacingTags(
      text, [](std::size_t at, std::size_t gt) { return gt > at + 1; }, "");
}

}  // namespace

std::string WebSearchClient::plainText(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript"}) text = withoutElements(text, name);
  text = withoutTags(withLineBreaks(text));
  static constexpr std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", " "}, {"&#x27;", "'"}, {"&#39;", "'"}};
  for (const auto& [from, to] : entities) text = OrvaneCore::TextUnits::replacingAll(text, from, to);
  std::string out;
  for (auto line : OrvaneCore::TextUnits::nonEmptyLines(text)) {
    line = OrvaneCore::TextUnits::trimmedHorizontally(line);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(line);
  }
  return out;
}

}  // namespace DocKit
