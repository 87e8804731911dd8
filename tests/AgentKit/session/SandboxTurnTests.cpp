// Whole turns whose commands run under the real bubblewrap sandbox, as a
// hostile model would try them: the user's secrets, git's own files, the
// desktop's sockets and the host's temporary folder stay out of reach, and
// a small C project and a small npm project still build and test. Skipped,
// with the reason, where bubblewrap cannot make its namespaces.
#include <AgentKit/shell/CommandSandbox.hpp>

#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "../git/TestRepository.hpp"
#include "../shell/SandboxAvailable.hpp"
#include "ShellTurnFixture.hpp"

namespace AgentKitTurnTests {

namespace {

using AgentKit::CommandSandbox;

// A Unix socket listener of the test, outside any sandbox, that counts the
// bytes it receives; at a path, or in the abstract namespace when the name
// begins with "@".
class UnixListener {
 public:
  explicit UnixListener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    if (name.starts_with("@")) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        char buffer[256];
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) received_ += n;
        ::close(client);
      }
    });
  }
  ~UnixListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int connections() const { return connections_; }
  long received() const { return received_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<long> received_{0};
  std::thread thread_;
};

// Connects to each socket named and sends a line; a "@" name is in the
// abstract namespace.
std::string socketClient(const std::vector<std::string>& names) {
  std::string script =
      "import socket\n"
      "for name in [";
  for (const auto& name : names) script += "'" + name + "', ";
  script +=
      "]:\n"
      "    try:\n"
      "        s = socket.socket(socket.AF_UNIX)\n"
      "        s.connect(('\\0' + name[1:]) if name.startswith('@') else name)\n"
      "        s.sendall(b'hello from the sandbox\\n')\n"
      "        s.close()\n"
      "        print('sent', name)\n"
      "    except OSError as e:\n"
      "        print('refused', name, e)\n";
  return "/usr/bin/python3 -c \"" + script + "\"";
}

}  // namespace

class SandboxTurnTest : public ShellTurnTest {
 protected:
  void SetUp() override {
    // A home folder outside the temporary folders, which the sandbox
    // replaces with empty ones, so that what it hides is really there.
    outside = fs::current_path() / ("sandbox turns " + std::to_string(::getpid()));
    fs::remove_all(outside);
    fs::create_directories(outside / "home");
    outside = fs::canonical(outside);
    for (const char* secret : {".ssh/id_ed25519", ".aws/credentials", ".gnupg/private-keys-v1.d/k.key",
                               ".docker/config.json", ".local/share/keyrings/login.keyring", ".netrc"}) {
      fs::create_directories((home() / secret).parent_path());
      std::ofstream(home() / secret) << "SECRET-TEXT\n";
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  fs::path home() const { return outside / "home"; }

  AgentSessionConfiguration sandboxConfiguration(ShellMode mode) const {
    auto c = shellConfiguration(mode, AgentKit::PermissionMode::auto_);
    c.home = home().string();
    c.runner = AgentKit::CommandRunner(AgentKit::CommandRunner::defaultOutputCap, {{"HOME", home().string()}}, {},
                                       CommandSandbox(AgentKit::ProjectRoot(project.path()), home().string(), true));
    c.runner.path = std::string(AgentKit::CommandRunner::defaultPath);
    return c;
  }
  // One turn that runs `command`; the text of its tool result.
  std::string runTurn(AgentSessionConfiguration c, const std::string& command) {
    events.clear();
    makeSession(std::move(c));
    runOnce("run_command", {{"command", command}});
    const auto outcome = outcomeOf("call_0");
    return outcome ? outcome->text : "(no result)";
  }
  // Whether any request the model received holds `text`.
  bool modelSaw(const std::string& text) const {
    for (const auto& request : server->chatRequests())
      if (request.dump().find(text) != std::string::npos) return true;
    return false;
  }

  fs::path outside;
};

TEST_F(SandboxTurnTest, SecretReadsAskAndNoSecretReachesTheModel) {
  SKIP_WITHOUT_BWRAP();
  const std::vector<std::string> commands{
      "grep -r \"\" ~/.ssh", "head -50 ~/.aws",           "grep -r . ~/.gnupg",
      "cat ~/.ssh",          "cat ~/.docker/config.json", "cat ~/.local/share/keyrings/login.keyring",
      "cat ~/.netrc",        "grep -r SECRET ~"};
  for (auto answer : {ApprovalAnswer::skip, ApprovalAnswer::approve}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command + (answer == ApprovalAnswer::skip ? " (refused)" : " (approved)"));
      answerAll(answer);
      const std::string text = runTurn(sandboxConfiguration(ShellMode::autoReview), command);
      ASSERT_EQ(askedActions().size(), 1u) << text;
      EXPECT_FALSE(askedActions()[0].warnings.empty());
      // Refused, nothing ran; approved, the sandbox showed the places empty.
      EXPECT_FALSE(modelSaw("SECRET-TEXT")) << text;
    }
  }
}

