/*
 * Produces the settings and the sample command that a person copies to connect other programs to
 * the local server, and parses the port typed for it. Each snippet is built from the same base
 * address and joined into one text. Where a key is needed, a placeholder stands in its place, so
 * the real key never enters the copied text.
 */
#include <Orvane/developer/ClientSnippets.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

namespace Orvane {

namespace {

std::string joinedSnippetLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

// A single-quoted shell word can't contain an apostrophe, so each one closes the quotes, adds an
// escaped apostrophe and opens them again: it's becomes 'it'\''s'.
std::string shellSingleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::vector<ClientSnippet> clientSnippets(const ClientSnippetInputs& inputs) {
  // When no key is needed the variable still gets a filler value, so it is not left empty.
  const std::string key = inputs.needsKey ? "<your API key>" : "orvane";
  const std::string base = "http://127.0.0.1:" + std::to_string(inputs.port);
  std::vector<ClientSnippet> snippets;
  snippets.push_back(
      {"OpenAI SDK, Codex, Cline", joinedSnippetLines({"OPENAI_BASE_URL=" + base + "/v1", "OPENAI_API_KEY=" + key})});
  snippets.push_back({"Anthropic SDK", joinedSnippetLines({"ANTHROPIC_BASE_URL=" + base, "ANTHROPIC_API_KEY=" + key})});
  std::vector<std::string> ollama{"OLLAMA_HOST=" + base};
  // Written as a shell comment, so pasting the lines doesn't run it.
  if (inputs.needsKey) ollama.push_back("# API key (bearer token): <your API key>");
  snippets.push_back({"Ollama clients (Open WebUI, Continue, Zed)", joinedSnippetLines(ollama)});

  // The model id may be a file path holding quotes or apostrophes: it goes
  // in as an escaped JSON string, and the whole body is quoted for the
  // shell, so the copied command stays one safe word when pasted.
  const std::string model = OrvaneCore::JSON(inputs.modelID.value_or("<model ID from /v1/models>")).dump();
  const std::string body = "{\"model\": " + model + ", \"input\": \"Say hello.\"}";
  std::vector<std::string> curl{"curl " + base + "/v1/responses \\", "  -H \"Content-Type: application/json\" \\"};
  if (inputs.needsKey) curl.push_back("  -H \"Authorization: Bearer <your API key>\" \\");
  curl.push_back("  -d " + shellSingleQuoted(body));
  snippets.push_back({"Try it: Responses API", joinedSnippetLines(curl)});
  return snippets;
}

// Accepts an optional sign followed by digits only, with no spaces, and returns ports 1024 to
// 65535. "+8080" gives 8080, while "80" and "70000" give none.
std::optional<std::int64_t> parsedServerPort(std::string_view text) {
  std::size_t start = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    start = 1;
  }
  // Catches both empty text and a sign with no digits after it.
  if (start == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;  // also bounds the loop's arithmetic
  }
  if (negative) value = -value;
  // Turns away the low ports and also every negative number, so "-8080" is parsed and then refused
  // here.
  if (value < 1024) return std::nullopt;
  return value;
}

}  // namespace Orvane
