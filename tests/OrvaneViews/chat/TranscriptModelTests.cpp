// The transcript's view model over a root state: rows keyed by message id
// with the streamed row alone changing while a reply streams, folded turns
// and summary rows, divider and footer texts in a fixed locale and time
// zone, the streamed row's labels and the run status figures.
#include <Orvane/Views/chat/TranscriptModel.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <memory>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <ChatKit/records/TurnStats.hpp>

#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using namespace std::chrono_literals;
using EngineKit::ChatRole;
using OrvaneCore::UUID;
using OrvaneViews::MessageListModel;
using OrvaneViews::TranscriptModel;
using Row = OrvaneViews::MessageListModel::Row;

// Fixture that drives the transcript model through a real root state: a test sets values on
// `state`, then reads the rows back straight away. The tests shown never run the executor or
// advance the clock between the two, so they rely on each set reaching the model before it
// returns.
class TranscriptModelTest : public ViewsTest::FreshHome {
 protected:
  TranscriptModelTest() { state = makeRootState(defaults, settings, main, clock); }
  // This body runs before any member is destroyed, so jobs still queued on the executor find the
  // state, settings and clock alive.
  ~TranscriptModelTest() override { main.runUntilIdle(); }

  // The fixed locale and zone keep the expected texts independent of the machine running the test.
  // The callback reads `canStart` through `this` on each call rather than copying its value.
  std::unique_ptr<TranscriptModel> makeModel() {
    // British English two hours east of UTC.
    return std::make_unique<TranscriptModel>(
        *state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()), [this] { return canStart; },
        TranscriptModel::Formatting{QLocale(QLocale::English, QLocale::UnitedKingdom),
                                    QTimeZone(QByteArrayLiteral("UTC+02:00"))});
  }

  // Takes its time from `at` and then moves `at` on a minute, so the order of calls sets the
  // times, not the order in the list. Calls inside a braced list run left to right, so those times
  // follow the list.
  ChatKit::StoredMessage message(ChatRole role, std::string content, bool summary = false) {
    ChatKit::StoredMessage m(UUID::random(), thread, 0, role, std::move(content), std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, at);
    // The run took 5,000 ms with 2 reasoning steps and 3 others, which the summary row shows as 5
    // s and 5 steps.
    if (summary) m.runSummary = ChatKit::RunSummary{at, 5'000, 2, 3};
    at += 1min;
    return m;
  }

  // Declaration order matters: `settings` is built from `defaults`, and `state` comes after
  // everything passed to makeRootState, so the fixture's hold on it is released first.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  bool canStart = true;
  UUID thread = UUID::random();
  // 14 March 2026, 12:00 in the test's time zone.
  OrvaneCore::Date at = OrvaneCore::Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)) + 10h;
};

// Records the rows each change signal names.
struct ChangedRows {
  // The connections capture `this` and have no context object, so the recorder must stay where it
  // was built and outlive the model's last change.
  explicit ChangedRows(MessageListModel& model) {
    // Both ends of the range are included, and repeats are kept, so the vector shows how often a
    // row was signalled as well as which one.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this](const QModelIndex& from, const QModelIndex& to) {
      for (int row = from.row(); row <= to.row(); ++row) changed.push_back(row);
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { ++structural; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { ++structural; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++structural; });
  }
  std::vector<int> changed;
  // Inserts, removals and resets share one count; zero means that the rows kept their places and
  // were only updated.
  int structural = 0;
};

