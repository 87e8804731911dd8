/*
 * Checks how the composer of a chat window derives what it shows and does from a shared root
 * state. The tests build a composer over the fixture's state and flows, write observed properties
 * such as the loaded models, work mode, selected thread or running turn, and read the composer's
 * getters directly afterwards. Input goes the other way: typed text, keys, drops, pastes and
 * button clicks enter through the composer, and the tests look for their effect in the state, the
 * agent, the file panel or the scripted engine. Work that the chat flow starts runs on the manual
 * main executor, so a test must pump it before it can see a reply, a new chat or an attachment
 * finish. A turn counts as running while a generation task is set, whether or not that task still
 * has work to do.
 */
#include <Orvane/Views/chat/ComposerModel.hpp>
#include <Orvane/Views/qt/DroppedFiles.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QMimeData>

#include <zlib.h>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/chat/StarterAgents.hpp>

#include "../ChatKit/turn/ScriptedEngine.hpp"
#include "../Orvane/RunningReply.hpp"
#include "../Orvane/ScriptedFilePanel.hpp"
#include "ComposerFixture.hpp"
#include "ViewsTestEnvironment.hpp"
#include "support/PumpMain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OrvaneCore::UUID;
using OrvaneViews::ComposerModel;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Encodes a plain red picture in memory. Width and height differ by default, and the caller that
// checks the decoded size also passes unequal numbers (5 by 2), so swapped dimensions would be
// noticed.
QByteArray pngBytes(int width = 4, int height = 3) {
  QImage image(width, height, QImage::Format_RGBA8888);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A PNG whose header claims the size and which has no pixel data.
QByteArray pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  // The chunk is built apart from the rest of the file because a PNG checksum covers the chunk's
  // type and data but not its length. Numbers are written with the high byte first: 9000 is 0x2328
  // and becomes the bytes 00 00 23 28.
  QByteArray chunk("IHDR");
  for (const auto v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) chunk.append(static_cast<char>((v >> shift) & 0xFF));
  }
  // The explicit count is needed because the literal contains zero bytes, and without it the
  // append would stop at the first of them.
  chunk.append("\x08\x06\x00\x00\x00", 5);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.constData()), static_cast<uInt>(chunk.size()));
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  // The length field counts only the chunk's data: two sizes of 4 bytes and the 5 bytes after them
  // make 13, or 0x0d. The four letters of the type are not included. This literal also starts with
  // zeros and so needs its count.
  png.append("\x00\x00\x00\x0d", 4);
  png.append(chunk);
  for (int shift = 24; shift >= 0; shift -= 8) png.append(static_cast<char>((crc >> shift) & 0xFF));
  return png;
}

// Opening the folder with an error code makes a missing folder read as an empty list instead of
// throwing, so a test can ask about a folder that may never have been created. The order of the
// paths is unspecified, so callers should compare counts or emptiness, not positions.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) out.push_back(entry.path());
  return out;
}

// The composer's fixture: its slash commands and mention rows are the chat
// flow's own, over the fixture's store.
class ComposerModelTest : public ComposerTest::ComposerFixture {
 protected:
  // A chat model that is served nowhere: enough for the rules that only ask
  // whether one is loaded.
  void loadChatModel(bool onDevice = false) {
    // Only the other model gets an id here; the on-device one keeps what its factory gave it. The
    // chat model id is then copied from the same request, so the list of loaded models and the
    // chosen chat model agree in both cases.
    EngineKit::LoadedModel model = onDevice ? EngineKit::LoadedModel::appleFoundation(4096) : EngineKit::LoadedModel{};
    if (!onDevice) model.request.modelID = OrvaneCore::OrvaneModelID("chat-model");
    state->models.loadedModels.set({model});
    state->models.chatModelID.set(model.request.modelID);
  }
  // Lists a new thread and opens it as the current chat. The thread is returned so that a test can
  // give its id to attachments or to a running turn.
  ChatKit::ChatThread selectChat(bool isPrivate = false) {
    auto thread = listThread(isPrivate);
    state->chats.selectedChatID.set(thread.id);
    return thread;
  }
  // Makes only the record of an attachment; no file is written. The path is relative, and the
  // composer resolves it under the saved or the private attachments folder. The filename is copied
  // and not moved because the path needs it again.
  ChatKit::StoredAttachment attachment(std::string filename, std::int64_t bytes = 2048,
                                       ChatKit::StoredAttachment::Kind kind = ChatKit::StoredAttachment::Kind::document,
                                       std::string mime = "text/plain") {
    ChatKit::StoredAttachment a;
    a.id = UUID::random();
    a.kind = kind;
    a.filename = filename;
    a.mime = std::move(mime);
    a.bytes = bytes;
    a.path = "thread/" + filename;
    return a;
  }
  // A turn that counts as running (its task already done).
  void runTurnIn(const UUID& thread) {
    // The coroutine returns at once, but the property keeps holding a task, and that is what makes
    // the composer busy. Nothing clears it here, so a test that wants the turn to end must set the
    // task to nullopt itself.
    state->tasks.generationTask.set(conc::spawn(main, []() -> conc::Task<void> { co_return; }()));
    state->turn.generatingThreadID.set(thread);
  }
  // Writes a real file with its own name in the content and returns its path. The parent folder is
  // created first because an output stream does not create folders.
  fs::path file(const std::string& name) {
    const auto path = home() / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "content of " << name;
    return path;
  }
  QUrl url(const fs::path& path) { return QUrl::fromLocalFile(q(path.string())); }
  // Asks the state for the folder instead of spelling out a path, so that the check for leftover
  // pictures looks where the state says pasted pictures go.
  fs::path pastedFolder() const { return state->pastedPictures().folder; }
};

// ---- Layout

