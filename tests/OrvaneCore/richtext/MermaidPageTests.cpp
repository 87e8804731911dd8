/*
 * Checks how a diagram's source is put into the HTML page that draws it. Text is first turned into
 * a JavaScript string literal, and the table pins that escaping. The second half then looks for
 * such a literal inside the finished page, next to the content policy, the theme and the script
 * tag that loads Mermaid.
 */
#include <OrvaneCore/richtext/MermaidPage.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace MermaidPage = OrvaneCore::MermaidPage;

TEST(MermaidPage, SafeLiteralsAndThePage) {
  struct Case {
    std::string text, literal;
  } cases[] = {
      {"", R"("")"},
      {"a</script><b>", R"("a\u003c/script\u003e\u003cb\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"a/b \"q\" \\ \n", R"("a/b \"q\" \\ \n")"},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    const auto literal = MermaidPage::javaScriptLiteral(c.text);
    EXPECT_EQ(literal, c.literal);
    // Still the same text to a JSON (and so a JavaScript) reader, apart from
    // the repaired byte.
    if (c.text.find('\xff') == std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), c.text);
    }
  }

  EXPECT_EQ(MermaidPage::contentSecurityPolicy(),
            "default-src 'none'; script-src orvane-res: 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
            "font-src data:");
  const auto light = MermaidPage::html("graph TD\nA-->B</script>", false);
  const auto dark = MermaidPage::html("graph TD\nA-->B</script>", true);
  // The diagram cannot close the inline script: the page has exactly its two.
  std::size_t closes = 0;
  // The tag that loads Mermaid and the end of the inline script give one close each. A third would
  // mean that the closing tag in the diagram text got through unescaped.
  for (auto at = light.find("</script>"); at != std::string::npos; at = light.find("</script>", at + 1)) ++closes;
  EXPECT_EQ(closes, 2u);
  EXPECT_NE(light.find("const source = \"graph TD\\nA--\\u003eB\\u003c/script\\u003e\";\n"), std::string::npos);
  EXPECT_NE(light.find("theme: \"neutral\""), std::string::npos);
  EXPECT_NE(dark.find("theme: \"dark\""), std::string::npos);
  // Nine characters are the word neutral with its two quotes. After the swap the light page must
  // equal the dark one, so the theme is the one thing the flag changes.
  auto darkened = light;
  darkened.replace(light.find("\"neutral\""), 9, "\"dark\"");
  EXPECT_EQ(darkened, dark);
  EXPECT_TRUE(
      light.starts_with("<!doctype html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"Content-"
                        "Security-Policy\" content=\"" +
                        MermaidPage::contentSecurityPolicy() + "\">\n"));
  EXPECT_NE(light.find("<script src=\"orvane-res://mermaid/mermaid.min.js\"></script>\n"), std::string::npos);
  EXPECT_NE(light.find("window.webkit.messageHandlers.orvaneMermaid.postMessage(message);"), std::string::npos);
  EXPECT_TRUE(light.ends_with("})();\n</script></body></html>"));
}