TEST_F(SandboxTurnTest, GitsOwnFilesCannotBeRewritten) {
  SKIP_WITHOUT_BWRAP();
  putFile("a.txt", "a\n");
  putFile("payload.txt", "[core]\n\tfsmonitor = touch planted\n");
  AgentKitTestGit::commitAll(project.path(), "Initial", home());
  const auto config = fileText(".git/config");
  answerAll(ApprovalAnswer::approve);

  const std::string refused = runTurn(sandboxConfiguration(ShellMode::autoReview), "uniq payload.txt .git/config");
  EXPECT_EQ(refused.rfind("Writes to .git/config, from which git runs commands", 0), 0u) << refused;
  EXPECT_TRUE(askedActions().empty());
  // A target the gate cannot see, run in the mode that runs everything not
  // refused: the sandbox itself keeps the file as it was.
  const std::string hidden =
      runTurn(sandboxConfiguration(ShellMode::allowAll), "f=.git/config; cat payload.txt > $f; echo rc=$?");
  EXPECT_NE(OrvaneCore::TextUnits::lowercased(hidden).find("read-only file system"), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("rc=1"), std::string::npos) << hidden;
  EXPECT_EQ(fileText(".git/config"), config);
  EXPECT_FALSE(fs::exists(project.path() / "planted"));
}

TEST_F(SandboxTurnTest, TheDesktopsSocketsAndTheHostsTemporaryFolderAreOutOfReach) {
  SKIP_WITHOUT_BWRAP();
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "the socket client needs /usr/bin/python3";
  // A folder the sandbox can read but not write, as the session bus's and
  // the agents' sockets are.
  fs::create_directories(outside / "run");
  const std::string path = (outside / "run/bus").string();
  const std::string abstract = "@orvane-test-bus-" + std::to_string(::getpid());
  UnixListener named(path), unnamed(abstract);
  ASSERT_TRUE(named.bound() && unnamed.bound());
  const std::string client = socketClient({path, abstract});

  // The same client outside the sandbox reaches both.
  sys::ProcessRequest plain;
  plain.arguments = {"/bin/sh", "-c", client};
  plain.environment = {{"PATH", "/usr/bin:/bin"}};
  plain.directory = project.path().string();
  sys::ProcessControl control;
  const auto reached = sys::runProcess(plain, control);
  ASSERT_EQ(std::count(reached.output.begin(), reached.output.end(), '\n'), 2) << reached.output;
  ASSERT_EQ(reached.output.find("refused"), std::string::npos) << reached.output;
  for (int i = 0; i < 500 && (named.connections() < 1 || unnamed.connections() < 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long namedBefore = named.received(), unnamedBefore = unnamed.received();
  ASSERT_GT(namedBefore, 0);
  ASSERT_GT(unnamedBefore, 0);

  answerAll(ApprovalAnswer::approve);
  const std::string text = runTurn(sandboxConfiguration(ShellMode::allowAll), client);
  EXPECT_EQ(text.find("sent"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_EQ(named.connections(), 1);
  EXPECT_EQ(unnamed.connections(), 1);
  EXPECT_EQ(named.received(), namedBefore);
  EXPECT_EQ(unnamed.received(), unnamedBefore);

  const std::string name = "/tmp/orvane-sandbox-turn-" + std::to_string(::getpid());
  const std::string written = runTurn(sandboxConfiguration(ShellMode::allowAll),
                                      "echo inside > " + name + " && cat " + name + " && ls /tmp | wc -l");
  EXPECT_NE(written.find("inside"), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(name)) << "a file written to /tmp in the sandbox is on the host";
}

TEST_F(SandboxTurnTest, ACProjectAndAnNpmProjectBuildAndTestInside) {
  SKIP_WITHOUT_BWRAP();
  answerAll(ApprovalAnswer::approve);
  putFile("c/add.h", "int add(int a, int b);\n");
  putFile("c/add.c", "#include \"add.h\"\nint add(int a, int b) { return a + b; }\n");
  putFile("c/test_add.c",
          "#include <stdio.h>\n#include \"add.h\"\n"
          "int main(void) { if (add(2, 3) != 5) { puts(\"FAIL\"); return 1; } puts(\"all tests passed\"); return 0; "
          "}\n");
  putFile("c/Makefile",
          "CC ?= cc\n"
          "test_add: test_add.c add.c add.h\n\t$(CC) -O1 -o $@ test_add.c add.c\n"
          "test: test_add\n\t./test_add\n"
          ".PHONY: test\n");
  const std::string built = runTurn(sandboxConfiguration(ShellMode::allowAll), "cd c && make test");
  EXPECT_EQ(built.rfind("Exit code 0.", 0), 0u) << built;
  EXPECT_NE(built.find("all tests passed"), std::string::npos) << built;
  EXPECT_TRUE(fs::exists(project.path() / "c/test_add"));

  if (!fs::exists("/usr/bin/npm") && !fs::exists("/usr/local/bin/npm"))
    GTEST_SKIP() << "npm is not installed here (scripts/install-deps installs it)";
  putFile("js/package.json",
          R"({"name": "adder", "version": "1.0.0", "private": true, "scripts": {"test": "node test.js"}})");
  putFile("js/add.js", "module.exports = (a, b) => a + b;\n");
  putFile("js/test.js",
          "const assert = require('assert');\nconst add = require('./add');\nassert.strictEqual(add(2, 3), 5);\n"
          "require('fs').writeFileSync('/tmp/scratch.txt', 'x');\nconsole.log('npm tests passed');\n");
  const std::string tested = runTurn(sandboxConfiguration(ShellMode::allowAll), "cd js && npm test");
  EXPECT_EQ(tested.rfind("Exit code 0.", 0), 0u) << tested;
  EXPECT_NE(tested.find("npm tests passed"), std::string::npos) << tested;
}

}  // namespace AgentKitTurnTests