// Each row of the composer shows exactly while its condition holds.
TEST_F(ComposerModelTest, RowsFollowTheirConditions) {
  // A single composer lives through the whole test. Each group of expectations follows a state
  // write without the test pumping the executor, so the getters must already agree with the new
  // state.
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  EXPECT_TRUE(composer.view().attachments.isEmpty()) << "no chip row without attachments";
  EXPECT_FALSE(composer.showsAgentControls()) << "beginner chat mode without a thread";

  selectChat();
  EXPECT_FALSE(composer.showsAgentControls()) << "beginner chat mode with a thread";
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(composer.showsAgentControls());
  EXPECT_TRUE(composer.showsReasoningMenu());
  EXPECT_FALSE(composer.showsCodeControls()) << "power chat mode holds only the reasoning menu";
  EXPECT_EQ(composer.reasoningLabel(), "Reasoning: Default");
  // Back to beginner mode, so that the agent controls expected at the end of this test come from
  // the coding agent and not from power mode.
  settings.mode.set(Orvane::AppMode::beginner);

  // Code mode with a missing folder: empty without a project, the banner
  // with one, and the agent's bar (never the banner) with a controller.
  state->chats.workMode.set(Orvane::WorkMode::code);
  // The thread names a random project id that no project has, so there is a session but no active
  // project, and no folder can be reported as missing.
  state->chats.selectedSessionID.set(listThread(false, UUID::random()).id);
  EXPECT_FALSE(composer.showsAgentBar());
  EXPECT_TRUE(composer.folderMissingName().isEmpty()) << "no active project";
  const auto gone = project(home() / "gone");
  auto thread = listThread(false, gone.id);
  state->chats.selectedSessionID.set(thread.id);
  // The banner shows the project's name, which differs from its folder's name (gone) in this case;
  // the folder appears only in the path getter.
  EXPECT_EQ(composer.folderMissingName(), "Orchard");
  EXPECT_EQ(composer.folderMissingPath(), q((home() / "gone").string()));
  EXPECT_EQ(composer.leadingButton(), "") << "no leading button in code mode without an agent";

  // The session is opened while its folder exists and the folder is removed afterwards. Both
  // conditions then hold at once, a live agent and a missing folder, which is the case where the
  // agent's bar has to win over the banner.
  auto agent = codingSession(home() / "orchard");
  fs::remove_all(home() / "orchard");
  EXPECT_TRUE(composer.showsAgentBar());
  EXPECT_TRUE(composer.folderMissingName().isEmpty()) << "the agent's bar replaces the banner";
  EXPECT_TRUE(composer.showsAgentControls());
  EXPECT_EQ(composer.leadingButton(), "nameFiles");
}

// Something to send: text that is not blank, or one attachment; chips point
// into the private or the saved attachments folder and show their size.
TEST_F(ComposerModelTest, ContentAndChips) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  composer.setText("  \n\t \n");
  EXPECT_FALSE(composer.hasContent());
  composer.setText("");
  // This attachment combines odd values on purpose: a negative size, and a document kind with an
  // image type. The type makes it count as a picture, while the symbol still follows the kind, so
  // a change that derives one from the other fails below.
  auto picture = attachment("diagram.png", -5, ChatKit::StoredAttachment::Kind::document, "image/png");
  auto notes = attachment("notes.txt", 2'500'000);
  state->composer.composerAttachments.set({picture});
  // The text is empty here, so the attachment alone must count as content.
  EXPECT_TRUE(composer.hasContent());

  state->composer.composerAttachments.set({picture, notes});
  // A note is keyed by attachment id and takes the place of the size in the chip's detail. The
  // 2,500,000 bytes of this file are therefore not shown, and the chip may use a width of 220
  // instead of 140.
  state->composer.attachmentNotes.set({{notes.id, "Text read from 2 scanned pages"}});
  const auto chips = composer.attachments();
  ASSERT_EQ(chips.size(), 2);
  const auto first = chips[0].toMap();
  const auto second = chips[1].toMap();
  EXPECT_EQ(first["detail"].toString(), "0 MB") << "a negative size shows as 0 bytes";
  EXPECT_EQ(first["maxTextWidth"].toInt(), 140);
  EXPECT_EQ(first["help"].toString(), "diagram.png");
  EXPECT_TRUE(first["isPicture"].toBool());
  EXPECT_EQ(first["symbol"].toString(), "doc.text") << "an image document falls back to the document symbol";
  EXPECT_EQ(first["fill"].toString(), "lime");
  EXPECT_EQ(first["removeHelp"].toString(), "Remove diagram.png");
  EXPECT_EQ(second["detail"].toString(), "Text read from 2 scanned pages");
  EXPECT_EQ(second["maxTextWidth"].toInt(), 220);

  const auto saved = home() / "attachments" / "saved" / "thread" / "diagram.png";
  const auto hidden = home() / "attachments" / "private" / "thread" / "diagram.png";
  EXPECT_EQ(first["url"].toUrl(), url(saved)) << "no selected thread counts as saved";
  // Opening a chat leaves only its own attachments in the composer.
  picture.threadID = selectChat(true).id;
  EXPECT_TRUE(composer.attachments().isEmpty());
  // The state holds a copy of the attachment, so the new thread id counts only after the list is
  // set again. The same relative path then resolves to the private folder for a private chat and
  // to the saved folder for the next one.
  state->composer.composerAttachments.set({picture});
  EXPECT_EQ(composer.attachments()[0].toMap()["url"].toUrl(), url(hidden));
  picture.threadID = selectChat(false).id;
  state->composer.composerAttachments.set({picture});
  EXPECT_EQ(composer.attachments()[0].toMap()["url"].toUrl(), url(saved));

  auto photo = attachment("cat.heic", 10, ChatKit::StoredAttachment::Kind::image, "image/heic");
  // A folder has the document kind too and is told apart by its directory type, in contrast to the
  // image document above, which keeps the document symbol.
  auto folder = attachment("src", 0, ChatKit::StoredAttachment::Kind::document, "inode/directory");
  state->composer.composerAttachments.set({photo, folder});
  EXPECT_EQ(composer.attachments()[0].toMap()["symbol"].toString(), "photo");
  EXPECT_EQ(composer.attachments()[0].toMap()["fill"].toString(), "pink");
  EXPECT_EQ(composer.attachments()[1].toMap()["symbol"].toString(), "folder");
}

