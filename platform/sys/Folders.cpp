/*
 * Works out where the application keeps its files and where the user's standard folders are.
 * fromEnvironment builds the four application folders through one rule, pick, which falls back to
 * homeFolder; under builds the same set below one root. Both only compute paths, and create makes
 * the folders. userDirectories parses user-dirs.dirs, and documents looks up one entry of it.
 */
#include <sys/Folders.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {
namespace fs = std::filesystem;

namespace {

constexpr const char* appFolder = "orvane";

std::optional<std::string> processGetenv(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

fs::path homeFolder(const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (auto home = getenv("HOME"); home && !home->empty()) return *home;
  // getpwuid returns storage that a later call may overwrite; the returned path is a copy.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home folder: HOME is not set");
}

}  // namespace

Folders Folders::fromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenvIn) {
  auto getenv = getenvIn ? getenvIn : processGetenv;
  // The XDG rules: a variable that is unset, empty or relative is ignored.
  // HOME is looked up only when some variable needs its default.
  auto pick = [&](const char* variable, const char* underHome) {
    // XDG_CONFIG_HOME=/srv/cfg gives /srv/cfg/orvane; when it is unset and HOME=/home/me, the next
    // line gives /home/me/.config/orvane.
    if (auto v = getenv(variable); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v) / appFolder;
    return homeFolder(getenv) / underHome / appFolder;
  };
  Folders f;
  f.config = pick("XDG_CONFIG_HOME", ".config");
  f.data = pick("XDG_DATA_HOME", ".local/share");
  f.state = pick("XDG_STATE_HOME", ".local/state");
  f.cache = pick("XDG_CACHE_HOME", ".cache");
  return f;
}

Folders Folders::under(const fs::path& root) {
  // The values are matched by position, so their order has to follow the fields of Folders.
  return Folders{root / "config" / appFolder, root / "data" / appFolder, root / "state" / appFolder,
                 root / "cache" / appFolder};
}

void Folders::create() const {
  for (const auto& p : {config, data, state, cache}) fs::create_directories(p);
}

std::map<std::string, fs::path> Folders::userDirectories(const fs::path& home) {
  std::map<std::string, fs::path> out;
  // O_NONBLOCK keeps the open from waiting when a FIFO has this name; the fstat check then passes
  // over anything but a regular file.
  const int fd = ::open((home / ".config" / "user-dirs.dirs").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const auto n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // XDG_DOCUMENTS_DIR="$HOME/Dokumente"
    const auto eq = line.find('=');
    if (!line.starts_with("XDG_") || eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    // The prefix and suffix take eight characters. "XDG_DIR" passes both tests with only seven, as
    // they share the underscore, and without the length check key.size() - 8 would wrap around.
    if (!key.ends_with("_DIR") || key.size() <= 8) continue;
    auto value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fs::path folder;
    if (value.starts_with("$HOME/"))
      folder = home / value.substr(6);
    else if (value.starts_with("/"))
      folder = fs::path(value);
    else
      continue;
    // "XDG_DOCUMENTS_DIR" has 17 characters, so nine are taken after the prefix: "DOCUMENTS". A
    // name given twice keeps its last usable value.
    out[std::string(key.substr(4, key.size() - 8))] = folder.lexically_normal();
  }
  return out;
}

fs::path Folders::documents(const fs::path& home) {
  const auto all = userDirectories(home);
  const auto found = all.find("DOCUMENTS");
  return found != all.end() ? found->second : home / "Documents";
}

}  // namespace sys
