#include <sys/Folders.hpp>

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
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
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home folder: HOME is not set");
}

}  // namespace

Folders Folders::fromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenvIn) {
  auto getenv = getenvIn ? getenvIn : processGetenv;
  // The XDG rules: a variable that is unset, empty or relative is ignored.
  // HOME is looked up only when some variable needs its default.
  auto pick = [&](const char* variable, const char* underHome) {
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
  return Folders{root / "config" / appFolder, root / "data" / appFolder, root / "state" / appFolder,
                 root / "cache" / appFolder};
}

void Folders::create() const {
  for (const auto& p : {config, data, state, cache}) fs::create_directories(p);
}

}  // namespace sys
