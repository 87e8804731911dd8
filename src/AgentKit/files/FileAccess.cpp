// The access tests and denial texts of FileTools.
#include <AgentKit/files/FileTools.hpp>

#include <sys/PathPieces.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

// EROFS counts as a denial too, so a read-only file system is reported like missing permissions;
// other errors, such as ENOENT, are left to the caller.
bool isDenialErrno(int e) { return e == EPERM || e == EACCES || e == EROFS; }

namespace {

std::optional<int> denialErrno(int e) { return isDenialErrno(e) ? std::optional<int>(e) : std::nullopt; }

}  // namespace

FileTools::FileTools(ProjectRoot root) : FileTools(std::move(root), Limits{}, true) {}

// Finds out by really opening the path, and closes it again at once. Nothing is returned both on
// success and on a failure that isn't a denial, so an empty result doesn't prove that the path can
// be opened.
std::optional<int> FileTools::openErrno(const std::string& path, bool isFolder) {
  if (isFolder) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return denialErrno(errno);
    ::closedir(dir);
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the process's controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return denialErrno(errno);
  ::close(fd);
  return std::nullopt;
}

// Finds the outermost obstacle to reading a path. For "a/b/c.txt" it tests the root, "a" and "a/b"
// for search permission, then the file itself, and reports the first that refuses. The order
// matters: behind a closed folder, nothing can be said about the target.
std::optional<PermissionDenial> FileTools::readDenial(const ResolvedPath& resolved) const {
  const std::string location = resolved.url.string();
  if (location.rfind(root_.path(), 0) != 0) return std::nullopt;
  const auto components = sys::pathPieces(resolved.relative);
  std::string prefix;
  for (std::size_t i = 0; i < components.size(); ++i) {
    std::string folder = prefix.empty() ? root_.path() : root_.path() + "/" + prefix;
    // The prefix is still the parent here, and empty for the root, so the denial names the folder
    // that blocks and not the target. A missing folder isn't a denial; the loop goes on and the
    // lstat below ends with no result.
    if (::access(folder.c_str(), X_OK) != 0 && isDenialErrno(errno))
      return PermissionDenial{prefix, true, errno == EPERM, false};
    if (!prefix.empty()) prefix += '/';
    prefix += components[i];
  }
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) {
    if (isDenialErrno(errno)) return PermissionDenial{resolved.relative, false, errno == EPERM, false};
    return std::nullopt;
  }
  // The type comes from lstat, so a symbolic link to a folder counts as a non-folder here and is
  // tested with open, which follows it.
  bool isFolder = S_ISDIR(st.st_mode);
  if (auto e = openErrno(location, isFolder)) return PermissionDenial{resolved.relative, isFolder, *e == EPERM, false};
  return std::nullopt;
}

// Looks for a permission error in an exception and in the causes nested in it. The deepest cause
// is asked first, and an outer error counts only when the inner ones yield nothing.
std::optional<int> FileTools::permissionErrno(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    try {
      // A nested exception can only be examined by throwing it again; one not derived from
      // std::exception is dropped, and the search goes on with the outer error.
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
      if (auto e = permissionErrno(inner)) return e;
    } catch (...) {}
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const auto& category = system->code().category();
    // Only these two categories carry errno values; the same number in another category would mean
    // something else.
    if (category == std::generic_category() || category == std::system_category())
      return denialErrno(system->code().value());
  }
  return std::nullopt;
}

// Builds the refusal from three parts: what happened, what not to do, and how the user can help.
// The wording depends on whether the denial is about the path itself or a folder above it, since
// in the second case even the target's existence is unknown.
std::string FileTools::permissionRefusal(std::string_view path, std::string_view verb, const PermissionDenial& denial) {
  std::string target = path.empty() ? "." : std::string(path);
  std::string folder = denial.path.empty() ? "the project folder" : "the folder '" + denial.path + "'";
  // Compares the path as given and not `target`, so that for the project root the two empty
  // strings match.
  bool aboutTarget = denial.path == path;
  std::string v(verb);
  std::string text;
  if (denial.forWriting) {
    text = "'" + target + "' can't be " + v + ": permission denied (" +
           (aboutTarget ? std::string("the file") : folder) + " is read-only). ";
  } else if (aboutTarget && denial.isFolder) {
    text = "'" + target +
           "' is a folder that can't be opened: permission denied, so its contents are unknown (it is not known to be "
           "empty). ";
  } else if (aboutTarget) {
    text = "'" + target + "' exists but can't be " + v + ": permission denied. ";
  } else {
    std::string capitalised = folder;
    // Both forms of `folder` begin with "the", so replacing the first letter is enough to start a
    // sentence.
    capitalised[0] = 'T';
    text = "'" + target + "' can't be " + v + ": permission denied. " + capitalised + " can't be opened, so whether '" +
           target + "' exists is unknown. ";
  }
  text +=
      "Don't create, overwrite or delete it, and don't try another tool or a command to get around this; tell the "
      "user. ";
  // EPERM gets its own advice because changing the mode bits wouldn't lift such a block; other
  // denials get the chmod hint.
  if (denial.notPermitted)
    text +=
        "The system blocks Orvane here (operation not permitted), for example by a security policy or an immutable "
        "file; the user can lift that, Orvane can't.";
  else
    text +=
        "The user can change its permissions, for example with the file manager's Properties → Permissions or with "
        "chmod.";
  return text;
}

std::string FileTools::deniedNote(const std::vector<std::string>& folders, const std::vector<std::string>& files,
                                  std::string_view verb) {
  if (folders.empty() && files.empty()) return {};
  std::vector<std::string> items;
  // Folders come first and end in a slash to tell them from files; the project root, an empty
  // string, shows as "./".
  for (const auto& f : folders) items.push_back((f.empty() ? std::string(".") : f) + "/");
  items.insert(items.end(), files.begin(), files.end());
  std::string listed;
  // At most 20 names are listed and the rest only counted: 23 items give 20 names and "and 3
  // more".
  for (std::size_t i = 0; i < items.size() && i < 20; ++i) listed += (i ? ", " : "") + items[i];
  if (items.size() > 20) listed += " and " + std::to_string(items.size() - 20) + " more";
  return "\n(Permission denied, not " + std::string(verb) + ": " + listed +
         ". Their contents are unknown; don't assume they are empty or missing, and don't create or overwrite files "
         "there.)";
}

}  // namespace AgentKit
