/*
 * Maps model names and files to paths below one standardized folder, decides whether a path lies
 * inside it, and keeps a JSON index of the library there. Writing turns inside paths into relative
 * ones and flags the entry; reading joins flagged paths to the current folder again, so an index
 * still resolves after the folder has moved. Containment comes in two forms: a lexical test for
 * the index and for pruning, and one that resolves links, which guards deletion. Deleting a model
 * removes its files first and its library record afterwards.
 */
#include <StorageKit/ModelsRoot.hpp>

#include <textcoding/AsciiText.hpp>

#include <jsontext/Parse.hpp>

#include <algorithm>
#include <system_error>

#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/HashCombine.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <sys/FileUtil.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

// Splits at "/" and drops empty pieces, so "org//a:b/../c" gives "org", "a_b" and "c". The loop
// also runs at start == size, which ends the text after a trailing slash; empty text gives no
// pieces.
std::vector<std::string> sanitizedPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    std::replace(piece.begin(), piece.end(), ':', '_');
    if (!piece.empty() && piece != "." && piece != "..") pieces.push_back(std::move(piece));
    start = end + 1;
  }
  return pieces;
}

// The added slash keeps siblings out: with root "/m" the prefix is "/m/", which "/m2/a" does not
// have. The root itself does not match either.
bool insideText(const std::string& path, std::string root) {
  if (!root.ends_with('/')) root += '/';
  return path.starts_with(root);
}

// Symbolic links resolved as far as the path exists; the rest standardized.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(fs::path(standardizedPath(path)), ec);
  return ec ? standardizedPath(path) : standardizedPath(resolved.string());
}

// Looks at the link itself, so a symbolic link whose target is gone still counts as something to
// delete.
bool somethingAt(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

OrvaneCore::JSONEncoder indexEncoder() {
  OrvaneCore::JSONEncoder e;
  e.sortedKeys = true;
  e.prettyPrinted = true;
  return e;
}

}  // namespace

ModelsRoot::ModelsRoot(const fs::path& url) : url_(standardizedPath(url.string())) {}

fs::path ModelsRoot::defaultURL(const sys::Folders& folders) { return folders.data / "models"; }

ModelsRoot ModelsRoot::load(const sys::SettingsStore& settings, const sys::Folders& folders) {
  // The choice is kept as the folder's path (there are no bookmarks here);
  // anything else under the key means the default folder.
  if (auto chosen = settings.string(std::string(settingsKey)); chosen && !chosen->empty() && chosen->front() == '/')
    return ModelsRoot(*chosen);
  return ModelsRoot(defaultURL(folders));
}

// Dropping the key, instead of storing the default path, lets a later load() follow the default
// when the data folder is a different one.
void ModelsRoot::save(sys::SettingsStore& settings, const sys::Folders& folders) const {
  if (*this == ModelsRoot(defaultURL(folders)))
    settings.remove(std::string(settingsKey));
  else
    settings.set(std::string(settingsKey), sys::SettingValue(url_.string()));
}

void ModelsRoot::createIfNeeded() const { fs::create_directories(url_); }

// Text that yields no pieces, such as "" or "..", returns the root itself.
fs::path ModelsRoot::folderURL(const std::string& text) const {
  fs::path out = url_;
  for (const auto& piece : sanitizedPieces(text)) out /= piece;
  return out;
}

fs::path ModelsRoot::fileURL(const std::string& folder, const std::string& file) const {
  fs::path out = folderURL(folder);
  for (const auto& piece : sanitizedPieces(file)) out /= piece;
  return out;
}

bool ModelsRoot::contains(const std::string& path) const { return insideText(standardizedPath(path), url_.string()); }

// Both sides have to be resolved: a root reached through a link would otherwise never be a prefix
// of the resolved path.
bool ModelsRoot::containsResolvingLinks(const std::string& path) const {
  return insideText(resolvedPath(path), resolvedPath(url_.string()));
}

bool ModelsRoot::owns(const LocalModel& model) const {
  return model.source == LibrarySource::download && containsResolvingLinks(model.rootPath);
}

// With root "/models", "/models/a/b.gguf" becomes "a/b.gguf" and the root itself becomes empty
// text. writeIndex() calls this only for paths that pass contains().
std::string ModelsRoot::relativePath(const std::string& path) const {
  std::string rest = standardizedPath(path);
  const std::string root = url_.string();
  if (rest.starts_with(root)) rest.erase(0, root.size());
  rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
  return rest;
}

OrvaneCore::JSON toJSON(const ModelsRoot::Index& index, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON models = OrvaneCore::JSON::array();
  for (const auto& entry : index.models) {
    OrvaneCore::JSON j = OrvaneCore::JSON::object();
    j["model"] = e.value(entry.model);
    j["relative"] = entry.relative;
    models.push_back(std::move(j));
  }
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  j["models"] = std::move(models);
  j["updatedAt"] = e.value(index.updatedAt);
  j["version"] = index.version;
  return j;
}

