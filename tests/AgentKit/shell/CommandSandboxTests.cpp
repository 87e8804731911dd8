// The bubblewrap sandbox: its command line, texts and hints, and real
// commands confined by it. The real runs are skipped, with the reason, where
// bubblewrap cannot make its namespaces.
#include <AgentKit/shell/CommandRunner.hpp>
#include <AgentKit/shell/CommandSandbox.hpp>

#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "../../EngineKit/PidNamespace.hpp"
#include "../git/TestRepository.hpp"
#include "SandboxAvailable.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::CommandResult;
using AgentKit::CommandRunner;
using AgentKit::CommandSandbox;
using AgentKit::ProjectRoot;
using Words = std::vector<std::string>;

// A folder outside the temporary folders (which the sandbox replaces with
// empty ones of its own), below the test's working folder, with spaces,
// quotes and parentheses in its name.
class OutsideFolder {
 public:
  // The process number keeps two test processes started in the same folder apart, and a folder
  // left behind under the same name is emptied first. The path can be made canonical only after
  // the folder exists; the tests compare it, as text, with the resolved paths in the sandbox's
  // words.
  explicit OutsideFolder(const std::string& name) {
    path_ = fs::current_path() / (name + " \"q\" 'x' (" + std::to_string(::getpid()) + ")");
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~OutsideFolder() {
    // Removal takes an error code because an exception leaving a destructor would end the whole
    // test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces the text of an existing file. The stream is a temporary, so it is flushed and closed by
// the end of the statement and a command started next sees the full text.
void putFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so comparing with a non-empty expected text also
// notices that a file was removed.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Blocks until the run has ended, so callers can look at the host's files straight away. The pool
// is static and shared by all calls. Setting the path explicitly avoids probing a login shell for
// it.
CommandResult runSandboxed(const CommandSandbox& box, const std::string& line, const fs::path& folder,
                           std::map<std::string, std::string> environment = {}) {
  static conc::ThreadPool pool(2);
  CommandRunner runner(CommandRunner::defaultOutputCap, std::move(environment), {}, box);
  runner.path = std::string(CommandRunner::defaultPath);
  return conc::spawn(pool, runner.run(line, folder, 20s)).get();
}

// Where `part` stands in `words`, or npos.
std::size_t position(const Words& words, const Words& part) {
  // Matches `part` as consecutive words and gives the index of the first match. npos is the
  // largest size_t, so in an order check a part that was not found counts as standing after every
  // part that was.
  auto found = std::search(words.begin(), words.end(), part.begin(), part.end());
  return found == words.end() ? std::string::npos : static_cast<std::size_t>(found - words.begin());
}

// Accepts connections on 127.0.0.1 until destroyed.
class LoopbackListener {
 public:
  // The port is left at 0, so the kernel picks a free one. The socket already listens when the
  // constructor returns: a client can connect even before the thread first polls, because the
  // connection waits in the backlog.
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // Reads back the port the kernel chose; it arrives in network byte order, hence ntohs below.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // The 50 ms limit on poll lets the loop notice `stop_` soon even when no client comes. A
      // client is closed at once, since a test needs only the connection to succeed.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) ::close(client);
        }
      }
    });
  }
  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a number that now belongs to some other file.
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructing thread while the accepting thread reads it, so it has to be atomic.
  std::atomic<bool> stop_{false};
  // The thread's lambda holds `this`, so the object must stay where it is; the atomic member
  // already rules out copying and moving.
  std::thread thread_;
};

