#include <OrvaneCore/composer/PastedPictures.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace OrvaneCore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PastedPicturesTest : public ::testing::Test {
 protected:
  TestSupport::TempDirectory scratch_;
  fs::path root = scratch_.path();
  fs::path folder = root / "cache" / PastedPictures::folderName;

  // Sets the modification date of the entry itself (a link is not followed).
  static void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
    auto since = when.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    struct timespec times[2] = {{seconds.count(), nanos.count()}, {seconds.count(), nanos.count()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static void touch(const fs::path& file, std::chrono::system_clock::time_point when) {
    std::ofstream(file) << "x";
    setModified(file, when);
  }
};

TEST_F(PastedPicturesTest, SavesFreshlyNamedPrivateFilesAndMakesTheFolderAgain) {
  PastedPictures pictures(folder);
  const sys::Data png{0x89, 'P', 'N', 'G'};
  auto first = pictures.save(png);
  auto second = pictures.save(png);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), folder);
  const std::string name = first->filename().string();
  ASSERT_EQ(name.size(), std::string("Pasted image 0123ABCD.png").size()) << name;
  EXPECT_TRUE(name.starts_with("Pasted image ") && name.ends_with(".png")) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 13, name.begin() + 21, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  })) << name;
  EXPECT_EQ(fs::file_size(*first), png.size());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  fs::remove_all(folder);
  auto again = pictures.save(png);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(*again));

  // A folder that cannot be made gives nothing.
  std::ofstream(root / "plain") << "x";
  EXPECT_EQ(PastedPictures(root / "plain" / "pictures").save(png), std::nullopt);
}

TEST_F(PastedPicturesTest, ContainsOnlyDirectEntriesOfItsStandardFolder) {
  PastedPictures pictures(folder / "sub" / ".." / "");
  EXPECT_EQ(pictures.folder, folder);
  struct Case {
    fs::path path;
    bool contained;
  };
  const std::vector<Case> cases{
      {folder / "a.png", true},
      {folder / "." / "b.png", true},
      {folder / "sub" / ".." / "c.png", true},
      {folder / "sub" / "d.png", false},
      {folder, false},
      {root / "other" / "a.png", false},
      {folder / ".." / "a.png", false},
      {fs::path("a.png"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pictures.contains(c.path), c.contained) << c.path;
}

TEST_F(PastedPicturesTest, RemoveDeletesOnlyItsOwnFiles) {
  PastedPictures pictures(folder);
  auto mine = pictures.save({1});
  ASSERT_TRUE(mine);
  fs::create_directories(root / "other");
  fs::path stranger = root / "other" / mine->filename();
  std::ofstream(stranger) << "keep";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "nested.png") << "keep";

  EXPECT_EQ(pictures.remove({stranger, folder / "sub" / "nested.png", *mine, folder / "missing.png"}), 1u);
  EXPECT_FALSE(fs::exists(*mine));
  EXPECT_TRUE(fs::exists(stranger));
  EXPECT_TRUE(fs::exists(folder / "sub" / "nested.png"));
}

TEST_F(PastedPicturesTest, RemoveOldDeletesEntriesAtLeastTheMaximumAgeOld) {
  PastedPictures pictures(folder);
  EXPECT_EQ(pictures.removeOld(3600), 0u);  // no folder yet: nothing to list

  fs::create_directories(folder / "sub");
  const auto now = std::chrono::system_clock::now();
  touch(folder / "fresh.png", now - 10min);
  touch(folder / "edge.png", now - 1h);
  touch(folder / "stale.png", now - 3h);
  touch(folder / "sub" / "inner.png", now - 3h);
  setModified(folder / "sub", now - 2h);
  // A link is judged by its own date and removed without touching its target.
  std::ofstream(root / "target.png") << "keep";
  fs::create_symlink(root / "target.png", folder / "link.png");
  setModified(folder / "link.png", std::chrono::system_clock::time_point{});

  EXPECT_EQ(pictures.removeOld(PastedPictures::launchMaximumAge, now), 4u);
  EXPECT_TRUE(fs::exists(folder / "fresh.png"));
  EXPECT_FALSE(fs::exists(folder / "edge.png"));
  EXPECT_FALSE(fs::exists(folder / "sub"));
  EXPECT_TRUE(fs::exists(root / "target.png"));

  EXPECT_EQ(pictures.removeOld(0, now), 1u);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PastedPictures, ApplicationFolderIsInTheUsersOwnCache) {
  auto folders = sys::Folders::under("/home/someone");
  EXPECT_EQ(PastedPictures::forUser(folders).folder, folders.cache / "Orvane-pasted-pictures");
}

}  // namespace
}  // namespace OrvaneCore