TEST_F(TranscriptModelTest, AStreamedUpdateChangesOnlyTheStreamedRow) {
  auto model = makeModel();
  auto& rows = *model->rows();
  auto reply = message(ChatRole::assistant, "");
  state->chats.messages.set(
      {message(ChatRole::user, "Q1"), message(ChatRole::assistant, "A1"), message(ChatRole::user, "Q2")});
  // Set before the reply joins the list, so its row is a streamed one from the moment it appears.
  state->turn.streamingMessageID.set(reply.id);
  auto messages = state->chats.messages();
  messages.push_back(reply);
  state->chats.messages.set(messages);
  ASSERT_EQ(rows.rowCount(), 4);
  EXPECT_EQ(rows.rows()[3].body, "status") << "no text yet: the typing dots and the status chip";
  EXPECT_TRUE(rows.rows()[3].showsBubble);

  // Attached only now, so the inserts made during setup are not counted.
  ChangedRows signals(rows);
  state->turn.streamingReasoning.set("Hmm");
  EXPECT_EQ(rows.rows()[3].reasoningLabel, "Thinking\u2026");
  EXPECT_EQ(rows.rows()[3].reasoning, "Hmm");
  state->turn.streamingText.set("Ray");
  state->turn.streamingText.set("Rayleigh");
  // One signal for each of the three sets above, the reasoning and two texts, all for row 3.
  EXPECT_EQ(signals.changed, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(signals.structural, 0);
  EXPECT_EQ(rows.rows()[3].text, "Rayleigh");
  EXPECT_EQ(rows.rows()[3].body, "markdown");
  EXPECT_TRUE(rows.rows()[3].footer.isEmpty()) << "no footer while streaming";

  // The stored reply carries on in the same row, with its own label and footer.
  reply.content = "Rayleigh scattering.";
  reply.reasoning = "Hmm";
  reply.reasoningMs = 1'500;
  reply.tokensOut = 512;
  reply.tokPerS = 38.24;
  reply.firstTokenMs = 840;
  messages.back() = reply;
  // The id is cleared while the state's list still holds the empty reply, and the finished one
  // follows in the next set. The structural count below covers both steps, so the row may not
  // vanish in between.
  state->turn.streamingMessageID.set(std::nullopt);
  state->chats.messages.set(messages);
  EXPECT_EQ(signals.structural, 0);
  const Row& stored = rows.rows()[3];
  EXPECT_FALSE(stored.streaming);
  EXPECT_EQ(stored.reasoningLabel, "Thought for 2 s");
  // The reply was the first message built, so it carries 12:00 although it is last in the list.
  // The figures are rounded for display: 38.24 to 38.2, and 840 ms to 0.84 s.
  EXPECT_EQ(stored.footer.toStdString(), "12:00 \u00B7 512 tokens \u00B7 38.2 tok/s \u00B7 0.84 s to first token");
}

TEST_F(TranscriptModelTest, FoldedTurnsSummaryRowsAndDividers) {
  auto model = makeModel();
  const auto user = message(ChatRole::user, "Fix the build");
  const auto step = message(ChatRole::assistant, "Looking");
  const auto tool = message(ChatRole::tool, "ok");
  // The first three messages took 12:00, 12:01 and 12:02, leaving `at` at 12:03; the jump puts the
  // owner at 12:43.
  at += 40min;
  auto owner = message(ChatRole::assistant, "Done.", true);
  owner.reasoning = "Checked the files";
  state->chats.messages.set({user, step, tool, owner});
  const auto& rows = model->rows()->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].divider.toStdString(), "14 Mar 2026 12:00");
  EXPECT_EQ(rows[1].divider.toStdString(), "12:43") << "40 minutes after the previous visible row";
  EXPECT_EQ(rows[1].summaryOwner.toStdString(), owner.id.uuidString());
  EXPECT_EQ(rows[1].summaryText, "Worked for 5 s \u00B7 5 steps");
  EXPECT_EQ(rows[1].summaryReasoningSteps, 2);
  EXPECT_TRUE(rows[1].folded);
  EXPECT_TRUE(rows[1].reasoning.isEmpty()) << "a folded reply hides its reasoning";

  // Unfolding brings back the step's row but not the tool result's, and the summary moves from the
  // owner to the step, now the first row after the question.
  model->setExpanded(QString::fromStdString(owner.id.uuidString()), true);
  const auto& expanded = model->rows()->rows();
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(expanded[1].id, step.id.uuidString());
  EXPECT_EQ(expanded[1].summaryOwner.toStdString(), owner.id.uuidString());
  EXPECT_TRUE(expanded[1].summaryExpanded);
  EXPECT_FALSE(expanded[2].folded);
  EXPECT_EQ(expanded[2].reasoning, "Checked the files");
  EXPECT_TRUE(expanded[2].summaryOwner.isEmpty());
  EXPECT_TRUE(expanded[1].divider.isEmpty()) << "the step came within 30 minutes";

  // Grouping off: every message but the tool result, nothing folded.
  settings.groupActivity.set(false);
  ASSERT_EQ(model->rows()->rowCount(), 3);
  EXPECT_TRUE(model->rows()->rows()[2].summaryOwner.isEmpty());
}

