// The shell judge on a real project folder (with a link that leads out of
// it), and the shell modes and activity entries.
#include <AgentKit/shell/ShellJudge.hpp>
#include <AgentKit/shell/ShellMode.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::ProjectRoot;
using AgentKit::ResolvedPath;
using AgentKit::SafeRuleSet;
using AgentKit::ShellActivityEntry;
using AgentKit::ShellJudge;
using AgentKit::ShellMode;
namespace ShellModes = AgentKit::ShellModes;

TEST(ShellJudgeTest, VerdictsOnAProjectFolder) {
  TestSupport::TempDirectory temp;
  const fs::path top = fs::canonical(temp.path());
  const fs::path proj = top / "proj";
  fs::create_directories(proj / "sub");
  fs::create_directories(top / "other");
  fs::create_directory_symlink(top / "other", proj / "out");
  const ShellJudge judge{ProjectRoot(proj), SafeRuleSet()};
  std::string upperProj = proj.string();
  std::transform(upperProj.begin(), upperProj.end(), upperProj.begin(), ::toupper);

  struct Case {
    std::string line;
    bool allowed;
    std::string reason;  // empty: not compared
  };
  const std::vector<Case> cases{
      {"ls -la | grep foo", true, "Matched safe rules (ls | grep)."},
      {"git status && cargo build", true, "Matched safe rules (git | cargo)."},
      {"echo hi > notes.txt", true, ""},
      {"echo hi > /tmp/x", false, "Write target '/tmp/x' is outside the project root or inside .git/."},
      {"echo hi > ~/x", false, "Write target '~/x' is outside the project root or inside .git/."},
      {"echo x > .git/config", false, ""},
      {"echo x > .git", false, ""},
      {"echo x > sub/.git/config", true, ""},
      {"echo x > ../proj/a.txt", true, ""},
      {"echo x > ../other/a.txt", false, ""},
      {"echo x > " + upperProj + "/a.txt", true, ""},
      {"echo x > out/a.txt", false, "Write target 'out/a.txt' is outside the project root or inside .git/."},
      {"ls 2>/dev/null", true, ""},
      {"ls > $OUT", false, "Dynamic redirect target '$OUT'."},
      {"FOO=1 make", false, "Sets environment variable (FOO=1)."},
      {"cd sub", false, "Shell keyword/builtin 'cd' requires review."},
      {"touch a{1..2000}", false, "Command 'touch' exceeds 1000 finite alternatives."},
      {"touch a{1..3}", false, "Command 'touch' is not in the safe rule set."},
      {"rm -rf build", false, "Command 'rm' is not in the safe rule set."},
      {"", false, "Empty command."},
      {"# just a comment", false, "Empty or unrecognised command."},
      {"> out.txt", false, "Empty or unrecognised command."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto verdict = judge.judge(c.line, std::nullopt);
    EXPECT_EQ(verdict.kind == ShellJudge::Verdict::Kind::allow, c.allowed) << verdict.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(verdict.reason, c.reason);
    }
    if (!c.allowed) {
      EXPECT_EQ(verdict.capability, AgentKit::ShellCapability::analyze(c.line));
    }
  }

  // From a working folder below the root, relative targets start there.
  const ResolvedPath sub{proj / "sub", "sub"};
  EXPECT_EQ(judge.judge("echo x > a.txt", sub).kind, ShellJudge::Verdict::Kind::allow);
  EXPECT_TRUE(judge.isInsideProject("../sub2/a.txt", (proj / "sub").string()));
  EXPECT_FALSE(judge.isInsideProject("..", (proj / "sub").string()));
}

TEST(ShellModeTest, RawValuesChoicesAndResolution) {
  using OrvaneCore::fromRawValue;
  EXPECT_EQ(fromRawValue<ShellMode>("auto_review"), ShellMode::autoReview);
  EXPECT_EQ(fromRawValue<ShellMode>("allow_all"), ShellMode::allowAll);
  for (auto bad : {"autoReview", "Allow all", ""}) EXPECT_EQ(fromRawValue<ShellMode>(bad), std::nullopt) << bad;
  EXPECT_EQ(nlohmann::json(ShellMode::allowAll).dump(), "\"allow_all\"");
  EXPECT_EQ(nlohmann::json("ask").get<ShellMode>(), ShellMode::ask);
  EXPECT_EQ(ShellModes::title(ShellMode::autoReview), "Auto Review");
  EXPECT_EQ(ShellModes::detail(ShellMode::allowAll),
            "Run shell commands without asking (hard-deny rules still apply).");

  EXPECT_EQ(ShellModes::choices(true), (std::vector<ShellMode>{ShellMode::ask, ShellMode::off}));
  EXPECT_EQ(ShellModes::choices(false),
            (std::vector<ShellMode>{ShellMode::off, ShellMode::ask, ShellMode::autoReview, ShellMode::allowAll}));

  struct Case {
    std::optional<ShellMode> explicitMode, inherited;
    ShellMode fallback;
    bool limited;
    ShellMode expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, ShellMode::allowAll, ShellMode::ask, false, ShellMode::ask},
      {std::nullopt, std::nullopt, ShellMode::autoReview, false, ShellMode::autoReview},
      {std::nullopt, ShellMode::off, ShellMode::ask, false, ShellMode::off},
      {std::nullopt, ShellMode::autoReview, ShellMode::ask, false, ShellMode::autoReview},
      {ShellMode::allowAll, std::nullopt, ShellMode::ask, false, ShellMode::allowAll},
      {ShellMode::allowAll, std::nullopt, ShellMode::ask, true, ShellMode::ask},
      {std::nullopt, ShellMode::off, ShellMode::ask, true, ShellMode::off},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellModes::resolve(c.explicitMode, c.inherited, c.fallback, c.limited), c.expected);
}

TEST(ShellModeTest, ActivityEntries) {
  using Clearance = ShellActivityEntry::Clearance;
  EXPECT_EQ(OrvaneCore::fromRawValue<Clearance>("Approved by you"), Clearance::user);
  EXPECT_EQ(OrvaneCore::fromRawValue<Clearance>("user"), std::nullopt);
  EXPECT_EQ(OrvaneCore::rawValue(Clearance::denied), "Refused");
  const auto now = std::chrono::system_clock::now();
  ShellActivityEntry a{OrvaneCore::UUID::random(), "ls", Clearance::judge, "Matched safe rules (ls).", now};
  ShellActivityEntry b = a;
  EXPECT_EQ(a, b);
  b.id = OrvaneCore::UUID::random();
  EXPECT_NE(a, b);
}

}  // namespace
