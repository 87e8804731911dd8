#include <AgentKit/project/ProjectRoot.hpp>

#include <OrvaneCore/text/Glob.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <sys/Folders.hpp>
#include <sys/PathPieces.hpp>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

using Pieces = std::vector<std::string>;

Pieces split(std::string_view path) {
  auto views = sys::pathPieces(path);
  return {views.begin(), views.end()};
}

std::string join(const Pieces& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < pieces.size(); ++i) {
    if (i > from) out += '/';
    out += pieces[i];
  }
  return out;
}

std::string absolute(const Pieces& pieces, std::size_t count) { return "/" + join(pieces, 0, count); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buffer(PATH_MAX, '\0');
  auto n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "." dropped, ".." removes the previous component (ignored at the top).
Pieces lexicallyNormal(std::string_view path) {
  Pieces out;
  for (auto& piece : split(path)) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// Names compared as the user sees them: composed and lower-cased.
bool sameName(std::string_view a, std::string_view b) {
  return OrvaneCore::Glob::normalize(a) == OrvaneCore::Glob::normalize(b);
}

bool lowercasePrefix(std::string_view text, std::string_view prefix) {
  auto t = OrvaneCore::TextUnits::lowercased(text);
  auto p = OrvaneCore::TextUnits::lowercased(prefix);
  return t.compare(0, p.size(), p) == 0;
}

// The standard folders of the home folder, as paths below it: the usual
// names, then those that ~/.config/user-dirs.dirs gives (localised names).
Pieces standardFolders(const std::string& home) {
  Pieces names{"Desktop", "Documents", "Downloads", "Music", "Pictures", "Public", "Templates", "Videos"};
  for (const auto& [name, folder] : sys::Folders::userDirectories(home)) {
    const std::string value = folder.string();
    if (!value.starts_with(home + "/")) continue;
    std::string below = join(lexicallyNormal(value.substr(home.size() + 1)), 0, SIZE_MAX);
    if (below.empty()) continue;
    bool known = false;
    for (const auto& n : names) known = known || n == below;
    if (!known) names.push_back(below);
  }
  return names;
}

}  // namespace

RootRefusal::RootRefusal(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
  switch (kind_) {
    case Kind::broadFolder:
      message_ = payload_ + " holds far more than one project. Pick a specific project folder inside it.";
      break;
    case Kind::systemFolder: message_ = payload_ + " is a system folder. Pick a specific project folder."; break;
    case Kind::notADirectory: message_ = "That isn't a folder. Pick a specific project folder."; break;
  }
}

ProjectRoot::ProjectRoot(const std::filesystem::path& url) {
  auto real = realPath(url.string());
  if (!real) throw RootRefusal::notADirectory();
  auto fd = std::make_shared<sys::FileDescriptor>(::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd->valid() || ::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) throw RootRefusal::notADirectory();
  path_ = *real;
  url_ = path_;
  components_ = split(path_);
  descriptor_ = std::move(fd);
}

ProjectRoot ProjectRoot::validated(const std::filesystem::path& folder, const std::filesystem::path& home) {
  ProjectRoot root(folder);
  const std::string homePath = realPath(home.string()).value_or(home.string());
  const std::string& r = root.path_;
  if (r == "/") throw RootRefusal::systemFolder("/");
  if (sameName(r, homePath)) throw RootRefusal::broadFolder("Your home folder");
  for (const auto& name : standardFolders(homePath))
    if (sameName(r, homePath + "/" + name)) throw RootRefusal::broadFolder("The " + name + " folder");

  // Hidden folders of the home folder (.config, .ssh, .local ...) hold settings and keys.
  const Pieces homePieces = split(homePath);
  if (root.components_.size() > homePieces.size()) {
    bool below = true;
    for (std::size_t i = 0; i < homePieces.size() && below; ++i) below = sameName(homePieces[i], root.components_[i]);
    if (below && root.components_[homePieces.size()].starts_with(".")) throw RootRefusal::systemFolder(r);
  }

  static const char* const systemFolders[] = {"/bin",   "/boot",  "/dev", "/etc", "/home", "/lib",  "/lib32",
                                              "/lib64", "/media", "/mnt", "/opt", "/proc", "/root", "/run",
                                              "/sbin",  "/snap",  "/srv", "/sys", "/tmp",  "/usr",  "/var"};
  for (std::string_view entry : systemFolders) {
    if (sameName(r, entry)) throw RootRefusal::systemFolder(r);
    if (!lowercasePrefix(r, std::string(entry) + "/")) continue;
    if (lowercasePrefix(r, homePath + "/")) continue;  // inside the user's own home
    if (entry == "/var" && lowercasePrefix(r, "/var/tmp/")) continue;
    if (entry == "/tmp" || entry == "/opt" || entry == "/mnt" || entry == "/media") continue;
    throw RootRefusal::systemFolder(r);
  }
  return root;
}

bool ProjectRoot::contains(const Pieces& location) const {
  // Exact comparison: on a file system that tells letter cases apart, a
  // folder whose name differs only in case is another folder.
  if (location.size() < components_.size()) return false;
  for (std::size_t i = 0; i < components_.size(); ++i)
    if (location[i] != components_[i]) return false;
  return true;
}

ResolvedPath ProjectRoot::resolve(std::string_view given, bool forWriting) const {
  const std::string trimmed{OrvaneCore::TextUnits::trimmed(given)};
  if (trimmed.empty()) throw PathError::empty();
  if (trimmed == "~" || trimmed.starts_with("~/")) throw PathError::outsideRoot(trimmed);

  std::string text = trimmed;
  if (text.starts_with("file://")) {
    if (auto url = OrvaneCore::URLParts::parse(text)) {
      if (auto decoded = OrvaneCore::percentDecoded(url->path)) text = *decoded;
    }
  }
  // No file name holds a NUL; the system calls below would stop reading there.
  if (text.find('\0') != std::string::npos) throw PathError::notFound(trimmed);

  const std::string full = text.starts_with("/") ? text : path_ + "/" + text;
  Pieces stack;
  for (auto& piece : split(full)) {
    if (piece == ".") continue;
    if (piece == "..") {
      if (stack.empty()) throw PathError::outsideRoot(trimmed);
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(piece));
  }

  // The deepest ancestor that exists, or is a link (a dangling one included).
  std::size_t j = stack.size();
  std::string candidate = absolute(stack, j);
  // Nothing can exist at a path longer than the system can name; this also
  // bounds the walks below on hostile input.
  if (candidate.size() >= PATH_MAX) throw PathError::notFound(trimmed);
  while (j > 0 && !exists(candidate) && !isLink(candidate)) {
    --j;
    candidate = absolute(stack, j);
  }

  if (auto real = realPath(candidate)) {
    Pieces location = split(*real);
    location.insert(location.end(), stack.begin() + static_cast<std::ptrdiff_t>(j), stack.end());
    if (!contains(location)) throw explainEscape(trimmed, stack);
    ResolvedPath out;
    out.relative = join(location, components_.size(), location.size());
    if (forWriting && !out.relative.empty() &&
        OrvaneCore::TextUnits::lowercased(location[components_.size()]) == ".git")
      throw PathError::gitReadOnly(out.relative);
    out.url = out.relative.empty() ? url_ : std::filesystem::path(absolute(location, location.size()));
    return out;
  }
  if (isLink(candidate)) {
    auto destination = readLink(candidate);
    if (!destination) throw PathError::outsideRoot(trimmed);
    std::string target = destination->starts_with("/") ? *destination : parentOf(candidate) + "/" + *destination;
    if (contains(lexicallyNormal(target))) throw PathError::notFound(trimmed);
  }
  throw explainEscape(trimmed, stack);
}

PathError ProjectRoot::explainEscape(const std::string& trimmed, const Pieces& stack) const {
  const std::size_t rootCount = components_.size();
  if (!(stack.size() > rootCount && contains(stack))) return PathError::outsideRoot(trimmed);
  for (std::size_t i = rootCount + 1; i <= stack.size(); ++i) {
    const std::string prefix = absolute(stack, i);
    if (!isLink(prefix)) continue;
    auto destination = readLink(prefix);
    if (!destination) continue;
    std::string full = *destination;
    if (!full.starts_with("/")) {
      const std::string parent = absolute(stack, i - 1);
      full = realPath(parent).value_or(parent) + "/" + full;
    }
    const Pieces normal = lexicallyNormal(full);
    const std::string target = absolute(normal, normal.size());
    if (contains(split(realPath(target).value_or(target)))) continue;

    const std::string link = join(stack, rootCount, i);
    const std::string path = trimmed.starts_with("/") ? join(stack, rootCount, stack.size()) : trimmed;
    std::string shown = target;
    // A link to another entry inside the project that itself leads out: name
    // where the chain really ends.
    auto targetPieces = split(target);
    if (!targetPieces.empty()) {
      if (auto parent = realPath(parentOf(target))) {
        Pieces through = split(*parent);
        through.push_back(targetPieces.back());
        if (contains(through)) shown = realPath(target).value_or(target);
      }
    }
    return PathError::linkOutside(path, link, shown);
  }
  return PathError::outsideRoot(trimmed);
}

std::optional<std::string> ProjectRoot::relativePath(const std::filesystem::path& url) const {
  auto pieces = lexicallyNormal(url.string());
  if (pieces.size() < components_.size()) return std::nullopt;
  return join(pieces, components_.size(), pieces.size());
}

sys::FileDescriptor ProjectRoot::open(const ResolvedPath& resolved, int flags) const {
  return openBeneath(descriptor(), resolved.relative, flags);
}

}  // namespace AgentKit
