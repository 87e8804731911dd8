/*
 * Tells whether a hand-picked file is a vision projector by reading its GGUF header and checking
 * architecture, type and file name in turn, and hashes pending loads for unordered containers.
 */
#include "Orvane/state/PendingModelLoad.hpp"

#include <OrvaneCore/ids/GGUFFilename.hpp>
#include <OrvaneCore/coding/Hashing.hpp>
#include <StorageKit/GGUFReader.hpp>

#include <algorithm>
#include <cctype>
#include <variant>

namespace Orvane {

namespace {

// The lower-cased text of a metadata value; other kinds count as absent.
std::optional<std::string> loweredText(const StorageKit::GGUFHeader& header, const std::string& key) {
  const auto* value = header.value(key);
  if (value == nullptr) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value->value);
  if (text == nullptr) return std::nullopt;
  std::string lower = *text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

std::optional<std::string> projectorFileProblem(const std::filesystem::path& file) {
  StorageKit::GGUFHeader header;
  try {
    // Only metadata is needed, so the tensor list is skipped.
    header = StorageKit::GGUFReader::readHeader(file, /*includeTensors*/ false);
  } catch (const std::exception&) {
    return "That file could not be read as a GGUF file.";
  }
  if (loweredText(header, "general.architecture") == "clip") return std::nullopt;
  if (auto type = loweredText(header, "general.type"); type == "projector" || type == "mmproj") return std::nullopt;
  // The name counts only once the header was read: a damaged file with "mmproj" in its name is
  // still refused.
  if (OrvaneCore::GGUFFilename::isProjector(file.filename().string())) return std::nullopt;
  return "That file is a model, not a vision projector. Projector files usually have \u201cmmproj\u201d in their name.";
}

}  // namespace Orvane

std::size_t std::hash<Orvane::PendingModelLoad>::operator()(const Orvane::PendingModelLoad& p) const noexcept {
  // Covers the same five fields as the defaulted equality; a field left out of the comparison must
  // stay out here too.
  return OrvaneCore::hashFields(p.model, p.name, p.options, p.isRemembered, p.showsChat);
}
