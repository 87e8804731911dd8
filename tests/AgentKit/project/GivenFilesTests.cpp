// Copies of files given from outside the project, on real folders.
#include <AgentKit/project/GivenFiles.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace fs = std::filesystem;
using AgentKit::GivenFiles;
using Refusal = AgentKit::QueueFiles::Refusal;
using Kind = Refusal::Kind;

namespace {

// Creates the parent folders first, so tests can name nested paths such as a/report.pdf straight
// away. A second call on the same path replaces the old text, and the temporary stream is flushed
// and closed at the end of the statement, before a later step reads the file.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A sparse file: its size costs no disk.
void sparse(const fs::path& p, off_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing the file with ftruncate instead of writing leaves a hole that reads as zeros. The
  // ASSERT macros return from the function they stand in, so this helper has to return void.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braces build the end-of-stream iterator. A file that could not be opened gives an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

class GivenFilesTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so temp must stay above src and given, which
  // take their paths from it. Destruction runs the other way round, so the folder outlives given.
  TestSupport::TempDirectory temp;
  fs::path src = temp.path() / "src";
  GivenFiles given{temp.path() / "checkpoints/session/given"};
};

}  // namespace

TEST_F(GivenFilesTest, StoresCopiesUnderSafeUniqueNames) {
  EXPECT_TRUE(given.files().empty());
  write(src / "My Report (final).pdf", "one");
  // An Outcome holds either the name the copy got or a Refusal. Here the spaces become hyphens and
  // the parentheses drop out.
  EXPECT_EQ(given.add(src / "My Report (final).pdf", true), GivenFiles::Outcome{"My-Report-final.pdf"});
  EXPECT_EQ(read(given.directory() / "My-Report-final.pdf"), "one");

  // Same content again: the same copy; other files of that name get counters.
  EXPECT_EQ(given.add(src / "My Report (final).pdf", true), GivenFiles::Outcome{"My-Report-final.pdf"});
  write(src / "a/report.pdf", "A");
  write(src / "b/report.pdf", "B");
  write(src / "c/report.pdf", "C");
  EXPECT_EQ(given.add(src / "a/report.pdf", true), GivenFiles::Outcome{"report.pdf"});
  EXPECT_EQ(given.add(src / "b/report.pdf", true), GivenFiles::Outcome{"report-2.pdf"});
  EXPECT_EQ(given.add(src / "c/report.pdf", true), GivenFiles::Outcome{"report-3.pdf"});
  // By now report.pdf, report-2.pdf and report-3.pdf hold A, B and C. Adding B again must find the
  // equal copy under its counted name instead of making report-4.pdf.
  EXPECT_EQ(given.add(src / "b/report.pdf", true), GivenFiles::Outcome{"report-2.pdf"});
  write(src / "a/archive.tar.gz", "1");
  write(src / "b/archive.tar.gz", "2");
  given.add(src / "a/archive.tar.gz", true);
  // The counter goes before the last extension only, so archive.tar.gz becomes archive.tar-2.gz.
  EXPECT_EQ(given.add(src / "b/archive.tar.gz", true), GivenFiles::Outcome{"archive.tar-2.gz"});
  write(src / "a/.env", "X=1");
  write(src / "b/.env", "X=2");
  given.add(src / "a/.env", false);
  // The leading dot of .env does not start an extension, so the counter goes at the end.
  EXPECT_EQ(given.add(src / "b/.env", false), GivenFiles::Outcome{".env-2"});

  // The list is in byte order: '.' comes before capitals and capitals before small letters. '-'
  // sorts just before '.', which puts archive.tar-2.gz ahead of archive.tar.gz.
  EXPECT_EQ(given.files(), (std::vector<std::string>{".env", ".env-2", "My-Report-final.pdf", "archive.tar-2.gz",
                                                     "archive.tar.gz", "report-2.pdf", "report-3.pdf", "report.pdf"}));
  // The "Given:" prefix is dropped whatever its case, leaving "rep". Names that begin with it come
  // first, then My-Report-final.pdf, which only contains it in other letters.
  EXPECT_EQ(given.suggestions("Given:rep", 6),
            (std::vector<std::string>{"report-2.pdf", "report-3.pdf", "report.pdf", "My-Report-final.pdf"}));
  // An empty query matches everything, so the limit of 2 keeps the first two names of the sorted
  // list.
  EXPECT_EQ(given.suggestions("", 2), (std::vector<std::string>{".env", ".env-2"}));
}

