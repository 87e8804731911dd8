#include <UpdaterKit/EngineInstaller.hpp>
#include <UpdaterKit/TimedProcess.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDirectory.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;

// One listing line in bsdtar's long format.
std::string listed(std::string_view mode, std::string_view name, std::string_view size = "0") {
  return std::string(mode) + "  0 0      0    " + std::string(size) + " Dec 18 05:07 " + std::string(name);
}

std::string listingVerdict(std::string_view listing) {
  const auto check = EngineInstaller::checkListing(listing);
  if (check.failure) return *check.failure;
  return check.overflowed ? "overflow" : std::to_string(check.totalBytes);
}

TEST(ArchiveListing, PathComponents) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(EngineInstaller::pathComponents("./bin/llama-server"), (Parts{"bin", "llama-server"}));
  EXPECT_EQ(EngineInstaller::pathComponents("a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(EngineInstaller::pathComponents("."), Parts{});
  EXPECT_EQ(EngineInstaller::pathComponents("./"), Parts{});
  EXPECT_EQ(EngineInstaller::pathComponents("/usr/bin/x"), std::nullopt);
  EXPECT_EQ(EngineInstaller::pathComponents("a/../../x"), std::nullopt);
  EXPECT_EQ(EngineInstaller::pathComponents("a/.."), std::nullopt);
}

TEST(ArchiveListing, AcceptsOrRefusesEachLine) {
  const std::string big = "18446744073709551615";
  const struct {
    std::string listing;
    std::string verdict;
  } cases[] = {
      {"", "0"},
      {"\n\n", "0"},
      {listed("drwxr-xr-x", "./") + "\n" + listed("drwxr-xr-x", ".") + "\n" +
           listed("-rwxr-xr-x", "./bin/llama-server", "120"),
       "120"},
      {listed("-rw-r--r--", "/usr/bin/x"), "/usr/bin/x points outside the archive"},
      {listed("-rw-r--r--", "a/../../x"), "a/../../x points outside the archive"},
      // Symbolic links.
      {listed("lrwxrwxrwx", "lib/libfoo.so -> libfoo.so.1"), "0"},
      {listed("lrwxrwxrwx", "lib/x -> ../y"), "0"},
      {listed("lrwxrwxrwx", "x -> ../y"), "x links outside the archive"},
      {listed("lrwxrwxrwx", "a/b/x -> ../c/../d"), "a/b/x links outside the archive"},
      {listed("lrwxrwxrwx", "lib -> /usr/lib"), "lib links outside the archive"},
      {listed("lrwxrwxrwx", "lib -> real") + "\n" + listed("-rw-r--r--", "lib/evil", "3"),
       "lib/evil is inside a symlinked folder"},
      {listed("lrwxrwxrwx", "lib -> "), "ambiguous link lib -> "},
      {listed("lrwxrwxrwx", "a -> b -> c"), "ambiguous link a -> b -> c"},
      // Hard links.
      {listed("hrw-r--r--", "bin/b link to bin/a"), "0"},
      {listed("hrw-r--r--", "bin/b link to ../a"), "bin/b links outside the archive"},
      {listed("hrw-r--r--", "bin/b link to ."), "bin/b links outside the archive"},
      {listed("lrwxrwxrwx", "lib -> real") + "\n" + listed("hrw-r--r--", "b link to lib/x"),
       "b links outside the archive"},
      // Names.
      {listed("-rw-r--r--", "notes -> here", "5"), "5"},
      {listed("-rw-r--r--", " lead", "2"), "2"},
      {listed("crw-r--r--", "dev/null"), "dev/null is not a file, folder or link"},
      {listed("prw-r--r--", "fifo"), "fifo is not a file, folder or link"},
      // Lines that are not entries; a bad line anywhere is reported before
      // a bad link.
      {"bsdtar: Damaged tar archive", "unexpected tar listing bsdtar: Damaged tar archive"},
      {"-rw-r--r--  0 0 0 12x Dec 18 05:07 name", "unexpected tar listing -rw-r--r--  0 0 0 12x Dec 18 05:07 name"},
      {listed("lrwxrwxrwx", "x -> /abs") + "\n" + "-rw-r--r--  0 0 0 -1 Dec 18 05:07 y",
       "unexpected tar listing -rw-r--r--  0 0 0 -1 Dec 18 05:07 y"},
      {"-rw-r--r--  0 0 0 1 Dec 18 05:07", "unexpected tar listing -rw-r--r--  0 0 0 1 Dec 18 05:07"},
      // Sizes.
      {listed("-rw-r--r--", "a", "4294967295") + "\n" + listed("drwxr-xr-x", "b", "1"), "4294967296"},
      {listed("-rw-r--r--", "a", big) + "\n" + listed("-rw-r--r--", "b", "1"), "overflow"},
      {listed("-rw-r--r--", "a", "18446744073709551616"),
       "unexpected tar listing " + listed("-rw-r--r--", "a", "18446744073709551616")},
  };
  for (const auto& c : cases) EXPECT_EQ(listingVerdict(c.listing), c.verdict) << c.listing;
  // A leading blank stays part of the name, which is then not absolute.
  EXPECT_EQ(listingVerdict(listed("-rw-r--r--", " /x", "7")), "7");
}

TEST(ArchiveListing, ReadsWhatBsdtarPrints) {
  TestSupport::TempDirectory temp;
  const fs::path tree = temp.path() / "tree";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  std::ofstream(tree / "bin" / "llama-server") << "#!/bin/sh\n";
  std::ofstream(tree / "lib" / "libggml.so.1") << "0123456789";
  std::ofstream(tree / "a -> b") << "x";
  fs::create_symlink("libggml.so.1", tree / "lib" / "libggml.so");
  fs::create_hard_link(tree / "lib" / "libggml.so.1", tree / "bin" / "libggml.so.1");
  const fs::path archive = temp.path() / "good.tar.gz";
  ASSERT_EQ(runTimedProcess("/usr/bin/bsdtar", {"-czf", archive.string(), "-C", tree.string(), "."}, 30).status, 0);
  const auto listing = runTimedProcess("/usr/bin/bsdtar", {"--numeric-owner", "-tvzf", archive.string()}, 30);
  ASSERT_EQ(listing.status, 0);
  // The hard link counts 0 bytes: the data is stored once.
  EXPECT_EQ(listingVerdict(listing.output), std::to_string(10 + 10 + 1)) << listing.output;

  fs::create_symlink("/etc", tree / "escape");
  const fs::path bad = temp.path() / "bad.tar.gz";
  ASSERT_EQ(runTimedProcess("/usr/bin/bsdtar", {"-czf", bad.string(), "-C", tree.string(), "."}, 30).status, 0);
  const auto badListing = runTimedProcess("/usr/bin/bsdtar", {"--numeric-owner", "-tvzf", bad.string()}, 30);
  EXPECT_EQ(listingVerdict(badListing.output), "escape links outside the archive");
}

}  // namespace
}  // namespace UpdaterKit