// ---- Banners and placeholder

TEST_F(ComposerModelTest, PlaceholderTexts) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  EXPECT_EQ(composer.placeholder(), "Load a model to start chatting");
  state->chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_EQ(composer.placeholder(), "Load a model to start chatting") << "also in code mode";
  state->chats.workMode.set(Orvane::WorkMode::chat);

  EngineKit::LoadedModel embedder;
  embedder.request.modelID = OrvaneCore::OrvaneModelID("embedder");
  // A model that only makes embeddings counts as loaded but cannot chat. The wording therefore
  // changes from loading a model to picking one, and the field stays disabled.
  embedder.request.embeddingsOnly = true;
  state->models.loadedModels.set({embedder});
  EXPECT_EQ(composer.placeholder(), "Pick a chat model to start chatting");
  EXPECT_FALSE(composer.fieldEnabled());

  selectChat(true);
  // Emptying the models again shows the order of the rules: the private wording appears only once
  // a chat model is loaded.
  state->models.loadedModels.set({});
  EXPECT_EQ(composer.placeholder(), "Load a model to start chatting") << "private without a model";
  loadChatModel();
  EXPECT_EQ(composer.placeholder(), "Message (private)");
  EXPECT_TRUE(composer.fieldEnabled());
  // The private chat is still selected, yet its wording does not carry over into code mode. A
  // session with a project then brings in the project's name.
  state->chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_EQ(composer.placeholder(), "Message") << "code mode without a project";
  codingSession(home() / "orchard");
  EXPECT_EQ(composer.placeholder(), "Ask for a change in Orchard");
}

// The banner getters return an empty string when there is nothing to show. The groups below drive
// them in turn: document preparation, files being read, the finished upgrade and the agent's
// notice.
TEST_F(ComposerModelTest, BannerTexts) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  struct Preparation {
    std::int64_t done, total;
    int percent;
  };
  // The cases cover a total of zero, which must give 0 and not divide by it, more work done than
  // the total (5 of 3), which is capped at 100, and 1 of 3, where 33.3 is shown as 33.
  for (const auto& c : {Preparation{0, 0, 0}, Preparation{5, 3, 100}, Preparation{1, 3, 33}}) {
    state->composer.documentIndexProgress.set(Orvane::DocumentIndexProgress{"Report.pdf", c.done, c.total});
    EXPECT_EQ(composer.documentPercent(), c.percent);
    EXPECT_EQ(composer.documentText(), "Preparing Report.pdf for search… " + QString::number(c.percent) + "%");
  }

  state->composer.attachmentsBeingRead.set(1);
  EXPECT_EQ(composer.readingText(), "Reading the file…");
  state->composer.attachmentsBeingRead.set(2);
  EXPECT_EQ(composer.readingText(), "Reading 2 files…");
  EXPECT_FALSE(composer.readingStoppable());
  // The progress text replaces the count, although two files are still being read, and it also
  // makes the reading stoppable. The count alone does not.
  state->composer.attachmentProgress.set("Reading page 3 of 9 of scan.pdf");
  EXPECT_EQ(composer.readingText(), "Reading page 3 of 9 of scan.pdf");
  EXPECT_TRUE(composer.readingStoppable());

  StorageKit::LocalModel upgrade;
  upgrade.id = "better";
  upgrade.displayName = "Qwen 3 8B";
  state->models.readyUpgrade.set(upgrade);
  EXPECT_EQ(composer.upgradeText(), "Qwen 3 8B finished downloading. It is the best model for this computer.")
      << "no chat model";
  // The switch is allowed while no turn runs. Below, a turn in an unrelated thread is enough to
  // block it, so the rule looks at any running turn and not just one in the open chat.
  EXPECT_TRUE(composer.canSwitchUpgrade());
  loadChatModel(true);
  EXPECT_EQ(composer.upgradeText(),
            "Qwen 3 8B finished downloading. It can code and has more room than the on-device model.");
  runTurnIn(UUID::random());
  EXPECT_FALSE(composer.canSwitchUpgrade()) << "not while a turn runs";
  // Declining the upgrade empties its banner even while a turn runs; only switching is blocked
  // then.
  composer.keepCurrentModel();
  EXPECT_TRUE(composer.upgradeText().isEmpty());

  state->agents.agentNotice.set("Something to know.");
  EXPECT_EQ(composer.agentNotice(), "Something to know.");
  // Dismissing writes back to the state: the notice itself becomes nullopt, so anything else that
  // reads it sees it gone as well.
  composer.dismissNotice();
  EXPECT_EQ(state->agents.agentNotice(), std::nullopt);
  EXPECT_TRUE(composer.agentNotice().isEmpty());
}

// The coding-unavailable banner offers a model only while the on-device
// model is the chat model.
TEST_F(ComposerModelTest, CodingUnavailableBanner) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  codingSession(home() / "orchard");
  loadChatModel(true);
  ASSERT_FALSE(composer.codingUnavailableText().isEmpty()) << "the on-device model cannot run the agent";
  EXPECT_EQ(composer.codingButtonTitle(), "Download a Model");
  loadChatModel(false);
  // Whether coding is available with this other model is left open. The test requires only that,
  // if the banner is shown, it comes without a button.
  if (!composer.codingUnavailableText().isEmpty()) {
    EXPECT_TRUE(composer.codingButtonTitle().isEmpty()) << "no button with another chat model";
  }
}

// ---- Agent controls

