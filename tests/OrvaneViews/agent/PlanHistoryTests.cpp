// The plan history sheet over a real agent controller whose plan versions
// live in its real plan history file: the list and the shown version, the
// second lines, changes against the version before, when a version may be
// put back, the confirmation, Copy on the clipboard and Save through a
// scripted save panel.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <fstream>
#include <sstream>

#include <Orvane/desktop/FilePanel.hpp>

#include "../Orvane/ScriptedFilePanel.hpp"
#include "AgentViewsFixture.hpp"

namespace {

using AgentKit::PlanVersion;
using agentviewstest::AgentViewsFixture;

// Drives the plan history model directly or through its sheet, and reads the result back from the
// map that face() returns. threeVersions() writes to the controller's own history and then
// publishes the loaded list, so model and sheet see versions as a session would leave them.
// openSheet() hosts the folder bar first and then raises the flag in the shared state that makes
// the sheet appear. Selections, the changes switch and the controller's isRunning and planReady
// flags all feed the same face, so each check follows the step that should have changed it.
class PlanHistoryTest : public AgentViewsFixture {
 protected:
  // Builds the map anew on each call, so an expectation sees the latest selection, while a copy
  // kept in a variable does not follow it. A key the model doesn't set reads as an invalid
  // QVariant.
  QVariantMap face() const { return views->planHistory()->face(); }
  // Three versions in the session's history file: the agent's, the user's
  // edit (approved), and the first one again.
  void threeVersions() {
    const auto& history = h.controller->planHistory;
    // One timestamp serves for all the entries, so time can't tell them apart and the order has to
    // come from their numbers or positions.
    const auto now = std::chrono::system_clock::now();
    history.record("1. Read\n2. Write", PlanVersion::Author::agent, now);
    history.record("1. Read\n2. Write tests", PlanVersion::Author::user, now);
    // Has to stand between the second record and the restore: it marks whichever version is
    // latest, and the tests expect that mark on version 2.
    history.approveLatest(std::nullopt, now);
    // Restoring appends instead of rewinding: version 3 gets the text of version 1, and version 2
    // stays in the list.
    history.restore(1, now);
    // The calls above go straight to the history, so the controller's list is filled from it by
    // hand before any test looks at a face.
    h.controller->planVersions.set(history.load());
    ASSERT_EQ(h.controller->planVersions().size(), 3U);
  }
  void openSheet() {
    host("AgentFolderBar { x: 10; y: 10; width: 880; views: viewsModel }");
    state->agents.showPlanHistorySheet.set(true);
    ASSERT_TRUE(pumpUntil([&] { return item("planHistorySheet") != nullptr; }));
  }
};

TEST_F(PlanHistoryTest, WithoutAPlanOnlyDoneWorks) {
  EXPECT_EQ(face()["empty"], true);
  EXPECT_EQ(face()["saveEnabled"], false);
  openSheet();
  EXPECT_TRUE(item("planHistoryEmpty"));
  EXPECT_FALSE(item("copyPlanButton")->isEnabled());
  EXPECT_FALSE(item("savePlanButton")->isEnabled());
  // With no version to put back the button is absent, whereas Copy and Save are present but
  // disabled.
  EXPECT_FALSE(item("useVersionButton"));
  click(item("planHistoryDone"));
  EXPECT_FALSE(state->agents.showPlanHistorySheet());
}

TEST_F(PlanHistoryTest, TheNewestVersionIsShownAndEachRowSaysWhereItCameFrom) {
  threeVersions();
  const auto rows = face()["versions"].toList();
  ASSERT_EQ(rows.size(), 3);
  // The list runs newest first, so rows[0] is version 3 and rows[2] is version 1.
  EXPECT_EQ(rows[0].toMap()["title"], "Version 3");
  EXPECT_EQ(face()["shownNumber"], 3);
  EXPECT_EQ(face()["heading"], "Version 3 \u00B7 version 1 again");
  // Only the fixed beginning is compared; what follows the dot is left open.
  EXPECT_TRUE(rows[0].toMap()["subtitle"].toString().startsWith("Version 1 again \u00B7 "));
  const auto edit = rows[1].toMap()["subtitle"].toString();
  EXPECT_TRUE(edit.startsWith("Your edit \u00B7 "));
  EXPECT_TRUE(edit.endsWith(" \u00B7 approved"));
  EXPECT_TRUE(rows[2].toMap()["subtitle"].toString().startsWith("From the agent \u00B7 "));
  EXPECT_FALSE(rows[2].toMap()["subtitle"].toString().endsWith("approved"));

  // Changes against the version before; the first version has none.
  EXPECT_EQ(face()["hasChanges"], true);
  views->planHistory()->setShowsChanges(true);
  EXPECT_EQ(face()["showingChanges"], true);
  // Version 3 repeats version 1, so against version 2 the line "2. Write tests" goes away and "2.
  // Write" returns.
  EXPECT_TRUE(face()["diffRows"].toList().contains(QVariantMap{{"kind", "removed"}, {"text", "- 2. Write tests"}}));
  // Version 1 has nothing before it, so showingChanges turns false and the plain text is shown,
  // though the switch itself is still on.
  views->planHistory()->select(1);
  EXPECT_EQ(face()["hasChanges"], false);
  EXPECT_EQ(face()["showingChanges"], false);
  EXPECT_EQ(face()["text"], "1. Read\n2. Write");
  views->planHistory()->select(2);
  EXPECT_EQ(face()["showingChanges"], true) << "the switch survives a change of version";
  // No version has the number -1; the selection falls back to the newest, here 3.
  views->planHistory()->select(-1);
  EXPECT_EQ(face()["shownNumber"], 3);
}

TEST_F(PlanHistoryTest, AVersionMayBePutBackOnlyWhenNothingRunsAndItIsNotTheWaitingOne) {
  threeVersions();
  // A running agent blocks all three versions, whatever their place in the list.
  h.controller->isRunning.set(true);
  for (const qint64 n : {3, 2, 1}) {
    views->planHistory()->select(n);
    EXPECT_EQ(face()["useEnabled"], false) << n;
  }
  h.controller->isRunning.set(false);
  h.controller->planReady.set(true);
  // With planReady set, the newest version is the waiting plan itself, so putting it back is
  // refused, while the older version 2 may replace it.
  views->planHistory()->select(3);
  EXPECT_EQ(face()["useEnabled"], false);
  EXPECT_EQ(face()["useHelp"], "This version is the plan that waits for your approval");
  views->planHistory()->select(2);
  EXPECT_EQ(face()["useEnabled"], true);
  EXPECT_EQ(face()["useHelp"], "Put this version back as the plan that waits for your approval");
  h.controller->planReady.set(false);
}

TEST_F(PlanHistoryTest, TheConfirmationPutsTheVersionBackOrLeavesEverything) {
  threeVersions();
  openSheet();
  // The highlighted row goes by another object name, so three versions give two plain rows and one
  // shown row.
  ASSERT_TRUE(pumpUntil([&] { return items("planVersionRow").size() == 2; }));
  EXPECT_EQ(items("planVersionRowShown").size(), 1) << "the newest is highlighted";
  // Version 3 is highlighted, which leaves versions 2 and 1 as the plain rows, in that order.
  auto* row = items("planVersionRow").back();  // version 1
  click(row);
  EXPECT_EQ(face()["shownNumber"], 1);
  click(item("useVersionButton"));
  ASSERT_TRUE(item("useVersionConfirmation"));
  EXPECT_EQ(item("useVersionTitle")->property("text"), "Use version 1 as the plan?");
  // Escape reaches only the confirmation on top; the checks below make sure that cancelling added
  // no version and made no plan wait.
  key(Qt::Key_Escape);
  EXPECT_FALSE(item("useVersionConfirmation"));
  EXPECT_TRUE(item("planHistorySheet")) << "the sheet stays open";
  EXPECT_EQ(h.controller->planVersions().size(), 3U);
  EXPECT_FALSE(h.controller->planReady());

  click(item("useVersionButton"));
  click(item("useVersionConfirm"));
  EXPECT_FALSE(state->agents.showPlanHistorySheet());
  // Confirming appends a fourth version with the old text, just as the restore in threeVersions()
  // appended the third.
  EXPECT_EQ(h.controller->planVersions().size(), 4U);
  EXPECT_TRUE(h.controller->planReady());
  EXPECT_EQ(state->agents.agentNotice(),
            "Version 1 of the plan is waiting again. Nothing is changed until you approve it.");
}

TEST_F(PlanHistoryTest, CopyReplacesTheClipboardAndSaveWritesEveryVersion) {
  threeVersions();
  auto* mime = new QMimeData;
  // The old HTML is there to be lost: if copy() only replaced the text, a rich text editor could
  // still paste "old".
  mime->setHtml("<b>old</b>");
  mime->setText("old");
  // The clipboard takes ownership of mime here, so the test must not delete it.
  QGuiApplication::clipboard()->setMimeData(mime);
  views->planHistory()->select(2);
  views->planHistory()->copy();
  const auto* now = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->text(), "1. Read\n2. Write tests");
  EXPECT_FALSE(now->hasHtml()) << "only the version's text";

  auto panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  const auto file = home() / "saved plan.md";
  // The answer has to be queued and the panel installed before save() asks for a path.
  panel->saveAnswers.push_back(file);
  state->filePanel = panel;
  views->planHistory()->save();
  ASSERT_EQ(panel->saves.size(), 1U);
  // The file is read with no event pumping in between, so save() must have finished writing by the
  // time it returns.
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const auto markdown = text.str();
  EXPECT_TRUE(markdown.starts_with("# Plan: project")) << markdown;
  const auto third = markdown.find("## Version 3");
  const auto first = markdown.find("## Version 1");
  // Both positions are checked first because npos is the largest size value: a missing "## Version
  // 1" would otherwise pass the order check below.
  ASSERT_NE(third, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(third, first) << "newest first";
  EXPECT_NE(markdown.find("## Version 2 \u00B7 your edit \u00B7 approved"), std::string::npos);
}

}  // namespace
