// The checkpoint list sheet over a real agent controller, its real checkpoint
// store in the project's session folder and a root state: rows and sizes, the
// rewind confirmation's texts and choices, everything that starts work off
// while a turn runs, the sheet closing at once after a choice, and a real
// rewind that keeps or overwrites the user's own later change.
#include <fstream>
#include <sstream>

#include "AgentViewsFixture.hpp"

namespace {

using agentcontrollertest::standIn;
using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedText;
using agentviewstest::AgentViewsFixture;
using OrvaneViews::CheckpointListModel;

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CheckpointListTest : public AgentViewsFixture {
 protected:
  // The map is a fresh copy at each call, so the tests ask again after every change. Reading a key
  // that does not exist gives an empty value instead of an error.
  QVariantMap face() const { return views->checkpoints()->face(); }
  // This builds only the list entry and writes nothing to the store, so it suits checks of texts
  // and buttons but has no saved files behind it.
  ChatKit::StoredCheckpoint checkpoint(std::int64_t seq, std::int64_t bytes, std::optional<std::string> label = {}) {
    ChatKit::StoredCheckpoint c;
    c.id = OrvaneCore::UUID::random();
    c.seq = seq;
    c.bytes = bytes;
    c.label = std::move(label);
    c.createdAt = std::chrono::system_clock::now();
    return c;
  }
  // A turn in which the agent writes a.txt over the user's original.
  void agentWritesAFile() {
    // The original has to be on disk before the turn, since it is what a rewind later puts back.
    std::ofstream(h.project / "a.txt") << "original\n";
    // These two messages make the agent's turn the second one, which gives the checkpoint the name
    // "Before turn 2". They are also what remains after a rewind.
    h.store->appendMessage(EngineKit::ChatRole::user, "Earlier", h.threadID);
    h.store->appendMessage(EngineKit::ChatRole::assistant, "Earlier reply", h.threadID);
    // With this scope the write is not held for approval, so the turn can run to its end by
    // itself.
    h.controller->approveScope.set(Orvane::AgentController::ApproveScope::everything);
    standIn().replies(
        {scriptedCalls({{"write_file", R"({"path":"a.txt","content":"agent\n"})"}}), scriptedText("Written.")});
    h.turn(agentcontrollertest::AgentHarness::settings(standIn().port()),
           Orvane::AgentController::sending("Change a.txt"));
    // A failed ASSERT leaves only this helper, and the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(h.controller->checkpoints().size(), 1U);
    ASSERT_EQ(readFile(h.project / "a.txt"), "agent\n");
  }
  std::vector<AgentKit::RewindConflict> conflicts(int n) {
    std::vector<AgentKit::RewindConflict> list;
    for (int i = 0; i < n; ++i) list.push_back({"f" + std::to_string(i) + ".txt", AgentKit::RewindConflict::changed});
    return list;
  }
};

TEST_F(CheckpointListTest, EmptyRowsAndSizes) {
  EXPECT_EQ(face()["empty"], true);
  EXPECT_EQ(face()["canWork"], true) << "Checkpoint Now while idle";
  EXPECT_EQ(face()["explanation"],
            "Rewinding restores the files Orvane changed in project and hides the messages after that point.");
  views->checkpoints()->checkpointNow();
  // The checkpoint is made in the background, so the list has to be waited for.
  ASSERT_TRUE(pumpUntil([&] { return !h.controller->checkpoints().empty(); }));
  EXPECT_EQ(face()["rows"].toList()[0].toMap()["title"], "Manual checkpoint");

  h.controller->checkpoints.set({checkpoint(9, 2'500'000), checkpoint(8, 512), checkpoint(7, 1)});
  // Without a contents entry a row falls back to the plain size, which is what the next checks
  // look at.
  h.controller->checkpointContents.set({});
  const auto rows = face()["rows"].toList();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[2].toMap()["title"], "Checkpoint 7");
  // Only the end of the detail is compared, since the part before the dot is not fixed by this
  // test. The sizes cover the singular, 1 byte, as well as 512 bytes and a rounded size.
  EXPECT_TRUE(rows[2].toMap()["detail"].toString().endsWith(" \u00B7 1 byte"));
  EXPECT_TRUE(rows[1].toMap()["detail"].toString().endsWith(" \u00B7 512 bytes"));
  EXPECT_TRUE(rows[0].toMap()["detail"].toString().endsWith(
      " \u00B7 " + QString::fromStdString(AgentKit::byteCountText(2'500'000))));
  // The row above is compared with the result of this same function, so the literal text is
  // checked once on its own: 2'500'000 bytes count as 2.5 MB in steps of a thousand.
  EXPECT_EQ(AgentKit::byteCountText(2'500'000), "2.5 MB");
  // The key is the checkpoint's sequence number and not its row: 8 belongs to the second row,
  // index 1.
  h.controller->checkpointContents.set({{8, "1 file saved (512 bytes)"}});
  EXPECT_TRUE(face()["rows"].toList()[1].toMap()["detail"].toString().endsWith(" \u00B7 1 file saved (512 bytes)"));

