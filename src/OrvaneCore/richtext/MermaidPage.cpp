/*
 * Builds the HTML page that renders a diagram and reports back. The library's script element comes
 * first and is neither deferred nor async, so the library has run before the page's own script
 * uses it. The diagram text enters as an escaped literal, and the policy as a meta element that
 * must stand before the scripts it governs.
 */
#include "OrvaneCore/richtext/MermaidPage.hpp"

#include <nlohmann/json.hpp>

namespace OrvaneCore::MermaidPage {

namespace {

// `from` must not be empty, or the loop would not end. The search resumes behind each replacement,
// so inserted text is not matched again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

const std::string& contentSecurityPolicy() {
  static const std::string policy = "default-src 'none'; script-src " + std::string(scheme) +
                                    ": 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:";
  return policy;
}

std::string javaScriptLiteral(std::string_view text) {
  std::string array;
  try {
    // Ill-formed UTF-8 is repaired with U+FFFD; slashes stay as they are.
    array = nlohmann::json::array({std::string(text)}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    array = "[\"\"]";
  }
  // Strips the array's brackets, so ["a"] becomes "a" with its quotes.
  std::string literal = array.substr(1, array.size() - 2);
  // A closing script tag in the text would end the element; the script reads the escapes back as
  // the same characters.
  replaceAll(literal, "<", "\\u003c");
  replaceAll(literal, ">", "\\u003e");
  replaceAll(literal, "\u2028", "\\u2028");
  replaceAll(literal, "\u2029", "\\u2029");
  return literal;
}

std::string html(std::string_view source, bool dark) {
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + contentSecurityPolicy() + "\">\n";
  page +=
      "<style>\n"
      "html, body { margin: 0; padding: 0; background: transparent; overflow: hidden; }\n"
      "#diagram { display: block; width: 100%; text-align: center; }\n"
      "#diagram svg { max-width: 100%; height: auto; }\n"
      "</style></head>\n";
  page += "<body><div id=\"diagram\"></div>\n";
  page += "<script src=\"" + std::string(scriptURL) + "\"></script>\n";
  page += "<script>\n";
  page += "const source = " + javaScriptLiteral(source) + ";\n";
  page += "const report = (message) => window.webkit.messageHandlers." + std::string(messageHandlerName) +
          ".postMessage(message);\n";
  page += "(async () => {\n";
  page += "try {\n";
  // startOnLoad is off because the script calls render itself.
  page += std::string("mermaid.initialize({ startOnLoad: false, securityLevel: \"strict\", theme: \"") +
          (dark ? "dark" : "neutral") + "\", fontFamily: \"-apple-system, system-ui, sans-serif\" });\n";
  page += "const { svg } = await mermaid.render(\"orvaneDiagram\", source);\n";
  page += "const holder = document.getElementById(\"diagram\");\n";
  page += "holder.innerHTML = svg;\n";
  page += "const measure = () => report({ ok: true, height: Math.ceil(holder.getBoundingClientRect().height) });\n";
  page += "new ResizeObserver(measure).observe(holder);\n";
  page += "measure();\n";
  page += "} catch (error) {\n";
  // A thrown value need not be an Error, so one without a message is turned into text itself.
  page += "report({ ok: false, error: String(error && error.message ? error.message : error) });\n";
  page += "}\n";
  page += "})();\n";
  page += "</script></body></html>";
  return page;
}

}  // namespace OrvaneCore::MermaidPage
