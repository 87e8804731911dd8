#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <TelemetryKit/DiagnosticsArchive.hpp>
#include <sys/ProcessRunner.hpp>

#include "support/TempDirectory.hpp"

using TelemetryKit::DiagnosticsArchive;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> sixFiles{"hardware.json",      "settings.json", "engines.json",
                                        "loaded-models.json", "app.log",       "README.txt"};

DiagnosticsArchive archive() {
  return DiagnosticsArchive(TelemetryKit::Redactor{"/home/u1", std::nullopt, {"s3cr3t!"}, true});
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string numbered(int n, bool finalFeed) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    text += "line " + std::to_string(i);
    if (i < n || finalFeed) text += '\n';
  }
  return text;
}

}  // namespace

TEST(DiagnosticsArchive, TheSixFilesAndTheirContent) {
  TestSupport::TempDirectory dir;
  DiagnosticsArchive::Inputs inputs;
  inputs.hardwareJSON = "{\"home\": \"/home/u1/x\", \"bad\": \"\xff\"}";
  inputs.settings = {{"orvane.mode", "power"}, {"orvane.hf.token", "true"}, {"orvane.folder", "/home/u1/m"}};
  inputs.engineVersions = {{"mlx", "0.29 (installed) s3cr3t!"}};
  inputs.loadedModels = {"qwen3-8b", "local"};
  inputs.appVersion = "2.1 (7)";

  for (const std::optional<fs::path>& logs :
       {std::optional<fs::path>{}, std::optional<fs::path>{dir.path() / "missing"},
        std::optional<fs::path>{dir.path() / "empty"}}) {
    fs::create_directories(dir.path() / "empty");
    write(dir.path() / "empty" / "notes.txt", "x");
    inputs.logsDirectory = logs;
    fs::path out = dir.path() / "out";
    fs::remove_all(out);
    EXPECT_EQ(archive().writeFolder(inputs, out), sixFiles);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 6);
  }
  fs::path out = dir.path() / "out";
  EXPECT_EQ(read(out / "hardware.json"), "{\"home\": \"~/<path>\", \"bad\": \"\xef\xbf\xbd\"}");
  EXPECT_EQ(read(out / "settings.json"), "{\n  \"orvane.mode\": \"power\"\n}\n");
  EXPECT_EQ(read(out / "engines.json"), "{\n  \"mlx\": \"0.29 (installed) <redacted>\"\n}\n");
  EXPECT_EQ(read(out / "loaded-models.json"), "[\n  \"qwen3-8b\",\n  \"local\"\n]\n");
  EXPECT_EQ(read(out / "app.log"), "");
  std::string readme = read(out / "README.txt");
  EXPECT_TRUE(readme.starts_with("Orvane 2.1 (7) diagnostics. Created 20")) << readme;
  EXPECT_TRUE(
      readme.ends_with("Z.\nPaths and secrets are removed. This file was saved locally and is never uploaded by "
                       "Orvane.\n"))
      << readme;

  std::vector<std::string> entries;
  for (int i = 1; i <= 250; ++i) entries.push_back("entry " + std::to_string(i) + " /home/u1/a");
  inputs.appLogLines = entries;
  archive().writeFolder(inputs, out);
  std::string appLog = read(out / "app.log");
  EXPECT_TRUE(appLog.starts_with("entry 51 ~/<path>\nentry 52")) << appLog.substr(0, 40);
  EXPECT_TRUE(appLog.ends_with("entry 250 ~/<path>"));
}

TEST(DiagnosticsArchive, LogFiles) {
  TestSupport::TempDirectory dir;
  fs::path logs = dir.path() / "logs";
  fs::create_directories(logs / "old.log");  // a folder: not copied
  write(logs / "a.log", numbered(6000, false));
  write(logs / "b.log", numbered(6000, true));
  write(logs / "orvane.log.1", "rotated /home/u1/p\n");
  write(logs / "bad.log", "ok\n\xc3\x28\n");
  write(logs / "readme.txt", "not a log");
  write(logs / "my app [2].log", "x");
  write(logs / "my app (2).log", "y");
  write(logs / "empty.log", "");
  DiagnosticsArchive::Inputs inputs;
  inputs.logsDirectory = logs;
  fs::path out = dir.path() / "out";
  auto names = archive().writeFolder(inputs, out);
  std::vector<std::string> expected = sixFiles;
  for (const char* n : {"logs/a.log", "logs/b.log", "logs/empty.log", "logs/my_app__2_.log", "logs/my_app__2_.log",
                        "logs/orvane.log.1"})
    expected.push_back(n);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read(out / "logs/a.log"), numbered(6000, false).substr(numbered(1000, true).size()));
  EXPECT_EQ(read(out / "logs/b.log"), numbered(6000, true).substr(numbered(1001, true).size()));
  EXPECT_TRUE(read(out / "logs/b.log").starts_with("line 1002\n"));
  EXPECT_EQ(read(out / "logs/orvane.log.1"), "rotated ~/<path>\n");
  EXPECT_EQ(read(out / "logs/my_app__2_.log"), "x");  // "(" sorts before "[": the later name wins
  EXPECT_EQ(read(out / "logs/empty.log"), "");
  EXPECT_FALSE(fs::exists(out / "logs/bad.log"));

  EXPECT_EQ(DiagnosticsArchive::sanitizedLogFileName("caf\xc3\xa9 1.log-x_y"), "caf\xc3\xa9_1.log-x_y");
}

