// Path confinement on a real folder tree with links inside, out and dangling.
#include <AgentKit/project/ProjectRoot.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <variant>

#include "support/TempDirectory.hpp"

namespace fs = std::filesystem;
using AgentKit::PathError;
using AgentKit::ProjectRoot;
using AgentKit::RootRefusal;

namespace {

// The default text serves files whose existence alone matters.
void writeRootFile(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// tmp/proj is the project; tmp/outside and tmp/PROJ (the project's name in
// other letters: another folder here) lie beside it.
class ProjectRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Refusal texts contain resolved link targets, so the expected strings must be built from a
    // path free of links.
    top = fs::canonical(temp.path());
    proj = top / "proj";
    writeRootFile(proj / "README.md");
    writeRootFile(proj / "src/main.cpp");
    writeRootFile(proj / "manual/a.md");
    writeRootFile(proj / "my file.txt");
    writeRootFile(proj / ".git/config");
    writeRootFile(top / "outside/secret.txt");
    writeRootFile(top / "PROJ/x.txt");
    // Stays inside the project, so paths through docs are allowed and come back under manual.
    fs::create_directory_symlink("manual", proj / "docs");
    fs::create_directory_symlink("/etc", proj / "secrets");
    fs::create_directory_symlink(top / "outside", proj / "chain2");
    // Two links in a row: chain1 looks harmless by its own target, and only following chain2 as
    // well shows that it leaves the project.
    fs::create_directory_symlink("chain2", proj / "chain1");
    // Points to nothing inside the project, whereas danglingOut points to nothing outside it. The
    // two are refused with different texts.
    fs::create_symlink("missing-target", proj / "dangling");
    fs::create_symlink(top / "nowhere", proj / "danglingOut");
    fs::create_directory_symlink("../PROJ", proj / "cased");
    // Lies outside the project but leads to it, so an absolute path through alias still resolves
    // to a path inside.
    fs::create_directory_symlink(proj, top / "alias");
  }

  TestSupport::TempDirectory temp;
  fs::path top, proj;
};

// The common end of the link refusals; the cases put the link and its final target in front.
constexpr const char* leaves =
    ", which is outside the project. Links that leave the project can't be read or changed. Don't retry this path.";

}  // namespace

