/*
 * Pins down how a fenced code block becomes a previewed page. The tests follow that path: the
 * block's language and source decide its kind, the kind decides how the source is wrapped and
 * which security policy goes with it, and the content rules and navigation check then limit what
 * the page may load or open. Expected texts are compared in full, so a change in wording, order or
 * line breaks fails here.
 */
#include <OrvaneCore/richtext/ArtifactPage.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using OrvaneCore::ArtifactKind;
namespace ArtifactPage = OrvaneCore::ArtifactPage;

TEST(ArtifactPage, KindOfFencedBlocks) {
  const std::string page = "<!doctype html>\n<p>hi</p>";
  // A two-line page padded to an exact byte length.
  const auto sized = [](std::size_t bytes) { return "<p>\n" + std::string(bytes - 4, 'x'); };
  // The helper above adds a 4-byte line to its padding, so it needs a size of at least 4. In the
  // table 500000 bytes pass and 500001 do not. An svg root wins even under "html" and on one line,
  // while other html needs a second line. A root that comes after some 600 characters of comment
  // or text is no longer found.
  struct Case {
    std::string language, source;
    std::optional<ArtifactKind> kind;
  } cases[] = {
      {"html", sized(500000), ArtifactKind::html},
      {"html", sized(500001), std::nullopt},
      {"html", " \n\t\u3000 ", std::nullopt},
      {"HTML", page, ArtifactKind::html},
      {"html", "<b>one line</b>", std::nullopt},
      {"htm", "<svg viewBox='0 0 1 1'>\n</svg>", ArtifactKind::svg},
      {"html", "  <svg/>", ArtifactKind::svg},
      {"xml", "<?xml version=\"1.0\"?>\n<svg/>", ArtifactKind::svg},
      {"xml", "<?xml version=\"1.0\"?>\n<!--" + std::string(600, '-') + "-->\n<svg/>", std::nullopt},
      {"xml", "<svg/>", ArtifactKind::svg},
      {"xml", "<doc/>", std::nullopt},
      {"svg", "<SVG XMLNS='http://www.w3.org/2000/svg'></SVG>", ArtifactKind::svg},
      {"svg", std::string(600, ' ') + "x" + std::string(600, 'x') + "<svg/>", std::nullopt},
      {"javascript", page, std::nullopt},
      {"xhtml", page, std::nullopt},
      {"", page, std::nullopt},
  };
  // The source is cut to 60 characters in the message, because one row is half a megabyte long.
  for (const auto& c : cases)
    EXPECT_EQ(ArtifactPage::kind(c.language, c.source), c.kind) << c.language << ": " << c.source.substr(0, 60);
}

