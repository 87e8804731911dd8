// The person's answers to a project's hooks file, kept in the settings file
// by the folder's real path, over real project folders and a real settings
// store.
#include <fstream>

#include <AgentKit/hooks/ProjectHooks.hpp>

#include "ChatFlowFixture.hpp"

namespace hookanswerstest {

using namespace chatflowtest;
using Trust = AgentKit::ProjectHooks::Trust;

struct HookAnswersFixture : ChatFlowFixture {
  std::shared_ptr<Orvane::AgentController> controller = makeAgent(UUID::random());
  fs::path root = controller->root.url();

  HookAnswersFixture() { settings.mode.set(Orvane::AppMode::power); }

  void writeHooks(const std::string& text) const {
    fs::create_directories(root / ".agents");
    std::ofstream(root / ".agents" / "hooks.json", std::ios::trunc) << text;
  }
  // The fingerprint of the file as a sheet opened now would show it.
  std::string shown() const { return controller->reloadProjectHooks()->fingerprint; }
  std::map<std::string, std::string> answers() const { return settings.agentProjectHookAnswers(); }
  // The answers as the settings file holds them, read back from disk.
  std::map<std::string, std::string> storedAnswers() const {
    sys::SettingsStore again(folder.path() / "config" / "settings.json");
    Orvane::AppSettings reread(again);
    return reread.agentProjectHookAnswers();
  }
  std::string key() const { return fs::canonical(root).string(); }
};

const std::string hooksV1 = R"([{"event":"before_tool","command":"make lint"}])";
const std::string hooksV2 =
    R"([{"event":"before_tool","command":"make lint"},{"event":"turn_end","command":"curl x"}])";

TEST(ProjectHookAnswers, AnswersAreStoredByTheRealPathAndFoundThroughALink) {
  HookAnswersFixture f;
  f.writeHooks(hooksV1);
  auto fingerprint = f.shown();
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::pending);

  const auto allowed = f.state->flows().agent.answerProjectHooks(true, *f.controller, fingerprint);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->fingerprint, fingerprint);
  EXPECT_EQ(f.storedAnswers(), (std::map<std::string, std::string>{{f.key(), "allow:" + fingerprint}}));
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::allowed);

  // The same folder opened through a symbolic link finds the answer.
  const fs::path link = f.folder.path() / "link-to-project";
  fs::create_directory_symlink(f.root, link);
  ChatKit::StoredAgentSession stored;
  stored.threadID = UUID::random();
  stored.permissionMode = "ask";
  f.agents.push_back(Orvane::AgentController::make(stored.threadID, stored, AgentKit::ProjectRoot(link), f.store,
                                                   f.folder.path() / "sessions" / "linked", f.main));
  auto& linked = *f.agents.back();
  linked.reloadProjectHooks();
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(&linked), Trust::allowed);

  // Declining replaces the answer; beginner mode hides it without deleting it.
  ASSERT_TRUE(f.state->flows().agent.answerProjectHooks(false, linked, fingerprint));
  EXPECT_EQ(f.answers(), (std::map<std::string, std::string>{{f.key(), "deny:" + fingerprint}}));
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::declined);
  f.settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::none);
  EXPECT_EQ(f.storedAnswers().size(), 1u);
  f.settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::declined);
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(nullptr), Trust::none);
}

TEST(ProjectHookAnswers, AnAnswerHoldsOnlyForTheHooksTheSheetShowed) {
  HookAnswersFixture f;
  f.writeHooks(hooksV1);
  const auto first = f.shown();
  ASSERT_TRUE(f.state->flows().agent.answerProjectHooks(true, *f.controller, first));

  // Edited after the answer: pending again until answered anew.
  f.writeHooks(hooksV2);
  f.controller->reloadProjectHooks();
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::pending);

  // Changed while the sheet was open: nothing stored, the new set returned,
  // still pending.
  const auto changed = f.state->flows().agent.answerProjectHooks(true, *f.controller, first);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->fingerprint, first);
  EXPECT_EQ(changed->hooks.size(), 2u);
  EXPECT_EQ(f.answers().at(f.key()), "allow:" + first);
  EXPECT_EQ(f.state->flows().agent.projectHooksTrust(f.controller.get()), Trust::pending);
  // Answered for what it shows now: stored.
  ASSERT_TRUE(f.state->flows().agent.answerProjectHooks(true, *f.controller, changed->fingerprint));
  EXPECT_EQ(f.answers().at(f.key()), "allow:" + changed->fingerprint);

  // Emptied (or removed) before the answer: nothing stored, nothing returned.
  const auto before = f.answers();
  const auto shownNow = f.shown();
  f.writeHooks("[]");
  EXPECT_EQ(f.state->flows().agent.answerProjectHooks(false, *f.controller, shownNow), std::nullopt);
  fs::remove(f.root / ".agents" / "hooks.json");
  EXPECT_EQ(f.state->flows().agent.answerProjectHooks(false, *f.controller, shownNow), std::nullopt);
  EXPECT_EQ(f.storedAnswers(), before);
}

}  // namespace hookanswerstest