TEST_F(ComposerModelTest, AgentControls) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  // The session starts with a stored shell mode that beginner mode does not offer. The agent keeps
  // it and the label names it, while the list of choices holds just the two beginner modes.
  auto agent = codingSession(home() / "orchard", "auto_review");
  ASSERT_EQ(agent->shellMode(), AgentKit::ShellMode::autoReview);
  EXPECT_TRUE(composer.showsCodeControls());
  EXPECT_FALSE(composer.showsReasoningMenu()) << "beginner mode";
  EXPECT_EQ(composer.shellLabel(), "Shell: Auto Review") << "kept until another mode is picked";
  EXPECT_EQ(composer.shellHelp(), "Safe commands run automatically; others are reviewed before asking.");
  ASSERT_EQ(composer.shellChoices().size(), 2);
  EXPECT_EQ(composer.shellChoices()[0].toMap()["label"].toString(), "Ask every time");
  EXPECT_EQ(composer.shellChoices()[1].toMap()["label"].toString(), "Off");
  // The choice arrives as a raw name and is limited by the app's mode before it reaches the agent,
  // so allow_all in beginner mode ends as ask. This also replaces the stored auto review mode.
  composer.chooseShellMode("allow_all");
  EXPECT_EQ(agent->shellMode(), AgentKit::ShellMode::ask) << "outside power mode anything but off is ask";
  EXPECT_EQ(composer.shellLabel(), "Shell: Ask every time");
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(composer.shellChoices().size(), 4);
  EXPECT_TRUE(composer.showsReasoningMenu());

  // No agents in the library: the menu shows only while a persona is set.
  EXPECT_FALSE(composer.showsAgentMenu());
  // The persona is set directly on the agent, as the library has no entry to choose. The menu must
  // still appear, since otherwise there would be no way to go back to the plain agent, which the
  // empty name stands for.
  agent->persona.set(AgentKit::AgentPersona("reviewer", "Review the change.", std::nullopt, "Reviews", std::nullopt, {},
                                            std::nullopt, false, {}));
  EXPECT_TRUE(composer.showsAgentMenu());
  EXPECT_EQ(composer.agentLabel(), "Agent: reviewer");
  composer.chooseAgent("");
  EXPECT_EQ(agent->persona(), std::nullopt) << "the plain agent";

  // The plan toggle and its notice.
  composer.setPlanMode(true);
  EXPECT_TRUE(agent->planMode());
  EXPECT_TRUE(composer.planOn());
  EXPECT_EQ(state->agents.agentNotice(),
            "Plan mode is on: the agent can look but not change anything. It will "
            "answer with a plan for you to approve.");
  // Switching plan mode off also takes back the notice that switching it on had put up.
  composer.setPlanMode(false);
  EXPECT_FALSE(agent->planMode());
  EXPECT_EQ(state->agents.agentNotice(), std::nullopt);
  agent->isRunning.set(true);
  // The rule is enforced twice: the toggle is disabled while the agent runs, and a call that
  // arrives anyway changes neither the agent's mode nor the notice.
  EXPECT_FALSE(composer.planEnabled());
  composer.setPlanMode(true);
  EXPECT_FALSE(agent->planMode()) << "a change that reaches a running agent is ignored";
  EXPECT_EQ(state->agents.agentNotice(), std::nullopt);
  agent->isRunning.set(false);

  // A stored reasoning level that is not known reads as the default.
  auto threads = state->chats.threads();
  // The edit relies on the coding session's thread being the last in the list. It is made on a
  // copy, and the label can follow only once the list is set again.
  threads.back().reasoningLevel = "max";
  state->chats.threads.set(threads);
  EXPECT_EQ(composer.reasoningLabel(), "Reasoning: Default");
  threads.back().reasoningLevel = "high";
  state->chats.threads.set(threads);
  EXPECT_EQ(composer.reasoningLabel(), "Reasoning: High");
}

// The agent menu lists the library's agents, each with its label, after
// "Plain agent"; choosing one works as it.
TEST_F(ComposerModelTest, AgentMenuListsTheLibrary) {
  const auto folder = Orvane::composerAgentLibrary(*state).userURL;
  fs::create_directories(folder);
  // The agent's name comes from the file's stem, while the description and the model come from the
  // header between the dashes. The label checked below joins these parts.
  std::ofstream(folder / "reviewer.md") << "---\ndescription: Reviews changes\nmodel: qwen3\n---\nReview.\n";
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  const auto agent = codingSession(home() / "orchard");
  EXPECT_TRUE(composer.showsAgentMenu());
  EXPECT_EQ(composer.agentLabel(), "Agent");
  // The list holds just the library's one agent. The plain agent is not an entry of it and is
  // chosen with an empty name.
  ASSERT_EQ(composer.agentChoices().size(), 1);
  const auto choice = composer.agentChoices()[0].toMap();
  EXPECT_TRUE(choice["label"].toString().startsWith(QString::fromUtf8("reviewer — Reviews changes (")))
      << choice["label"].toString().toStdString();
  // The label is checked by its start and its end, which leaves the part between the opening
  // bracket and the model open.
  EXPECT_TRUE(choice["label"].toString().endsWith(", model: qwen3)")) << choice["label"].toString().toStdString();
  composer.chooseAgent(choice["name"].toString());
  ASSERT_TRUE(agent->persona());
  EXPECT_EQ(agent->persona()->name, "reviewer");
}

// ---- Input row, over the real chat flow on a scripted engine

