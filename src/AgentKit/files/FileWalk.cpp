// Path resolution, the shared tree walk and the listing tools of FileTools.
#include <AgentKit/files/FileTools.hpp>

#include <AgentKit/project/IgnoreRules.hpp>
#include <AgentKit/tools/ToolCallError.hpp>
#include <OrvaneCore/text/FinderOrder.hpp>
#include <OrvaneCore/text/Glob.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

namespace TextUnits = OrvaneCore::TextUnits;

bool isWalkDenialErrno(int e) { return e == EPERM || e == EACCES || e == EROFS; }

struct Entry {
  std::string name;
  bool isFolder;
};

// The entries of an open folder (the descriptor is taken over), sorted in
// the file manager's order. A link is never a folder; an entry whose type
// cannot be read counts as a file.
std::optional<std::vector<Entry>> readEntries(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return std::nullopt;
  }
  std::vector<Entry> entries;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isFolder});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return OrvaneCore::finderLess(a.name, b.name); });
  return entries;
}

struct Walker {
  const FileTools& tools;
  const FileTools::Visitor& visit;
  std::vector<std::string> unopened;
  bool stopped = false;

  // `fd` is the folder opened (or -1 with errno set when that failed).
  void walkFolder(int fd, const std::string& relative, std::int64_t level, const IgnoreRules& rules) {
    if (tools.limits.listDepth < level) {
      if (fd >= 0) ::close(fd);
      return;
    }
    std::optional<std::vector<Entry>> entries;
    if (fd >= 0) entries = readEntries(fd);
    if (!entries) {
      if (isWalkDenialErrno(errno)) unopened.push_back(relative);
      return;
    }
    for (const auto& entry : *entries) {
      if (stopped) return;
      std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (rules.matches(path, entry.isFolder)) continue;
      WalkStep step = visit(path, entry.isFolder);
      if (step == WalkStep::stop) {
        stopped = true;
        return;
      }
      if (!entry.isFolder || step != WalkStep::proceed) continue;
      IgnoreRules inner = rules;
      int child = -1;
      if (tools.limits.listDepth >= level + 1) {
        inner.addIgnoreFiles(path, tools.root().url());
        // Opened below the root one component at a time, never through a link.
        child = openBeneath(tools.root().descriptor(), path, O_RDONLY | O_DIRECTORY).release();
      }
      walkFolder(child, path, level + 1, inner);
    }
  }
};

std::string shown(const std::string& relative) { return relative.empty() ? "." : relative; }

}  // namespace

ResolvedPath FileTools::resolve(std::string_view path, bool forWriting) const {
  std::string trimmed{TextUnits::trimmed(path)};
  if (trimmed.starts_with(GivenFiles::prefix))
    throw ToolCallError("'" + trimmed +
                        "' is a read-only copy of a file the user gave from outside the project. Only read_file opens "
                        "it; to change something, write a file inside the project.");
  try {
    return root_.resolve(path, forWriting);
  } catch (const PathError& error) {
    throw ToolCallError(error.message());
  }
}

std::vector<std::string> FileTools::walk(const ResolvedPath& under, const Visitor& visit) const {
  Walker walker{*this, visit, {}, false};
  try {
    IgnoreRules rules(root_.url());
    std::string prefix;
    for (auto piece : sys::pathPieces(under.relative)) {
      if (!prefix.empty()) prefix += '/';
      prefix += piece;
      rules.addIgnoreFiles(prefix, root_.url());
    }
    int fd = openBeneath(root_.descriptor(), under.relative, O_RDONLY | O_DIRECTORY).release();
    walker.walkFolder(fd, under.relative, 1, rules);
  } catch (...) {
    // A visitor or an allocation failed: what was gathered stands.
  }
  return walker.unopened;
}

