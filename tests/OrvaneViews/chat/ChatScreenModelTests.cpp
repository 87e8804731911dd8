#include <Orvane/Views/chat/ChatScreenModels.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::UUID;
using OrvaneViews::ChatScreenModel;
using OrvaneViews::ComposerModel;
using OrvaneViews::MessageListModel;

// A root state in the test's fresh home on a manual main executor, with the
// chat flow's send and turn rule replaced by recorders.
class ChatScreenModelTest : public ViewsTest::FreshHome {
 protected:
  ChatScreenModelTest() {
    state = makeRootState(defaults, settings, main, clock);
    // A turn may start while none is generating (the flow's rule reads
    // observed properties, as this one does).
    actions.send = [this](std::string text) {
      sent.push_back(std::move(text));
      return takesText;
    };
    actions.canStartTurn = [this] { return !state->turn.generatingThreadID().has_value(); };
  }
  ~ChatScreenModelTest() override { main.runUntilIdle(); }

  ChatKit::StoredMessage message(EngineKit::ChatRole role, std::string content) {
    return ViewsTest::storedMessage(thread, role, std::move(content));
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  ComposerModel::Actions actions;
  std::vector<std::string> sent;
  bool takesText = true;
  UUID thread = UUID::random();
};

// Counts the row changes a list model signals.
struct RowSignals {
  explicit RowSignals(MessageListModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this] { ++inserted; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this] { ++removed; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [this] { ++changed; });
  }
  int inserted = 0, removed = 0, resets = 0, changed = 0;
};

// Empty state versus transcript follows the messages both ways, and the
// composer (its typed text) is the same object throughout.
TEST_F(ChatScreenModelTest, EmptyStateAndTranscriptFollowTheMessages) {
  ChatScreenModel screen(*state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()), actions);
  int switches = 0;
  QObject::connect(&screen, &ChatScreenModel::showsTranscriptChanged, [&] { ++switches; });
  EXPECT_FALSE(screen.showsTranscript());
  auto* composer = screen.composer();
  composer->setText("draft");

  state->chats.messages.set({message(EngineKit::ChatRole::user, "hello")});
  EXPECT_TRUE(screen.showsTranscript());
  EXPECT_EQ(screen.messages()->rowCount(), 1);
  state->chats.messages.set({message(EngineKit::ChatRole::user, "another thread")});
  EXPECT_EQ(switches, 1) << "a switch between two threads with messages keeps the transcript";

  state->chats.messages.set({});
  EXPECT_FALSE(screen.showsTranscript());
  EXPECT_EQ(screen.messages()->rowCount(), 0);
  EXPECT_EQ(switches, 2);
  EXPECT_EQ(screen.composer(), composer);
  EXPECT_EQ(composer->text(), "draft");

  // An announcement of a property the screen does not read emits nothing.
  state->chats.threads.set({});
  EXPECT_EQ(switches, 2);
}

// A streamed reply grows in its own row; stored messages insert rows and
// removed ones remove theirs, keyed by id, without resetting the list.
TEST_F(ChatScreenModelTest, RowsAreKeyedByMessageIdWhileAReplyStreams) {
  ChatScreenModel screen(*state, state->flows().agent, OrvaneViews::recoveryFlows(state->flows()), actions);
  auto& rows = *screen.messages();
  RowSignals rowSignals(rows);
  const auto question = message(EngineKit::ChatRole::user, "Why is the sky blue?");
  auto reply = message(EngineKit::ChatRole::assistant, "");
  state->turn.streamingMessageID.set(reply.id);
  state->chats.messages.set({question, reply});
  EXPECT_EQ(rowSignals.inserted, 2);

  state->turn.streamingText.set("Rayleigh");
  state->turn.streamingText.set("Rayleigh scattering");
  ASSERT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(rows.data(rows.index(1), MessageListModel::TextRole).toString(), "Rayleigh scattering");
  EXPECT_TRUE(rows.data(rows.index(1), MessageListModel::StreamingRole).toBool());
  EXPECT_EQ(rowSignals.changed, 2);

  // The stored reply replaces the streamed one under the same id.
  reply.content = "Rayleigh scattering.";
  state->turn.streamingMessageID.set(std::nullopt);
  state->chats.messages.set({question, reply});
  EXPECT_EQ(rows.data(rows.index(1), MessageListModel::TextRole).toString(), "Rayleigh scattering.");
  EXPECT_FALSE(rows.data(rows.index(1), MessageListModel::StreamingRole).toBool());
  EXPECT_EQ(rows.data(rows.index(1), MessageListModel::IdRole).toString().toStdString(), reply.id.uuidString());

  state->chats.messages.set({reply});
  EXPECT_EQ(rowSignals.removed, 1);
  EXPECT_EQ(rowSignals.inserted, 2);
  EXPECT_EQ(rowSignals.resets, 0);
  EXPECT_EQ(rows.data(rows.index(0), MessageListModel::RoleRole).toString(), "assistant");
}

}  // namespace

#include <Orvane/Views/qt/QuickModelFileChooser.hpp>

namespace {

// A folder's config.json stands for the folder only where folders may be
// chosen; other files stand for themselves.
TEST(QuickModelFileChooserLocation, ConfigFileStandsForItsFolder) {
  auto request = Orvane::ModelFileChooserRequest::openModel();
  EXPECT_EQ(OrvaneViews::QuickModelFileChooser::chosenLocation(request, "/m/qwen-mlx/config.json"), "/m/qwen-mlx");
  EXPECT_EQ(OrvaneViews::QuickModelFileChooser::chosenLocation(request, "/m/a.gguf"), "/m/a.gguf");
  request.canChooseFolders = false;
  EXPECT_EQ(OrvaneViews::QuickModelFileChooser::chosenLocation(request, "/m/qwen-mlx/config.json"),
            "/m/qwen-mlx/config.json");
}

}  // namespace
