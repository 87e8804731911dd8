/*
 * Checks both secret stores, one kept in a JSON file and one in the desktop's Secret Service,
 * through the same calls: write, read, replace and remove by account name. The file store tests
 * share a fixture that forces that store through an environment variable and gives it a temporary
 * folder. The Secret Service test starts its own message bus and keyring daemon, points this
 * process at them and stops them afterwards. Both the variable and the bus address belong to the
 * whole process, so these tests must not run side by side in one process.
 */
#include <sys/FileSecretStore.hpp>
#include <sys/LibsecretStore.hpp>
#include <sys/SecretStore.hpp>

#include "TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn() copies the current environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Gives the permission bits with the set-user, set-group and sticky bits, but without the file
// type, so that it can be compared with values such as 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORVANE_SECRET_STORE", "file", 1); }
  void TearDown() override { ::unsetenv("ORVANE_SECRET_STORE"); }

  systest::TempFolder tmp;
  // Must stay below tmp: members are initialized in the order of their declaration, and this one
  // uses its path.
  sys::Folders folders = sys::Folders::under(tmp.path());
};

TEST_F(SecretStoreTest, TheOverrideSelectsTheFileStoreInAPrivateFolder) {
  auto store = sys::makeSecretStore(folders);
  auto* file = dynamic_cast<sys::FileSecretStore*>(store.get());
  ASSERT_NE(file, nullptr);
  store->writeString("hf_secret", sys::SecretStore::Account::huggingFaceToken);
  EXPECT_EQ(modeOf(folders.secretsFolder()), 0700u);
  EXPECT_EQ(modeOf(file->file()), 0600u);
}

TEST_F(SecretStoreTest, WideModesLeftByOthersAreNarrowed) {
  fs::create_directories(folders.secretsFolder());
  ::chmod(folders.secretsFolder().c_str(), 0755);
  std::ofstream(folders.secretsFolder() / "secrets.json") << "{}";
  ::chmod((folders.secretsFolder() / "secrets.json").c_str(), 0644);
  // Opening the store is enough to narrow both modes; nothing is written before they are checked.
  sys::FileSecretStore store(folders.secretsFolder());
  EXPECT_EQ(modeOf(folders.secretsFolder()), 0700u);
  EXPECT_EQ(modeOf(store.file()), 0600u);
}

TEST_F(SecretStoreTest, ReadWriteUpdateAndDelete) {
  sys::FileSecretStore store(folders.secretsFolder());
  const std::string account = sys::SecretStore::Account::apiServerKeys;

  EXPECT_EQ(store.read(account), std::nullopt);  // never written: none, not a failure
  store.writeString("first", account);
  store.writeString("second", account);
  EXPECT_EQ(store.readString(account), "second");
  // One item, not two.
  std::ifstream in(store.file());
  auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json.size(), 1u);
  // The file holds an object of services, each an object of accounts, so the second write must
  // have replaced the value under the same key.
  EXPECT_EQ(json[sys::SecretStore::appService].size(), 1u);

  store.remove(account);
  EXPECT_EQ(store.read(account), std::nullopt);
  store.remove(account);                   // removing what is not there succeeds
  store.writeString("", "never-written");  // empty text removes: no item, no failure
  store.writeString(std::nullopt, "never-written");
  EXPECT_EQ(store.read("never-written"), std::nullopt);
}

TEST_F(SecretStoreTest, BytesThatAreNotUTF8ReadBackAsBytesOnly) {
  sys::FileSecretStore store(folders.secretsFolder());
  // The zero byte in the middle shows that values are not cut at a NUL, and 0xff can never occur
  // in UTF-8. The three bytes of "euro" below are valid UTF-8 for U+20AC and so do read back as
  // text.
  const sys::Data bytes{0xff, 0xfe, 0x00, 'a'};
  store.write(bytes, "binary");
  EXPECT_EQ(store.read("binary"), bytes);
  EXPECT_EQ(store.readString("binary"), std::nullopt);
  store.write({0xe2, 0x82, 0xac}, "euro");
  EXPECT_EQ(store.readString("euro"), "\u20ac");
}

