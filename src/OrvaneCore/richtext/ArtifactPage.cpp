#include "OrvaneCore/richtext/ArtifactPage.hpp"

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

}  // namespace

std::optional<ArtifactKind> kind(std::string_view language, std::string_view source) {
  const auto trimmed = TextUnits::trimmed(source);
  if (trimmed.empty() || source.size() > maxSourceBytes) return std::nullopt;
  const std::string head = TextUnits::lowercased(TextUnits::leadingCharacters(trimmed, 600));
  const std::string word = TextUnits::lowercased(language);
  const auto contains = [&](std::string_view part) { return head.find(part) != std::string::npos; };
  const auto begins = [&](std::string_view part) { return head.starts_with(part); };
  if (word == "svg") return contains("<svg") ? std::optional(ArtifactKind::svg) : std::nullopt;
  if (word == "xml") {
    if (begins("<svg")) return ArtifactKind::svg;
    if (begins("<?xml") && contains("<svg")) return ArtifactKind::svg;
    return std::nullopt;
  }
  if (word == "html" || word == "htm") {
    if (begins("<svg")) return ArtifactKind::svg;
    // A one-line snippet stays ordinary code.
    if (contains("<") && containsLineFeed(trimmed)) return ArtifactKind::html;
  }
  return std::nullopt;
}

}  // namespace OrvaneCore::ArtifactPage
