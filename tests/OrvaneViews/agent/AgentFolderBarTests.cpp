// The agent folder bar over a real agent controller and root state: the
// approval status and switch by mode and scope, the confirmation, the model
// warnings, the plan and checkpoint buttons, the missing folder, and the
// sheets opened from a flag set anywhere.
#include <fstream>

#include <EngineKit/LoadedModel.hpp>

#include "AgentViewsFixture.hpp"

namespace {

using agentviewstest::AgentViewsFixture;
using Scope = Orvane::AgentController::ApproveScope;

class AgentFolderBarTest : public AgentViewsFixture {
 protected:
  // Read anew on each call, so a check after a change sees the current values and not an earlier
  // copy.
  QVariantMap face() const { return views->folderBar()->face(); }
  QStringList warnings() const {
    QStringList out;
    for (const auto& w : face()["warnings"].toList()) out.append(w.toMap()["text"].toString());
    return out;
  }
};

TEST_F(AgentFolderBarTest, TheStatusShowsTheScopeSetAndTheSwitchTheModesScope) {
  settings.mode.set(Orvane::AppMode::beginner);
  // A scope wider than beginner mode offers is set directly, so the two sources can be told apart:
  // the status text follows the scope in force, the switch title the scope the mode would set.
  h.controller->approveScope.set(Scope::everything);
  EXPECT_EQ(face()["statusText"], "Approves everything");
  EXPECT_EQ(face()["statusWarning"], true);
  EXPECT_EQ(face()["switchOn"], true);
  EXPECT_EQ(face()["switchTitle"], "Approve All Edits");
  views->folderBar()->turnOffApproveAll();
  EXPECT_FALSE(h.controller->approveScope());
  EXPECT_EQ(face()["statusText"], "Asks before every change");
  EXPECT_EQ(face()["statusWarning"], false);

  // No mode chosen: edits, as in beginner mode.
  settings.mode.set(std::nullopt);
  EXPECT_EQ(face()["confirmTitle"], "Approve all file edits in this session?");
  // Confirming sets the scope that belongs to the mode at that moment, here edits, and the status
  // follows.
  views->folderBar()->confirmApproveAll();
  EXPECT_EQ(h.controller->approveScope(), Scope::edits);
  EXPECT_EQ(face()["statusText"], "Applies edits, asks before commands");

  settings.mode.set(Orvane::AppMode::power);
  // The scope is cleared first because the two status texts below come from the permission mode
  // and are checked with no approve-all in force.
  h.controller->approveScope.set(std::nullopt);
  EXPECT_EQ(face()["switchTitle"], "Approve All");
  settings.agentPermissionMode.set(Orvane::AgentPermissionMode::modelDecides);
  EXPECT_EQ(face()["statusText"], "Model decides (experimental)");
  settings.agentPermissionMode.set(Orvane::AgentPermissionMode::autoApprove);
  EXPECT_EQ(face()["statusText"], "Edits automatically");
}

TEST_F(AgentFolderBarTest, SmallContextBelow16384TokensButNeverForTheOnDeviceModel) {
  EXPECT_TRUE(warnings().isEmpty()) << "no model, no warnings";
  auto model = agentlivetest::AgentHarness::model();
  // One token under the limit warns, and exactly 16,384 doesn't, so the comparison is a strict
  // "less than". The on-device model at 4,096 is far below it and still gets no warning.
  model.request.contextLength = 16'383;
  state->models.loadedModels.set({model});
  EXPECT_EQ(warnings(), QStringList{"Small context"});
  model.request.contextLength = 16'384;
  state->models.loadedModels.set({model});
  EXPECT_TRUE(warnings().isEmpty());
  state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(4096)});
  EXPECT_TRUE(warnings().isEmpty()) << "a scripted on-device model";
}