TEST_F(SecretStoreTest, ServicesKeepTheirItemsApart) {
  sys::FileSecretStore app(folders.secretsFolder());
  // Same folder and same account name as `app`; only the service differs, so a shared key would
  // make the second write replace the first.
  sys::FileSecretStore other(folders.secretsFolder(), "com.example.other");
  app.writeString("a", "token");
  other.writeString("b", "token");
  EXPECT_EQ(app.readString("token"), "a");
  EXPECT_EQ(other.readString("token"), "b");
}

// A distinct name for each write, such as "2-7" for thread 2 and step 7, so that no write may
// replace another.
std::string account(int t, int i) { return std::to_string(t) + "-" + std::to_string(i); }

TEST_F(SecretStoreTest, ConcurrentWritersLoseNothing) {
  sys::FileSecretStore first(folders.secretsFolder());
  sys::FileSecretStore second(folders.secretsFolder());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      // Threads 1 and 3 share one store object, 0 and 2 the other, so writers meet both within an
      // object and across two objects on one file. An update based on an outdated copy of the file
      // would lose one of the 80 accounts.
      auto& store = t % 2 ? first : second;
      for (int i = 0; i < 20; ++i) store.writeString(std::to_string(i), account(t, i));
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i) ASSERT_EQ(first.readString(account(t, i)), std::to_string(i));
}

TEST(SecretStoreFailure, DescriptionNamesTheStatusAndNeverAnEmptyMessage) {
  EXPECT_STREQ(sys::SecretStoreFailure(-25300, "").what(), "Secret store error -25300: unknown error");
  EXPECT_STREQ(sys::SecretStoreFailure(13, "Permission denied").what(), "Secret store error 13: Permission denied");
  // Equality goes by the status alone; the message does not count.
  EXPECT_EQ(sys::SecretStoreFailure(5, "a"), sys::SecretStoreFailure(5, "b"));
}

TEST_F(SecretStoreTest, AccountNamesThatAreNotUTF8FailWithTheStoresOwnError) {
  sys::FileSecretStore store(folders.secretsFolder());
  store.writeString("kept", "good");
  const std::string bad = "hf-\xff\xfe";
  EXPECT_THROW(store.write({'x'}, bad), sys::SecretStoreFailure);
  EXPECT_THROW(store.read(bad), sys::SecretStoreFailure);
  EXPECT_THROW(store.remove(bad), sys::SecretStoreFailure);
  // The refused calls left the item written before them as it was.
  EXPECT_EQ(store.readString("good"), "kept");
}

