// What one model download fetches: the files, where they go and how the
// finished model is registered in the library. Stored inside the download
// row as JSON with sorted keys and absent values left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/RegistrationContext.hpp>

namespace DownloadKit {

struct DownloadFile {
  std::string url;                    // absolute address of the file
  std::string relativePath;           // "/"-separated path below the destination folder
  std::uint64_t sizeBytes = 0;        // 0: unknown and not checked
  std::optional<std::string> sha256;  // hexadecimal digest; absent: no check
  bool isProjector = false;           // the vision projector of a GGUF model

  bool operator==(const DownloadFile&) const = default;

  // A file of a Hugging Face repository: <host>/<owner>/<name>/resolve/<revision>/<path>,
  // each piece one percent-encoded segment, empty pieces of repo and path
  // dropped. `relativePath` is `path` as given. The host defaults to the
  // Hugging Face client's base (HF_ENDPOINT when set).
  static DownloadFile huggingFace(std::string_view repo, std::string_view path, std::uint64_t sizeBytes,
                                  std::optional<std::string> sha256, bool isProjector, std::string_view revision,
                                  std::optional<std::string> host = std::nullopt);
};

struct DownloadRequest {
  std::string localModelID;
  std::string displayName;
  std::optional<std::string> hfRepo;
  std::vector<DownloadFile> files;   // in download order; never empty once enqueued
  std::string destinationDirectory;  // absolute, standardised path
  StorageKit::RegistrationContext registration;

  DownloadRequest() = default;
  // Stores the folder's standardised path and fills an absent registration
  // id, displayName and hfRepo with the request's own values.
  DownloadRequest(std::string localModelID, std::string displayName, std::optional<std::string> hfRepo,
                  std::vector<DownloadFile> files, const std::filesystem::path& destinationDirectory,
                  StorageKit::RegistrationContext registration);

  bool operator==(const DownloadRequest&) const = default;

  // Sum of every file's size, saturating.
  std::uint64_t totalBytes() const;
  std::filesystem::path destinationURL() const { return destinationDirectory; }
  // The first file that is not a projector.
  const DownloadFile* primaryFile() const;
  // The folder holding the shallowest "config.json" of an MLX download;
  // nothing when any file is a GGUF or no file is a "config.json".
  std::optional<std::filesystem::path> modelFolder() const;

  // Compact JSON, keys sorted, absent optionals left out.
  std::string jsonText() const;
  // Throws OrvaneCore::DecodingError when the text is not a request.
  static DownloadRequest fromJSONText(std::string_view text);
};

OrvaneCore::JSON toJSON(const DownloadFile& file, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, DownloadFile& file);
OrvaneCore::JSON toJSON(const DownloadRequest& request, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, DownloadRequest& request);

}  // namespace DownloadKit