TEST(ArtifactPage, DocumentsPoliciesAndRules) {
  const std::string svgHead =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>\n"
      "html,body{margin:0;padding:0;background:#fff;color-scheme:light}\nbody{padding:8px;text-align:center}\n"
      "svg{max-width:100%;height:auto}\n</style></head><body>";
  // The XML declaration and the comment before the root are dropped, while the root keeps its own
  // upper-case spelling.
  EXPECT_EQ(ArtifactPage::document(ArtifactKind::svg, "<?xml version=\"1.0\"?><!-- c --><SVG/>"),
            svgHead + "<SVG/></body></html>");
  EXPECT_EQ(ArtifactPage::document(ArtifactKind::svg, "<g/>"), svgHead + "<g/></body></html>");

  // Starts with a doctype, so it is already a full page and must come back unchanged.
  const std::string whole = "<!DOCTYPE html>\n<title>x</title>";
  EXPECT_EQ(ArtifactPage::document(ArtifactKind::html, whole), whole);
  // The tag comes after 2000 blanks, too late to mark the text as a full page, so the whole text
  // is wrapped like a fragment.
  const std::string late = std::string(2000, ' ') + "<html>";
  EXPECT_EQ(ArtifactPage::document(ArtifactKind::html, late),
            "<!doctype html><html><head><meta charset=\"utf-8\"><style>\nhtml{color-scheme:light}\n"
            "body{font:14px -apple-system,system-ui,sans-serif;margin:12px;color:#111;background:#fff}\n"
            "</style></head><body>\n" +
                late + "\n</body></html>");

  // Both kinds share these directives. The html policy differs only by also allowing inline
  // scripts.
  const std::string tail =
      "style-src 'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src data:; form-action 'none'; "
      "base-uri 'none'";
  EXPECT_EQ(ArtifactPage::contentSecurityPolicy(ArtifactKind::svg), "default-src 'none'; " + tail);
  EXPECT_EQ(ArtifactPage::contentSecurityPolicy(ArtifactKind::html),
            "default-src 'none'; script-src 'unsafe-inline'; " + tail);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compared as a list of pairs, so the order of the headers counts too.
  EXPECT_EQ(ArtifactPage::responseHeaders(ArtifactKind::svg),
            (Headers{{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Security-Policy", "default-src 'none'; " + tail},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Cache-Control", "no-store"}}));

  // Served without headers, the policy opens the head (after the doctype).
  const auto served = ArtifactPage::documentWithPolicy(ArtifactKind::html, whole);
  // The doctype has to stay first, and a policy in a meta element governs only what comes after
  // it, so it goes directly between the doctype and the rest.
  EXPECT_EQ(served, "<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" content=\"" +
                        ArtifactPage::contentSecurityPolicy(ArtifactKind::html) + "\">\n<title>x</title>");
  EXPECT_TRUE(ArtifactPage::documentWithPolicy(ArtifactKind::html, "<p>a</p>\n")
                  .starts_with("<!doctype html><meta http-equiv=\"Content-Security-Policy\""));

  EXPECT_EQ(ArtifactPage::contentRules(),
            "[{\"trigger\":{\"url-filter\":\"^[a-zA-Z][a-zA-Z0-9+.-]*://\"},\"action\":{\"type\":\"block\"}},\n "
            "{\"trigger\":{\"url-filter\":\"^orvane-artifact://preview/$\"},\"action\":{\"type\":\"ignore-previous-"
            "rules\"}}]");
  EXPECT_NO_THROW((void)nlohmann::json::parse(ArtifactPage::contentRules()));
  // "data:", "about:" and "blob:" addresses pass because no "//" follows their first colon, so the
  // blocking pattern does not match. That holds even for a blob address with "://" further on.
  struct Request {
    std::string address;
    bool passes;
  } requests[] = {
      {"orvane-artifact://preview/", true},
      {"orvane-artifact://preview/x.png", false},
      {"http://127.0.0.1:8080/", false},
      {"file:///etc/passwd", false},
      {"orvane-res://mermaid/mermaid.min.js", false},
      {"data:image/png;base64,AAAA", true},
      {"blob:orvane-artifact://preview/1", true},
      {"about:blank", true},
  };
  for (const auto& r : requests) EXPECT_EQ(ArtifactPage::passesContentRules(r.address), r.passes) << r.address;
  // The same address is blocked in the table above; naming it as the second argument lets it
  // through.
  EXPECT_TRUE(
      ArtifactPage::passesContentRules("orvane-res://mermaid/mermaid.min.js", "orvane-res://mermaid/mermaid.min.js"));
}

TEST(ArtifactPage, NavigationOnlyToThePreviewItself) {
  // Navigation needs the exact preview address, the main frame and a false typeIsNotOther. Each
  // refused row breaks one of these conditions, and a missing address is refused as well.
  struct Case {
    std::optional<std::string_view> address;
    bool typeIsNotOther, isMainFrame, allowed;
  } cases[] = {
      {"orvane-artifact://preview/", false, true, true},
      {"orvane-artifact://preview/index.html", false, true, false},
      {"orvane-artifact://preview/", false, false, false},
      {"orvane-artifact://preview/", true, true, false},
      {std::nullopt, false, true, false},
      {"https://example.com/", false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArtifactPage::allowsNavigation(c.address, c.typeIsNotOther, c.isMainFrame), c.allowed)
        << c.address.value_or("(none)") << " " << c.typeIsNotOther << c.isMainFrame;
}
