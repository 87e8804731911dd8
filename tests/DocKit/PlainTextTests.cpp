// HTML to plain text: the documented cases, the scanner against the
// regular expressions it stands for on random pages, and its cost on a page
// of openings that never close.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>

#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace {

using DocKit::WebSearchClient;

// The conversion written with the regular expressions themselves.
std::string referencePlainText(const std::string& html) {
  const auto icase = std::regex::ECMAScript | std::regex::icase;
  std::string text = html;
  // Each of these elements goes with its contents, up to the first closing tag of the same name.
  // An opening that never closes doesn't match here, so it loses just its tag further down and its
  // text stays.
  for (const std::string name : {"script", "style", "noscript"})
    text = std::regex_replace(text, std::regex("<" + name + "[^>]*>[\\s\\S]*?</" + name + ">", icase), " ");
  // Nothing marks the end of the name, so <pre>, <link> and <track> match as p, li and tr and
  // break the line too.
  text = std::regex_replace(text, std::regex("<(br|p|div|li|tr|h[1-6])[^>]*>", icase), "\n");
  // At least one character is needed between the brackets, so a bare <> stays as text.
  text = std::regex_replace(text, std::regex("<[^>]+>"), "");
  // The order counts: &amp; goes first, so "&amp;lt;" becomes "&lt;" and then "<". Tags are
  // already gone by now, so a decoded "<" can't open one.
  for (auto [from, to] : {std::pair{"&amp;", "&"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&nbsp;", " "},
                          {"&#x27;", "'"},
                          {"&#39;", "'"}}) {
    std::string out;
    std::size_t pos = 0;
    // The search resumes behind each replaced entity, so a replacement isn't read again in the
    // same pass.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
      out += text.substr(pos, at - pos) + to;
      pos = at + std::string_view(from).size();
    }
    text = out + text.substr(pos);
  }
  std::string out;
  for (auto line : OrvaneCore::TextUnits::nonEmptyLines(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // A line of nothing but spaces and tabs is empty after the trimming and must not leave a blank
    // line.
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

TEST(PlainText, TheDocumentedCases) {
  EXPECT_EQ(WebSearchClient::plainText("a &amp;lt; b"), "a < b");
  EXPECT_EQ(WebSearchClient::plainText("<p>One</p><p>Two</p>"), "One\nTwo");
  EXPECT_EQ(WebSearchClient::plainText("<script>x</script>Text"), "Text");
  EXPECT_EQ(WebSearchClient::plainText("<STYLE a=1>b{}</style>x<noscript>n</NOSCRIPT>y"), "x y");
  // No closing tag breaks a line, and neither does <b>, so c and d end up joined.
  EXPECT_EQ(WebSearchClient::plainText("<pre>a</pre><link>b<track>c<b>d</b>"), "a\nb\ncd");
  EXPECT_EQ(WebSearchClient::plainText(" \u00A0lead\t\n\n\r\n  <>  trail\u2028x\u3000"), "lead\n<>  trail\nx");
  EXPECT_EQ(WebSearchClient::plainText("&#39;&#x27;&quot;&gt;&nbsp;&copy;"), "''\"> &copy;");
}

TEST(PlainText, TheScannerGivesWhatTheExpressionsGive) {
  // Halves of tags and entities are among the pieces, so "&amp;" followed by "lt;" tests the
  // double decoding.
  const std::vector<std::string> pieces{
      "<",    ">",  "</",      "script",    "SCRIPT",   "style", "noscript", "p",   "br",   "div", "h3",
      "h7",   "li", "tr",      "b",         "a",        " ",     "\t",       "\n",  "\r\n", "x",   "&amp;",
      "&lt;", "&",  "<script", "</script>", "</style>", "<p>",   "</a>",     "=\"", "lt;"};
  // The fixed seed gives the same pages on each run, so a failure can be repeated.
  std::mt19937 random(146);
  for (int round = 0; round < 1500; ++round) {
    std::string html;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) html += pieces[random() % pieces.size()];
    ASSERT_EQ(WebSearchClient::plainText(html), referencePlainText(html)) << html;
  }
}

TEST(PlainText, UnclosedOpeningsCostTheirLength) {
  auto seconds = [](const std::string& page) {
    const auto start = std::chrono::steady_clock::now();
    const auto text = WebSearchClient::plainText(page);
    EXPECT_FALSE(text.empty());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::string unclosed, plain;
  for (int i = 0; i < 100000; ++i) {
    unclosed += "<script>a";
    plain += "<i>a b cd";
  }
  // Both pages have the same length; a scan that went to the end of the page
  // for every opening would take thousands of times as long on the first.
  const double ratio = seconds(unclosed) / std::max(seconds(plain), 1e-6);
  // A ratio, unlike a time in seconds, doesn't depend on how fast the machine is.
  EXPECT_LT(ratio, 20.0);
}

}  // namespace
