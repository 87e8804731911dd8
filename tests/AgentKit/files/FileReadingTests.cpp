/*
 * Tests reading a file in numbered windows and searching the project by regular expression,
 * including what both refuse or leave out. Expected outputs are compared as full text, since the
 * notes about truncation, encoding, caps and denied files are part of the answer. Reading takes
 * one named path and explains a refusal, while search passes over unsuitable files and goes on.
 * The project lies one level below the temporary directory, so links can lead out of it. Special
 * files and slow patterns get time guards so that a hang becomes a failure.
 */
#include <AgentKit/files/FileTools.hpp>
#include <AgentKit/project/SecretFiles.hpp>
#include <AgentKit/tools/ToolCallError.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

void putReadFile(const fs::path& root, const std::string& relative, const std::string& contents) {
  fs::create_directories((root / relative).parent_path());
  std::ofstream(root / relative, std::ios::binary) << contents;
}

// The prefix keeps a successful answer from being mistaken for a refusal and shows it in the
// failure message.
std::string readingRefusal(const std::function<std::string()>& call) {
  try {
    return "no refusal: " + call();
  } catch (const ToolCallError& error) {
    return error.message();
  }
}

// Line i reads "line i" and the last one ends with a line feed too, so the text has exactly the
// requested number of lines.
std::string numberedText(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

}  // namespace

class FileReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(temp.path()) / "project";
    fs::create_directories(root);
  }
  // Returns a new object with default limits on each call; a test that needs other limits builds
  // its own.
  FileTools tools() const { return FileTools(ProjectRoot(root)); }

  TestSupport::TempDirectory temp;
  fs::path root;
};

