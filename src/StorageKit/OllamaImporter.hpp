// Brings the models Ollama has pulled into the library under their Ollama
// names. Ollama's store is read, never written: manifests below "manifests"
// name content-addressed files in "blobs"; the model's weights blob is
// registered where it lies, with its vision projector blob when it has one.
// Digests come from another application's files, so one that could name a
// file outside the blobs folder is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <StorageKit/DirectoryWalk.hpp>
#include <StorageKit/ImportReport.hpp>

namespace StorageKit {

class ModelLibrary;

struct OllamaImporter {
  static constexpr std::string_view modelMediaType = "application/vnd.ollama.image.model";
  static constexpr std::string_view projectorMediaType = "application/vnd.ollama.image.projector";
  // The folder of Ollama's default public registry below "manifests".
  static constexpr std::string_view defaultRegistryFolder = "registry.ollama.ai";

  struct Entry {
    std::string name;  // with its tag
    std::filesystem::path modelBlob;
    std::optional<std::filesystem::path> projectorBlob;
    bool operator==(const Entry&) const = default;
  };

  struct Manifest {
    struct Layer {
      std::string mediaType;
      std::string digest;  // "<algorithm>:<hex digits>"
      std::optional<std::uint64_t> size;
      bool operator==(const Layer&) const = default;
    };
    std::vector<Layer> layers;
    bool operator==(const Manifest&) const = default;

    // Other keys are ignored. Throws for text that is not JSON, a missing
    // "layers", a layer without "mediaType" or "digest", or a "size"
    // that is not an unsigned integer.
    static Manifest decode(const std::string& text);
  };

  // A manifest that was read but refused, with the reason.
  struct Refusal {
    std::string name;
    std::filesystem::path manifest;
    std::string reason;
    bool operator==(const Refusal&) const = default;
  };

  struct Listing {
    std::vector<Entry> entries;     // by name
    std::vector<Refusal> refusals;  // by name
  };

  // "<home>/.ollama/models".
  static std::filesystem::path defaultRoot(const std::filesystem::path& home = homeFolder());
  // The models of the store, sorted by name; manifests that are hidden,
  // unreadable, undecodable or without a model layer are left out, and so
  // are those with a digest that is no algorithm:hex pair.
  static std::vector<Entry> entries(const std::filesystem::path& root);
  // The same, with the refused manifests kept apart.
  static Listing list(const std::filesystem::path& root);
  // From the manifest's path components below "manifests": "model:tag",
  // "namespace/model:tag", or "host/namespace/model:tag" for a registry
  // other than the default one.
  static std::string displayName(const std::vector<std::string>& components);
  // "sha256:ab12" -> "sha256-ab12", only for an algorithm of lower-case
  // letters and digits and a digest of hexadecimal digits.
  static std::optional<std::string> blobFileName(const std::string& digest);

  // One record per weights blob, the first name in order winning. Never throws.
  static ImportReport importModels(const std::filesystem::path& root, ModelLibrary& library);
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::OllamaImporter::Entry> {
  std::size_t operator()(const StorageKit::OllamaImporter::Entry& e) const noexcept;
};
