/*
 * Replaces a shipped variant's file figures with those of a repository listing. An MLX variant has
 * its file list rebuilt from the listing, while other formats keep their paths and look each one
 * up. Where the listing has nothing to offer, the path stays with size 0 and no digest.
 */
#include <Orvane/downloads/ListedVariant.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace Orvane {

namespace {

using CatalogKit::CatalogueFile;
using CatalogKit::HFSibling;

// Files of the repository's top folder that belong to a model folder.
bool isModelFolderFile(const std::string& path) {
  // Any slash means a subfolder, so "extra/config.json" is refused while "config.json" is taken.
  // The suffix test ignores ASCII case: "Model.SAFETENSORS" passes, "README.md" does not.
  if (path.find('/') != std::string::npos) return false;
  static constexpr std::array<std::string_view, 6> suffixes{".json", ".safetensors", ".model",
                                                            ".txt",  ".jinja",       ".tiktoken"};
  const std::string lower = textcoding::asciiLowercased(path);
  return std::ranges::any_of(suffixes, [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

CatalogueFile fileFrom(const HFSibling& sibling) {
  // A listed file without a size gets 0, the same value an unlisted file has.
  return CatalogueFile{sibling.path, sibling.size.value_or(0), sibling.sha256};
}

CatalogueFile listed(const CatalogueFile& shipped, const std::vector<HFSibling>& siblings) {
  // Paths must match exactly, including case.
  const auto found = std::ranges::find(siblings, shipped.path, &HFSibling::path);
  if (found == siblings.end()) return CatalogueFile{shipped.path, 0, std::nullopt};
  return fileFrom(*found);
}

CatalogueFile unlisted(const CatalogueFile& shipped) { return CatalogueFile{shipped.path, 0, std::nullopt}; }

}  // namespace

CatalogKit::CatalogueVariant listedVariant(CatalogKit::CatalogueVariant shipped,
                                           const CatalogKit::HFRepoDetail& listing) {
  if (shipped.format == "mlx") {
    std::vector<CatalogueFile> files;
    for (const auto& sibling : listing.siblings)
      if (isModelFolderFile(sibling.path)) files.push_back(fileFrom(sibling));
    // A listing without weights is no model folder: the shipped sketch it is.
    const bool hasWeights = std::ranges::any_of(files, [](const CatalogueFile& f) {
      return textcoding::asciiLowercased(f.path).ends_with(".safetensors");
    });
    // For example, a listing with only config.json and tokenizer.json ends here, and the shipped
    // paths are used.
    if (!hasWeights) return unlistedVariant(std::move(shipped));
    shipped.files = std::move(files);
    return shipped;
  }
  for (auto& file : shipped.files) file = listed(file, listing.siblings);
  if (shipped.mmproj) shipped.mmproj = listed(*shipped.mmproj, listing.siblings);
  return shipped;
}

CatalogKit::CatalogueVariant unlistedVariant(CatalogKit::CatalogueVariant shipped) {
  for (auto& file : shipped.files) file = unlisted(file);
  if (shipped.mmproj) shipped.mmproj = unlisted(*shipped.mmproj);
  return shipped;
}

}  // namespace Orvane
