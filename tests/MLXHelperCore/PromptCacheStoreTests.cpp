/*
 * Checks how prompt cache files are named, matched to a new prompt, listed, evicted and written to
 * disk. The first three tests work on plain values: the key hash, the plan for reusing cached
 * tokens, and the choice of files to evict. The others use a fixture that owns a temporary folder
 * and fills it with files of chosen size and modification time, then let a store act on that
 * folder. Age drives both pruning and eviction, so the times are passed in as fixed values and the
 * outcome does not depend on the clock.
 */
#include <fstream>
#include <limits>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "MLXHelperCore/PromptCacheStore.hpp"
#include "support/TempDirectory.hpp"

using namespace MLXHelperCore;
namespace fs = std::filesystem;

namespace {

// A fixed instant that the other times are offset from, so that ages such as 3600 and 3601 seconds
// are exact.
const Clock::time_point base = Clock::time_point(std::chrono::seconds(1700000000));

class PromptCacheFolder : public ::testing::Test {
 protected:
  TestSupport::TempDirectory dir;

  // The stream is a temporary, closed at the end of its statement, so touch sets the time after
  // the last write. With the stream still open, a later flush could replace the chosen time.
  fs::path write(const std::string& name, std::size_t bytes, Clock::time_point modified) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    PromptCacheStore::touch(p, modified);
    return p;
  }
  bool exists(const std::string& name) const { return fs::exists(dir.path() / name); }
  // 64 characters, the length of the digests that make returns. A key of one repeated letter keeps
  // the expected names easy to tell apart.
  std::string key(char c) const { return std::string(64, c); }
  std::string file(char c) const { return key(c) + ".safetensors"; }
};

}  // namespace

TEST(PromptCacheKeyTest, HashesModelKeyCountAndTokens) {
  // The digests are pinned: a change to the bytes being hashed gives other file names, and files
  // already cached under the old names would no longer be found.
  EXPECT_EQ(PromptCacheKey::make("model|/m", {}), "d98a5eb2ccc2c403dc37c450c1451d6f628cfc2f3116f13ece69a1e45cac43f7");
  std::vector<std::int64_t> tokens = {1, -2, 300};
  EXPECT_EQ(PromptCacheKey::make("model|/m", tokens),
            "0d9254d79576d75975b30c285839721d4fd1e9866cff0bd432a0c5cdd6d065e6");
  std::vector<std::int64_t> longer = {9, 1, -2, 300, 7};
  // Elements 1 to 3 of longer are 1, -2, 300, so a view into a larger buffer must hash like a
  // separate vector with the same values.
  EXPECT_EQ(PromptCacheKey::make("model|/m", std::span(longer).subspan(1, 3)),
            PromptCacheKey::make("model|/m", tokens));
  EXPECT_NE(PromptCacheKey::make("model|/n", tokens), PromptCacheKey::make("model|/m", tokens));
  // The first tokens, 1 and 9, already differ, which gives 0. Skipping the 9 gives a match of 3
  // that ends with the shorter list.
  EXPECT_EQ(PromptCacheKey::commonPrefixLength(tokens, longer), 0u);
  EXPECT_EQ(PromptCacheKey::commonPrefixLength(std::span(longer).subspan(1), tokens), 3u);
}