TEST_F(ProjectRootTest, ResolvesInsideAndRefusesEveryEscapeWithItsText) {
  ProjectRoot root(proj);
  const std::string r = proj.string();
  const std::string outside = (top / "outside").string();
  struct Case {
    std::string path;
    bool forWriting;
    std::string expected;  // the relative path, or "!" + the refusal's message
  };
  // The accepted cases show that blanks around a path are trimmed, file URLs are percent-decoded,
  // and the result names the real place: docs/a.md gives manual/a.md. A missing plain path may be
  // written, a dangling link may not. Only the .git at the root is read-only, in any letter case,
  // so src/.git/x can be written. For chain1 the text names the final target, not chain2.
  const std::vector<Case> cases{
      {".", false, ""},
      {"README.md", false, "README.md"},
      {"./src/../README.md", false, "README.md"},
      {"  src/main.cpp\n", false, "src/main.cpp"},
      {"new/dir/file.txt", true, "new/dir/file.txt"},
      {r + "/src/main.cpp", false, "src/main.cpp"},
      {(top / "alias/README.md").string(), false, "README.md"},
      {"file://" + r + "/my%20file.txt", false, "my file.txt"},
      {"docs/a.md", false, "manual/a.md"},
      {"docs/new.md", true, "manual/new.md"},
      {".git/config", false, ".git/config"},
      {"src/.git/x", true, "src/.git/x"},
      {"", false, "!Path is empty."},
      {"   ", false, "!Path is empty."},
      {"\n", false, "!Path is empty."},
      {"~", false, "!Path '~' is outside the project folder. Use a path relative to the project root."},
      {"~/notes.txt", false,
       "!Path '~/notes.txt' is outside the project folder. Use a path relative to the project root."},
      {"../sibling/file", false,
       "!Path '../sibling/file' is outside the project folder. Use a path relative to the project root."},
      {"/etc/passwd", false,
       "!Path '/etc/passwd' is outside the project folder. Use a path relative to the project root."},
      {"../../../../../../../../../../../../x", false,
       "!Path '../../../../../../../../../../../../x' is outside the project folder. Use a path relative to the "
       "project "
       "root."},
      {"../PROJ/x.txt", false,
       "!Path '../PROJ/x.txt' is outside the project folder. Use a path relative to the project root."},
      {"secrets", false, "!'secrets' is a symbolic link to /etc" + std::string(leaves)},
      {"secrets/passwd", false,
       "!'secrets/passwd' goes through 'secrets', a symbolic link to /etc" + std::string(leaves)},
      {r + "/secrets/passwd", true,
       "!'secrets/passwd' goes through 'secrets', a symbolic link to /etc" + std::string(leaves)},
      {"chain1", false, "!'chain1' is a symbolic link to " + outside + leaves},
      {"chain1/secret.txt", false,
       "!'chain1/secret.txt' goes through 'chain1', a symbolic link to " + outside + leaves},
      {"chain2/new.txt", true, "!'chain2/new.txt' goes through 'chain2', a symbolic link to " + outside + leaves},
      {"cased/x.txt", false,
       "!'cased/x.txt' goes through 'cased', a symbolic link to " + (top / "PROJ").string() + leaves},
      {"danglingOut", true, "!'danglingOut' is a symbolic link to " + (top / "nowhere").string() + leaves},
      {"dangling", false, "!'dangling' does not exist."},
      {"dangling", true, "!'dangling' does not exist."},
      {"file://" + r + "/README.md%00/../../x", false, "!'file://" + r + "/README.md%00/../../x' does not exist."},
      {".git/config", true, "!'.git/config' is inside .git/, which is read-only."},
      {".GIT/HEAD", true, "!'.GIT/HEAD' is inside .git/, which is read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.forWriting ? " (write)" : " (read)"));
    // One expected value serves both outcomes. If a path is returned where a refusal was expected,
    // the comparison below fails on the "!"; if a refusal is thrown where a path was expected, the
    // added "!" makes the one in the handler fail.
    try {
      auto resolved = root.resolve(c.path, c.forWriting);
      EXPECT_EQ(resolved.relative, c.expected);
      // Nothing outside the root is ever returned.
      if (resolved.relative.empty()) {
        // An empty relative path stands for the root itself, which is shown to the user as a dot.
        EXPECT_EQ(resolved.url, root.url());
        EXPECT_EQ(resolved.displayPath(), ".");
      } else {
        EXPECT_EQ(resolved.url, fs::path(r + "/" + resolved.relative));
      }
    } catch (const PathError& e) {
      EXPECT_EQ("!" + e.message(), c.expected);
    }
  }
}

TEST_F(ProjectRootTest, RefusalsCarryTheirParts) {
  ProjectRoot root(proj);
  try {
    root.resolve("secrets/passwd", false);
    // Reached only if resolve returns, so a missing refusal cannot pass unnoticed.
    FAIL();
  } catch (const PathError& e) {
    // Equality covers the path asked for, the link on the way and the link's target, so callers
    // can use these parts without taking the message apart.
    EXPECT_EQ(e, PathError::linkOutside("secrets/passwd", "secrets", "/etc"));
  }
  EXPECT_EQ(PathError::notAFile("a").message(), "'a' is not a regular file.");
  EXPECT_EQ(PathError::notADirectory("a").message(), "'a' is not a directory.");
}

TEST_F(ProjectRootTest, RelativePathDropsTheRootsComponents) {
  ProjectRoot root(proj);
  // The "." component is dropped before the paths are compared.
  EXPECT_EQ(root.relativePath(proj / "src/./main.cpp"), "src/main.cpp");
  EXPECT_EQ(root.relativePath(proj), "");
  // No value means that the path is not below the root. That differs from the empty string, which
  // is the root itself.
  EXPECT_EQ(root.relativePath("/"), std::nullopt);
  EXPECT_EQ(root.components().back(), "proj");
}

TEST_F(ProjectRootTest, OpeningAResolvedPathNeverFollowsALinkPlacedAfterTheCheck) {
  ProjectRoot root(proj);
  // The result of this check is kept and used again after the folder has been swapped, so open
  // cannot rely on the tree still being as it was.
  auto resolved = root.resolve("src/main.cpp", false);
  EXPECT_TRUE(root.open(resolved, O_RDONLY).valid());
  // The folder is swapped for a link out between the check and the open.
  fs::rename(proj / "src", proj / "src-old");
  // The outside folder gets a file of the same name, so an open that followed the new link would
  // succeed and the test would notice.
  writeRootFile(top / "outside/main.cpp", "secret");
  fs::create_directory_symlink(top / "outside", proj / "src");
  auto fd = root.open(resolved, O_RDONLY);
  EXPECT_FALSE(fd.valid());
  // Linux reports ELOOP when O_NOFOLLOW meets a link, and ENOTDIR when O_DIRECTORY is given as
  // well, so either one shows that the link stopped the open.
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << errno;
  // A link as the last component is refused as well.
  EXPECT_FALSE(root.open(AgentKit::ResolvedPath{proj / "secrets", "secrets"}, O_RDONLY).valid());
}

TEST(ProjectRootInit, RefusesFilesAndMissingFolders) {
  TestSupport::TempDirectory temp;
  writeRootFile(temp.path() / "file");
  // A file and a missing path give the same kind and the same text.
  for (auto p : {temp.path() / "file", temp.path() / "missing"}) {
    try {
      ProjectRoot root(p);
      FAIL() << p;
    } catch (const RootRefusal& e) {
      EXPECT_EQ(e.kind(), RootRefusal::Kind::notADirectory);
      EXPECT_EQ(e.message(), "That isn't a folder. Pick a specific project folder.");
    }
  }
}

namespace {

// The refusal text, or "" when the folder is accepted.
std::string validation(const fs::path& folder, const fs::path& home) {
  try {
    // The home folder is passed in, so the results do not depend on who runs the tests.
    ProjectRoot::validated(folder, home);
    return "";
  } catch (const RootRefusal& e) {
    return e.message();
  }
}

// Builds the expected text for folders refused as too wide, such as the home folder or Desktop.
// The label is the start of the sentence.
std::string broad(const std::string& label) {
  return label + " holds far more than one project. Pick a specific project folder inside it.";
}
// Builds the expected text for system folders, which names the full path where broad uses a label.
std::string systemText(const std::string& path) {
  return path + " is a system folder. Pick a specific project folder.";
}

// Owns a new, uniquely named folder for as long as the object lives. If it cannot be made, because
// the parent is missing or not writable, path stays empty and the caller must skip its checks.
struct MadeFolder {
  explicit MadeFolder(const char* under) {
    std::string pattern = std::string(under) + "/orvane-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in the same buffer, so pattern holds
    // the real path once the call has succeeded.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~MadeFolder() {
    std::error_code ec;
    // The overload with an error code reports failure without a file system exception, which must
    // not leave a destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

TEST(ProjectRootValidated, RefusesBroadAndSystemFoldersWithTheirTexts) {
  TestSupport::TempDirectory temp;
  const fs::path home = fs::canonical(temp.path()) / "home";
  // Desktop and desktop are separate folders where letter case counts, and both must be refused
  // with the same label.
  for (auto name : {"Desktop", "desktop", "Documents", "Downloads", "Music", "Pictures", "Public", "Templates",
                    "Videos", "Bureau", "Desktop/proj", ".config/app", ".ssh", "code/proj"})
    fs::create_directories(home / name);
  // Desktop is moved to Bureau, which must then be refused under its own name. Music is set to the
  // home folder itself, yet the cases still expect the usual texts for both home and Music.
  writeRootFile(home / ".config/user-dirs.dirs",
                "# localised\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_MUSIC_DIR=\"$HOME\"\n");
  writeRootFile(home / "notes.txt");

  // An empty text means accepted. Desktop is refused but a project inside it is not, while under
  // .config even a subfolder is refused. In the same way /tmp is refused, but the temporary folder
  // of this test is accepted.
  const std::vector<std::pair<std::string, std::string>> cases{
      {home.string(), broad("Your home folder")},
      {(home / "Desktop").string(), broad("The Desktop folder")},
      {(home / "desktop").string(), broad("The Desktop folder")},
      {(home / "Documents").string(), broad("The Documents folder")},
      {(home / "Downloads").string(), broad("The Downloads folder")},
      {(home / "Music").string(), broad("The Music folder")},
      {(home / "Pictures").string(), broad("The Pictures folder")},
      {(home / "Public").string(), broad("The Public folder")},
      {(home / "Templates").string(), broad("The Templates folder")},
      {(home / "Videos").string(), broad("The Videos folder")},
      {(home / "Bureau").string(), broad("The Bureau folder")},
      {(home / ".config/app").string(), systemText((home / ".config/app").string())},
      {(home / ".ssh").string(), systemText((home / ".ssh").string())},
      {"/", systemText("/")},
      {"/usr", systemText("/usr")},
      {"/usr/share", systemText("/usr/share")},
      {"/etc", systemText("/etc")},
      {"/var/lib", systemText("/var/lib")},
      {"/var/tmp", systemText("/var/tmp")},
      {"/proc", systemText("/proc")},
      {"/dev", systemText("/dev")},
      {"/root", systemText("/root")},
      {"/home", systemText("/home")},
      {"/tmp", systemText("/tmp")},
      {"/opt", systemText("/opt")},
      {"/mnt", systemText("/mnt")},
      {"/media", systemText("/media")},
      {(home / "Desktop/proj").string(), ""},
      {(home / "code/proj").string(), ""},
      {temp.path().string(), ""},
      {(home / "notes.txt").string(), "That isn't a folder. Pick a specific project folder."},
      {(home / "missing").string(), "That isn't a folder. Pick a specific project folder."},
  };
  for (const auto& [folder, expected] : cases) {
    if (!fs::exists(folder)) {
      // Of the folders that do not exist, only those expected to give the "isn't a folder" text
      // can still be checked.
      if (expected.starts_with("That")) {
        EXPECT_EQ(validation(folder, home), expected);
      }
      continue;  // a system folder this machine does not have
    }
    EXPECT_EQ(validation(folder, home), expected) << folder;
  }

  // Folders below /var/tmp, /opt and /mnt are accepted; other users' folders under /home are not.
  for (auto under : {"/var/tmp", "/opt", "/mnt"}) {
    MadeFolder made(under);
    // Whoever runs the test may lack the right to create folders here, in which case this parent
    // is passed over.
    if (!made.path.empty()) {
      EXPECT_EQ(validation(made.path, home), "") << made.path;
    }
  }
  for (const auto& entry : fs::directory_iterator("/home")) {
    // Links are passed over because they may lead to a folder with another answer. One real folder
    // is enough, hence the break.
    if (entry.is_directory() && !entry.is_symlink()) {
      EXPECT_EQ(validation(entry.path(), home), systemText(entry.path().string()));
      break;
    }
  }
  // The user's own home may lie in a system folder (root's is /root).
  EXPECT_EQ(validation(home / "code/proj", "/root"), "");
  if (fs::exists("/root")) {
    // Usually succeeds only when the test runs as root; otherwise path is empty and both checks
    // are skipped.
    MadeFolder inRoot("/root");
    if (!inRoot.path.empty()) {
      EXPECT_EQ(validation(inRoot.path, "/root"), "");
      // The same folder as in the line before, with another home: below /root it is accepted only
      // when /root is the user's own home.
      EXPECT_EQ(validation(inRoot.path, home), systemText(inRoot.path.string()));
    }
  }
}

TEST_F(ProjectRootTest, APathLongerThanTheSystemCanNameDoesNotExist) {
  ProjectRoot root(proj);
  std::string longPath;
  // Makes 10,000 characters, well above the 4096 bytes that Linux allows for a path.
  for (int i = 0; i < 5000; ++i) longPath += "a/";
  EXPECT_THROW(
      {
        try {
          // Asks for writing, where a path that is merely missing would be accepted, so the
          // refusal must come from the length.
          root.resolve(longPath, true);
        } catch (const PathError& e) {
          EXPECT_EQ(e.kind(), PathError::Kind::notFound);
          // Thrown again after the kind has been checked, because EXPECT_THROW must still see the
          // exception leave the block.
          throw;
        }
      },
      PathError);
}