TEST_F(ComposerModelTest, SendingQueueingAndCommands) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  // The engine has three replies, one for each send that reaches it: the greeting, the attachments
  // without text, and the slash text that no command takes. A send too many or too few shows up in
  // the request counts below.
  auto engine = useScriptedEngine(
      {{ChatKitTests::Step::text("Hi!")}, {ChatKitTests::Step::text("Seen.")}, {ChatKitTests::Step::text("Sent.")}});
  selectStoredChat();

  composer.setText("  \n ");
  EXPECT_FALSE(composer.canSend());
  // The result tells whether the key was handled, not whether something was sent. A blank text
  // gives true here, yet it stays in the field and no task starts.
  EXPECT_TRUE(composer.returnPressed(false, false));
  EXPECT_EQ(composer.text(), "  \n ") << "blanks stay and do not send";
  EXPECT_FALSE(state->tasks.generationTask());

  composer.setText("Hello");
  EXPECT_TRUE(composer.returnPressed(false, true)) << "a key of a composition in progress does nothing";
  EXPECT_EQ(composer.text(), "Hello");
  EXPECT_FALSE(state->tasks.generationTask());
  ASSERT_TRUE(composer.returnPressed(false, false));
  EXPECT_EQ(composer.text(), "");
  ASSERT_TRUE(state->tasks.generationTask());
  EXPECT_TRUE(composer.busy()) << "the stop button replaces the send button";
  // The turn advances only while the main executor is pumped, and its task is cleared at the end.
  // Waiting for that matters because the next submit would otherwise meet a running turn; the 10
  // seconds bound the wait if the turn never ends.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !state->tasks.generationTask(); }, 10s));
  EXPECT_FALSE(composer.busy());

  // Attachments alone send.
  composer.setText("");
  state->composer.composerAttachments.set({attachment("notes.txt")});
  EXPECT_TRUE(composer.canSend());
  composer.submit();
  EXPECT_TRUE(state->composer.composerAttachments().empty()) << "the attachments went with the turn";
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !state->tasks.generationTask(); }, 10s));
  // Two requests, the greeting and the attachments, prove that a turn without any text reached the
  // engine.
  EXPECT_EQ(engine->requests().size(), 2u);

  // A slash text no command takes is sent as a message.
  composer.setText("/unknown");
  composer.submit();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !state->tasks.generationTask(); }, 10s));
  EXPECT_EQ(engine->requests().size(), 3u) << "sent as a message";

  // A handled slash command clears the field even when no turn can start.
  state->models.loadedModels.set({});
  composer.setText("/reasoning high ");
  composer.submit();
  // The space after the argument does not disturb the command, and the command needs no loaded
  // model. The unknown command below would have to be sent as a message, and without a model it
  // stays in the field.
  EXPECT_EQ(state->agents.agentNotice(), "Reasoning set to High.");
  EXPECT_EQ(composer.text(), "");
  composer.setText("/unknown");
  composer.submit();
  EXPECT_EQ(composer.text(), "/unknown") << "nothing can start or queue: the text stays";
}

// The queue button shows while a reply runs in this chat with the queue on;
// a reply elsewhere shows only Stop. Escape and Ctrl+. stop unless an
// approval waits; the stop button always does.
TEST_F(ComposerModelTest, QueueAndStop) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  loadChatModel();
  const auto chat = selectChat();
  state->queues.chatQueueOn = true;
  composer.setText("next question");
  // The reply runs in a thread that is not the open one. The composer is busy all the same, but it
  // offers neither to send nor to queue.
  runTurnIn(UUID::random());
  EXPECT_TRUE(composer.busy());
  EXPECT_FALSE(composer.showsQueue()) << "a reply in another chat";
  EXPECT_FALSE(composer.canSend());
  TestSupport::RunningReply reply(*state, clock);
  // Moves the running turn into the open chat, which is the one condition that was missing for the
  // queue button.
  state->turn.generatingThreadID.set(chat.id);
  EXPECT_TRUE(composer.showsQueue());
  EXPECT_EQ(composer.queueLabel(), "Send after this reply");
  // The same submit that sends when idle now adds the text to this chat's queue. The field is
  // emptied, and so the button goes away again.
  composer.submit();
  EXPECT_EQ(composer.text(), "");
  EXPECT_EQ(state->queues.chatQueue().items(chat.id).size(), 1u);
  EXPECT_FALSE(composer.showsQueue()) << "nothing typed";

  EXPECT_TRUE(composer.keyPressed("escape"));
  EXPECT_TRUE(reply.stopped());
  // Each reply can show only one stop, so the second keyboard route needs a reply of its own.
  TestSupport::RunningReply next(*state, clock);
  composer.stopFromKeyboard();
  EXPECT_TRUE(next.stopped());

  // Nothing runs: the keyboard stops nothing, so the follow-ups stay.
  state->tasks.generationTask.set(std::nullopt);
  const Orvane::FollowUps followUps{UUID::random(), {"Tell me more"}};
  state->turn.followUps.set(followUps);
  composer.stopFromKeyboard();
  EXPECT_EQ(state->turn.followUps(), followUps) << "nothing runs";
  auto agent = codingSession(home() / "orchard");
  agent->isRunning.set(true);
  // No generation task is set at this point, so the busy state comes from the running agent alone.
  // The queue label changes with it.
  EXPECT_TRUE(composer.busy());
  EXPECT_EQ(composer.queueLabel(), "Send while working");
  agent->pending.set(AgentKit::PendingAction{"call-1", AgentKit::PendingAction::Command{"ls", "."}, {}, {}, "shell"});
  // Both keyboard routes are tried before the pending action is checked, so neither of them may
  // skip the approval. The stop button, used next, does.
  composer.keyPressed("escape");
  composer.stopFromKeyboard();
  EXPECT_TRUE(agent->pending()) << "an approval waits";
  composer.stop();
  EXPECT_FALSE(agent->pending()) << "the stop skips the approval";
  agent->isRunning.set(false);
}

