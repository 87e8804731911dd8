/*
 * Checks where the config, data, state and cache folders land for a given environment or test
 * root, and how the user's own directories are read from their file. Environments are passed in as
 * a lookup function, so the process's real variables play no part. The other tests work in a
 * temporary folder and compare whole paths.
 */
#include <sys/Folders.hpp>

#include "TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

struct FolderCase {
  const char* name;
  std::map<std::string, std::string> env;
  sys::Folders expected;
};

TEST(Folders, FollowTheXDGVariablesAndTheirDefaults) {
  const std::vector<FolderCase> cases = {
      {"defaults under HOME",
       {{"HOME", "/home/u"}},
       {"/home/u/.config/orvane", "/home/u/.local/share/orvane", "/home/u/.local/state/orvane",
        "/home/u/.cache/orvane"}},
      {"all set",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_CACHE_HOME", "/k"}},
       {"/c/orvane", "/d/orvane", "/s/orvane", "/k/orvane"}},
      {"empty and relative values are ignored",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_STATE_HOME", "/s"}},
       {"/home/u/.config/orvane", "/home/u/.local/share/orvane", "/s/orvane", "/home/u/.cache/orvane"}},
  };
  for (const auto& c : cases) {
    // The lookup tells an unset variable (nullopt) from one set to an empty text. The third case
    // needs this: XDG_CONFIG_HOME is "" there and must still give /home/u/.config/orvane.
    auto f = sys::Folders::fromEnvironment([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(f.config, c.expected.config) << c.name;
    EXPECT_EQ(f.data, c.expected.data) << c.name;
    EXPECT_EQ(f.state, c.expected.state) << c.name;
    EXPECT_EQ(f.cache, c.expected.cache) << c.name;
  }
}

TEST(Folders, UnderARootForTestsAndCreated) {
  systest::TempFolder tmp;
  auto f = sys::Folders::under(tmp.path());
  f.create();
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "config/orvane"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "state/orvane"));
  EXPECT_EQ(f.logs(), tmp.path() / "state/orvane/logs");
  EXPECT_EQ(f.settingsFile(), tmp.path() / "config/orvane/settings.json");
}

TEST(Folders, UserDirectoriesFromTheirFile) {
  systest::TempFolder tmp;
  const auto home = tmp.path();
  // Without a user-dirs.dirs the map is empty, yet documents() still answers, with Documents under
  // the home.
  EXPECT_TRUE(sys::Folders::userDirectories(home).empty());
  EXPECT_EQ(sys::Folders::documents(home), home / "Documents");

  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                        "XDG_MUSIC_DIR=\"/srv/music/../Musik\"\n"
                                                        "XDG_VIDEOS_DIR=\"relative/Videos\"\n"
                                                        "OTHER_DIR=\"$HOME/x\"\n";
  const auto dirs = sys::Folders::userDirectories(home);
  // Two of the four entries survive: $HOME becomes the folder passed in, and /srv/music/../Musik
  // is reduced to /srv/Musik. The relative path and the name without the XDG_ prefix are left out.
  EXPECT_EQ(dirs,
            (std::map<std::string, std::filesystem::path>{{"DOCUMENTS", home / "Dokumente"}, {"MUSIC", "/srv/Musik"}}));
  EXPECT_EQ(sys::Folders::documents(home), home / "Dokumente");
}

}  // namespace
