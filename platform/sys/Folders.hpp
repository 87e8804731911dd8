// The application's folders, following the XDG base directories: settings under
// $XDG_CONFIG_HOME, data under $XDG_DATA_HOME, logs and other state under
// $XDG_STATE_HOME and caches under $XDG_CACHE_HOME, each in an "orvane" folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sys {

struct Folders {
  std::filesystem::path config;  // settings.json, secrets/
  std::filesystem::path data;    // models, engines, the database
  std::filesystem::path state;   // logs/
  std::filesystem::path cache;

  // From the environment: each XDG variable when it holds an absolute path,
  // else its default under $HOME (~/.config, ~/.local/share, ~/.local/state,
  // ~/.cache). `getenv` is a parameter so that tests need not touch the
  // process environment.
  static Folders fromEnvironment(const std::function<std::optional<std::string>(const char*)>& getenv = {});
  // All four under one root (root/config/orvane, ...): for tests.
  static Folders under(const std::filesystem::path& root);

  std::filesystem::path logs() const { return state / "logs"; }
  std::filesystem::path settingsFile() const { return config / "settings.json"; }
  std::filesystem::path secretsFolder() const { return config / "secrets"; }

  // Creates the four folders (and their parents) when missing.
  void create() const;

  // The person's standard folders as ~/.config/user-dirs.dirs names them, by
  // the name between "XDG_" and "_DIR" ("DOCUMENTS" -> /home/me/Dokumente).
  // Values are "$HOME/..." or absolute paths; others are skipped. Empty when
  // the file is missing or not a regular file of at most 64 KiB.
  static std::map<std::string, std::filesystem::path> userDirectories(const std::filesystem::path& home);
  // The DOCUMENTS entry, else ~/Documents.
  static std::filesystem::path documents(const std::filesystem::path& home);
};

}  // namespace sys