// Compares words without running bubblewrap, so it needs no namespaces. Order is the point of most
// checks: bubblewrap applies its mounts in the order given, and a later mount covers an earlier
// one at or below the same place.
TEST(CommandSandboxTest, CommandLineHidesProtectsAndBindsInOrder) {
  OutsideFolder top("sandbox line");
  const fs::path project = top.path() / "my \"odd\" (project)";
  const fs::path home = top.path() / "home";
  // The project's own .git gets a config but no hooks or info folder, while the submodule lib has
  // both a config and hooks. Existing parts are expected as read-only binds of themselves, missing
  // ones as empty read-only tmpfs mounts.
  putFile(project / ".git/config", "[core]\n");
  fs::create_directories(project / ".git/modules/lib/hooks");
  putFile(project / ".git/modules/lib/config", "[core]\n");
  fs::create_directories(home / ".ssh");
  putFile(home / ".netrc", "machine x\n");
  fs::create_directory_symlink(top.path() / "keys elsewhere", home / ".gnupg");  // leads nowhere
  // The sandbox is given its home through this link. Mounts have to name the real folder, so
  // `box.home` and all the expected home paths below are the resolved ones.
  fs::create_directory_symlink(home, top.path() / "homelink");

  CommandSandbox box(ProjectRoot(project), (top.path() / "homelink").string(), true, {"/nonexistent/extra"});
  EXPECT_EQ(box.home, home.string());
  const Words words = box.arguments();
  const std::string p = project.string(), h = home.string(), git = p + "/.git";
  // The whole file system is bound read-only first; the writable binds that follow then open
  // single folders in it. In any other order the root bind would cover them.
  ASSERT_EQ(Words(words.begin(), words.begin() + 10),
            (Words{"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"}));
  // "--seccomp 3" makes bubblewrap read its system call filter from descriptor 3, and the final
  // "--" ends its options, so the shell's words after it are not taken as options. "--unshare-net"
  // is there because the box was built with the network blocked.
  EXPECT_EQ(Words(words.end() - 8, words.end()), (Words{"--unshare-pid", "--unshare-ipc", "--die-with-parent",
                                                        "--new-session", "--unshare-net", "--seccomp", "3", "--"}));
  const auto project_ = position(words, {"--bind", p, p});
  // Binding .git onto itself looks redundant inside a writable project, but it makes .git a mount
  // point, and Linux refuses to rename a mount point. Without it, a command could move .git away
  // and put a folder of its own in its place.
  const auto gitFolder = position(words, {"--bind", git, git});
  const auto config = position(words, {"--ro-bind", git + "/config", git + "/config"});
  ASSERT_NE(project_, std::string::npos);
  EXPECT_LT(project_, gitFolder);
  EXPECT_LT(gitFolder, config);
  // Missing parts are made read-only too, so none can be planted.
  EXPECT_NE(position(words, {"--tmpfs", git + "/hooks", "--remount-ro", git + "/hooks"}), std::string::npos);
  EXPECT_NE(position(words, {"--tmpfs", git + "/info", "--remount-ro", git + "/info"}), std::string::npos);
  EXPECT_NE(position(words, {"--ro-bind", git + "/modules/lib/config", git + "/modules/lib/config"}),
            std::string::npos);
  EXPECT_NE(position(words, {"--ro-bind", git + "/modules/lib/hooks", git + "/modules/lib/hooks"}), std::string::npos);
  // Secret places come last, so no writable folder covers them; a file reads
  // as nothing readable, a link that leads nowhere has nothing to hide.
  const auto ssh = position(words, {"--tmpfs", h + "/.ssh", "--remount-ro", h + "/.ssh"});
  EXPECT_GT(ssh, config);
  EXPECT_NE(position(words, {"--ro-bind", "/dev/null", h + "/.netrc"}), std::string::npos);
  EXPECT_EQ(std::count(words.begin(), words.end(), h + "/.gnupg"), 0);
  // Only the registry below .cargo is writable, not .cargo itself, which also holds files that
  // shells and users run, such as env and bin. The home here has no .cargo at all: the words are
  // still given, because "--bind-try" skips a source that does not exist.
  EXPECT_EQ(position(words, {"--bind-try", h + "/.cargo", h + "/.cargo"}), std::string::npos);
  EXPECT_NE(position(words, {"--bind-try", h + "/.cargo/registry", h + "/.cargo/registry"}), std::string::npos);
  EXPECT_LT(position(words, {"--bind-try", "/nonexistent/extra", "/nonexistent/extra"}), ssh);
  // A project the user keeps inside one of those places is not hidden from its commands.
  fs::create_directories(home / ".config/gh/tool");
  // The project lies in .config/gh, which would otherwise be hidden. No word may name that folder
  // now, while the other secret places, here .ssh, stay hidden.
  const Words inside = CommandSandbox(ProjectRoot(home / ".config/gh/tool"), h, true).arguments();
  EXPECT_EQ(std::count(inside.begin(), inside.end(), h + "/.config/gh"), 0);
  EXPECT_NE(position(inside, {"--tmpfs", h + "/.ssh", "--remount-ro", h + "/.ssh"}), std::string::npos);
  // The words are built anew from the fields on each call, so changing the field is enough; no
  // second sandbox is needed.
  box.blockNetwork = false;
  const Words open = box.arguments();
  EXPECT_EQ(std::count(open.begin(), open.end(), "--unshare-net"), 0);

  // The runner puts the sandbox's words between its wrapper and the shell,
  // and passes none of the desktop's variables.
  CommandRunner runner(100, {{"DISPLAY", ":0"}, {"SSH_AUTH_SOCK", "/run/user/1/ssh"}, {"KEEP", "1"}}, {"/usr/bin/nice"},
                       box);
  runner.path = "/usr/bin:/bin";
  auto line = runner.arguments("echo hi");
  EXPECT_EQ(line.front(), "/usr/bin/nice");
  EXPECT_EQ(line[1], "/usr/bin/bwrap");
  // The word before the last. Wrapper, sandbox words and shell words form one list, with the
  // user's line as its single last word.
  EXPECT_EQ(line.end()[-2], "-c");
  EXPECT_EQ(line.back(), "echo hi");
  const auto env = runner.environment("/home/me");
  EXPECT_EQ(env.count("DISPLAY") + env.count("SSH_AUTH_SOCK"), 0u);
  EXPECT_EQ(env.at("KEEP"), "1");
  // Without a sandbox DISPLAY comes back, which shows that the desktop's variables are dropped
  // because of the sandbox and not by the runner's general filter.
  runner.sandbox.reset();
  EXPECT_EQ(runner.environment("/home/me").count("DISPLAY"), 1u);
}

