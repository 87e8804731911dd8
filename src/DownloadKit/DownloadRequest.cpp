/*
 * Describes what a download fetches and where it goes, and turns that into JSON and back. Files
 * get their addresses from huggingFace, and the request's constructor tidies the folder and fills
 * gaps in the registration. The remaining methods derive facts from the file list on each call,
 * such as its total size or model folder. Reading from JSON sets the fields directly, without the
 * constructor's tidying and filling.
 */
#include <DownloadKit/DownloadRequest.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <limits>

#include <CatalogKit/HFClient.hpp>
#include <OrvaneCore/net/URLParts.hpp>

namespace DownloadKit {
namespace {

// The non-empty "/"-separated pieces of a text.
std::vector<std::string_view> pieces(std::string_view text) {
  // "a//b/" gives "a" and "b". The results are views into the text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Repo "org/model", revision "main" and path "dir//m.gguf" give a URL ending in
// /org/model/resolve/main/dir/m.gguf. The repo and path are split first so that their slashes
// remain separators, while the revision is encoded as a single segment. relativePath keeps the
// path as given, with its empty pieces.
DownloadFile DownloadFile::huggingFace(std::string_view repo, std::string_view path, std::uint64_t sizeBytes,
                                       std::optional<std::string> sha256, bool isProjector, std::string_view revision,
                                       std::optional<std::string> host) {
  std::string url = host ? *host : CatalogKit::HFClient::defaultBaseURL();
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto append = [&](std::string_view segment) {
    url += '/';
    url += OrvaneCore::percentEncoded(segment);
  };
  for (auto piece : pieces(repo)) append(piece);
  append("resolve");
  append(revision);
  for (auto piece : pieces(path)) append(piece);
  return DownloadFile{std::move(url), std::string(path), sizeBytes, std::move(sha256), isProjector};
}

DownloadRequest::DownloadRequest(std::string localModelID, std::string displayName, std::optional<std::string> hfRepo,
                                 std::vector<DownloadFile> files, const std::filesystem::path& destinationDirectory,
                                 StorageKit::RegistrationContext registration)
    : localModelID(std::move(localModelID)),
      displayName(std::move(displayName)),
      hfRepo(std::move(hfRepo)),
      files(std::move(files)),
      destinationDirectory(destinationDirectory.lexically_normal().string()),
      registration(std::move(registration)) {
  // A trailing separator is not part of a standardised folder path.
  while (this->destinationDirectory.size() > 1 && this->destinationDirectory.back() == '/')
    this->destinationDirectory.pop_back();
  // Values already set in the registration win; only missing ones are taken from the request. The
  // this-> is needed, because the bare names are the constructor's parameters, which have been
  // moved from.
  if (!this->registration.id) this->registration.id = this->localModelID;
  if (!this->registration.displayName) this->registration.displayName = this->displayName;
  if (!this->registration.hfRepo) this->registration.hfRepo = this->hfRepo;
}

std::uint64_t DownloadRequest::totalBytes() const {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    // An overflowing total stays at the largest value, for which requiredSpace returns nothing, so
    // a download of that size is refused whenever the free space is known.
    if (sum > std::numeric_limits<std::uint64_t>::max() - f.sizeBytes) return std::numeric_limits<std::uint64_t>::max();
    sum += f.sizeBytes;
  }
  return sum;
}

// The first file in list order that is not a projector, or null when there is none. The pointer
// refers into files and is valid only while that list is unchanged.
const DownloadFile* DownloadRequest::primaryFile() const {
  for (const auto& f : files)
    if (!f.isProjector) return &f;
  return nullptr;
}

// Finds the folder of a model made of several files by its config.json. A single .gguf file, in
// upper or lower case, means there is no such folder, and so does a list without config.json.
std::optional<std::filesystem::path> DownloadRequest::modelFolder() const {
  const DownloadFile* chosen = nullptr;
  std::size_t chosenDepth = 0;
  for (const auto& f : files) {
    std::string lower = textcoding::asciiLowercased(f.relativePath);
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".gguf") == 0) return std::nullopt;
  }
  for (const auto& f : files) {
    auto parts = pieces(f.relativePath);
    auto slash = f.relativePath.rfind('/');
    // Taken from the raw path and not from the pieces, so "config.json/" has an empty last name
    // and does not match.
    std::string_view last = slash == std::string::npos ? std::string_view(f.relativePath)
                                                       : std::string_view(f.relativePath).substr(slash + 1);
    if (last != "config.json") continue;
    // The config.json nearest the top wins, and the first one on a tie: of "a/b/config.json" with
    // three pieces and "a/config.json" with two, the second is chosen and the result is the
    // destination's "a".
    if (!chosen || parts.size() < chosenDepth) {
      chosen = &f;
      chosenDepth = parts.size();
    }
  }
  if (!chosen) return std::nullopt;
  std::filesystem::path folder = destinationDirectory;
  auto parts = pieces(chosen->relativePath);
  // Leaves out the last piece, the file name; a config.json at the top gives the destination
  // folder itself.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= std::string(parts[i]);
  return folder.lexically_normal();
}

std::string DownloadRequest::jsonText() const {
  OrvaneCore::JSONEncoder encoder;
  encoder.sortedKeys = true;
  return encoder.encode(*this);
}

DownloadRequest DownloadRequest::fromJSONText(std::string_view text) {
  return OrvaneCore::JSONDecoder().decode<DownloadRequest>(text);
}

// The keys must match those in fromJSON below, and renaming one would leave text saved earlier
// without the expected field.
OrvaneCore::JSON toJSON(const DownloadFile& f, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  e.put(j, "url", f.url);
  e.put(j, "relativePath", f.relativePath);
  e.put(j, "sizeBytes", f.sizeBytes);
  e.put(j, "sha256", f.sha256);
  e.put(j, "isProjector", f.isProjector);
  return j;
}

void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, DownloadFile& f) {
  f.url = d.field<std::string>(j, "url");
  f.relativePath = d.field<std::string>(j, "relativePath");
  f.sizeBytes = d.field<std::uint64_t>(j, "sizeBytes");
  // The only field read as optional, in line with its type; a file may come without a checksum.
  f.sha256 = d.optionalField<std::string>(j, "sha256");
  f.isProjector = d.field<bool>(j, "isProjector");
}

OrvaneCore::JSON toJSON(const DownloadRequest& r, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  e.put(j, "localModelID", r.localModelID);
  e.put(j, "displayName", r.displayName);
  e.put(j, "hfRepo", r.hfRepo);
  e.put(j, "files", r.files);
  e.put(j, "destinationDirectory", r.destinationDirectory);
  e.put(j, "registration", r.registration);
  return j;
}

// The folder is taken as written, so text made elsewhere should already hold it in the form the
// constructor gives it.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, DownloadRequest& r) {
  r.localModelID = d.field<std::string>(j, "localModelID");
  r.displayName = d.field<std::string>(j, "displayName");
  r.hfRepo = d.optionalField<std::string>(j, "hfRepo");
  r.files = d.field<std::vector<DownloadFile>>(j, "files");
  r.destinationDirectory = d.field<std::string>(j, "destinationDirectory");
  r.registration = d.field<StorageKit::RegistrationContext>(j, "registration");
}

}  // namespace DownloadKit