TEST_F(GivenFilesTest, RefusesFoldersSecretsDevicesFifosAndMissingFiles) {
  fs::create_directories(src / "folder");
  write(src / "id_rsa", "key");
  write(src / "keys/plain.txt", "k");
  fs::create_directory_symlink(src / "keys", src / ".ssh");
  fs::create_symlink(src / "nothing", src / "dangling");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so add must
  // turn it down without such a wait.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  // A refusal carries the kind and the bare file name, without its folder. /dev/zero has no end,
  // so a copy that read until end of file would not finish.
  const std::vector<std::pair<fs::path, Refusal>> cases{
      {src / "folder", {Kind::folderOutside, "folder"}},  {src / "missing.txt", {Kind::unreadable, "missing.txt"}},
      {src / "dangling", {Kind::unreadable, "dangling"}}, {src / "pipe", {Kind::unreadable, "pipe"}},
      {"/dev/zero", {Kind::unreadable, "zero"}},          {src / "id_rsa", {Kind::secret, "id_rsa"}},
  };
  for (const auto& [path, refusal] : cases) {
    EXPECT_EQ(given.add(path, true), GivenFiles::Outcome{refusal}) << path;
  }
  // Without the flag a secret is stored.
  EXPECT_EQ(given.add(src / "id_rsa", false), GivenFiles::Outcome{"id_rsa"});
  // The false flag lifts only the check for secrets; a FIFO is refused either way.
  EXPECT_EQ(std::get<Refusal>(given.add(src / "pipe", false)).message(), "\u201Cpipe\u201D could not be read.");
}

TEST_F(GivenFilesTest, LimitsOneFileToFiftyAndTheFolderToTwoHundredMegabytes) {
  // The limit is inclusive: a file of exactly maxFileBytes is stored, and one byte more is
  // refused.
  sparse(src / "exact.bin", GivenFiles::maxFileBytes);
  sparse(src / "over.bin", GivenFiles::maxFileBytes + 1);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(given.add(src / "over.bin", true), (GivenFiles::Outcome{Refusal{Kind::tooLarge, "over.bin"}}));
  EXPECT_EQ(std::get<Refusal>(given.add(src / "over.bin", true)).message(),
            "\u201Cover.bin\u201D is larger than 50 MB, the most the agent reads in one file.");
  EXPECT_EQ(given.add(src / "exact.bin", true), GivenFiles::Outcome{"exact.bin"});
  EXPECT_EQ(fs::file_size(given.directory() / "exact.bin"), GivenFiles::maxFileBytes);

  // The folder already holds all but ten bytes of the total.
  sparse(given.directory() / "filler.bin", GivenFiles::maxTotalBytes - GivenFiles::maxFileBytes - 10);
  write(src / "ten.txt", "0123456789");
  write(src / "one.txt", "1");
  // Ten bytes are free. one.txt takes one, so ten.txt finds only nine and is refused. Once one.txt
  // is gone, ten.txt fits exactly, and after that not even one byte is left.
  EXPECT_EQ(given.add(src / "one.txt", true), GivenFiles::Outcome{"one.txt"});
  EXPECT_EQ(given.add(src / "ten.txt", true), (GivenFiles::Outcome{Refusal{Kind::givenFull, "ten.txt"}}));
  // Deleted directly, as filler.bin was written directly: the total has to come from what lies in
  // the folder, not from a sum kept by add.
  fs::remove(given.directory() / "one.txt");
  EXPECT_EQ(given.add(src / "ten.txt", true), GivenFiles::Outcome{"ten.txt"});
  EXPECT_EQ(std::get<Refusal>(given.add(src / "one.txt", true)).message(),
            "\u201Cone.txt\u201D does not fit: this session already holds 200 MB of files from outside the project.");
}

