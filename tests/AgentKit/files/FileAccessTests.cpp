/*
 * Checks how denied access is recognized and explained. Error classification and message texts are
 * tested as plain functions on constructed values, while the denial lookup runs against real mode
 * bits. For that the parent builds the files and the tools, forks, and the child gives up its
 * privileges and reports through its exit code. The texts must keep "does not exist", "exists but
 * can't be read" and "existence unknown" apart.
 */
#include <AgentKit/files/FileTools.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// Ends with a space because one of the two explanations below is appended directly.
const std::string closing =
    "Don't create, overwrite or delete it, and don't try another tool or a command to get around this; tell the user. ";
const std::string userCanChange =
    "The user can change its permissions, for example with the file manager's Properties → Permissions or with chmod.";
const std::string systemBlocks =
    "The system blocks Orvane here (operation not permitted), for example by a security policy or an immutable file; "
    "the user can lift that, Orvane can't.";

}  // namespace

TEST(FileAccess, RefusalTexts) {
  struct Case {
    std::string path, verb;
    // In the cases below, the string is the path that blocks access, with "" for the project
    // folder. The first flag goes with the folder wording, the second selects the systemBlocks
    // ending instead of userCanChange, and the third goes with the read-only wording.
    PermissionDenial denial;
    std::string expected;
  };
  // The wording depends on how the blocking path relates to the requested one. A blocked parent
  // leaves existence unknown, as for 'secret/plan.txt' behind 'secret'; when both are the same
  // file, as with 'locked.txt', the text says that it exists. An empty path is shown as '.'.
  const Case cases[] = {
      {"secret/plan.txt",
       "read",
       {"secret", true, false, false},
       "'secret/plan.txt' can't be read: permission denied. The folder 'secret' can't be opened, so whether "
       "'secret/plan.txt' exists is unknown. " +
           closing + userCanChange},
      {"secret/plan.txt",
       "read",
       {"secret", true, true, false},
       "'secret/plan.txt' can't be read: permission denied. The folder 'secret' can't be opened, so whether "
       "'secret/plan.txt' exists is unknown. " +
           closing + systemBlocks},
      {"a.txt",
       "read",
       {"", true, false, false},
       "'a.txt' can't be read: permission denied. The project folder can't be opened, so whether 'a.txt' exists is "
       "unknown. " +
           closing + userCanChange},
      {"locked.txt",
       "read",
       {"locked.txt", false, false, false},
       "'locked.txt' exists but can't be read: permission denied. " + closing + userCanChange},
      {"",
       "listed",
       {"", true, false, false},
       "'.' is a folder that can't be opened: permission denied, so its contents are unknown (it is not known to be "
       "empty). " +
           closing + userCanChange},
      {"f.txt",
       "changed",
       {"f.txt", false, false, true},
       "'f.txt' can't be changed: permission denied (the file is read-only). " + closing + userCanChange},
      {"d/f.txt",
       "created",
       {"d", true, true, true},
       "'d/f.txt' can't be created: permission denied (the folder 'd' is read-only). " + closing + systemBlocks},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTools::permissionRefusal(c.path, c.verb, c.denial), c.expected) << c.path;
}

TEST(FileAccess, DeniedNote) {
  // Nothing denied gives an empty string, so the note can be appended to a result unconditionally.
  EXPECT_EQ(FileTools::deniedNote({}, {}, "listed"), "");
  // Folders come first and get a trailing slash, with "" shown as "./"; files follow without one.
  EXPECT_EQ(
      FileTools::deniedNote({"", "a"}, {"b.txt"}, "searched"),
      "\n(Permission denied, not searched: ./, a/, b.txt. Their contents are unknown; don't assume they are empty "
      "or missing, and don't create or overwrite files there.)");
  std::vector<std::string> folders;
  // Of 23 folders the first 20 are named, and the remaining 23 − 20 = 3 are just counted.
  for (int i = 1; i <= 23; ++i) folders.push_back("f" + std::to_string(i));
  auto note = FileTools::deniedNote(folders, {}, "listed");
  EXPECT_NE(note.find("f19/, f20/ and 3 more. Their"), std::string::npos) << note;
  EXPECT_EQ(note.find("f21/"), std::string::npos);
}