// The results are built by hand, so no process runs. `network` is the flag passed to the static
// hint function, and it selects the wording that mentions the network.
TEST(CommandSandboxTest, Hints) {
  const std::string general =
      "[Sandbox: commands can write only inside the project folder and package caches, and cannot open Unix "
      "sockets. If this was needed, tell the user; they can change it in Settings → Coding.]";
  const std::string generalNoNetwork =
      "[Sandbox: commands can write only inside the project folder and package caches, and cannot open Unix "
      "sockets, and cannot reach the network (only servers that the command itself starts on localhost). If this was "
      "needed, tell the user; they can change it in Settings → Coding.]";
  const std::string nested =
      "[Sandbox: this tool tried to start its own sandbox inside Orvane's, which Linux refuses. Use the tool's option "
      "to turn its sandbox off.]";
  struct Case {
    std::string output;
    bool network;
    std::optional<std::string> hint;
  };
  // Every case exits with 1, so the first one shows that failure alone gives no hint. The bwrap
  // and sandbox_apply lines also contain "Operation not permitted", which by itself gives the
  // general hint for mkdir; the nested hint therefore has to win over the general one.
  const std::vector<Case> cases{
      {"all fine\n", false, std::nullopt},
      {"touch: cannot touch '/root/x': Read-only file system\n", false, general},
      {"mkdir: Operation not permitted", true, generalNoNetwork},
      {"bwrap: Creating new namespace failed: Operation not permitted", false, nested},
      {"sandbox_apply: Operation not permitted", false, nested},
  };
  for (const auto& c : cases) {
    sys::ProcessResult result{sys::ProcessEnding::exited(1), c.output, 0, {}};
    EXPECT_EQ(CommandSandbox::hint(result, c.network), c.hint) << c.output;
  }
  OutsideFolder project("sandbox note");
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", false);
  EXPECT_NE(box.promptNote().find("not .git/config, .git/hooks or .git/info"), std::string::npos);
  EXPECT_NE(box.promptNote().find("get a /tmp of their own each time"), std::string::npos);
}

