/*
 * Checks what ToolRules::load takes from a project's .agents/settings.json. The tests build a
 * scratch project, put something at the settings path and compare the loaded rules. Input that
 * cannot be used, whether missing, malformed, too large or not a regular file inside the project,
 * must give an empty rule set.
 */
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/tools/ToolRules.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>

#include "support/TempDirectory.hpp"

using namespace AgentKit;
namespace fs = std::filesystem;

namespace {

// `temp` must be declared before `root`, whose initialiser reads it. The project is a subdirectory
// so that a test can place a file beside it, outside the project but still in the scratch area.
struct Project {
  TestSupport::TempDirectory temp;
  fs::path root = temp.path() / "project";
  Project() { fs::create_directories(root / ".agents"); }
  fs::path settings() const { return root / ".agents" / "settings.json"; }
  void write(const std::string& text) const { std::ofstream(settings(), std::ios::binary) << text; }
  ToolRules load() const { return ToolRules::load(ProjectRoot(root)); }
};

// A settings document padded with blanks to exactly `size` bytes.
std::string padded(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

}  // namespace

TEST(ProjectToolRules, ReadsAskAndDenyApprovals) {
  Project p;
  EXPECT_TRUE(p.load().empty());  // no file
  // Two of the five entries survive: values are matched in any letter case, while an allow, a
  // non-string value and an empty tool name are each skipped without spoiling the rest.
  p.write(
      R"({"other": 1, "approvals": {"run_command": "Deny", "read_file": "allow", "x": 3, "y": "ASK", "": "deny"}})");
  EXPECT_EQ(p.load().text(), "run_command=deny, y=ask");
  for (const char* bad : {"not json", "[1]", R"({"approvals": []})", R"({"approvals": "deny"})", ""}) {
    p.write(bad);
    EXPECT_TRUE(p.load().empty()) << bad;
  }
}

TEST(ProjectToolRules, SizeBoundIsExact) {
  Project p;
  const std::string json = R"({"approvals": {"delete_file": "deny"}})";
  p.write(padded(json, ToolRules::maxSettingsBytes));
  EXPECT_EQ(p.load().text(), "delete_file=deny");
  p.write(padded(json, ToolRules::maxSettingsBytes + 1));
  EXPECT_TRUE(p.load().empty());
}

TEST(ProjectToolRules, OnlyARegularFileInsideTheProjectIsRead) {
  Project p;
  // A FIFO would block a plain read for ever: the load must answer at once.
  ASSERT_EQ(::mkfifo(p.settings().c_str(), 0600), 0);
  // The explicit launch policy matters: a deferred task would never report ready from wait_for.
  auto fifo = std::async(std::launch::async, [&] { return p.load(); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "reading a FIFO blocked";
  EXPECT_TRUE(fifo.get().empty());
  fs::remove(p.settings());

  // A link out of the project is not followed, though its target is valid.
  auto outside = p.temp.path() / "outside.json";
  std::ofstream(outside) << R"({"approvals": {"delete_file": "deny"}})";
  fs::create_symlink(outside, p.settings());
  EXPECT_TRUE(p.load().empty());
  fs::remove(p.settings());

  fs::create_directory(p.settings());
  EXPECT_TRUE(p.load().empty());
}
