/*
 * Sorts files into kinds by comparing their extension with fixed lists. The checks match exactly,
 * so callers pass what extension() returns, already lower-cased.
 */
#include <Orvane/preview/FileKinds.hpp>

#include <algorithm>

#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane::FileKinds {

namespace {

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view extension) {
  return std::find(set.begin(), set.end(), extension) != set.end();
}

}  // namespace

std::string extension(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // "Photo.PNG" gives "png", "a.tar.gz" gives "gz" and ".profile" gives "profile"; a name ending
  // in a dot gives an empty extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return OrvaneCore::TextUnits::lowercased(std::string_view(name).substr(dot + 1));
}

bool isImage(std::string_view extension) { return among(imageExtensions, extension); }
bool isQuickLook(std::string_view extension) { return among(quickLookExtensions, extension); }
bool isMarkdown(std::string_view extension) { return extension == "md" || extension == "markdown"; }
bool isWebPage(std::string_view extension) { return extension == "html" || extension == "htm"; }
bool isTable(std::string_view extension) { return extension == "csv" || extension == "tsv"; }

// A "docx" file is readable here and yet not loaded as text below: its words come from the
// extractor, not from its bytes.
bool hasReadableText(std::string_view extension) {
  return isImage(extension) || extension == "pdf" || among(readableDocumentExtensions, extension);
}

bool loadsText(std::string_view extension) {
  return !isImage(extension) && extension != "pdf" && !isQuickLook(extension);
}

// For "md" this is false until editing is on; for "txt" it is true either way.
bool isEditable(std::string_view extension, bool isEditing) {
  if (!loadsText(extension)) return false;
  return isEditing || !(isMarkdown(extension) || isWebPage(extension) || isTable(extension));
}

}  // namespace Orvane::FileKinds
