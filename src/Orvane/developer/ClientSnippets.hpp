// The ready-made client settings of the developer page (environment lines for
// the common SDKs and a curl example), and the rule for the port field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

struct ClientSnippet {
  std::string title;
  std::string text;  // lines joined by line feeds, no final line feed

  bool operator==(const ClientSnippet&) const = default;
};

struct ClientSnippetInputs {
  std::int64_t port = 1234;
  bool needsKey = false;
  std::optional<std::string> modelID;  // the loaded chat model, if any
};

// The four snippets in their order: OpenAI, Anthropic, Ollama, the curl example.
std::vector<ClientSnippet> clientSnippets(const ClientSnippetInputs& inputs);

// `text` quoted for a POSIX shell as one word, between single quotes.
std::string shellSingleQuoted(std::string_view text);

// The port typed in the field: an optional sign and ASCII digits only,
// giving 1024 to 65535; none otherwise.
std::optional<std::int64_t> parsedServerPort(std::string_view text);

}  // namespace Orvane