// A private session bus with gnome-keyring's Secret Service on it, unlocked,
// its keyrings in a temporary folder; both daemons end with the object.
class SecretServiceSession {
 public:
  SecretServiceSession() {
    // spawn() also succeeds when the program is not installed, because only the child sees exec
    // fail. That case shows up below as an empty address, once the child's exit closes the pipe.
    auto bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, true);
    if (!bus) {
      failed("dbus-daemon cannot start");
      return;
    }
    busPid_ = bus->pid;
    std::string address = readLine(bus->output);
    ::close(bus->output);
    if (address.empty()) {
      failed("dbus-daemon gave no address");
      return;
    }
    fs::create_directories(tmp_.path() / "data");
    fs::create_directories(tmp_.path() / "runtime");
    ::chmod((tmp_.path() / "runtime").c_str(), 0700);
    std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + tmp_.path().string(),
                                 "XDG_DATA_HOME=" + (tmp_.path() / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (tmp_.path() / "runtime").string(), "PATH=/usr/bin:/bin"};
    // The daemon reads the password for its keyring from standard input, up to the end that
    // spawn() makes by closing the pipe.
    auto keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, false, "test\n");
    if (!keyring) {
      failed("gnome-keyring-daemon cannot start");
      return;
    }
    keyringPid_ = keyring->pid;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The daemon needs time to claim its name on the bus, so connecting is tried up to 100 times,
    // 100 ms apart, about 10 seconds of pauses.
    for (int i = 0; i < 100 && !store_; ++i) {
      store_ = sys::LibsecretStore::connect("com.brisvale.orvane.tests");
      if (!store_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!store_) failed("the Secret Service did not appear on the private bus");
  }
  ~SecretServiceSession() {
    // The store goes first, while the daemons it talks to still run; then the keyring ends before
    // the bus it is connected to.
    store_.reset();
    for (pid_t pid : {keyringPid_, busPid_}) {
      // A daemon that was never started has pid -1, and kill(-1) would signal every process this
      // user may signal.
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  sys::LibsecretStore* store() const { return store_.get(); }
  const std::string& problem() const { return problem_; }

 private:
  struct Child {
    pid_t pid;
    int output;
  };

  // Problems are recorded and not thrown, so that the test can skip with the reason.
  void failed(std::string why) { problem_ = std::move(why); }

  // Reads byte by byte up to a line break, the end of the stream or an error; the break is not
  // returned. It blocks while the writer is alive and silent.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Starts `argv` with `env` added to ours; its standard output comes back
  // through a pipe when `captureOutput`, and `input` is written to its
  // standard input, which is then closed. The child is told to end when this
  // process does, so that a failing test leaves no daemon behind.
  static std::optional<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    bool captureOutput, const std::string& input = {}) {
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    // With O_CLOEXEC the child loses the pipe ends themselves at exec and keeps only the dup2
    // copies. If it kept in[1], its standard input would never reach the end.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Arguments and environment are built before the fork, because the child of a threaded process
    // should not allocate memory before exec.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& e : env) envStrings.push_back(e);
    // Points into envStrings, which must not grow from here on, as that could move the strings.
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent ended before prctl took effect, no signal would come; a changed parent pid
      // reveals that.
      if (::getppid() != parent) ::_exit(127);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(in[0], 0);
      ::dup2(captureOutput ? out[1] : devnull, 1);
      ::dup2(devnull, 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    // While this process held the writing end, reading would not reach the end after the child
    // exits.
    if (captureOutput) ::close(out[1]);
    if (pid > 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // The other pipe ends are closed by now, so only the reading end of the output is left to
    // release.
    if (pid < 0) {
      if (captureOutput) ::close(out[0]);
      return std::nullopt;
    }
    // The caller owns the descriptor and closes it; it is -1 when the output is not captured.
    return Child{pid, out[0]};
  }

  // Declared first and so destroyed last, after the daemons that keep files in it have ended.
  systest::TempFolder tmp_;
  pid_t busPid_ = -1, keyringPid_ = -1;
  std::unique_ptr<sys::LibsecretStore> store_;
  std::string problem_;
};

TEST(LibsecretStore, ReadWriteUpdateAndDeleteInARealSecretService) {
  SecretServiceSession session;
  if (!session.store()) GTEST_SKIP() << "no Secret Service could be started: " << session.problem();
  sys::SecretStore& store = *session.store();
  const std::string account = sys::SecretStore::Account::huggingFaceToken;

  EXPECT_EQ(store.read(account), std::nullopt);
  store.writeString("hf_first", account);
  store.writeString("hf_second", account);  // replaces, never a second item
  EXPECT_EQ(store.readString(account), "hf_second");
  const sys::Data bytes{0xff, 0x00, 'a'};
  store.write(bytes, "binary");
  EXPECT_EQ(store.read("binary"), bytes);
  EXPECT_EQ(store.readString("binary"), std::nullopt);

  store.remove(account);
  EXPECT_EQ(store.read(account), std::nullopt);
  store.remove(account);  // removing what is not there succeeds
  EXPECT_EQ(store.read("binary"), bytes);

  EXPECT_THROW(store.write({'x'}, "bad-\xff"), sys::SecretStoreFailure);
  EXPECT_THROW(store.read("bad-\xff"), sys::SecretStoreFailure);

  // The automatic choice takes the keyring wherever one runs.
  systest::TempFolder tmp;
  ::unsetenv("ORVANE_SECRET_STORE");
  // Uses the session's service name, so the item written above must be visible. The folder is new,
  // so a file store would have nothing to return.
  auto chosen = sys::makeSecretStore(sys::Folders::under(tmp.path()), "com.brisvale.orvane.tests");
  EXPECT_NE(dynamic_cast<sys::LibsecretStore*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->read("binary"), bytes);
}

TEST_F(SecretStoreTest, AFolderThatIsNotOursIsRefused) {
  fs::create_directories(folders.config);
  // The link leads to an existing folder, so it is the link in place of a real folder that must be
  // refused.
  fs::create_symlink(tmp.path(), folders.secretsFolder());
  EXPECT_THROW(sys::FileSecretStore store(folders.secretsFolder()), sys::SecretStoreFailure);
}

}  // namespace