// The field's lifecycle: a deep link's chat draft is taken over, a focus
// request moves the caret to the end, a new thread focuses.
TEST_F(ComposerModelTest, DeepLinkDraftAndFocus) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  std::vector<bool> requests;
  // Records the signal's argument, which says whether the caret goes to the end: true for a focus
  // request and false after a change of thread. The list is never cleared, so the last check sees
  // both entries in order.
  QObject::connect(&composer, &ComposerModel::focusRequested, [&](bool caret) { requests.push_back(caret); });
  EXPECT_TRUE(composer.focused()) << "on screen with the focus";

  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::ChatDraft{"Plan a trip"}));
  // The draft moves from the link into the field, and the target is set back to nullopt. An empty
  // draft is taken over too: it replaces the text but does not mark it as coming from a link.
  EXPECT_EQ(composer.text(), "Plan a trip");
  EXPECT_TRUE(composer.fromLink());
  EXPECT_EQ(state->links.deepLinkTarget(), std::nullopt);
  state->links.deepLinkTarget.set(OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::ChatDraft{""}));
  EXPECT_EQ(composer.text(), "");
  EXPECT_FALSE(composer.fromLink()) << "an empty draft";
  const OrvaneCore::DeepLinkTarget model(OrvaneCore::DeepLinkTarget::Model{"qwen", std::nullopt});
  state->links.deepLinkTarget.set(model);
  EXPECT_EQ(state->links.deepLinkTarget(), model) << "other targets are left alone";

  composer.setFocused(false);
  // The request is a counter and its value carries no meaning; raising it asks for the focus. The
  // focus was taken away just before, so that gaining it can be seen.
  state->chats.composerFocusRequest.set(state->chats.composerFocusRequest() + 1);
  EXPECT_EQ(requests, (std::vector<bool>{true}));
  EXPECT_TRUE(composer.focused());
  selectChat();
  EXPECT_EQ(requests, (std::vector<bool>{true, false}));
}

// ---- Suggestions

TEST_F(ComposerModelTest, SuggestionSources) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  const auto commandsFolder = Orvane::composerCommandLibrary(*state).userURL;
  fs::create_directories(commandsFolder);
  // The files are written after the composer was made, so the suggestions must come from a later
  // reading of the folder. Each file's stem is the command's name.
  for (const auto* name : {"deploy", "review-pr", "summarize"}) {
    std::ofstream(commandsFolder / (std::string(name) + ".md")) << "---\ndescription: " << name << " it\n---\nDo it.\n";
  }
  const auto builtIns = [&] {
    std::vector<std::string> out;
    for (const auto k : composer.builtInSuggestions()) out.emplace_back(OrvaneCore::rawValue(k));
    return out;
  };
  const auto customs = [&] {
    std::vector<std::string> out;
    for (const auto& c : composer.commandSuggestions()) out.push_back(c.name);
    return out;
  };

  composer.setText("/");
  EXPECT_EQ(customs(), (std::vector<std::string>{"deploy", "review-pr", "summarize"}));
  EXPECT_EQ(builtIns().size(), 9u) << "every chat command";
  composer.setText("/p");
  // The typed letters may stand anywhere in a name: p is found in compact, export, deploy and
  // review-pr, but not in summarize.
  EXPECT_EQ(builtIns(), (std::vector<std::string>{"compact", "export"})) << "containment, and no plan in chat";
  EXPECT_EQ(customs(), (std::vector<std::string>{"deploy", "review-pr"}));
  // The two custom rows have the indexes 0 and 1, so the first built-in row has 2. These are the
  // numbers that the highlight and the applying of a row count in.
  EXPECT_EQ(composer.listRows()[0].toMap()["index"].toInt(), 2) << "built-in rows follow the custom rows";
  // A space after a complete word closes the custom rows but keeps the matching built-in one,
  // while a line break, tried next, closes both.
  composer.setText("/model ");
  EXPECT_TRUE(customs().empty());
  EXPECT_EQ(builtIns(), (std::vector<std::string>{"model"}));
  composer.setText("/model\nmore");
  EXPECT_TRUE(builtIns().empty());
  EXPECT_TRUE(customs().empty());
  state->chats.workMode.set(Orvane::WorkMode::code);
  composer.setText("/pl");
  EXPECT_EQ(builtIns(), (std::vector<std::string>{"plan"}));
  state->chats.workMode.set(Orvane::WorkMode::chat);

  struct Mention {
    const char* text;
    std::optional<std::string> query;
  };
  // An empty query means that a mention is open with nothing typed yet, and nullopt that none is
  // open. A trailing space ends a mention, and the skill prefix gives no file query, whereas
  // another word before a colon stays part of the query.
  for (const auto& c : {Mention{"@", ""}, Mention{"look at @src/ma", "src/ma"}, Mention{"@skill:pdf", std::nullopt},
                        Mention{"@Given:notes/a", "Given:notes/a"}, Mention{"@src ", std::nullopt},
                        Mention{"no mention", std::nullopt}}) {
    composer.setText(c.text);
    EXPECT_EQ(composer.mentionQuery(), c.query) << c.text;
  }
  // The rows of the last query come from the coding session's project.
  const auto root = home() / "orchard";
  codingSession(root);
  fs::create_directories(root / "src");
  for (const auto* name : {"main.cpp", "map.hpp", "other.cpp"}) std::ofstream(root / "src" / name) << "x";
  composer.setText("see @a and @src/ma");
  ASSERT_EQ(composer.suggestionCount(), 2);
  composer.applySuggestion(1);
  EXPECT_EQ(composer.text(), "see @a and @src/map.hpp") << "replaced from the last @";
}