void ModelsRoot::writeIndex(const std::vector<LocalModel>& models, OrvaneCore::Date updatedAt) const {
  createIfNeeded();
  Index index;
  index.updatedAt = updatedAt;
  // Taken by value because the paths are rewritten for the file while the caller's models keep
  // their absolute ones.
  for (auto model : models) {
    bool relative = false;
    if (contains(model.rootPath)) {
      model.rootPath = relativePath(model.rootPath);
      // A projector outside the folder stays absolute even in a relative entry; readIndex() tells
      // it apart by its leading "/".
      if (model.mmprojPath && contains(*model.mmprojPath)) model.mmprojPath = relativePath(*model.mmprojPath);
      relative = true;
    }
    index.models.push_back({std::move(model), relative});
  }
  const auto encoder = indexEncoder();
  sys::writeFileAtomically(indexURL(), encoder.text(toJSON(index, encoder)));
}

std::vector<LocalModel> ModelsRoot::readIndex() const {
  auto text = sys::readFileIfExists(indexURL());
  if (!text) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), indexURL().string());
  const OrvaneCore::JSONDecoder decoder;
  OrvaneCore::JSON json;
  try {
    json = jsontext::parseOrdered(*text);
  } catch (const nlohmann::json::exception& e) {
    throw OrvaneCore::DecodingError::dataCorrupted(std::string("The index is not valid JSON: ") + e.what());
  }
  if (!json.is_object()) throw OrvaneCore::DecodingError::typeMismatch("Expected an index object.");
  // Damage at the top level fails the whole read, while a damaged model entry costs only that
  // entry.
  for (const char* key : {"models", "updatedAt", "version"})
    if (!json.contains(key)) throw OrvaneCore::DecodingError::keyNotFound(key);
  (void)decoder.value<OrvaneCore::Date>(json["updatedAt"]);
  if (!json["models"].is_array()) throw OrvaneCore::DecodingError::typeMismatch("Expected an array of models.");

  std::vector<LocalModel> out;
  const std::string root = url_.string();
  for (const auto& element : json["models"]) {
    LocalModel model;
    bool relative = false;
    try {  // an entry that does not decode is skipped
      if (!element.is_object() || !element.contains("model") || !element.contains("relative")) continue;
      relative = decoder.value<bool>(element["relative"]);
      model = decoder.value<LocalModel>(element["model"]);
    } catch (const std::exception&) {
      continue;
    }
    // Joined to the present root, not the one in use when the index was written. Entries without
    // the flag pass through unchanged.
    if (relative) {
      model.rootPath = (fs::path(root) / model.rootPath).string();
      if (model.mmprojPath && !model.mmprojPath->starts_with('/'))
        model.mmprojPath = (fs::path(root) / *model.mmprojPath).string();
    }
    out.push_back(std::move(model));
  }
  return out;
}

// Removes the weights, then the projector, then emptied parent folders. The weights must go first,
// because the projector check looks for ".gguf" files beside it and would take this model's own
// shards for another model.
void ModelsRoot::removeFiles(const LocalModel& model) const {
  if (model.source != LibrarySource::download || !containsResolvingLinks(model.rootPath)) return;

  std::vector<fs::path> targets;
  if (model.format == OrvaneCore::ModelFormat::mlx)
    targets.push_back(model.rootPath);
  else
    targets = GGUFInspector::shardURLs(model.rootPath);
  // Each target is tested again, since a shard can itself be a link; one that leads outside the
  // root is left alone.
  for (const auto& target : targets)
    if (containsResolvingLinks(target.string()) && somethingAt(target)) fs::remove_all(target);

  if (model.mmprojPath && containsResolvingLinks(*model.mmprojPath) && somethingAt(*model.mmprojPath)) {
    // A projector shared with another model in its folder stays.
    bool otherModel = false;
    std::error_code ec;
    fs::directory_iterator it(fs::path(*model.mmprojPath).parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = textcoding::asciiLowercased(it->path().filename().string());
      // A ".gguf" file without "mmproj" in its name counts as a model that may need the projector.
      // Names are lowercased first, so "B.GGUF" counts too.
      if (name.ends_with(".gguf") && name.find("mmproj") == std::string::npos) {
        otherModel = true;
        break;
      }
    }
    if (!otherModel) fs::remove(*model.mmprojPath);
  }

  if (!contains(model.rootPath)) return;
  fs::path folder = fs::path(standardizedPath(model.rootPath)).parent_path();
  // Climbs one level per pass and stops at the first folder that holds anything else. For root
  // "/m" and "/m/org/x/a.gguf" it tries "/m/org/x" and then "/m/org"; contains() is false for
  // "/m", so the root itself stays.
  while (contains(folder.string())) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != ".DS_Store") return;
    // A listing that broke off proves nothing about the rest of the folder, so it is not removed.
    if (ec) return;
    fs::remove_all(folder, ec);  // only a leftover ".DS_Store" is inside
    folder = folder.parent_path();
  }
}

// Files go before the record: if removeFiles() throws, the model is still listed and the deletion
// can be tried again. An unknown id returns nothing and touches no file.
std::optional<LocalModel> ModelLibrary::deleteModel(const std::string& id, const ModelsRoot& root) {
  auto existing = model(id);
  if (!existing) return std::nullopt;
  root.removeFiles(*existing);
  return remove(id);
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::ModelsRoot::Index>::operator()(
    const StorageKit::ModelsRoot::Index& index) const noexcept {
  using StorageKit::detail::hashAll;
  // Covers the same fields that the defaulted equality compares, so a field added to Index or
  // Entry belongs here too.
  std::size_t h = hashAll(index.version, index.updatedAt.time_since_epoch().count(), index.models.size());
  for (const auto& entry : index.models) h = hashAll(h, entry.model, entry.relative);
  return h;
}