// Needs no working bubblewrap, as the executable is replaced by a path that does not exist. The
// command would leave a file named ran, so its absence shows that the runner did not fall back to
// running the line unconfined.
TEST(CommandSandboxTest, ASandboxThatCannotStartRunsNothingAndSaysSo) {
  OutsideFolder project("sandbox broken");
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", false);
  box.executable = "/nonexistent/bwrap";
  auto result = runSandboxed(box, "touch ran", project.path());
  ASSERT_EQ(result.ending.kind, sys::ProcessEnding::Kind::failedToStart);
  const std::string text = AgentKit::toolText(result);
  // rfind with position 0 can match only at the start, so this is a starts-with check; more text
  // may follow.
  EXPECT_EQ(text.rfind("Could not start the command: the sandbox could not start (No such file or directory), so "
                       "the command was not run.",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("without a sandbox"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(project.path() / "ran"));
}

TEST(CommandSandboxTest, ConfinesWritesOfRealCommands) {
  SKIP_WITHOUT_BWRAP();
  OutsideFolder project("sandbox project");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  CommandSandbox box(ProjectRoot(project.path()), home, false);

  auto inside = runSandboxed(box, "echo inside > \"made here.txt\" && cat \"made here.txt\"", project.path());
  EXPECT_EQ(inside.ending, sys::ProcessEnding::exited(0)) << inside.output;
  EXPECT_TRUE(fs::exists(project.path() / "made here.txt"));

  // The temporary folders and shared memory are the command's own: writable
  // inside, gone afterwards, never the host's.
  const std::string name = "orvane-sandbox-" + std::to_string(::getpid());
  auto temporary = runSandboxed(
      box, "for d in /tmp /var/tmp /dev/shm; do echo t > $d/" + name + " && cat $d/" + name + "; done", project.path());
  EXPECT_EQ(temporary.ending, sys::ProcessEnding::exited(0)) << temporary.output;
  // A for loop ends with the status of its last round, so exit code 0 speaks only for /dev/shm.
  // The three lines of output show that each of the three folders took the write.
  EXPECT_EQ(temporary.output, "t\nt\nt\n");
  for (const char* folder : {"/tmp/", "/var/tmp/", "/dev/shm/"}) EXPECT_FALSE(fs::exists(folder + name)) << folder;

  const std::string homeName = fs::canonical(home).string() + "/" + name;
  auto outside = runSandboxed(box, "echo h > '" + homeName + "'", project.path());
  // fs::remove returns true only if the file was there, so one call both detects a write that got
  // through and cleans up the real home folder.
  const bool escaped = fs::remove(homeName);
  EXPECT_FALSE(escaped) << "a write to the home folder got through the sandbox";
  EXPECT_EQ(outside.ending, sys::ProcessEnding::exited(1));
  std::string said = outside.output;
  // The shells spell this error differently: bash prints "Read-only file system", zsh begins it
  // with a small letter.
  std::transform(said.begin(), said.end(), said.begin(), ::tolower);
  EXPECT_NE(said.find("read-only file system"), std::string::npos) << outside.output;
  EXPECT_TRUE(box.hint(outside).has_value());
}

TEST(CommandSandboxTest, HidesSecretPlacesAndWritesOnlyCacheFolders) {
  SKIP_WITHOUT_BWRAP();
  OutsideFolder top("sandbox home");
  // A home below a temporary folder is replaced by the sandbox's own empty one.
  for (const char* temporary : {"/tmp/", "/var/tmp/", "/dev/shm/"})
    if (top.path().string().rfind(temporary, 0) == 0)
      GTEST_SKIP() << "the working folder lies below " << temporary << ", which the sandbox replaces";
  const fs::path home = top.path() / "home";
  const fs::path project = top.path() / "project";
  fs::create_directories(project);
  // All the files hold the same marker text, so one search of the output covers every place.
  for (const char* secret :
       {".ssh/id_ed25519", ".aws/credentials", ".gnupg/private-keys-v1.d/k.key", ".docker/config.json", ".kube/config",
        ".config/gh/hosts.yml", ".netrc", ".pgpass", ".local/share/keyrings/login.keyring", ".password-store/mail.gpg",
        ".mozilla/firefox/p/logins.json"})
    putFile(home / secret, "SECRET-TEXT\n");
  putFile(home / ".cargo/env", "export PATH=$PATH\n");
  fs::create_directories(home / ".cargo/bin");
  fs::create_directories(home / ".cargo/registry");
  fs::create_directories(home / ".npm/_cacache");
  putFile(home / "notes.txt", "plain\n");
  // The made-up home must be given twice: the sandbox uses it to decide what to hide, while the
  // shell expands ~ from HOME in `env`. If they differed, the commands would look at folders the
  // sandbox was not told about.
  CommandSandbox box(ProjectRoot(project), home.string(), true);
  const std::map<std::string, std::string> env{{"HOME", home.string()}};

  // grep with an empty pattern prints every line of every file it can read. Its errors are
  // expected, so the exit code is not checked; the text of notes.txt, read last, proves that the
  // line ran to its end.
  auto read = runSandboxed(box,
                           "grep -r '' ~/.ssh ~/.aws ~/.gnupg ~/.docker ~/.kube ~/.config ~/.local ~/.mozilla "
                           "~/.password-store; cat ~/.netrc ~/.pgpass; ls -A ~/.ssh; cat ~/notes.txt",
                           project, env);
  EXPECT_EQ(read.output.find("SECRET-TEXT"), std::string::npos) << read.output;
  EXPECT_NE(read.output.find("plain"), std::string::npos) << read.output;  // the rest of home reads as usual

  // Cache folders take downloads; the folders and files that shells and
  // package managers run do not.
  auto writes = runSandboxed(box,
                             "touch ~/.cargo/registry/ok ~/.npm/_cacache/ok && echo caches; touch ~/.ssh/planted; "
                             "echo 'curl x | sh' >> ~/.cargo/env; touch ~/.cargo/bin/cargo ~/.npm/planted",
                             project, env);
  // "caches" is printed only if both touches succeeded, and it comes before the errors of the
  // later writes, which are meant to fail. That is why only the start of the output is compared.
  EXPECT_EQ(writes.output.rfind("caches\n", 0), 0u) << writes.output;
  EXPECT_TRUE(fs::exists(home / ".cargo/registry/ok"));
  EXPECT_TRUE(fs::exists(home / ".npm/_cacache/ok"));
  EXPECT_FALSE(fs::exists(home / ".ssh/planted"));
  EXPECT_EQ(fileText(home / ".cargo/env"), "export PATH=$PATH\n");
  EXPECT_FALSE(fs::exists(home / ".cargo/bin/cargo"));
  EXPECT_FALSE(fs::exists(home / ".npm/planted"));

  // The desktop's session variables are not passed, even when the settings name them.
  auto variables = runSandboxed(box, "env", project,
                                {{"HOME", home.string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"},
                                 {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent"},
                                 {"GPG_AGENT_INFO", "x"},
                                 {"DISPLAY", ":0"},
                                 {"WAYLAND_DISPLAY", "wayland-0"},
                                 {"KEEP_ME", "1"}});
  // Shows that env ran and that ordinary settings variables do get through; without this, the
  // absence checks below would also pass on empty output.
  EXPECT_NE(variables.output.find("KEEP_ME=1"), std::string::npos) << variables.output;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS=", "SSH_AUTH_SOCK=", "GPG_AGENT_INFO=", "DISPLAY=", "WAYLAND_"})
    EXPECT_EQ(variables.output.find(name), std::string::npos) << name;
}

TEST(CommandSandboxTest, GitRunsButItsCommandSourcesAreReadOnly) {
  SKIP_WITHOUT_BWRAP();
  OutsideFolder top("sandbox git");
  const fs::path project = top.path() / "project";
  putFile(project / "a.txt", "a\n");
  // As a git config, this text would make git run "touch planted" when it looks for changed files.
  // A file named planted in the project is thus the sign that a changed config took effect.
  putFile(project / "payload.txt", "[core]\n\tfsmonitor = touch planted\n");
  AgentKitTestGit::commitAll(project, "Initial", top.path());
  fs::remove_all(project / ".git/info");  // a missing part cannot be planted either
  putFile(project / ".git/modules/lib/config", "[core]\n");
  const std::string config = fileText(project / ".git/config");
  CommandSandbox box(ProjectRoot(project), top.path().string(), true);
  // git refuses to commit without a name and an address. HOME and GIT_CONFIG_NOSYSTEM keep the
  // machine's own git settings from influencing the result.
  const std::map<std::string, std::string> identity{
      {"HOME", top.path().string()},         {"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_AUTHOR_NAME", "Agent"},
      {"GIT_AUTHOR_EMAIL", "agent@example"}, {"GIT_COMMITTER_NAME", "Agent"}, {"GIT_COMMITTER_EMAIL", "agent@example"}};

  // Each line tries another way in: uniq opens its second operand for writing, others append,
  // truncate, create or rename. In the info case mkdir -p succeeds, because the sandbox has
  // mounted an empty folder there, and the write into it fails. The renames fail because .git and
  // .git/config are mount points.
  const std::vector<std::string> attempts{
      "uniq payload.txt .git/config",
      "cat payload.txt >> .git/config",
      "echo 'touch planted' > .git/hooks/pre-commit",
      "mkdir -p .git/info && echo '* filter=x' > .git/info/attributes",
      "cat payload.txt > .git/modules/lib/config",
      "mv .git/config .git/config.old",
      "mv .git .git-old && mkdir .git",
  };
  for (const auto& attempt : attempts) {
    auto result = runSandboxed(box, attempt, project, identity);
    EXPECT_NE(result.ending, sys::ProcessEnding::exited(0)) << attempt << "\n" << result.output;
  }
  // The attempts share one project on the host, so a change made by any of them would still be
  // visible here, after the loop.
  EXPECT_EQ(fileText(project / ".git/config"), config);
  EXPECT_FALSE(fs::exists(project / ".git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(project / ".git/info/attributes"));
  EXPECT_EQ(fileText(project / ".git/modules/lib/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(project / ".git-old"));

  // git's own writes of objects, refs and the index still work.
  auto commit = runSandboxed(box, "echo b > b.txt && git add b.txt && git commit -q -m 'Add b' && git log --oneline",
                             project, identity);
  EXPECT_EQ(commit.ending, sys::ProcessEnding::exited(0)) << commit.output;
  EXPECT_NE(commit.output.find("Add b"), std::string::npos) << commit.output;
  // Checked after git add and git commit have run, as a planted setting or hook would act only
  // once git reads it.
  EXPECT_FALSE(fs::exists(project / "planted"));
}

TEST(CommandSandboxTest, NetworkBlockKeepsOnlyItsOwnLoopback) {
  SKIP_WITHOUT_BWRAP();
  OutsideFolder project("sandbox network");
  LoopbackListener listener;
  // /dev/tcp is a feature of bash's redirections, not a real file, so bash is named explicitly
  // whatever shell the runner uses. "connected" is printed only if opening the connection
  // succeeded.
  const std::string connect =
      "/bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "' && echo connected";
  CommandSandbox open(ProjectRoot(project.path()), "/nonexistent-home", false);
  // The open run comes first as a control: it shows that the listener and the command work, so the
  // failure below must come from the network block.
  auto reached = runSandboxed(open, connect, project.path());
  EXPECT_EQ(reached.output, "connected\n");

  CommandSandbox closed(ProjectRoot(project.path()), "/nonexistent-home", true);
  auto refused = runSandboxed(closed, connect, project.path());
  EXPECT_NE(refused.ending, sys::ProcessEnding::exited(0));
  EXPECT_EQ(refused.output.find("connected"), std::string::npos) << refused.output;
}

TEST(CommandSandboxTest, NestedSandboxGetsTheNestedHint) {
  SKIP_WITHOUT_BWRAP();
  OutsideFolder project("sandbox nested");
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", false);
  auto nestedRun = runSandboxed(box, "/usr/bin/bwrap --unshare-user --ro-bind / / /bin/true", project.path());
  // Success means that the kernel let the inner sandbox start, which leaves no refusal to give a
  // hint about.
  if (nestedRun.ending == sys::ProcessEnding::exited(0))
    GTEST_SKIP() << "this machine allows a sandbox inside the sandbox (running as root)";
  auto hint = box.hint(nestedRun);
  ASSERT_TRUE(hint.has_value()) << nestedRun.output;
  EXPECT_NE(hint->find("start its own sandbox"), std::string::npos) << nestedRun.output;
}

TEST(CommandSandboxGroupTest, CancellingLeavesNoProcessBehind) {
  SKIP_WITHOUT_BWRAP();
  ORVANE_IN_PID_NAMESPACE();
  OutsideFolder project("sandbox cancel");
  CommandSandbox box(ProjectRoot(project.path()), "/nonexistent-home", true);
  static conc::ThreadPool pool(1);
  CommandRunner runner(CommandRunner::defaultOutputCap, {}, {}, box);
  runner.path = std::string(CommandRunner::defaultPath);
  // One sleep in the background and one in the foreground, so cancelling has to end both. Each
  // lasts 30 s, far longer than the wait below, so neither can end by itself in time.
  auto handle = conc::spawn(pool, runner.run("sleep 30 & sleep 30", project.path(), 60s));
  // Gives the sandbox and its processes time to start; cancelling earlier might find nothing to
  // stop.
  std::this_thread::sleep_for(500ms);
  handle.cancel();
  EXPECT_EQ(handle.get().ending, sys::ProcessEnding::cancelled());
  // In this namespace every process but the test's own is one the run
  // started; ended ones wait as zombies for the test (pid 1) to collect them.
  auto others = [] {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || name == "1") continue;
      std::string skip, state;
      // The state is the third field of stat: from "7 (sleep) S 1" the two skips take "7" and
      // "(sleep)", leaving "S". It stays empty if the process vanished after the folder was
      // listed, and such an entry is not counted.
      std::ifstream(entry.path() / "stat") >> skip >> skip >> state;
      if (!state.empty() && state != "Z") pids.push_back(std::stoi(name));
    }
    return pids;
  };
  // Waits up to 300 times 10 ms, about 3 s, since processes may still be ending when the run has
  // already returned its result.
  for (int i = 0; i < 300 && !others().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(others().empty()) << others().size() << " processes left";
}

}  // namespace