TEST_F(TranscriptModelTest, RowKindsAndPlaceholders) {
  auto model = makeModel();
  auto thought = message(ChatRole::assistant, "");
  thought.reasoning = "on and on";
  // Content of white space alone counts as blank, so the reply gets no bubble, yet its tool call
  // is still counted.
  auto blankWithTools = message(ChatRole::assistant, "  \n");
  blankWithTools.partsJSON = ChatKit::StoredMessage::encodeParts(
      {ChatKit::MessagePart::toolCall(EngineKit::ChatToolCall{"c1", {"read_file", "{}"}})});
  state->chats.messages.set({message(ChatRole::system, "[Compacted 4 earlier messages]\n\nThey spoke of tides."),
                             message(ChatRole::system, "[compacted 4 earlier messages]"), thought,
                             message(ChatRole::assistant, ""), blankWithTools});
  const auto& rows = model->rows()->rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].kind, "compaction");
  EXPECT_EQ(rows[0].compactionTitle, "Compacted 4 earlier messages");
  EXPECT_EQ(rows[0].handoffSummary, "They spoke of tides.");
  EXPECT_EQ(rows[1].kind, "plain");
  EXPECT_EQ(rows[2].placeholder.toStdString(), ChatKit::TurnStats::thinkingStoppedNote);
  EXPECT_EQ(rows[3].placeholder, "No reply.");
  EXPECT_FALSE(rows[4].showsBubble);
  EXPECT_EQ(rows[4].toolCallCount, 1);
}

TEST_F(TranscriptModelTest, StatusFiguresAndActions) {
  auto model = makeModel();
  int statusSignals = 0;
  QObject::connect(model.get(), &TranscriptModel::statusChanged, [&] { ++statusSignals; });
  // 1,024 of 4,096 is a quarter, shown both as 25% and as the fraction 0.25.
  state->turn.promptProgress.set(EngineKit::PromptProgress{.total = 4096, .cache = 0, .processed = 1024, .timeMs = {}});
  EXPECT_EQ(model->runStatusText(), "Prefill 1,024 / 4,096 \u00B7 25%");
  EXPECT_TRUE(model->showsProgress());
  EXPECT_DOUBLE_EQ(model->progress(), 0.25);
  EXPECT_EQ(model->runStatusSymbol(), "text.page");
  state->turn.chatRetryNote.set("Retrying the engine (2 of 3)…");
  EXPECT_EQ(model->retryNote(), "Retrying the engine (2 of 3)…");
  // One signal for the progress and one for the retry note.
  EXPECT_EQ(statusSignals, 2);

  const auto reply = message(ChatRole::assistant, "A");
  state->chats.messages.set({message(ChatRole::user, "Q"), reply});
  EXPECT_TRUE(model->actionsEnabled());
  EXPECT_EQ(model->lastReplyID().toStdString(), reply.id.uuidString());
  // The same reply is still in the list, but a user message now ends it, so there is no last reply
  // to act on.
  state->chats.messages.set({reply, message(ChatRole::user, "Q")});
  EXPECT_TRUE(model->lastReplyID().isEmpty());
}

}  // namespace