TEST_F(FileReadingTest, WindowsOffsetsAndNotes) {
  putReadFile(root, "three.txt", "first\nsecond\nthird");
  putReadFile(root, "big.txt", numberedText(1000));
  putReadFile(root, "empty.txt", "");
  auto t = tools();
  // The last line has no line feed in the file, but the numbered output adds one.
  EXPECT_EQ(t.readFile("three.txt", std::nullopt, std::nullopt), "1\tfirst\n2\tsecond\n3\tthird\n");

  // Without a limit the window is 400 lines, and the note gives the offset at which the next
  // window starts.
  auto window = t.readFile("big.txt", std::nullopt, std::nullopt);
  EXPECT_TRUE(window.starts_with("1\tline 1\n2\tline 2\n"));
  EXPECT_TRUE(
      window.ends_with("400\tline 400\n… (big.txt has 1000 lines; showing 1-400. Use offset 401 to continue.)\n"))
      << window.substr(window.size() - 200);
  // A limit beyond the end is not an error, and with nothing left to show there is no note.
  auto all = t.readFile("big.txt", std::nullopt, 5000);
  EXPECT_TRUE(all.ends_with("1000\tline 1000\n"));
  // Offset 0 is treated as the first line, like offset 1.
  EXPECT_EQ(t.readFile("big.txt", 0, 2), t.readFile("big.txt", 1, 2));
  EXPECT_EQ(t.readFile("big.txt", 999, 5), "999\tline 999\n1000\tline 1000\n");
  EXPECT_EQ(readingRefusal([&] { return t.readFile("big.txt", 1001, std::nullopt); }),
            "offset 1001 is past the end of big.txt (1000 lines).");
  // Emptiness is checked before the offset; otherwise offset 5 would be past the end of a file
  // with no lines.
  EXPECT_EQ(t.readFile("empty.txt", 5, std::nullopt), "(empty file: empty.txt)");

  // Large files are streamed: the window is found by counting, whatever the size.
  putReadFile(root, "huge.log", numberedText(300'000));
  EXPECT_EQ(t.readFile("huge.log", 299'999, std::nullopt), "299999\tline 299999\n300000\tline 300000\n");
  // 5 << 20 is 5,242,880 bytes without a single line feed, of which 2000 characters are shown.
  putReadFile(root, "one-line.txt", std::string(5 << 20, 'y'));
  EXPECT_EQ(t.readFile("one-line.txt", std::nullopt, std::nullopt),
            "1\t" + std::string(2000, 'y') + " … (line truncated)\n");

  // The byte budget stops a window before its line count.
  FileTools small(ProjectRoot(root), FileTools::Limits{}, true);
  // The budget includes the number and the tab: "1\tline 1\n" is 9 bytes, so four lines take 36
  // and a fifth would make 45, over 40.
  small.limits.readBytes = 40;
  EXPECT_EQ(small.readFile("big.txt", std::nullopt, std::nullopt),
            "1\tline 1\n2\tline 2\n3\tline 3\n4\tline 4\n… (big.txt has 1000 lines; showing 1-4. Use offset 5 to "
            "continue.)\n");
}

TEST_F(FileReadingTest, LongLinesEncodingsSecretsAndRefusals) {
  putReadFile(root, "long.txt", std::string(2500, 'x') + "\nshort\n");
  // The explicit length of 8 is needed because the text contains zero bytes, at which a plain
  // literal would end.
  putReadFile(root, "wide.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
  putReadFile(root, ".env", "TOKEN=1\n");
  putReadFile(root, "node_modules/dep.js", "module\n");
  fs::create_directories(root / "folder");
  auto t = tools();
  EXPECT_EQ(t.readFile("long.txt", 1, 1), "1\t" + std::string(2000, 'x') +
                                              " … (line truncated)\n… (long.txt has 2 lines; "
                                              "showing 1-1. Use offset 2 to continue.)\n");
  EXPECT_EQ(t.readFile("wide.txt", std::nullopt, std::nullopt),
            "(wide.txt is UTF-16 little-endian text, shown here converted. edit_file and write_file keep it in UTF-16 "
            "little-endian.)\n1\thi\n");
  EXPECT_EQ(
      readingRefusal([&] { return t.readFile(".env", std::nullopt, std::nullopt); }),
      "'.env' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. Ask the user "
      "for the specific value or setting name you need.");
  // The last constructor argument switches the refusal of secret-looking files; with false the
  // same .env is read like any other text.
  FileTools open(ProjectRoot(root), FileTools::Limits{}, false);
  EXPECT_EQ(open.readFile(".env", std::nullopt, std::nullopt), "1\tTOKEN=1\n");
  EXPECT_EQ(t.readFile("node_modules/dep.js", std::nullopt, std::nullopt), "1\tmodule\n");  // ignore rules don't apply
  EXPECT_EQ(readingRefusal([&] { return t.readFile("folder", std::nullopt, std::nullopt); }),
            "'folder' is a folder. Use list_files.");
  EXPECT_EQ(readingRefusal([&] { return t.readFile("nothing.txt", std::nullopt, std::nullopt); }),
            "'nothing.txt' does not exist.");
  // The "given:" prefix refers to files the user handed over, so the name is not looked up as a
  // path in the project.
  EXPECT_EQ(readingRefusal([&] { return t.readFile("given:missing.txt", std::nullopt, std::nullopt); }),
            "'given:missing.txt' is not among the files the user gave. The user gave no files from outside the "
            "project.");
}

TEST_F(FileReadingTest, BinariesDocumentsAndSpecialFiles) {
  // 8 header bytes plus 100 zeros make the 108 bytes quoted in the refusal.
  putReadFile(root, "archive.zip", std::string("PK\x03\x04\x14\0\0\0", 8) + std::string(100, '\0'));
  putReadFile(root, "report.pdf", "%PDF-1.4\n" + std::string(64, '\0'));
  {
    std::ofstream big(root / "huge.pdf", std::ios::binary);
    big << "%PDF-1.7\n" << std::string(16, '\0');
  }
  // Extends the short file to 60 MB without writing the content; the size alone must trigger the
  // refusal.
  fs::resize_file(root / "huge.pdf", 60 * 1024 * 1024);
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  auto t = tools();
  EXPECT_EQ(readingRefusal([&] { return t.readFile("archive.zip", std::nullopt, std::nullopt); }),
            "'archive.zip' is a binary file (108 bytes) and can't be read as text.");
  EXPECT_EQ(readingRefusal([&] { return t.readFile("huge.pdf", std::nullopt, std::nullopt); }),
            "'huge.pdf' is 60 MB; read_file opens documents up to 50 MB.");
  // A damaged PDF: the extractor refuses with a message the model sees.
  EXPECT_TRUE(readingRefusal([&] {
                return t.readFile("report.pdf", std::nullopt, std::nullopt);
              }).starts_with("'report.pdf' could not be read: "));

  // A FIFO is answered at once, never opened for reading.
  auto answer =
      std::async(std::launch::async, [&] { return readingRefusal([&] { return t.readFile("pipe", 1, 1); }); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening a FIFO for reading waits for a writer, so a stuck reader is released by opening the
    // write end. This has to happen before FAIL returns, because the future from std::async waits
    // for its task when destroyed. O_NONBLOCK keeps this open from waiting in turn if there is no
    // reader.
    int unblock = ::open((root / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    FAIL() << "read_file blocked on a FIFO";
  }
  // A FIFO reports size 0 and gets the binary wording, not the one for empty files.
  EXPECT_EQ(answer.get(), "'pipe' is a binary file (0 bytes) and can't be read as text.");
}

TEST_F(FileReadingTest, SearchCapsGlobsAndSkips) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "needle " + std::to_string(i) + "\n";
  putReadFile(root, "a/many.txt", many);
  putReadFile(root, "b.py", "def f():\n    return 1\n");
  putReadFile(root, "c.txt", "a needle " + std::string(400, 'z') + "\nplain\n");
  // One line of exactly 1 MiB plus "\nneedle\n" puts the file 8 bytes above the size limit.
  putReadFile(root, "large.log", std::string(1024 * 1024, 'a') + "\nneedle\n");
  putReadFile(root, ".env", "needle=secret\n");
  putReadFile(root, "node_modules/x.txt", "needle\n");
  putReadFile(root, "latin.txt", "caf\xE9 needle\n");
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0644), 0);
  std::ofstream(temp.path() / "outside.txt") << "needle\n";
  // The target holds the line "needle", so following this link out of the project would add a hit
  // to the exact search at the end.
  fs::create_symlink(temp.path() / "outside.txt", root / "out.txt");
  // This link stays inside the project, so it is searched under its own name.
  fs::create_symlink("b.py", root / "alias.py");
  auto t = tools();

  auto capped = t.search("needle", std::nullopt);
  // 199 line feeds separate the 200 hits and one more precedes the note.
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 200);
  EXPECT_TRUE(capped.starts_with("a/many.txt:1: needle 0\na/many.txt:2: needle 1\n"));
  EXPECT_TRUE(capped.ends_with("\n… (results capped at 200; narrow the pattern or add a glob)"));

  EXPECT_TRUE(t.search("needle 24\\d", "a/*.txt").starts_with("a/many.txt:241: needle 240\n"));
  // The glob limits the search to c.txt; many.txt has lines that fit the pattern and must not
  // appear.
  EXPECT_EQ(t.search("^needle \\d+$", "c.txt"), "No matches for /^needle \\d+$/ in c.txt.");
  // A hit shows 300 characters of its line: "a needle " takes 9, which leaves 291 of the z's.
  EXPECT_EQ(t.search("needle", "c.txt"), "c.txt:1: a needle " + std::string(291, 'z') + " …");
  EXPECT_EQ(t.search("return", "*.py"), "alias.py:2:     return 1\nb.py:2:     return 1");
  EXPECT_EQ(t.search("zzz", "*.py"), "No matches for /zzz/ in *.py.");
  // The stored byte E9 is decoded before matching, so the dot matches é as one character and the
  // result is UTF-8.
  EXPECT_EQ(t.search("caf.", std::nullopt), "latin.txt:1: café needle");
  // Over 1 MiB, secret-looking, ignored and special files are all left out.
  EXPECT_EQ(t.search("^needle$", std::nullopt), "No matches for /^needle$/.");
  EXPECT_EQ(readingRefusal([&] { return t.search("(", std::nullopt); }), "'(' is not a valid regular expression.");
}

TEST_F(FileReadingTest, PathologicalPatternEndsAndCountsAsNoMatch) {
  // The nested repetition can split 40 a's in 2^39 ways, and the final '!' makes each of them
  // fail, so plain backtracking would not finish in reasonable time.
  putReadFile(root, "a.txt", std::string(40, 'a') + "!\nfine aaa\n");
  auto started = std::chrono::steady_clock::now();
  auto result = tools().search("^(a+)+$|fine", std::nullopt);
  EXPECT_EQ(result, "a.txt:2: fine aaa");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "a guard against a hang";
}

TEST_F(FileReadingTest, SearchJudgesALinkByWhereItLeads) {
  putReadFile(root, ".env", "PASSWORD=hunter2\n");
  putReadFile(root, "config/keys/server.pem", "hunter2 key\n");
  putReadFile(root, "notes.txt", "hunter2 is a bad password\n");
  // A harmless link name must not open a secret file: the decision is made on the target, .env
  // here and a key file below.
  fs::create_symlink(".env", root / "innocent.txt");
  fs::create_symlink("config/keys/server.pem", root / "readme.txt");
  auto t = tools();
  EXPECT_EQ(t.search("hunter2", std::nullopt), "notes.txt:1: hunter2 is a bad password");
  // The refusal names the target, not the link that was asked for.
  EXPECT_EQ(readingRefusal([&] { return t.readFile("innocent.txt", std::nullopt, std::nullopt); }),
            SecretFiles::refusalMessage(".env"));
}

TEST_F(FileReadingTest, SearchStopsWhenItsTimeRunsOutOrItsTurnIsStopped) {
  putReadFile(root, "a.txt", "found here\n");
  auto t = tools();
  // The empty second field is a token that nobody cancels, so only the time limit applies.
  EXPECT_EQ(t.search("found", std::nullopt, SearchBudget{std::chrono::seconds(30), {}}), "a.txt:1: found here");
  // A turn with no time left reads nothing more and says so.
  EXPECT_EQ(t.search("found", std::nullopt, SearchBudget{std::chrono::seconds(-5), {}}),
            "No matches for /found/.\n… (the search stopped after 0 s, before every file was read; narrow the "
            "pattern or add a glob)");
  // A stopped turn ends the search with the cancellation.
  conc::CancellationToken stopped;
  // Running out of time returns what was found with a note, whereas cancellation throws and gives
  // no partial result.
  stopped.cancel();
  EXPECT_THROW(t.search("found", std::nullopt, SearchBudget{SearchBudget::longest, stopped}), conc::CancellationError);
}

TEST_F(FileReadingTest, DeniedFilesAreRefusedAndNamedInSearch) {
  // Mode 0711 lets the child reach the project without being able to list the temporary directory.
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  putReadFile(root, "locked.txt", "needle\n");
  putReadFile(root, "open.txt", "needle\n");
  // Only the owner may read this file, while open.txt below is readable by others too.
  fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "open.txt", fs::perms::owner_read | fs::perms::others_read);
  FileTools t = tools();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up its user id can't change it any
    // more. Code 77 means skip, and 1 and 2 tell which check failed.
    if (::getuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(77);
    auto refused = readingRefusal([&] { return t.readFile("locked.txt", std::nullopt, std::nullopt); });
    if (!refused.starts_with("'locked.txt' exists but can't be read: permission denied. ")) _exit(1);
    auto found = t.search("needle", std::nullopt);
    // One denied file does not end the search: the hits come first, and the note keeps the model
    // from taking the gap for "no match".
    if (found !=
        "open.txt:1: needle\n(Permission denied, not searched: locked.txt. Their contents are unknown; don't "
        "assume they are empty or missing, and don't create or overwrite files there.)")
      _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) << " failed";
}