// Keys over an open list: arrows move, Return applies a highlight or sends,
// Tab applies the first row, Escape closes the list until the next keystroke.
TEST_F(ComposerModelTest, SuggestionKeys) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  loadChatModel();
  selectChat();
  composer.setText("/c");  // archive, compact, clear
  ASSERT_EQ(composer.suggestionCount(), 3);
  // With nothing highlighted the index is -1, and the first step down leads to 0. A step up from
  // there wraps to the last of the three rows, 2, which is /clear; Return runs it and empties the
  // field.
  EXPECT_TRUE(composer.keyPressed("down"));
  EXPECT_EQ(composer.highlightedIndex(), 0);
  EXPECT_TRUE(composer.keyPressed("up"));
  EXPECT_EQ(composer.highlightedIndex(), 2) << "wraps";
  EXPECT_TRUE(composer.returnPressed(false, false));
  EXPECT_EQ(composer.text(), "") << "applied /clear";
  EXPECT_EQ(composer.highlightedIndex(), -1);

  composer.setText("/mod");
  EXPECT_TRUE(composer.keyPressed("tab"));
  EXPECT_EQ(composer.text(), "/model ") << "Tab applies the first row";

  // The sources shrink under the highlight: code mode lists /checkpoint too.
  state->chats.workMode.set(Orvane::WorkMode::code);
  composer.setText("/c");
  ASSERT_EQ(composer.suggestionCount(), 4);
  // Without a highlight, a step up starts at the last of the four rows, index 3. When chat mode
  // drops /checkpoint, three rows remain and 3 is out of range, so the highlight is removed and
  // not moved to another row.
  EXPECT_TRUE(composer.keyPressed("up"));
  EXPECT_EQ(composer.highlightedIndex(), 3);
  state->chats.workMode.set(Orvane::WorkMode::chat);
  EXPECT_EQ(composer.suggestionCount(), 3);
  EXPECT_EQ(composer.highlightedIndex(), -1);
  composer.setText("/co");
  TestSupport::RunningReply reply(*state, clock);
  state->turn.generatingThreadID.set(UUID::random());
  // Escape has two possible meanings here, as a list is open and a reply runs. The list comes
  // first, and a single press must not do both.
  EXPECT_TRUE(composer.keyPressed("escape"));
  EXPECT_FALSE(reply.stopped()) << "Escape closes the list without stopping the reply";
  EXPECT_EQ(composer.suggestionCount(), 0);
  EXPECT_TRUE(composer.listRows().isEmpty());
  composer.setText("/com");
  EXPECT_EQ(composer.suggestionCount(), 1) << "the next keystroke reopens it";
  state->tasks.generationTask.set(std::nullopt);

  // A list without a highlight leaves Return to send.
  composer.setText("/skill");
  ASSERT_EQ(composer.suggestionCount(), 1);
  // Return submits the typed text because no row is highlighted. The command runs since the text
  // itself names it, not because the list was used.
  EXPECT_TRUE(composer.returnPressed(false, false));
  EXPECT_TRUE(state->agents.showCreateSkillSheet()) << "the command ran";
  EXPECT_EQ(composer.text(), "");

  composer.setText("first line");
  // The first argument asks for a line break instead of sending, and the break is added to the
  // text.
  EXPECT_TRUE(composer.returnPressed(true, false));
  EXPECT_EQ(composer.text(), "first line\n");
}

// Built-in rows that take an argument leave the word; the others run at once
// and empty the field whatever they return.
TEST_F(ComposerModelTest, ApplyingBuiltInCommands) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  using K = OrvaneCore::SlashCommandKind;
  composer.setText("/x");
  composer.applyBuiltIn(K::reasoning);
  EXPECT_EQ(composer.text(), "/reasoning ");
  composer.applyBuiltIn(K::new_);
  EXPECT_EQ(composer.text(), "");
  // The field is emptied at once, but the new chat is made on the main executor, so the test has
  // to pump until a chat is selected. Only then can the selected id be read and looked up in the
  // store.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.selectedChatID().has_value(); }, 10s))
      << "the command made a new chat";
  EXPECT_TRUE(store->thread(*state->chats.selectedChatID()));
  AgentKit::CustomCommand custom;
  // Applying needs just the name, as it only writes the word and a space. The arguments are left
  // for the user to type.
  custom.name = "deploy";
  composer.applyCommand(custom);
  EXPECT_EQ(composer.text(), "/deploy ");
}

// ---- Drops and pastes

TEST_F(ComposerModelTest, DropsAndPastesInAChat) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  loadChatModel();
  const auto chat = selectChat();
  const auto a = file("a.txt");
  const auto b = file("b.txt");

  composer.dragEntered({QUrl("https://example.com/page")});
  EXPECT_FALSE(composer.dropTargeted()) << "not a file";
  composer.dragEntered({url(a)});
  EXPECT_TRUE(composer.dropTargeted());

  runTurnIn(chat.id);
  // A refused drop returns false and also ends the drag's highlight, so the drop target does not
  // stay lit.
  EXPECT_FALSE(composer.dropURLs({url(a), url(b)})) << "refused while a reply runs";
  EXPECT_FALSE(composer.dropTargeted());
  QMimeData both;
  both.setUrls({url(a), url(b)});
  // In contrast to the drop, a refused paste returns true: the files count as handled and are not
  // passed on to the field, although nothing is attached.
  EXPECT_TRUE(composer.paste(both));
  QMimeData screenshot;
  screenshot.setData("image/png", pngBytes());
  EXPECT_TRUE(composer.paste(screenshot));
  EXPECT_TRUE(filesIn(pastedFolder()).empty()) << "a refused picture leaves no file";
  // Runs whatever is already queued before the state is checked, so an attachment that was started
  // by mistake would be seen.
  main.runUntilIdle();
  EXPECT_EQ(state->composer.attachmentsBeingRead(), 0);
  EXPECT_TRUE(state->tasks.attachTasks().empty()) << "nothing was attached";

  QMimeData text;
  text.setText("plain words");
  EXPECT_FALSE(composer.paste(text)) << "text is the field's own paste";
  EXPECT_FALSE(composer.dropURLs({})) << "no files";

  state->tasks.generationTask.set(std::nullopt);
  EXPECT_TRUE(composer.dropURLs({url(a)}));
  EXPECT_FALSE(state->tasks.attachTasks().empty()) << "handed to the chat flow";
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->tasks.attachTasks().empty(); }, 10s));
}