TEST(PromptCacheReuseTest, PlansExtendTrimOrNothing) {
  using V = std::vector<std::int64_t>;
  struct Case {
    V cached, prompt;
    bool canTrim;
    PromptCacheReuse expected;
  };
  // At least one prompt token must be left to process. An identical prompt of 3 therefore keeps 2
  // and trims 1, and prompt {1} against cache {1, 2} keeps nothing. Extending needs no trimming,
  // so it works with canTrim false. Where entries would have to be dropped, canTrim false means no
  // reuse.
  const Case cases[] = {
      {{}, {1, 2}, true, PromptCacheReuse::none()},
      {{1, 2}, {}, true, PromptCacheReuse::none()},
      {{1, 2}, {1}, true, PromptCacheReuse::none()},
      {{1, 2, 3}, {1, 2, 3, 4}, false, PromptCacheReuse::extend(3)},
      {{1, 2, 3}, {1, 2, 3}, true, PromptCacheReuse::trim(2, 1)},
      {{1, 2, 3}, {1, 2, 3}, false, PromptCacheReuse::none()},
      {{1, 2, 3}, {1, 2, 9, 9}, true, PromptCacheReuse::trim(2, 1)},
      {{1, 2, 3}, {1, 2, 9, 9}, false, PromptCacheReuse::none()},
      {{5, 2, 3}, {1, 2, 3, 4}, true, PromptCacheReuse::none()},
  };
  for (const auto& c : cases) {
    auto plan = PromptCacheReuse::plan(c.cached, c.prompt, c.canTrim);
    EXPECT_EQ(plan, c.expected) << ::testing::PrintToString(c.cached) << " " << ::testing::PrintToString(c.prompt);
  }
  EXPECT_EQ(PromptCacheReuse::extend(3).keptTokens(), 3);
  EXPECT_EQ(PromptCacheReuse::trim(2, 1).keptTokens(), 2);
  EXPECT_EQ(PromptCacheReuse::none().keptTokens(), 0);
}

TEST(PromptCacheEviction, TakesOldestFirstUntilWithinTheLimit) {
  auto at = [](int s) { return base + std::chrono::seconds(s); };
  std::vector<PromptCacheFile> three = {{"b", 40, at(2)}, {"a", 40, at(1)}, {"c", 40, at(3)}};
  // The sum is 120. Dropping "a", the oldest though listed second, leaves 80, which fits in 100,
  // so eviction stops there.
  EXPECT_EQ(PromptCacheStore::filesToEvict(three, 100), (std::vector<PromptCacheFile>{{"a", 40, at(1)}}));
  // A total equal to the limit is within it.
  EXPECT_TRUE(PromptCacheStore::filesToEvict(three, 120).empty());
  std::vector<PromptCacheFile> sameTime = {{"y", 40, at(1)}, {"x", 40, at(1)}};
  // Equal times are settled by name, which makes the choice repeatable.
  EXPECT_EQ(PromptCacheStore::filesToEvict(sameTime, 40).at(0).name, "x");
  // Being the newest does not spare a file: after "old" goes, "big" alone still exceeds 100.
  EXPECT_EQ(PromptCacheStore::filesToEvict({{"big", 500, at(9)}, {"old", 1, at(1)}}, 100).size(), 2u);
  // Sizes whose sum does not fit in 64 bits.
  const auto most = std::numeric_limits<std::int64_t>::max();
  // Dropping "a" leaves most + 1, still one byte over the limit, so "b" must go too and only "c"
  // stays. A wrapped sum could look small and evict nothing.
  auto huge = PromptCacheStore::filesToEvict({{"a", most, at(1)}, {"b", most, at(2)}, {"c", 1, at(3)}}, most);
  ASSERT_EQ(huge.size(), 2u);
  EXPECT_EQ(huge[1].name, "b");
  EXPECT_EQ(PromptCacheStore::withMegabytes("/x", 1).maxBytes(), 1048576);
  // Multiplying by 1048576 would overflow here, so the limit stops at the largest value.
  EXPECT_EQ(PromptCacheStore::withMegabytes("/x", most).maxBytes(), most);
}

TEST_F(PromptCacheFolder, PruneSweepsOldPartialsEvictsAndLeavesOtherFilesAlone) {
  const Clock::time_point now = base + std::chrono::hours(10);
  // These three make 120 bytes against a limit of 100, so evicting the oldest, a, is enough.
  write(file('a'), 40, now - std::chrono::seconds(30));
  write(file('b'), 40, now - std::chrono::seconds(20));
  write(file('c'), 40, now - std::chrono::seconds(10));
  write("notes.txt", 500, now - std::chrono::hours(5));
  // Exactly 3600 seconds old is kept and 3601 is swept: a partial has to be older than one hour,
  // as a younger one may still be being written.
  write(key('d') + ".partial-12-ABC.safetensors", 500, now - std::chrono::seconds(3600));
  write(key('e') + ".partial-12-DEF.safetensors", 500, now - std::chrono::seconds(3601));
  write("junk.partial-x", 1, now - std::chrono::hours(2));
  fs::create_directory(dir.path() / (key('f') + ".safetensors"));

  PromptCacheStore store(dir.path(), 100);
  auto listed = store.listFiles();
  EXPECT_EQ(listed.size(), 3u);  // partials, other files and folders are not counted

  auto removed = store.prune(now);
  // The first two names are swept partials, whose order depends on the directory listing, so they
  // are sorted. The evicted file comes after them.
  std::sort(removed.begin(), removed.begin() + 2);
  EXPECT_EQ(removed, (std::vector<std::string>{key('e') + ".partial-12-DEF.safetensors", "junk.partial-x", file('a')}));
  EXPECT_TRUE(exists(file('b')) && exists(file('c')) && exists("notes.txt"));
  EXPECT_TRUE(exists(key('d') + ".partial-12-ABC.safetensors"));
  EXPECT_TRUE(exists(key('f') + ".safetensors"));
}