TEST(DiagnosticsArchive, AKeyWrittenAcrossLinesOfALogLeavesNothingBehind) {
  TestSupport::TempDirectory dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  write(logs / "engine.log",
        "start\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5qRrCpzU8cOXgoAoGCCqGSM49\n"
        "AwEHoUQDQgAE1jd3kaMEzG8dMbKhbOm2IIsrHhO7H5Cx6WOp1BDJmx4=\n-----END EC PRIVATE KEY-----\nstop\n");
  DiagnosticsArchive::Inputs inputs;
  inputs.logsDirectory = logs;
  const fs::path out = dir.path() / "out";
  archive().writeFolder(inputs, out);
  EXPECT_EQ(read(out / "logs/engine.log"), "start\n<redacted>\nstop\n");
}

TEST(DiagnosticsArchive, ALargeSparseLogIsTailedWithBoundedMemory) {
  TestSupport::TempDirectory dir;
  fs::path file = dir.path() / "big.log";
  const off_t hole = off_t{2} * 1024 * 1024 * 1024;
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string lines = "\n" + numbered(6000, true);
    ASSERT_EQ(::pwrite(fd, lines.data(), lines.size(), hole), static_cast<ssize_t>(lines.size()));
    ::close(fd);
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto lines = DiagnosticsArchive::tailLines(file, DiagnosticsArchive::maxLogFileLines);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5000u);
  EXPECT_EQ(lines->front(), "line 1002");
  EXPECT_EQ(lines->back(), "");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // kilobytes

  // A hole without any line feed: the read stays bounded as well.
  fs::path zeros = dir.path() / "zeros.log";
  {
    int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, hole), 0);
    ::close(fd);
  }
  auto bounded = DiagnosticsArchive::tailLines(zeros, 5000);
  ASSERT_TRUE(bounded);
  ASSERT_EQ(bounded->size(), 1u);
  EXPECT_EQ(bounded->front().size(), 16u * 1024 * 1024);
}

TEST(DiagnosticsArchive, TheSettingsRule) {
  struct Case {
    const char* key;
    const char* value;
    bool passes;
  };
  const auto& allowed = DiagnosticsArchive::allowedSettingKeys();
  for (auto [key, value, passes] : {
           Case{"orvane.hf.TOKEN", "true", false},
           Case{"orvane.x.ApiKey", "1", false},
           Case{"orvane.x.api_key", "1", false},
           Case{"orvane.Secrets", "no", false},
           Case{"orvane.passwordHint", "no", false},
           Case{"orvane.agent.environment", "no", false},
           Case{"orvane.credentialX", "no", false},
           Case{"orvane.server.KEY", "yes", false},
           Case{"orvane.server.keyed", "yes", true},
           Case{"orvane.any", "TRUE", true},
           Case{"orvane.any", "No", true},
           Case{"orvane.any", "-42", true},
           Case{"orvane.any", "123456", true},
           Case{"orvane.any", "1234567", false},
           Case{"orvane.any", "+1", false},
           Case{"orvane.any", "1.5", false},
           Case{"orvane.defaults.kvQuant", "1.5", true},
           Case{"orvane.mode", "power", true},
           Case{"orvane.Mode", "power", false},
           Case{"orvane.any", "power", false},
           Case{"orvane.mode", "two words", false},
           Case{"orvane.mode", "a/b", false},
           Case{"orvane.mode", "", false},
           Case{"orvane.any", "", false},
       })
    EXPECT_EQ(DiagnosticsArchive::isSafeSetting(key, value, allowed), passes) << key << " = " << value;
  EXPECT_TRUE(DiagnosticsArchive::isSafeSetting("orvane.mode", std::string(32, 'a'), allowed));
  EXPECT_FALSE(DiagnosticsArchive::isSafeSetting("orvane.mode", std::string(33, 'a'), allowed));
}

TEST(DiagnosticsArchive, TheZip) {
  TestSupport::TempDirectory dir;
  fs::path temporary = dir.path() / "tmp";
  fs::create_directories(temporary);
  // The staging folder goes under TMPDIR; the old value comes back at the end.
  struct TemporaryFolder {
    std::optional<std::string> old;
    explicit TemporaryFolder(const fs::path& folder) {
      if (const char* v = std::getenv("TMPDIR")) old = v;
      ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolder() {
      if (old)
        ::setenv("TMPDIR", old->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } temporaryFolder(temporary);
  fs::path destination = dir.path() / "out.zip";
  write(destination, "old");
  DiagnosticsArchive::Inputs inputs;
  inputs.appLogLines = {"one"};
  archive().exportArchive(inputs, destination, "Orvane-diagnostics-2026-12-19-071500");
  EXPECT_TRUE(fs::is_empty(temporary));

  sys::ProcessRequest list;
  list.arguments = {"/usr/bin/unzip", "-Z1", destination.string()};
  list.directory = dir.path().string();
  auto listed = sys::runProcess(list, sys::ProcessControl{});
  ASSERT_EQ(listed.ending, sys::ProcessEnding::exited(0)) << listed.output;
  std::istringstream names(listed.output);
  std::vector<std::string> entries;
  for (std::string line; std::getline(names, line);) entries.push_back(line);
  ASSERT_EQ(entries.size(), 7u) << listed.output;
  for (const auto& e : entries) EXPECT_TRUE(e.starts_with("Orvane-diagnostics-2026-12-19-071500/")) << e;

  // A failing zip program: its status, and no staging folder left.
  fs::path failing = dir.path() / "failing-zip";
  write(failing, "#!/bin/sh\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);
  try {
    archive().exportArchive(inputs, destination, "x", failing);
    ADD_FAILURE() << "no error";
  } catch (const TelemetryKit::ArchiveError& e) {
    EXPECT_STREQ(e.what(), "zip exited with 1");
  }
  EXPECT_TRUE(fs::is_empty(temporary));
}
