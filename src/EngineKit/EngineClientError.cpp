/*
 * Builds each error through a named factory that fixes its case, composes the description once in
 * the constructor, and judges from the message text whether the request overflowed the context.
 */
#include "EngineKit/EngineClientError.hpp"

#include "EngineKit/Hashing.hpp"

#include <array>
#include <string_view>

namespace EngineKit {

EngineClientError::EngineClientError(Case c, std::int64_t status, std::optional<std::string> message)
    : case_(c), status_(status), message_(std::move(message)) {
  switch (c) {
    case Case::http:
      description_ = "EngineClientError.http(status: " + std::to_string(status) +
                     ", message: " + (message_ ? "\"" + *message_ + "\"" : std::string("nil")) + ")";
      break;
    // Dereferencing the message relies on the factories for this case and the next, which always
    // pass a text; a new caller must do so too.
    case Case::server: description_ = "EngineClientError.server(\"" + *message_ + "\")"; break;
    case Case::malformedChunk: description_ = "EngineClientError.malformedChunk(\"" + *message_ + "\")"; break;
  }
}

EngineClientError EngineClientError::http(std::int64_t status, std::optional<std::string> message) {
  return EngineClientError(Case::http, status, std::move(message));
}

EngineClientError EngineClientError::server(std::string text) {
  return EngineClientError(Case::server, 0, std::move(text));
}

EngineClientError EngineClientError::malformedChunk(std::string text) {
  return EngineClientError(Case::malformedChunk, 0, std::move(text));
}

bool EngineClientError::isContextOverflow() const {
  // This text is a raw payload, which may quote the model's own words, so a phrase found in it
  // would prove nothing.
  if (case_ == Case::malformedChunk) return false;
  std::string text = message_.value_or("");
  // Only ASCII letters are lowered, so the phrases below must be written in lower case to match.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The helper's overflow message holds the first phrase, the on-device
  // engine's the third; the others are llama-server's and OpenAI-style wordings.
  static constexpr std::array<std::string_view, 5> phrases{"exceeds the available context", "context length",
                                                           "maximum context", "exceed_context_size", "n_ctx"};
  for (auto phrase : phrases)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace EngineKit

std::size_t std::hash<EngineKit::EngineClientError>::operator()(const EngineKit::EngineClientError& e) const {
  using EngineKit::EngineClientError;
  if (e.errorCase() == EngineClientError::Case::http)
    return EngineKit::hashFields(e.errorCase(), e.status(), e.message());
  // The status is 0 for these cases, so leaving it out keeps equal errors on equal hashes.
  return EngineKit::hashFields(e.errorCase(), e.message().value_or(""));
}