TEST_F(PromptCacheFolder, LookupTouchesSoTheFileIsEvictedLast) {
  PromptCacheStore store(dir.path(), 80);
  write(file('a'), 40, base + std::chrono::seconds(1));
  write(file('b'), 40, base + std::chrono::seconds(2));
  EXPECT_FALSE(store.lookup(key('z'), base));
  // The hit moves a from second 1 to second 5. The order is then b (2), c (3), a (5), and dropping
  // b brings 120 bytes down to the limit of 80.
  auto hit = store.lookup(key('a'), base + std::chrono::seconds(5));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, store.fileURL(key('a')));
  write(file('c'), 40, base + std::chrono::seconds(3));
  EXPECT_EQ(store.prune(base + std::chrono::seconds(6)), std::vector<std::string>{file('b')});
}

TEST_F(PromptCacheFolder, WritesGoThroughAUniqueTemporaryNameAndOneRename) {
  PromptCacheStore store(dir.path() / "nested" / "cache", 1 << 20);
  store.createDirectory();
  store.createDirectory();  // an existing folder is fine
  auto temp = store.temporaryURL(key('a'), 4242);
  auto name = temp.filename().string();
  EXPECT_TRUE(PromptCacheStore::isPartialName(name));
  EXPECT_EQ(name.substr(0, 64 + 14), key('a') + ".partial-4242-");
  // 64 for the key, 14 for ".partial-4242-", 36 for the part that makes the name unique and 12 for
  // ".safetensors".
  EXPECT_EQ(name.size(), 64 + 14 + 36 + 12);
  EXPECT_NE(temp, store.temporaryURL(key('a'), 4242));

  std::ofstream(temp) << "new";
  std::ofstream(store.fileURL(key('a'))) << "old";
  PromptCacheStore::moveIntoPlace(temp, store.fileURL(key('a')));
  EXPECT_FALSE(fs::exists(temp));
  std::ifstream in(store.fileURL(key('a')));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");

  auto orphan = store.temporaryURL(key('b'), 1);
  std::ofstream(orphan) << "x";
  try {
    // The target folder does not exist, so the rename fails with ENOENT. The temporary file must
    // be deleted even then, or failed writes would pile up.
    PromptCacheStore::moveIntoPlace(orphan, dir.path() / "missing" / file('b'));
    ADD_FAILURE() << "moved into a missing folder";
  } catch (const PromptCacheWriteError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(orphan));
}

TEST_F(PromptCacheFolder, RemoveFileReportsGoneAndRefusesPaths) {
  PromptCacheStore store(dir.path(), 100);
  write(file('a'), 1, base);
  EXPECT_TRUE(store.removeFile(file('a')));
  EXPECT_FALSE(exists(file('a')));
  EXPECT_TRUE(store.removeFile(file('z')));  // already gone
  write("outside.safetensors", 1, base);
  fs::create_directory(dir.path() / "sub");
  // The second name resolves to a file that really exists in the folder, because "sub" was
  // created. The refusal therefore has to come from the form of the name, not from a failed
  // lookup.
  for (const char* bad : {"../outside.safetensors", "sub/../outside.safetensors", "", ".", ".."})
    EXPECT_FALSE(store.removeFile(bad)) << bad;
  EXPECT_TRUE(exists("outside.safetensors"));
  EXPECT_TRUE(PromptCacheStore(dir.path() / "absent", 1).listFiles().empty());
}