// In a coding session, dropped and pasted files are not attached but named in the text as @
// mentions, with their path relative to the project's folder. A space is put before a mention when
// the text does not end with one, as "look at" becomes "look at @main.cpp".
TEST_F(ComposerModelTest, DropsAndPastesInACodingSession) {
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  loadChatModel();
  codingSession(home() / "orchard");
  std::ofstream(home() / "orchard" / "main.cpp") << "int main() {}\n";
  std::ofstream(home() / "orchard" / "util.cpp") << "\n";

  composer.setText("look at");
  composer.setFocused(false);
  EXPECT_TRUE(composer.dropURLs({url(home() / "orchard" / "main.cpp")}));
  EXPECT_EQ(composer.text(), "look at @main.cpp");
  EXPECT_TRUE(composer.focused()) << "a drop focuses the field";

  composer.setFocused(false);
  QMimeData pasted;
  pasted.setUrls({url(home() / "orchard" / "util.cpp")});
  EXPECT_TRUE(composer.paste(pasted));
  EXPECT_EQ(composer.text(), "look at @main.cpp @util.cpp");
  EXPECT_FALSE(composer.focused()) << "a paste leaves the focus where it is";
}

// The leading button: the attach panel in a chat (disabled without a model),
// the name-files panel in a coding session, whose cancel changes nothing.
TEST_F(ComposerModelTest, LeadingButtonPanels) {
  auto panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  // The panel is shared between the state and the test, so the test can read which panels were
  // opened and supply answers to them.
  state->filePanel = panel;
  ComposerModel composer(*state, state->flows().chat, state->flows().agent, state->flows().loading);
  EXPECT_EQ(composer.leadingButton(), "attach");
  EXPECT_FALSE(composer.attachEnabled());
  EXPECT_EQ(composer.attachHelp(), "Load a model to attach files.");
  composer.leadingButtonClicked();
  EXPECT_TRUE(panel->opens.empty()) << "disabled";
  loadChatModel();
  selectChat();
  EXPECT_TRUE(composer.attachEnabled());
  EXPECT_TRUE(composer.attachHelp().startsWith("Attach ")) << composer.attachHelp().toStdString();
  composer.leadingButtonClicked();
  ASSERT_EQ(panel->opens.size(), 1u);
  EXPECT_EQ(panel->opens[0].title, "Attach Files or Folders");

  codingSession(home() / "orchard");
  std::ofstream(home() / "orchard" / "main.cpp") << "\n";
  composer.setText("fix");
  composer.setFocused(false);
  composer.leadingButtonClicked();
  EXPECT_EQ(panel->opens.back().title, "Add Files to the Message");
  // No answer was queued for this opening, which the scripted panel treats as a cancel. The text
  // must stay as it was.
  EXPECT_EQ(composer.text(), "fix") << "a cancelled panel gives no files";
  // Queues one answer, a list with a single file, for the next opening. The click that follows
  // then adds the mention and focuses the field.
  panel->openAnswers.push_back({home() / "orchard" / "main.cpp"});
  composer.leadingButtonClicked();
  EXPECT_EQ(composer.text(), "fix @main.cpp");
  EXPECT_TRUE(composer.focused());
}

// The one conversion of dropped or pasted data into files: local file URLs in
// order, then the picture as a new PNG in the private pasted-pictures folder.
TEST_F(ComposerModelTest, FileURLsOfDroppedAndPastedData) {
  const OrvaneCore::PastedPictures pictures(home() / "pasted");
  const auto a = file("a.txt");

  QMimeData mixed;
  // The local file comes first in the result and the web address is dropped. The picture from the
  // same data is added after the files, so found[1] is the newly written PNG.
  mixed.setUrls({url(a), QUrl("https://example.com/x.png")});
  mixed.setData("image/png", pngBytes(5, 2));
  const auto found = OrvaneViews::fileURLs(mixed, true, pictures);
  ASSERT_EQ(found.size(), 2);
  EXPECT_EQ(found[0], url(a));
  const fs::path png = found[1].toLocalFile().toStdString();
  EXPECT_EQ(png.parent_path(), home() / "pasted");
  EXPECT_TRUE(png.filename().string().starts_with("Pasted image ")) << png;
  EXPECT_EQ(png.extension(), ".png");
  // The mask keeps only the read, write and execute bits. What remains must be full access for the
  // owner and none for group or others.
  EXPECT_EQ(fs::status(home() / "pasted").permissions() & fs::perms::all, fs::perms::owner_all);
  QImage read(q(png.string()));
  EXPECT_EQ(read.size(), QSize(5, 2));
  EXPECT_EQ(OrvaneViews::fileURLs(mixed, false, pictures), QList<QUrl>{url(a)}) << "a drop takes no pictures";

  // A URL that is no local file, with a picture: the picture is taken.
  QMimeData web;
  web.setUrls({QUrl("https://example.com/cat.jpg")});
  QImage bmp(3, 3, QImage::Format_RGB32);
  bmp.fill(Qt::blue);
  QByteArray bmpBytes;
  QBuffer buffer(&bmpBytes);
  buffer.open(QIODevice::WriteOnly);
  // The picture is offered in another format, and the file must still end in .png, so the data is
  // decoded and written anew, not copied as it came.
  bmp.save(&buffer, "BMP");
  web.setData("image/bmp", bmpBytes);
  const auto fromWeb = OrvaneViews::fileURLs(web, true, pictures);
  ASSERT_EQ(fromWeb.size(), 1);
  EXPECT_TRUE(fromWeb[0].toLocalFile().endsWith(".png"));

  // Undecodable data and a picture above the pixel cap are skipped.
  QMimeData broken;
  broken.setData("image/png", "not a picture");
  EXPECT_TRUE(OrvaneViews::fileURLs(broken, true, pictures).isEmpty());
  QMimeData huge;
  // The data is only 33 bytes long but claims 9000 by 9000, which is 81 million pixels. The
  // claimed size is thus tested without building a picture that large.
  huge.setData("image/png", pngHeaderOnly(9000, 9000));
  EXPECT_TRUE(OrvaneViews::fileURLs(huge, true, pictures).isEmpty());
  // The two files come from the mixed data and the web picture. The call that takes no pictures
  // and the two skipped pictures must not have left a file behind.
  EXPECT_EQ(filesIn(home() / "pasted").size(), 2u);
}

}  // namespace
