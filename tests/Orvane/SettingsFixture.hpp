// A settings file in a fresh folder, and the stored values the tests write
// into it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/SettingsStore.hpp>

#include "support/TempDirectory.hpp"

namespace settingstest {

inline sys::SettingValue jsonData(const std::string& text) {
  return sys::SettingValue(sys::Data(text.begin(), text.end()));
}
inline sys::SettingValue stringList(std::initializer_list<std::string> items) {
  return sys::SettingValue(sys::StringList(items));
}
inline sys::SettingValue dictionary(std::initializer_list<std::pair<const std::string, sys::SettingValue>> items) {
  return sys::SettingValue(sys::Dictionary(items));
}

struct SettingsFile {
  TestSupport::TempDirectory folder;
  std::filesystem::path file = folder.path() / "config" / "settings.json";

  // A store on the file, with `values` written first.
  std::unique_ptr<sys::SettingsStore> store(
      std::initializer_list<std::pair<const std::string, sys::SettingValue>> values = {}) const {
    auto s = std::make_unique<sys::SettingsStore>(file);
    for (const auto& [k, v] : values) s->set(k, v);
    return s;
  }
};

}  // namespace settingstest