std::string FileTools::listFiles(std::string_view path, std::optional<std::string_view> globText) const {
  ResolvedPath resolved = resolve(path, false);
  const std::string here = shown(resolved.relative);
  if (auto denial = readDenial(resolved)) throw ToolCallError(permissionRefusal(resolved.relative, "listed", *denial));
  struct stat st {};
  if (::stat(resolved.url.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    struct stat own {};
    if (::lstat(resolved.url.c_str(), &own) == 0)
      throw ToolCallError("'" + here + "' exists and is a file, not a folder. Use read_file to read it.");
    throw ToolCallError("'" + here + "' is not a directory.");
  }
  std::optional<OrvaneCore::Glob> glob;
  if (globText && !globText->empty()) glob.emplace(std::string(*globText));

  std::vector<std::string> lines;
  std::set<std::string> markedUnreadable;
  bool stopped = false;
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(limits.listEntries, 0));
  auto unopened = walk(resolved, [&](const std::string& relative, bool isFolder) {
    std::string name = resolved.relative.empty() ? relative : relative.substr(resolved.relative.size() + 1);
    if (glob) {
      if (isFolder) return WalkStep::proceed;
      bool keep = glob->isNamePattern() ? glob->matchesName(name.substr(name.rfind('/') + 1)) : glob->matchesPath(name);
      if (!keep) return WalkStep::proceed;
    }
    if (lines.size() >= cap) {
      stopped = true;
      return WalkStep::stop;
    }
    std::string full = root_.path() + "/" + relative;
    std::string line = name;
    if (isFolder) {
      line += "/";
      if (::access(full.c_str(), R_OK | X_OK) != 0 && isWalkDenialErrno(errno)) {
        line += " (permission denied: can't be opened, contents unknown)";
        markedUnreadable.insert(relative);
      }
    } else {
      struct stat own {};
      bool isLink = ::lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
      std::optional<std::string> outside;
      if (isLink) {
        try {
          root_.resolve(relative, false);
        } catch (const PathError& error) {
          if (error.kind() == PathError::Kind::linkOutside) outside = error.target();
        }
      }
      if (outside)
        line += " (link to " + *outside + ", outside the project; can't be opened)";
      else if (::access(full.c_str(), R_OK) != 0 && isWalkDenialErrno(errno))
        line += " (permission denied: can't be read)";
    }
    lines.push_back(std::move(line));
    bool deep = isFolder && name.find('/') != std::string::npos;
    return deep ? WalkStep::skipContents : WalkStep::proceed;
  });
  std::vector<std::string> folders;
  for (auto& folder : unopened)
    if (!markedUnreadable.contains(folder)) folders.push_back(folder);
  std::string note = deniedNote(folders, {}, "listed");
  if (lines.empty()) {
    if (glob) return "No files under " + here + " match " + std::string(*globText) + "." + note;
    return "(empty folder: " + here + ")" + note;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (stopped)
    out += "\n… (stopped at " + std::to_string(limits.listEntries) + " entries; narrow with a glob or a subfolder)";
  return out + note;
}

std::string FileTools::glob(std::string_view pattern, std::int64_t limit) const {
  OrvaneCore::Glob matcher{std::string(pattern)};
  std::vector<std::string> paths;
  auto unopened = walk(ResolvedPath{root_.url(), ""}, [&](const std::string& relative, bool isFolder) {
    if (isFolder) return WalkStep::proceed;
    if (matcher.matchesPath(relative)) {
      paths.push_back(relative);
      if (static_cast<std::int64_t>(paths.size()) >= limit) return WalkStep::stop;
    }
    return WalkStep::proceed;
  });
  std::string note = deniedNote(unopened, {}, "searched");
  if (paths.empty()) return "No files matched '" + std::string(pattern) + "'." + note;
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "\n" : "") + paths[i];
  return out + note;
}

std::vector<std::string> FileTools::files(std::string_view query, std::int64_t limit) const {
  std::string needle = TextUnits::lowercased(query);
  std::vector<std::string> paths;
  if (limit <= 0) return paths;
  walk(ResolvedPath{root_.url(), ""}, [&](const std::string& relative, bool isFolder) {
    if (isFolder) return WalkStep::proceed;
    if (needle.empty() || TextUnits::lowercased(relative).find(needle) != std::string::npos) {
      paths.push_back(relative);
      if (static_cast<std::int64_t>(paths.size()) >= limit) return WalkStep::stop;
    }
    return WalkStep::proceed;
  });
  return paths;
}

}  // namespace AgentKit
