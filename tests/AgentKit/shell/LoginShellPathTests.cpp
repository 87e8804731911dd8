// The login-shell PATH with fake login shells (scripts that print markers of
// their own first, print late, hang after printing, or print nothing), the
// real bash, and the fallback built from a fixture home folder.
#include <AgentKit/shell/CommandRunner.hpp>
#include <AgentKit/shell/LoginShellPath.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "../../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace LoginShellPath = AgentKit::LoginShellPath;

// The tests write small scripts that pose as login shells, wrap them in an account and check which
// PATH resolve() gets out of them. The temporary home holds the scripts and is also where
// fallback() looks for tool folders, so a test decides what it finds by creating folders there.
// When a shell gives no usable answer, the result must equal fallback(home) with fromLoginShell
// false. The helpers that clean a PATH, read the printed answer and pick a Node version are also
// tested directly, without a shell.
class LoginShellPathTest : public ::testing::Test {
 protected:
  void SetUp() override { home = fs::canonical(temp.path()).string(); }

  // A login shell that runs `before`, then the probe's script (its fourth
  // argument, after "-l", "-i", "-c") with `/extra/bin` put in front of PATH,
  // then `after`.
  std::string fakeShell(const std::string& name, const std::string& before, const std::string& after = "") const {
    const std::string path = home + "/" + name;
    // The stream closes with this statement, before the script is run; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n"
                        << before << "\nPATH=/extra/bin/:$PATH; export PATH\n/bin/sh -c \"$4\"\n"
                        << after << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  LoginShellPath::Account account(const std::string& shell) const { return {shell, home, "tester"}; }

  TestSupport::TempDirectory temp;
  std::string home;
};

TEST_F(LoginShellPathTest, FakeLoginShells) {
  // The script adds "/extra/bin/" with a final slash, so a match also shows that the answer was
  // normalised.
  const std::string expected = "/extra/bin:" + LoginShellPath::basePath();
  const std::string m(LoginShellPath::marker);
  struct Case {
    const char* name;
    std::string before, after;
    bool fromLoginShell;
  };
  // The first shell prints a complete marked answer, /bogus, before the probe runs, so taking the
  // first pair of markers would give the wrong PATH. The last one exits before it reaches the
  // probe.
  const std::vector<Case> cases{
      {"own-markers", "echo " + m + "; echo /bogus; echo " + m, "", true},
      {"late", "sleep 0.3", "", true},
      {"silent", "exit 0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = LoginShellPath::resolve(account(fakeShell(c.name, c.before, c.after)), 5s);
    EXPECT_EQ(resolved.fromLoginShell, c.fromLoginShell);
    EXPECT_EQ(resolved.path, c.fromLoginShell ? expected : LoginShellPath::fallback(home));
  }
  auto missing = LoginShellPath::resolve(account(home + "/no-such-shell"), 5s);
  EXPECT_EQ(missing, (LoginShellPath::Resolved{LoginShellPath::fallback(home), false}));
}

TEST_F(LoginShellPathTest, ShellThatHangsAfterPrintingStillAnswers) {
  ORVANE_IN_PID_NAMESPACE();
  // exec turns the shell into a sleep that keeps its output open, so waiting for end of file would
  // outlast the one second. What was printed by then must still count as an answer.
  auto resolved = LoginShellPath::resolve(account(fakeShell("hangs", "", "exec sleep 30")), 1s);
  EXPECT_EQ(resolved, (LoginShellPath::Resolved{"/extra/bin:" + LoginShellPath::basePath(), true}));
}

TEST_F(LoginShellPathTest, UnusableShellsAreReplaced) {
  const std::string fallbackShell = ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/bash";
  const std::string notExecutable = home + "/plain-file";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  // A relative path, a file without the execute bit, an empty string and a folder. The folder
  // passes an access() check for X_OK, so that check alone would not reject it.
  for (const std::string& shell : {std::string("bin/bash"), notExecutable, std::string(), home})
    EXPECT_EQ(LoginShellPath::Account::usableShell(shell), fallbackShell) << shell;
  EXPECT_EQ(LoginShellPath::Account::usableShell("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LoginShellPath::Account::current().shell.front(), '/');
}

TEST_F(LoginShellPathTest, RealBash) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  auto resolved = LoginShellPath::resolve(account("/bin/bash"), 5s);
  EXPECT_TRUE(resolved.fromLoginShell);
  // Only a part is checked, because the profile files of the machine may add entries of their own.
  EXPECT_NE(resolved.path.find("/usr/bin"), std::string::npos) << resolved.path;
}

TEST_F(LoginShellPathTest, Normalisation) {
  // The relative entries "bin" and "." go, "/usr/local/bin/" loses its slash, and a repeated
  // folder keeps its first place.
  EXPECT_EQ(LoginShellPath::normalized({"bin:.:/usr/local/bin/:/opt/homebrew/bin:/opt/homebrew/bin",
                                        std::string(AgentKit::CommandRunner::defaultPath)}),
            "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
  EXPECT_EQ(LoginShellPath::normalized({"/"}), "/");
  // Trimming final slashes must leave one, or the root folder would become an empty entry.
  EXPECT_EQ(LoginShellPath::normalized({"//"}), "/");
  // The entry with a line break is dropped, and so are the empty ones, which a shell would read as
  // the current folder.
  EXPECT_EQ(LoginShellPath::normalized({"/a\nb:/c::"}), "/c");
  const std::string m(LoginShellPath::marker);
  // Without a closing marker the answer may be cut off, so it is not used; a blank one between two
  // markers is refused too.
  EXPECT_EQ(LoginShellPath::probeAnswer(m + "\n/only/one\n"), std::nullopt);
  EXPECT_EQ(LoginShellPath::probeAnswer(m + "\n  \n" + m), std::nullopt);
}

TEST_F(LoginShellPathTest, NvmVersionAndFallback) {
  const std::string node = home + "/.nvm/versions/node/";
  for (auto version : {"v18.19.0", "v20.9.0", "v20.11.1", "system"}) fs::create_directories(node + version + "/bin");
  // Versions compare by number: 11 beats 9 in v20.11.1 and v20.9.0, while plain text order would
  // pick v20.9.0. "system" is not a version.
  EXPECT_EQ(LoginShellPath::nvmBinFolder(home), node + "v20.11.1/bin");
  fs::remove_all(node + "v20.11.1/bin");
  EXPECT_EQ(LoginShellPath::nvmBinFolder(home), std::nullopt);  // older versions are not tried

  fs::create_directories(home + "/.cargo/bin");
  fs::create_directories(home + "/.local/bin");
  // The order is fixed by fallback(), not by when the folders were made, and the nvm folder is
  // missing because its newest version has no bin.
  EXPECT_EQ(LoginShellPath::fallback(home), home + "/.local/bin:" + home + "/.cargo/bin:" + LoginShellPath::basePath());
}

}  // namespace