TEST_F(AgentFolderBarTest, PlanAndCheckpointButtonsCountWhatTheSessionHas) {
  EXPECT_EQ(face()["planButton"], false);
  EXPECT_EQ(face()["checkpointLabel"], "Checkpoints (0)");
  EXPECT_EQ(face()["checkpointAccessibility"], "Checkpoints, 0");
  AgentKit::PlanVersion one;
  one.text = "1. Read";
  // The first version brings up the plan button. The accessibility text changes from "1 version"
  // to "2 versions", while the visible label only needs the number.
  h.controller->planVersions.set({one});
  EXPECT_EQ(face()["planButton"], true);
  EXPECT_EQ(face()["planLabel"], "Plan (1)");
  EXPECT_EQ(face()["planAccessibility"], "Plan, 1 version");
  auto two = one;
  two.number = 2;
  h.controller->planVersions.set({one, two});
  EXPECT_EQ(face()["planAccessibility"], "Plan, 2 versions");
}

TEST_F(AgentFolderBarTest, AMissingFolderIsNoticedAndChangedOnlyForAStoredProject) {
  EXPECT_EQ(face()["folderName"], "project");
  EXPECT_EQ(face()["folderMissing"], false);
  // Moving the real folder away makes it missing on disk; `recheckFolder` is then called so that
  // the bar looks again.
  std::filesystem::rename(h.project, h.project.string() + "-moved");
  views->folderBar()->recheckFolder();
  EXPECT_EQ(face()["folderMissing"], true);
  EXPECT_EQ(face()["missingHelp"], QString::fromStdString(h.project.string() + " no longer exists"));
  EXPECT_EQ(face()["showsChangeFolder"], false) << "the thread has no stored project";

  const auto project = h.store->createProject("project", h.project.string());
  auto thread = *h.store->thread(h.threadID);
  // The link to a project is set on a copy of the thread and shown to the bar through the state.
  // Both lists are filled, as the thread only names its project by id.
  thread.projectID = project.id;
  state->chats.projects.set({project});
  state->chats.threads.set({thread});
  EXPECT_EQ(face()["showsChangeFolder"], true);
  views->folderBar()->changeFolder();
  ASSERT_EQ(chooser->asked.size(), 1U);
  EXPECT_EQ(chooser->asked[0], Orvane::FolderChooserRequest::projectFolder());

  // Putting the folder back and checking again clears the notice, so a missing folder is not a
  // final state.
  std::filesystem::rename(h.project.string() + "-moved", h.project);
  views->folderBar()->recheckFolder();
  EXPECT_EQ(face()["folderMissing"], false);
}

TEST_F(AgentFolderBarTest, TheSwitchAsksFirstCancelKeepsTheScopeAndAFlagOpensTheSheet) {
  // Hosted in QML because the switch has to be seen holding back: a click must open the question
  // without turning the switch on.
  host("AgentFolderBar { x: 10; y: 10; width: 880; views: viewsModel }");
  // The same item is used for all the clicks below, so its `checked` value is followed through
  // cancel, confirm and switching off.
  auto* toggle = item("approveAllSwitch");
  click(toggle);
  ASSERT_TRUE(item("barConfirmApproveAll")) << "the confirmation shows";
  EXPECT_EQ(toggle->property("checked"), false) << "off until confirmed";
  click(item("barCancelApproveAll"));
  EXPECT_FALSE(h.controller->approveScope());
  EXPECT_EQ(toggle->property("checked"), false);
  click(toggle);
  click(item("barConfirmApproveAll"));
  EXPECT_EQ(h.controller->approveScope(), Scope::edits);
  EXPECT_EQ(toggle->property("checked"), true);
  click(toggle);
  EXPECT_FALSE(h.controller->approveScope()) << "off without a confirmation";
  EXPECT_FALSE(item("barConfirmApproveAll"));
  // The flag is set in the state, not by the bar's button, and the sheet must still open. The last
  // click goes the other way: the button raises the same flag.
  state->agents.showCheckpointsSheet.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("checkpointListSheet") != nullptr; }));
  click(item("checkpointsDoneButton"));
  EXPECT_FALSE(state->agents.showCheckpointsSheet()) << "closing writes the flag back";
  click(item("checkpointButton"));
  EXPECT_TRUE(state->agents.showCheckpointsSheet());
}

}  // namespace