  // beginRewind() also takes the sequence number. This checkpoint has no label, so the question
  // says "this checkpoint" where the row says "Checkpoint 7".
  views->checkpoints()->beginRewind(7);
  EXPECT_EQ(face()["confirmTitle"], "Rewind to \u201Cthis checkpoint\u201D?");
  EXPECT_EQ(face()["hasConflicts"], false);
  views->checkpoints()->cancelRewind();
  EXPECT_EQ(face()["confirming"], false);

  h.controller->isRunning.set(true);
  EXPECT_EQ(face()["canWork"], false);
  h.controller->isRunning.set(false);
}

TEST_F(CheckpointListTest, TheConfirmationNamesUpToFiveChangedFilesAndGit) {
  const QString first = "Messages after this point are hidden, and the files Orvane changed go back to how they were.";
  EXPECT_EQ(CheckpointListModel::confirmMessage({}, false), first);
  EXPECT_EQ(CheckpointListModel::confirmMessage({{"a.txt", AgentKit::RewindConflict::changed}}, false),
            first + "\n\nYou changed 1 of these file since: a.txt.");
  EXPECT_EQ(CheckpointListModel::confirmMessage(conflicts(5), false),
            first + "\n\nYou changed 5 of these files since: f0.txt, f1.txt, f2.txt, f3.txt, f4.txt.");
  // The count still says 6, but the names stop after the fifth and an ellipsis stands for the
  // rest. The git hint depends on the second argument alone.
  EXPECT_EQ(CheckpointListModel::confirmMessage(conflicts(6), true),
            first +
                "\n\nYou changed 6 of these files since: f0.txt, f1.txt, f2.txt, f3.txt, f4.txt, \u2026."
                "\n\nThis folder uses git. To keep a copy first, run: git stash   (or: git add -A && git commit -m "
                "\"before rewind\")");
  auto labelled = checkpoint(3, 10, "Before the refactor");
  EXPECT_EQ(CheckpointListModel::confirmTitle(labelled),
            "Rewind to \u201C"
            "Before the refactor\u201D?");
  EXPECT_EQ(h.controller->isGitRepository(), false);
  // An empty .git folder is enough, and the answer changes at once, so it is not kept from the
  // first call.
  std::filesystem::create_directories(h.project / ".git");
  EXPECT_EQ(h.controller->isGitRepository(), true);
}

// The sheet stands across the chat column it is given, centred on it and no
// wider than it, whether the column is narrower than the sheet or wider; the
// sidebar and the inspector beside it stay clear.
TEST_F(CheckpointListTest, TheSheetStandsWithinTheChatColumn) {
  agentWritesAFile();
  struct Case {
    int sidebar, column, inspector;
  };
  // Both cases add up to 900: 260 + 420 + 220 and 100 + 760 + 40. The side widths differ, so a
  // sheet centred on the whole row would miss the column's centre.
  for (const Case c : {Case{260, 420, 220}, Case{100, 760, 40}}) {
    SCOPED_TRACE(c.column);
    host("Row { Item { width: " + std::to_string(c.sidebar) + "; height: 760 }\n" +
         "  Item { id: chat; width: " + std::to_string(c.column) + "; height: 760\n" +
         "    AgentFolderBar { x: 10; width: parent.width - 20; views: viewsModel; sheetArea: chat } }\n" +
         "  Rectangle { width: " + std::to_string(c.inspector) + "; height: 760 } }");
    state->agents.showCheckpointsSheet.set(true);
    ASSERT_TRUE(pumpUntil([&] { return item("checkpointListSheet") && item("rewindButton"); }));
    settle();
    auto* sheet = item("checkpointListSheet")->parentItem();  // the popup's own item
    ASSERT_TRUE(sheet);
    const QRectF box = sheet->mapRectToScene(QRectF(0, 0, sheet->width(), sheet->height()));
    // In the first case the column runs from 260 to 680 with its centre at 470, in the second from
    // 100 to 860 with its centre at 480.
    const double left = c.sidebar, right = c.sidebar + c.column;
    EXPECT_GE(box.left(), left) << "clear of the sidebar";
    EXPECT_LE(box.right(), right) << "clear of the inspector";
    EXPECT_NEAR(box.center().x(), (left + right) / 2, 1.0) << "centred on the chat column";
    auto* rewind = item("rewindButton");
    EXPECT_LE(rewind->mapToScene(QPointF(rewind->width(), 0)).x(), box.right()) << "the row fits in the sheet";
    state->agents.showCheckpointsSheet.set(false);
    // The old sheet must be gone before the next pass, or the search there could find it in place
    // of the new one.
    ASSERT_TRUE(pumpUntil([&] { return item("checkpointListSheet") == nullptr; }));
  }
}