TEST_F(GivenFilesTest, LinksAndFoldersInTheFolderAreNeverListedStoredOverOrPruned) {
  write(src / "a.txt", "a");
  write(src / "b.txt", "b");
  write(temp.path() / "victim.txt", "keep me");
  fs::create_directories(given.directory() / "sub");
  // A link already in the folder under the name a copy would take.
  fs::create_symlink(temp.path() / "victim.txt", given.directory() / "a.txt");
  // The link is not listed, yet it occupies its name, so the copy moves on to a-2.txt. Writing to
  // a.txt would go through the link and overwrite victim.txt.
  EXPECT_EQ(given.add(src / "a.txt", true), GivenFiles::Outcome{"a-2.txt"});
  EXPECT_EQ(read(temp.path() / "victim.txt"), "keep me");
  EXPECT_EQ(given.add(src / "b.txt", true), GivenFiles::Outcome{"b.txt"});
  EXPECT_EQ(given.files(), (std::vector<std::string>{"a-2.txt", "b.txt"}));
  // url answers only for a regular file directly in the folder: a link, a subfolder and a path
  // that climbs out with ".." give nothing.
  EXPECT_EQ(given.url("a.txt"), std::nullopt);
  EXPECT_EQ(given.url("sub"), std::nullopt);
  EXPECT_EQ(given.url("../src/a.txt"), std::nullopt);
  EXPECT_EQ(given.url("b.txt"), given.directory() / "b.txt");

  // With no mentions and no cutoff, nothing protects a copy, so both listed files go. The result
  // names what was removed.
  EXPECT_EQ(given.prune({}, std::nullopt), (std::vector<std::string>{"a-2.txt", "b.txt"}));
  EXPECT_TRUE(fs::is_symlink(given.directory() / "a.txt"));
  EXPECT_TRUE(fs::is_directory(given.directory() / "sub"));
}

TEST_F(GivenFilesTest, PruningKeepsMentionedAndRecentCopies) {
  for (auto name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    write(src / name, name);
    given.add(src / name, true);
  }
  // b is old; the others were just stored.
  timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (given.directory() / "b.txt").c_str(), old, 0), 0);
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  // Three copies survive: a.txt because it is mentioned, c.txt and d.txt because they are newer
  // than the cutoff. b.txt is neither.
  EXPECT_EQ(given.prune({"given:a.txt"}, cutoff), (std::vector<std::string>{"b.txt"}));
  // Without a cutoff, age protects nothing and only mentions count. A mention may have the prefix
  // and surrounding blanks, or be the bare name.
  EXPECT_EQ(given.prune({" given:c.txt\n", "d.txt"}, std::nullopt), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(given.files(), (std::vector<std::string>{"c.txt", "d.txt"}));
}

TEST(GivenFilesNames, GivenPathsMentionsAndStoredNames) {
  // The prefix alone has no name, although isGiven below still accepts it. Unlike suggestions,
  // name takes the prefix in small letters only.
  EXPECT_EQ(GivenFiles::name("given:"), std::nullopt);
  EXPECT_EQ(GivenFiles::name("  given:a.txt\n"), "a.txt");
  EXPECT_EQ(GivenFiles::name("Given:a.txt"), std::nullopt);
  EXPECT_TRUE(GivenFiles::isGiven("given:"));
  EXPECT_FALSE(GivenFiles::isGiven("src/given:a"));
  // The comma and full stop after a name are cut off, @src/x and the empty @given: are passed
  // over, and a repeated name is kept, in the order of the text.
  EXPECT_EQ(GivenFiles::referencedNames("see @given:a.txt, @given:b.pdf. and @src/x @given: @given:a.txt"),
            (std::vector<std::string>{"a.txt", "b.pdf", "a.txt"}));
  const std::vector<std::pair<std::string, std::string>> names{
      {"My Report (final).pdf", "My-Report-final.pdf"},
      {"???", "file"},
      {"notes..txt", "notes..txt"},
      {".env", ".env"},
      {"--a b--", "a-b"},
      {"a - b.txt", "a--b.txt"},
      {"résumé 2024.doc", "résumé-2024.doc"},
      {"日本語 ファイル.txt", "日本語-ファイル.txt"},
      {"bad\xFF.txt", "bad.txt"},
      {"..", "file"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(GivenFiles::storedName(in), out) << in;
}