TEST(FileAccess, ClassifiesErrorsLookingIntoNestedOnesFirst) {
  auto system = [](int e) { return std::system_error(e, std::generic_category(), "op"); };
  EXPECT_EQ(FileTools::permissionErrno(system(EACCES)), EACCES);
  EXPECT_EQ(FileTools::permissionErrno(system(EROFS)), EROFS);
  // A missing file is not a permission problem and gives no value, while a read-only file system
  // (EROFS) above counts as one.
  EXPECT_EQ(FileTools::permissionErrno(system(ENOENT)), std::nullopt);
  EXPECT_EQ(FileTools::permissionErrno(std::runtime_error("x")), std::nullopt);
  // filesystem_error derives from system_error, and the generic permission_denied condition has
  // the value EACCES.
  EXPECT_EQ(
      FileTools::permissionErrno(fs::filesystem_error("op", "p", std::make_error_code(std::errc::permission_denied))),
      EACCES);
  // An outer EACCES wrapping an EPERM is the EPERM.
  try {
    try {
      throw system(EPERM);
    } catch (...) {
      // throw_with_nested attaches the exception being handled, so it has to be called inside the
      // catch block.
      std::throw_with_nested(system(EACCES));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(FileTools::permissionErrno(e), EPERM);
  }
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(system(EROFS));
    }
  } catch (const std::exception& e) {
    // The inner error carries no error code, so the outer one decides.
    EXPECT_EQ(FileTools::permissionErrno(e), EROFS);
  }
}

// Mode bits do not stop root, so the checks run in a child that drops to an
// unprivileged user once the fixture is made.
TEST(FileAccess, ReadDenialsAsAnUnprivilegedUser) {
  TestSupport::TempDirectory temp;
  // Gives the mode 0755, so that the child, which is not the owner, can pass through to the
  // project.
  fs::permissions(temp.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  auto root = temp.path() / "project";
  fs::create_directories(root / "secret");
  fs::create_directories(root / "shut/inner");
  std::ofstream(root / "secret/plan.txt") << "plan";
  std::ofstream(root / "locked.txt") << "x";
  std::ofstream(root / "open.txt") << "x";
  fs::permissions(root / "secret", fs::perms::owner_all);
  fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "open.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Mode 0711: others may pass through the folder but not list it, which separates the checks on
  // "shut" and "shut/inner".
  fs::permissions(root / "shut", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  FileTools tools{ProjectRoot(root)};
  // Builds the resolved path by hand, so the checks test readDenial alone and not path resolution.
  auto at = [&](const std::string& relative) {
    return ResolvedPath{fs::path(tools.root().path()) / relative, relative};
  };

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group must be dropped first, because after giving up the user id the process may no
    // longer change its groups. Exit code 77 tells the parent to skip. _exit ends the child
    // without running destructors, so it does not remove the parent's temporary directory.
    if (::getuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(77);
    int failed = 0;
    // Counts before testing, so the exit code is the 1-based number of the first failed check and
    // 0 is left for success. The seven checks stay well clear of 77.
    auto check = [&](bool ok) {
      ++failed;
      if (!ok) _exit(failed);
    };
    // The denial names the folder that blocks the way, not the requested file.
    check(tools.readDenial(at("secret/plan.txt")) == PermissionDenial{"secret", true, false, false});
    check(tools.readDenial(at("locked.txt")) == PermissionDenial{"locked.txt", false, false, false});
    check(tools.readDenial(at("shut")) == PermissionDenial{"shut", true, false, false});
    check(tools.readDenial(at("open.txt")) == std::nullopt);
    // A missing file in a readable folder is not a denial; the caller can report it as absent.
    check(tools.readDenial(at("missing.txt")) == std::nullopt);
    check(tools.readDenial(at("shut/inner")) == std::nullopt);  // searchable, though not listable above
    check(FileTools::openErrno((root / "locked.txt").string(), false) == EACCES);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to interpret.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check number " << WEXITSTATUS(status) << " failed";
  fs::permissions(root / "secret", fs::perms::owner_all);
}