TEST_F(CheckpointListTest, ARealRewindKeepsTheUsersChangeOrOverwritesItAsChosen) {
  agentWritesAFile();
  // The file now differs from what the agent wrote, which is what makes it a conflict.
  std::ofstream(h.project / "a.txt") << "mine\n";
  host("AgentFolderBar { x: 10; y: 10; width: 880; views: viewsModel }");
  state->agents.showCheckpointsSheet.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("checkpointListSheet") != nullptr; }));
  click(item("rewindButton"));
  ASSERT_TRUE(item("rewindConfirmation"));
  EXPECT_TRUE(
      item("rewindConfirmMessage")->property("text").toString().contains("You changed 1 of these file since: a.txt."));
  EXPECT_FALSE(item("rewindPlain")) << "never plain Rewind with conflicts";
  ASSERT_TRUE(item("rewindOverwrite"));
  click(item("rewindKeep"));
  EXPECT_FALSE(state->agents.showCheckpointsSheet()) << "the sheet closes at once";
  // The sheet has closed by now while the rewind still runs, so its notice is the sign that the
  // files and messages can be checked.
  ASSERT_TRUE(pumpUntil([&] { return state->agents.agentNotice().has_value(); }));
  EXPECT_EQ(*state->agents.agentNotice(),
            "Rewound to \u201C"
            "Before turn 2\u201D. Kept 1 file you changed since.");
  EXPECT_EQ(readFile(h.project / "a.txt"), "mine\n");
  const auto messages = h.messages();
  // The turn's own request and reply are hidden although the file was kept: the choice concerns
  // files only, and the messages go back either way.
  ASSERT_EQ(messages.size(), 2U) << "the later messages are hidden";
  EXPECT_EQ(messages[1].content, "Earlier reply");
}

TEST_F(CheckpointListTest, OverwritingPutsTheOriginalBackAndAFailedRewindStillClosedTheSheet) {
  agentWritesAFile();
  std::ofstream(h.project / "a.txt") << "mine\n";
  views->checkpoints()->beginRewind(h.controller->checkpoints()[0].seq);
  EXPECT_EQ(face()["hasConflicts"], true);
  // True means overwrite. The file goes back to its content from before the turn, "original", and
  // not to what the agent wrote.
  views->checkpoints()->rewind(true);
  ASSERT_TRUE(pumpUntil([&] { return state->agents.agentNotice().has_value(); }));
  EXPECT_EQ(readFile(h.project / "a.txt"), "original\n");
  EXPECT_EQ(*state->agents.agentNotice(),
            "Rewound to \u201C"
            "Before turn 2\u201D. Restored 1 file.");

  // The chat store fails: the rewind fails after the sheet closed.
  h.controller->checkpoints.set({checkpoint(42, 10)});
  h.backend->failReads = true;
  host("AgentFolderBar { x: 10; y: 10; width: 880; views: viewsModel }");
  state->agents.showCheckpointsSheet.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("checkpointListSheet") != nullptr; }));
  click(item("rewindButton"));
  // This checkpoint has no conflicts, so there is nothing to keep and only the plain rewind is
  // offered.
  EXPECT_FALSE(item("rewindKeep"));
  ASSERT_TRUE(item("rewindCancel"));
  // The notice of the first rewind is removed before the click; otherwise the check at the end
  // would find that one.
  state->agents.agentNotice.set(std::nullopt);
  click(item("rewindPlain"));
  EXPECT_FALSE(state->agents.showCheckpointsSheet()) << "closed before the rewind ends";
  EXPECT_FALSE(item("checkpointListSheet"));
  // A failed rewind reports through the status and leaves the notice unset, so the two outcomes
  // can be told apart.
  ASSERT_TRUE(pumpUntil([&] { return state->status.status().has_value(); })) << "the failure is reported";
  EXPECT_FALSE(state->agents.agentNotice());
  h.backend->failReads = false;
}

TEST_F(CheckpointListTest, WhileATurnRunsNothingThatStartsWorkIsEnabled) {
  // Two entries are used so that each row's button is checked and not just the first.
  h.controller->checkpoints.set({checkpoint(2, 10), checkpoint(1, 10)});
  h.controller->isRunning.set(true);
  host("AgentFolderBar { x: 10; y: 10; width: 880; views: viewsModel }");
  state->agents.showCheckpointsSheet.set(true);
  ASSERT_TRUE(pumpUntil([&] { return items("rewindButton").size() == 2; }));
  const auto rewinds = items("rewindButton");
  ASSERT_EQ(rewinds.size(), 2);
  for (auto* button : rewinds) EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(item("checkpointNowButton")->isEnabled());
  // Done starts no work, so it has to stay usable during a turn, and the Return key below relies
  // on it.
  EXPECT_TRUE(item("checkpointsDoneButton")->isEnabled());
  key(Qt::Key_Return);
  EXPECT_FALSE(state->agents.showCheckpointsSheet()) << "Return is Done";
  h.controller->isRunning.set(false);
}

}  // namespace
